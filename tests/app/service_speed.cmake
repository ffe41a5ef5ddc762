# The installed service driven from outside (nginx with 20 feeds, curl on the
# control port): the cycle must finish and no control request take over 1 s.
add_test(NAME service_speed COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/service_speed.py ${CMAKE_BINARY_DIR})
set_tests_properties(service_speed PROPERTIES TIMEOUT 300)

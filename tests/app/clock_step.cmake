# The installed service under libfaketime: its wall clock jumps a day forward
# while it runs; the page mails nothing twice and publishes a fresh download
# at once.
add_test(NAME clock_step COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/clock_step.py ${CMAKE_BINARY_DIR})
set_tests_properties(clock_step PROPERTIES TIMEOUT 180)

# The installed service with feeds whose hub links and cloud elements name
# its own control server: refused, never paused, GETSTATUS answered.
add_test(NAME remote_links COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/remote_links.py ${CMAKE_BINARY_DIR})
set_tests_properties(remote_links PROPERTIES TIMEOUT 240)

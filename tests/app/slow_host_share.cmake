# The installed service with eight feeds of one host trickling 100 bytes a
# second and four connections: a feed of another host added then starts at
# once. Skipped (77) without namespaces.
add_test(NAME slow_host_share COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/slow_host_share.py ${CMAKE_BINARY_DIR})
set_tests_properties(slow_host_share PROPERTIES TIMEOUT 240 SKIP_RETURN_CODE 77)

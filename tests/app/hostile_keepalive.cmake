# The installed service with feeds on keep-alive servers that send a second,
# unasked answer after each real one: every cache holds its own feed, the
# injected story reaches no page. Skipped (77) without namespaces.
add_test(NAME hostile_keepalive COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/hostile_keepalive.py ${CMAKE_BINARY_DIR})
set_tests_properties(hostile_keepalive PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)

# The installed service with an OPML list served from another network
# namespace whose outlines name this machine: refused, never paused; the
# administrator's own list still reaches it. Skipped (77) without namespaces.
add_test(NAME opml_remote_list COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/opml_remote_list.py ${CMAKE_BINARY_DIR})
set_tests_properties(opml_remote_list PROPERTIES TIMEOUT 240 SKIP_RETURN_CODE 77)

# The installed service through a smart host over TLS with a self-signed
# certificate the configuration accepts.
add_test(NAME smart_host_tls COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/smart_host_tls.py ${CMAKE_BINARY_DIR})
set_tests_properties(smart_host_tls PROPERTIES TIMEOUT 120)

# The control server as a program of its own with the stub application: the
# network-namespace check below drives it with curl, and the benchmark uses
# the same program's classes.
add_executable(control_server_stub ${CMAKE_CURRENT_LIST_DIR}/control_server_stub.cpp)
target_link_libraries(control_server_stub PRIVATE vireloft_service)
target_compile_definitions(control_server_stub PRIVATE VIRELOFT_SOURCE_DIR="${VIRELOFT_SOURCE_ROOT}")
add_test(NAME ControlServerNamespace
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/control_namespace.sh $<TARGET_FILE:control_server_stub>)
set_tests_properties(ControlServerNamespace PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)

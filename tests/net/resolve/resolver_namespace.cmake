# Real name resolution against dnsmasq inside a private network namespace: its
# own test program, run by the script that makes the namespace.
add_executable(resolver_namespace_check ${CMAKE_CURRENT_LIST_DIR}/resolver_namespace_check.cpp)
target_link_libraries(resolver_namespace_check PRIVATE vireloft_net GTest::gtest GTest::gtest_main)
add_test(NAME ResolverNamespace
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/resolver_namespace.sh $<TARGET_FILE:resolver_namespace_check>)
set_tests_properties(ResolverNamespace PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)

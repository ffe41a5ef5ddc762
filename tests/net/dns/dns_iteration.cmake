# MX lookups by iteration through three name servers of the test's own on
# 127.0.0.2-4, inside a private network namespace made by the script.
add_executable(dns_iteration_check ${CMAKE_CURRENT_LIST_DIR}/dns_iteration_check.cpp)
target_link_libraries(dns_iteration_check PRIVATE vireloft_net GTest::gtest GTest::gtest_main)
target_compile_definitions(dns_iteration_check PRIVATE VIRELOFT_FIXTURES="${VIRELOFT_SOURCE_ROOT}/tests/fixtures")
add_test(NAME DnsIteration
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/dns_iteration.sh $<TARGET_FILE:dns_iteration_check>)
set_tests_properties(DnsIteration PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)

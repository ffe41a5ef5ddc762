# Adds killed at seeded moments, checked after each restart (the same adds
# under a simulated power cut are among webui_tests).
add_executable(filestore_crash_check ${CMAKE_CURRENT_LIST_DIR}/filestore_crash_check.cpp)
target_link_libraries(filestore_crash_check PRIVATE vireloft_webui)
add_test(NAME filestore_crash
         COMMAND filestore_crash_check ${CMAKE_CURRENT_BINARY_DIR}/filestore_crash_work 200)
set_tests_properties(filestore_crash PROPERTIES TIMEOUT 600)

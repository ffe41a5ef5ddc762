# A helper that crashes on purpose, so the crash-report test can check the
# report a real fault leaves behind.
add_executable(crash_helper ${CMAKE_CURRENT_LIST_DIR}/crash_helper.cpp)
target_link_libraries(crash_helper PRIVATE vireloft_platform)
set_target_properties(crash_helper PROPERTIES ENABLE_EXPORTS ON)
add_dependencies(base_tests crash_helper)
target_compile_definitions(base_tests PRIVATE VIRELOFT_CRASH_HELPER="$<TARGET_FILE:crash_helper>")

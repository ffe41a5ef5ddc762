# The descriptor test reads the file the build encrypted.
add_dependencies(core_tests descriptor)
target_compile_definitions(core_tests PRIVATE VIRELOFT_BUILT_DESCRIPTOR="${VIRELOFT_DESCRIPTOR}")

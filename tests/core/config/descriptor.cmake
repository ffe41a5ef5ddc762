# The descriptor test reads the file the build encrypted.
add_dependencies(service_tests descriptor)
target_compile_definitions(service_tests PRIVATE VIRELOFT_BUILT_DESCRIPTOR="${VIRELOFT_DESCRIPTOR}")

# The descriptor ships encrypted (cipher type 3): the build turns its plain
# source cfgml/vireloft.cfgml.xml into cfgml/vireloft.cfgml, which the service
# reads and which is installed in place of the source.
add_executable(encrypt_descriptor ${VIRELOFT_SOURCE_ROOT}/tools/encrypt_descriptor.cpp)
target_link_libraries(encrypt_descriptor PRIVATE vireloft_core)
set(VIRELOFT_DESCRIPTOR ${CMAKE_BINARY_DIR}/cfgml/vireloft.cfgml)
add_custom_command(
  OUTPUT ${VIRELOFT_DESCRIPTOR}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/cfgml
  COMMAND encrypt_descriptor ${VIRELOFT_SOURCE_ROOT}/cfgml/vireloft.cfgml.xml ${VIRELOFT_DESCRIPTOR}
  DEPENDS encrypt_descriptor ${VIRELOFT_SOURCE_ROOT}/cfgml/vireloft.cfgml.xml
  COMMENT "Encrypting the configuration descriptor")
add_custom_target(descriptor ALL DEPENDS ${VIRELOFT_DESCRIPTOR})
install(FILES ${VIRELOFT_DESCRIPTOR} DESTINATION cfgml)

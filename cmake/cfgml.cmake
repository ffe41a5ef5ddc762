# The descriptor ships encrypted (cipher type 3): the build fills the page tag
# help of its plain source cfgml/vireloft.cfgml.xml from the tag table
# (app/pages/page_tag_table.cpp) and encrypts the result into
# cfgml/vireloft.cfgml, which the service reads and which is installed in
# place of the source.
add_executable(encrypt_descriptor ${VIRELOFT_SOURCE_ROOT}/tools/encrypt_descriptor.cpp)
target_link_libraries(encrypt_descriptor PRIVATE vireloft_core)
add_executable(fill_tag_help ${VIRELOFT_SOURCE_ROOT}/tools/fill_tag_help.cpp)
target_link_libraries(fill_tag_help PRIVATE vireloft_feed)
set(VIRELOFT_DESCRIPTOR_FILLED ${CMAKE_BINARY_DIR}/cfgml/vireloft.cfgml.xml)
set(VIRELOFT_DESCRIPTOR ${CMAKE_BINARY_DIR}/cfgml/vireloft.cfgml)
add_custom_command(
  OUTPUT ${VIRELOFT_DESCRIPTOR_FILLED}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/cfgml
  COMMAND fill_tag_help ${VIRELOFT_SOURCE_ROOT}/cfgml/vireloft.cfgml.xml ${VIRELOFT_DESCRIPTOR_FILLED}
  DEPENDS fill_tag_help ${VIRELOFT_SOURCE_ROOT}/cfgml/vireloft.cfgml.xml
  COMMENT "Filling the page tag help of the configuration descriptor")
add_custom_command(
  OUTPUT ${VIRELOFT_DESCRIPTOR}
  COMMAND encrypt_descriptor ${VIRELOFT_DESCRIPTOR_FILLED} ${VIRELOFT_DESCRIPTOR}
  DEPENDS encrypt_descriptor ${VIRELOFT_DESCRIPTOR_FILLED}
  COMMENT "Encrypting the configuration descriptor")
add_custom_target(descriptor ALL DEPENDS ${VIRELOFT_DESCRIPTOR})
install(FILES ${VIRELOFT_DESCRIPTOR} DESTINATION cfgml)

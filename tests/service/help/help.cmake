# The help generator over the shipped descriptor and a fixture descriptor,
# its pages checked with xmllint and Python's xml.etree.
add_executable(help_tool ${CMAKE_CURRENT_LIST_DIR}/help_tool.cpp)
target_link_libraries(help_tool PRIVATE vireloft_service)
add_test(NAME HelpPages
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/help_pages.py $<TARGET_FILE:help_tool>
                 ${VIRELOFT_SOURCE_ROOT}/cfgml/vireloft.cfgml.xml ${VIRELOFT_SOURCE_ROOT}/tests/fixtures/help
                 $<TARGET_FILE:vireloft> ${CMAKE_BINARY_DIR}/cfgml/vireloft.cfgml ${VIRELOFT_SOURCE_ROOT}/data/keys)
set_tests_properties(HelpPages PROPERTIES TIMEOUT 300)

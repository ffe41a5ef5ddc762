# The real binary's command line: the service manager wrapper against a
# stand-in systemctl, one control action, and the tool options.
add_test(NAME CommandLine
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/command_line_test.py $<TARGET_FILE:vireloft>
                 ${CMAKE_BINARY_DIR}/cfgml/vireloft.cfgml ${VIRELOFT_SOURCE_ROOT}/data/keys)
set_tests_properties(CommandLine PROPERTIES TIMEOUT 600)

# "-mxlookup" against dnsmasq in a private network namespace.
add_test(NAME CommandLineMxLookup
         COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/mxlookup.sh $<TARGET_FILE:vireloft> ${CMAKE_BINARY_DIR}/cfgml/vireloft.cfgml)
set_tests_properties(CommandLineMxLookup PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)

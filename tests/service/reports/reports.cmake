# The reports module in the real binary, driven over its control port.
add_test(NAME ReportsProcess
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/reports_process_test.py $<TARGET_FILE:vireloft>
                 ${CMAKE_BINARY_DIR}/cfgml/vireloft.cfgml ${VIRELOFT_SOURCE_ROOT}/data/keys)
set_tests_properties(ReportsProcess PROPERTIES TIMEOUT 300)

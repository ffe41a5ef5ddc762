# The real binary in a temporary working folder, driven over its control
# port, systemd's notify socket and signals.
add_test(NAME ServiceProcess
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/service_process_test.py $<TARGET_FILE:vireloft>
                 ${CMAKE_BINARY_DIR}/cfgml/vireloft.cfgml ${VIRELOFT_SOURCE_ROOT}/data/keys)
set_tests_properties(ServiceProcess PROPERTIES TIMEOUT 900)

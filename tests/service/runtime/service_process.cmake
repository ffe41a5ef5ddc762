# The real binary in a temporary working folder, driven over its control
# port, systemd's notify socket and signals.
add_test(NAME ServiceProcess
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/service_process_test.py $<TARGET_FILE:vireloft>
                 ${CMAKE_BINARY_DIR}/cfgml/vireloft.cfgml ${VIRELOFT_SOURCE_ROOT}/data/keys
                 ServiceTest FailedStartTest)
set_tests_properties(ServiceProcess PROPERTIES TIMEOUT 900)
# The updater's first pass comes 240 s after the start: a test of its own,
# so that it waits beside the others.
add_test(NAME ServiceProcessIpLocation
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/service_process_test.py $<TARGET_FILE:vireloft>
                 ${CMAKE_BINARY_DIR}/cfgml/vireloft.cfgml ${VIRELOFT_SOURCE_ROOT}/data/keys IpLocationTest)
set_tests_properties(ServiceProcessIpLocation PROPERTIES TIMEOUT 600)

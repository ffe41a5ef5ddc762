# The systemd unit the install writes beside the executable.
add_test(NAME install_systemd_unit
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/systemd_unit.py ${CMAKE_BINARY_DIR})
set_tests_properties(install_systemd_unit PROPERTIES TIMEOUT 300)

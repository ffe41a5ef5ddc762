# An install into a run folder that holds an administrator's keys, protected
# password, configuration, lists and templates keeps them all.
add_test(NAME install_keeps_owned_files
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/install_keeps.py ${CMAKE_BINARY_DIR})
set_tests_properties(install_keeps_owned_files PROPERTIES TIMEOUT 300)

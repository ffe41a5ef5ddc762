# The installed service over small full file systems (tmpfs in a mount
# namespace of the test's own): feed cache, page files and mail.
add_test(NAME full_disk COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/full_disk.py ${CMAKE_BINARY_DIR})
set_tests_properties(full_disk PROPERTIES TIMEOUT 180 SKIP_RETURN_CODE 77)

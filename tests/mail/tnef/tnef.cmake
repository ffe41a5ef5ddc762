# TNEF expansion against Debian's tnef: the same files with the same bytes.
add_executable(tnef_helper ${CMAKE_CURRENT_LIST_DIR}/tnef_helper.cpp)
target_link_libraries(tnef_helper PRIVATE vireloft_mail)
add_test(NAME TnefExpandDiff
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/tnef_diff.py $<TARGET_FILE:tnef_helper>
                 ${VIRELOFT_SOURCE_ROOT}/tests/fixtures/tnef)
set_tests_properties(TnefExpandDiff PROPERTIES SKIP_RETURN_CODE 77)

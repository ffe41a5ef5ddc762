# RTF to text against unrtf over hand fixtures, a TNEF body and pandoc's RTF.
add_executable(rtf_text_helper ${CMAKE_CURRENT_LIST_DIR}/rtf_text_helper.cpp)
target_link_libraries(rtf_text_helper PRIVATE vireloft_mail)
add_test(NAME RtfUnrtfDiff
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/rtf_diff.py $<TARGET_FILE:rtf_text_helper>
                 ${VIRELOFT_SOURCE_ROOT})
set_tests_properties(RtfUnrtfDiff PROPERTIES SKIP_RETURN_CODE 77)

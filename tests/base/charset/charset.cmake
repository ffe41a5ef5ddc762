# Differential test of the charset converter against iconv: every character
# of the single-byte tables, the double-byte charsets and the Japanese
# encodings, and random text, both ways.
add_executable(charset_diff_helper ${CMAKE_CURRENT_LIST_DIR}/charset_diff_helper.cpp)
target_link_libraries(charset_diff_helper PRIVATE vireloft_base)
add_test(NAME charset_iconv_diff
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/charset_diff.py
                 $<TARGET_FILE:charset_diff_helper> ${VIRELOFT_SOURCE_ROOT}/codetables)

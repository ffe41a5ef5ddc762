# Differential test of the encodings against Python's base64, quopri,
# urllib.parse, email.header and xml.etree.
add_executable(encodings_diff_helper ${CMAKE_CURRENT_LIST_DIR}/encodings_diff_helper.cpp)
target_link_libraries(encodings_diff_helper PRIVATE vireloft_base)
add_test(NAME encodings_python_diff
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/encodings_diff.py $<TARGET_FILE:encodings_diff_helper>)

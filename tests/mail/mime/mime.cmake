# MIME part tree against Python's email package, reformime and xmllint.
add_executable(mime_dump_helper ${CMAKE_CURRENT_LIST_DIR}/mime_dump_helper.cpp)
target_link_libraries(mime_dump_helper PRIVATE vireloft_mail)
add_test(NAME mime_python_diff
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/mime_diff.py
                 $<TARGET_FILE:mime_dump_helper> ${VIRELOFT_SOURCE_ROOT}/tests/fixtures/mime)
# Decoded bodies, file names and best text against Python's email package.
add_executable(mime_text_helper ${CMAKE_CURRENT_LIST_DIR}/mime_text_helper.cpp)
target_link_libraries(mime_text_helper PRIVATE vireloft_mail)
add_test(NAME MimeTextPythonDiff
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/mime_text_diff.py $<TARGET_FILE:mime_text_helper>
                 ${VIRELOFT_SOURCE_ROOT}/tests/fixtures/mime)

# Field parser against Python's email.parser and urllib.parse.parse_qsl.
add_executable(field_parser_helper ${CMAKE_CURRENT_LIST_DIR}/field_parser_helper.cpp)
target_link_libraries(field_parser_helper PRIVATE vireloft_base)
add_test(NAME field_parser_python_diff
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/field_parser_diff.py
                 $<TARGET_FILE:field_parser_helper> ${VIRELOFT_SOURCE_ROOT}/tests/fixtures/field_parser)

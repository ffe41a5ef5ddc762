# The feed sanitiser's output read by Python's html.parser: hostile markup
# keeps nothing outside the allowlist, ordinary markup keeps what it had.
add_executable(sanitize_tool ${CMAKE_CURRENT_LIST_DIR}/sanitize_tool.cpp)
target_link_libraries(sanitize_tool PRIVATE vireloft_base)
add_test(NAME sanitize_html_parser_proof
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/sanitize_proof.py $<TARGET_FILE:sanitize_tool>)

# Directory listings against xmllint (well formed) and find (same entries).
add_executable(dir_list_tool ${CMAKE_CURRENT_LIST_DIR}/dir_list_tool.cpp)
target_link_libraries(dir_list_tool PRIVATE vireloft_base)
add_test(NAME dir_lister_xmllint_find
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/dir_lister_proof.py $<TARGET_FILE:dir_list_tool>)

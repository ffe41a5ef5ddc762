# Mail folders against a second reader (Python's struct and zlib), and the
# crash test that kills a driver at seeded moments.
add_executable(folder_tool ${CMAKE_CURRENT_LIST_DIR}/folder_tool.cpp)
target_link_libraries(folder_tool PRIVATE vireloft_mail)
add_test(NAME mail_folder_python_reader
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/folder_check.py $<TARGET_FILE:folder_tool>)
add_test(NAME mail_folder_crash
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/folder_crash.py $<TARGET_FILE:folder_tool>)
set_tests_properties(mail_folder_crash PROPERTIES TIMEOUT 900)
add_test(NAME mail_folder_full_disk
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/folder_full_disk.py $<TARGET_FILE:folder_tool>)
set_tests_properties(mail_folder_full_disk PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME mail_folder_sync_order
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/folder_sync_order.py $<TARGET_FILE:folder_tool>)
set_tests_properties(mail_folder_sync_order PROPERTIES SKIP_RETURN_CODE 77)

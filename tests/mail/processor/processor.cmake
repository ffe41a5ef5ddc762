# The e-mail processor killed at seeded moments while it moves e-mails.
add_executable(processor_tool ${CMAKE_CURRENT_LIST_DIR}/processor_tool.cpp)
target_link_libraries(processor_tool PRIVATE vireloft_mail)
add_test(NAME mail_processor_crash
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/processor_crash.py $<TARGET_FILE:processor_tool>)
set_tests_properties(mail_processor_crash PROPERTIES TIMEOUT 900)

# The control commands through a real control server, by curl --digest.
add_executable(processor_control ${CMAKE_CURRENT_LIST_DIR}/processor_control.cpp)
target_link_libraries(processor_control PRIVATE vireloft_mail)
target_compile_definitions(processor_control PRIVATE VIRELOFT_SOURCE_DIR="${VIRELOFT_SOURCE_ROOT}")
add_test(NAME mail_processor_control
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/processor_control.py $<TARGET_FILE:processor_control>)
set_tests_properties(mail_processor_control PROPERTIES TIMEOUT 300)

# Count-index appends killed at seeded moments leave only whole entries.
add_test(NAME mail_processor_count_index_crash
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/count_index_crash.py $<TARGET_FILE:processor_tool>)
set_tests_properties(mail_processor_count_index_crash PROPERTIES TIMEOUT 300)

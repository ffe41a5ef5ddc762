# Questions answered on a real terminal: Python's pty drives message_prompt.
add_executable(message_prompt ${CMAKE_CURRENT_LIST_DIR}/message_prompt.cpp)
target_link_libraries(message_prompt PRIVATE vireloft_service)
add_test(NAME ProcessHelpersTerminalAnswers
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/pty_answers.py $<TARGET_FILE:message_prompt>)

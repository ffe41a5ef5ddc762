# Generated messages against Python's email package and a real SMTP server
# (python3-aiosmtpd on a loopback port the check starts itself).
add_executable(message_gen_helper ${CMAKE_CURRENT_LIST_DIR}/message_gen_helper.cpp)
target_link_libraries(message_gen_helper PRIVATE vireloft_mail)
add_test(NAME message_python_check
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/message_check.py $<TARGET_FILE:message_gen_helper>)
add_test(NAME address_python_diff
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/address_diff.py $<TARGET_FILE:message_gen_helper>)
add_test(NAME message_headers_python_diff
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/headers_diff.py $<TARGET_FILE:message_gen_helper>)
add_test(NAME message_classify_python_diff
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/classify_diff.py $<TARGET_FILE:message_gen_helper>)

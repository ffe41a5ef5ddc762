# The installed service: each change of a page mailed (aiosmtpd) and uploaded
# (pyftpdlib) once, trigger by trigger, and no upload lost to a kill -9.
add_test(NAME page_delivery_triggers COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/page_delivery.py ${CMAKE_BINARY_DIR} triggers)
set_tests_properties(page_delivery_triggers PROPERTIES TIMEOUT 180)
add_test(NAME page_delivery_kill COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/page_delivery.py ${CMAKE_BINARY_DIR} kill)
set_tests_properties(page_delivery_kill PROPERTIES TIMEOUT 120)

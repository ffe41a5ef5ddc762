# The installed service against local peers (nginx, pyftpdlib, aiosmtpd and
# the stub hub): feeds, pages, FTP, mail, control actions, pushes, stop.
add_test(NAME main_road COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/main_road.py ${CMAKE_BINARY_DIR})
set_tests_properties(main_road PROPERTIES TIMEOUT 300)

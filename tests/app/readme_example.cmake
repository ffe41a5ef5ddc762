# The README's worked example on the installed binary against local peers
# (HTTP, pyftpdlib, aiosmtpd), with the first start and the log lines an
# administrator reads when a feed fails, moves or does not resolve.
add_test(NAME readme_example COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/readme_example.py ${CMAKE_BINARY_DIR})
set_tests_properties(readme_example PROPERTIES TIMEOUT 400)

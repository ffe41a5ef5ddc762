# The installed service under slow clients: 32 trickling connections against
# each of the control and the callback server, with short limits on the run.
add_test(NAME slowloris COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/slowloris.py ${CMAKE_BINARY_DIR} 12 1)
set_tests_properties(slowloris PROPERTIES TIMEOUT 180)

# The same with whole heads and trickled bodies, and slow multipart uploads.
add_test(NAME slowloris_body COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/slowloris.py ${CMAKE_BINARY_DIR} 12 2 body)
set_tests_properties(slowloris_body PROPERTIES TIMEOUT 180)

# Slow uploads from 32 loopback addresses, one each, twice the pool.
add_test(NAME slowloris_addresses
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/slowloris.py ${CMAKE_BINARY_DIR} 12 1 addresses)
set_tests_properties(slowloris_addresses PROPERTIES TIMEOUT 180)

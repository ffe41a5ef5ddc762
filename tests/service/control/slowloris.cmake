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

# 2,000 connections trickling request heads, one byte each every 5 s, from 8
# and from 32 loopback addresses (127.0.0.2 on) against the control server.
foreach(addresses 8 32)
  add_test(NAME slowloris_heads_${addresses}
           COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/slowloris.py ${CMAKE_BINARY_DIR} 20 5 heads ${addresses})
  set_tests_properties(slowloris_heads_${addresses} PROPERTIES TIMEOUT 180 RUN_SERIAL TRUE)
endforeach()

# The same with an administrator password: each GETSTATUS is a Digest log-in.
add_test(NAME slowloris_heads_password
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/slowloris.py ${CMAKE_BINARY_DIR} 20 5 heads 8 password)
set_tests_properties(slowloris_heads_password PROPERTIES TIMEOUT 180 RUN_SERIAL TRUE)

# User stores against a second reader (Python's struct), the crash test that
# kills a driver at seeded moments, and a full disk.
add_executable(user_store_tool ${CMAKE_CURRENT_LIST_DIR}/user_store_tool.cpp)
target_link_libraries(user_store_tool PRIVATE vireloft_mail)
add_test(NAME user_store_python_reader
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/user_store_check.py $<TARGET_FILE:user_store_tool>)
add_test(NAME user_store_crash
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/user_store_crash.py $<TARGET_FILE:user_store_tool>)
set_tests_properties(user_store_crash PROPERTIES TIMEOUT 900)
# A kill inside the driver's write leaves a line cut short; the next driver's
# first change still counts.
add_test(NAME user_store_crash_cut_line
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/user_store_crash.py $<TARGET_FILE:user_store_tool> 5 --cut 2)
add_test(NAME user_store_full_disk COMMAND user_store_tool fulldisk)

# The user database: its own tests, the route model and reference counts
# against Python's sqlite3, the killed creation, and the logs.
add_executable(user_db_tool ${CMAKE_CURRENT_LIST_DIR}/user_db_tool.cpp)
target_link_libraries(user_db_tool PRIVATE vireloft_mail)
add_test(NAME user_db_route_model
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/route_model.py $<TARGET_FILE:user_db_tool> routes)
add_test(NAME user_db_reference_counts
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/route_model.py $<TARGET_FILE:user_db_tool> refs)
add_test(NAME user_db_crash
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/user_db_crash.py $<TARGET_FILE:user_db_tool>)
set_tests_properties(user_db_crash PROPERTIES TIMEOUT 900)
add_test(NAME user_db_secrets
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/user_db_secrets.py $<TARGET_FILE:user_db_tool>)

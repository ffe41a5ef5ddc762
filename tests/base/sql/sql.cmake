# The SQL wrapper against the sqlite3 program (schema, data both ways,
# full-text search) and MD5() against openssl.
add_executable(sql_tool ${CMAKE_CURRENT_LIST_DIR}/sql_tool.cpp)
target_link_libraries(sql_tool PRIVATE vireloft_base)
add_test(NAME sql_sqlite3_interop
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/sqlite3_interop.py $<TARGET_FILE:sql_tool>
                 ${VIRELOFT_SOURCE_ROOT}/tests/fixtures/sql)

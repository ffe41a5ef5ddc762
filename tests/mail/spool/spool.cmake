# Spool files against a second reader (Python's xml.etree and email) and
# xmllint, for the hostile-value table and every spool fixture.
add_executable(spool_gen_helper ${CMAKE_CURRENT_LIST_DIR}/spool_gen_helper.cpp)
target_link_libraries(spool_gen_helper PRIVATE vireloft_mail)
add_test(NAME spool_python_check
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/spool_check.py $<TARGET_FILE:spool_gen_helper>
                 ${CMAKE_SOURCE_DIR}/tests/fixtures/mail)

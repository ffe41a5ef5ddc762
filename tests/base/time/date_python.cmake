# Dates against Python's email.utils and datetime.
add_executable(date_python_helper ${CMAKE_CURRENT_LIST_DIR}/date_python_helper.cpp)
target_link_libraries(date_python_helper PRIVATE vireloft_base)
add_test(NAME date_python_differential
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/date_python.py
                 $<TARGET_FILE:date_python_helper>)

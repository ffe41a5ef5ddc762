# The statistics files read back with Python's struct.
add_executable(stats_tool ${CMAKE_CURRENT_LIST_DIR}/stats_tool.cpp)
target_link_libraries(stats_tool PRIVATE vireloft_core)
add_test(NAME stats_file_layout
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/stats_layout.py $<TARGET_FILE:stats_tool>)

# The installed service through one scenario (feed changes, daily and weekly
# schedules, an FTP server down, configuration edits) run without a stop and
# again with a stop (SIGTERM, kill -9) after every step and clock steps:
# every page, channel and destination gets the same deliveries in both.
add_test(NAME restart_equivalence COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/restart_equivalence.py ${CMAKE_BINARY_DIR})
set_tests_properties(restart_equivalence PROPERTIES TIMEOUT 600)

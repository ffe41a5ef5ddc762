# The calendar against Python's dateutil, zoneinfo, icalendar and zdump.
add_executable(calendar_python_helper ${CMAKE_CURRENT_LIST_DIR}/calendar_python_helper.cpp)
target_link_libraries(calendar_python_helper PRIVATE vireloft_base)
add_test(NAME calendar_rfc5545
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/calendar_rfc5545.py
                 $<TARGET_FILE:calendar_python_helper> ${VIRELOFT_SOURCE_ROOT}/tests/fixtures/calendar/rfc5545_rrules.txt)
set_tests_properties(calendar_rfc5545 PROPERTIES TIMEOUT 600)
add_test(NAME calendar_time_python
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/calendar_time_python.py
                 $<TARGET_FILE:calendar_python_helper>)

# Zones: the built data/timezones.ics against zdump and zoneinfo.
add_dependencies(calendar_python_helper timezones)
add_dependencies(base_tests timezones)
target_compile_definitions(base_tests PRIVATE VIRELOFT_TIMEZONES_FILE="${VIRELOFT_TIMEZONES_FILE}")
add_test(NAME timezones_zdump
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/timezones_zdump.py
                 $<TARGET_FILE:calendar_python_helper> ${VIRELOFT_TIMEZONES_FILE})
set_tests_properties(timezones_zdump PROPERTIES TIMEOUT 900)

add_test(NAME calendar_icalendar_roundtrip
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/calendar_icalendar_roundtrip.py
                 $<TARGET_FILE:calendar_python_helper> ${VIRELOFT_TIMEZONES_FILE})
set_tests_properties(calendar_icalendar_roundtrip PROPERTIES TIMEOUT 900)

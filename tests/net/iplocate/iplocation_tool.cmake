# The location-data builder run as an administrator would: a CSV in, a file
# Python reads back.
add_test(NAME IpLocationTool
         COMMAND /bin/sh ${CMAKE_CURRENT_SOURCE_DIR}/net/iplocate/iplocation_tool.sh
                 $<TARGET_FILE:vireloft-iplocation> ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/iplocate/ranges.csv)

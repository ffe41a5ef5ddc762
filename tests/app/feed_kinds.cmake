# Feeds of the kinds met on the web through the installed service: the
# page's stories against python3-feedparser's reading of the same feeds.
add_test(NAME feed_kinds COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/feed_kinds.py ${CMAKE_BINARY_DIR})
set_tests_properties(feed_kinds PROPERTIES TIMEOUT 300)

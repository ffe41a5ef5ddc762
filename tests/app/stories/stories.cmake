# Stories of the fixture feeds against python3-feedparser.
add_executable(feed_dump ${CMAKE_CURRENT_LIST_DIR}/feed_dump.cpp)
target_link_libraries(feed_dump PRIVATE vireloft_feed)
target_compile_definitions(feed_dump PRIVATE VIRELOFT_CODETABLES="${VIRELOFT_SOURCE_ROOT}/codetables")
add_test(NAME feedparser_diff
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/feedparser_diff.py $<TARGET_FILE:feed_dump>
                 ${VIRELOFT_SOURCE_ROOT}/tests/fixtures/feeds)
# The feed kinds met on the web (markup in texts, guid links, relative
# links, dates) against python3-feedparser.
add_test(NAME feedparser_diff_kinds
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/feedparser_diff.py $<TARGET_FILE:feed_dump>
                 ${VIRELOFT_SOURCE_ROOT}/tests/fixtures/feed_kinds)
# The same over feeds in every charset the parser reads and with HTML's
# named references.
add_test(NAME feedparser_diff_encodings
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/feedparser_diff.py $<TARGET_FILE:feed_dump>
                 ${VIRELOFT_SOURCE_ROOT}/tests/fixtures/feed_encodings)

# Trees of the feed fixtures against Python's xml.etree, and the written
# form of each checked by xmllint and parsed back.
add_executable(xml_tree_dump ${CMAKE_CURRENT_LIST_DIR}/xml_tree_dump.cpp)
target_link_libraries(xml_tree_dump PRIVATE vireloft_base)
add_test(NAME xml_etree_diff
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/xml_etree_diff.py $<TARGET_FILE:xml_tree_dump>
                 ${VIRELOFT_SOURCE_ROOT}/tests/fixtures/xml/feeds)

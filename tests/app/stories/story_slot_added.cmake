# The story record's tests once more with a slot added after the table's own
# (story_slot_added.h): the story, feed parser and description pack sources
# compiled for that table, linked with the layers under them only, so that
# no object of the product's table is taken.
set(story_slot_added_sources
  ${VIRELOFT_SOURCE_ROOT}/app/stories/story.cpp
  ${VIRELOFT_SOURCE_ROOT}/app/stories/feed_parser.cpp
  ${VIRELOFT_SOURCE_ROOT}/app/stories/description_pack.cpp
  ${CMAKE_CURRENT_LIST_DIR}/story_coding_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/story_slot_added.cpp)
vireloft_test_binary(story_slot_added_tests "SlotAdded." "${story_slot_added_sources}" vireloft_core zstd)
target_compile_options(story_slot_added_tests PRIVATE -include ${CMAKE_CURRENT_LIST_DIR}/story_slot_added.h)

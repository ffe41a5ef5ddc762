# The installed service: feed caches on disk when a page appears (kill -9
# rounds with skip-seen mail), and a slow feed that must not hold the page.
add_test(NAME publish_order_kill COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/publish_order.py ${CMAKE_BINARY_DIR} kill)
set_tests_properties(publish_order_kill PROPERTIES TIMEOUT 300)
add_test(NAME publish_order_slow COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/publish_order.py ${CMAKE_BINARY_DIR} slow)
set_tests_properties(publish_order_slow PROPERTIES TIMEOUT 120)

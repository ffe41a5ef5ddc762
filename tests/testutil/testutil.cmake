# The request reader the raw-socket test peers share, against a client that
# pipelines, splits its bytes or closes early.
add_test(NAME raw_http_reader COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/raw_http_test.py)

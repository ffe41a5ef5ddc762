# The page preview actions of the installed service through curl.
add_test(NAME page_preview_curl
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/page_preview_curl.py ${CMAKE_BINARY_DIR})
set_tests_properties(page_preview_curl PROPERTIES TIMEOUT 300)

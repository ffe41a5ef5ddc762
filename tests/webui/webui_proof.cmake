# The interface on a loopback port driven by curl, python and nginx.
add_executable(webui_test_server ${CMAKE_CURRENT_LIST_DIR}/webui_test_server.cpp)
target_link_libraries(webui_test_server PRIVATE vireloft_webui)
add_test(NAME WebUiProof
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/webui_proof.py $<TARGET_FILE:webui_test_server>
                 ${VIRELOFT_SOURCE_ROOT}/tests/fixtures/webui)
set_tests_properties(WebUiProof PROPERTIES TIMEOUT 600)

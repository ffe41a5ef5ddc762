# The web interface on the real run sequence (tests/webui/webui_host.cpp),
# driven by curl, sqlite3 and the control server's statistics, and by a
# real browser through selenium.
add_executable(webui_host ${CMAKE_CURRENT_LIST_DIR}/webui_host.cpp)
target_link_libraries(webui_host PRIVATE vireloft_webui)
add_test(NAME WebUiModuleHost
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/webui_module_host_test.py $<TARGET_FILE:webui_host>
                 ${CMAKE_BINARY_DIR}/cfgml/vireloft.cfgml ${VIRELOFT_SOURCE_ROOT})
set_tests_properties(WebUiModuleHost PROPERTIES TIMEOUT 600)
add_test(NAME WebUiBrowser
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/webui_browser_test.py $<TARGET_FILE:webui_host>
                 ${CMAKE_BINARY_DIR}/cfgml/vireloft.cfgml ${VIRELOFT_SOURCE_ROOT}
                 ${CMAKE_BINARY_DIR}/webui_screenshots)
set_tests_properties(WebUiBrowser PROPERTIES TIMEOUT 600)

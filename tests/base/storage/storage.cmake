# The dictionary builder's command-line tool (scripts/build-dictionary), and
# a test that the committed dictionary is what it makes from the samples.
add_executable(dictionary_tool ${VIRELOFT_SOURCE_ROOT}/scripts/dictionary_tool.cpp)
target_link_libraries(dictionary_tool PRIVATE vireloft_base)
add_test(NAME preset_dictionary_rebuilds
         COMMAND /bin/sh -c "out=$(mktemp) && \"$0\" --tool \"$1\" --output \"$out\" >/dev/null && cmp \"$out\" \"$2\"; r=$?; rm -f \"$out\"; exit $r"
                 ${VIRELOFT_SOURCE_ROOT}/scripts/build-dictionary $<TARGET_FILE:dictionary_tool>
                 ${VIRELOFT_SOURCE_ROOT}/data/dictmime.dat)

# Differential tests against Python's zlib, gzip and zipfile and against the
# zip and unzip programs.
add_executable(storage_diff_helper ${CMAKE_CURRENT_LIST_DIR}/storage_diff_helper.cpp)
target_link_libraries(storage_diff_helper PRIVATE vireloft_base)
add_test(NAME storage_python_diff
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/storage_diff.py $<TARGET_FILE:storage_diff_helper>)

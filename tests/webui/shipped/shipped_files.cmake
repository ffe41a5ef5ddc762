# The shipped web interface tree: templates, help topics, styles, script and
# images (the images against a fresh drawing by the image tool).
add_test(NAME WebUiShippedFiles
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/check_shipped_files.py ${VIRELOFT_SOURCE_ROOT}
                 $<TARGET_FILE:make_webui_images>)

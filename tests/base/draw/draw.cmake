# Images written by the drawing code, checked by pngcheck and file(1).
set(draw_dir ${CMAKE_CURRENT_LIST_DIR})
add_executable(draw_image_writer ${draw_dir}/image_writer_main.cpp)
target_link_libraries(draw_image_writer PRIVATE vireloft_base)
add_test(NAME draw_image_files_checked
         COMMAND bash ${draw_dir}/check_image_files.sh $<TARGET_FILE:draw_image_writer>)

# The service opens libgd at its first drawing call: the executable must not
# name it (nor the codecs it pulls in) among the libraries loaded at start.
add_test(NAME draw_gd_opened_on_use
         COMMAND bash -c "! readelf -d \"$0\" | grep 'NEEDED.*libgd\\.'"
                 $<TARGET_FILE:vireloft>)

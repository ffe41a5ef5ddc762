# Images written by the drawing code, checked by pngcheck and file(1).
set(draw_dir ${CMAKE_CURRENT_LIST_DIR})
add_executable(draw_image_writer ${draw_dir}/image_writer_main.cpp)
target_link_libraries(draw_image_writer PRIVATE vireloft_base)
add_test(NAME draw_image_files_checked
         COMMAND bash ${draw_dir}/check_image_files.sh $<TARGET_FILE:draw_image_writer>)

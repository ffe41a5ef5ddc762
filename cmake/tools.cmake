# Programs for administrators, installed beside the executable.
add_executable(vireloft-keygen ${VIRELOFT_SOURCE_ROOT}/tools/make_key_pairs.cpp)
target_link_libraries(vireloft-keygen PRIVATE vireloft_core)
install(TARGETS vireloft-keygen RUNTIME DESTINATION .)

add_executable(vireloft-iplocation ${VIRELOFT_SOURCE_ROOT}/tools/make_iplocation.cpp)
target_link_libraries(vireloft-iplocation PRIVATE vireloft_net)
install(TARGETS vireloft-iplocation RUNTIME DESTINATION .)

# Draws the web interface's images (scripts/make-webui-images); not installed.
add_executable(make_webui_images ${VIRELOFT_SOURCE_ROOT}/tools/make_webui_images.cpp)
target_link_libraries(make_webui_images PRIVATE vireloft_base)

# The verification image against pngcheck, PIL and a Python model of its
# drawing fed with the same random draws.
add_executable(verification_image_tool ${CMAKE_CURRENT_LIST_DIR}/verification_image_tool.cpp)
target_link_libraries(verification_image_tool PRIVATE vireloft_webui)
add_test(NAME WebUiVerificationImageModel
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/verification_image_model.py
                 $<TARGET_FILE:verification_image_tool>)

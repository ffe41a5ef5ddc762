# Type-2 text against OpenSSL's RSA-OAEP (SHA-1), both ways.
add_executable(cipher_tool ${CMAKE_CURRENT_LIST_DIR}/cipher_tool.cpp)
target_link_libraries(cipher_tool PRIVATE vireloft_core)
add_test(NAME cipher_openssl_interop
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/openssl_interop.py $<TARGET_FILE:cipher_tool>)
# Md5Hex against coreutils' md5sum.
add_test(NAME cipher_md5_vs_md5sum
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/md5_vs_md5sum.py $<TARGET_FILE:cipher_tool>)

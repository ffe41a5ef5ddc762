# The installed tree: private key files owner-only, and the key tool beside
# the executable making new pairs with the right modes.
add_test(NAME install_key_modes
         COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/install_key_modes.sh ${CMAKE_COMMAND} ${CMAKE_BINARY_DIR})

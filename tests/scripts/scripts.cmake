# The build's own checks, tried on small trees made by the test.
add_test(NAME check_layers_self_test
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/check_layers_test.sh ${VIRELOFT_SOURCE_ROOT}/scripts/check-layers)

# vireloft_layer(NAME DIR DEPS...): a static library of every .cpp below DIR.
# Files are picked up by glob so that adding a topic never touches this file;
# re-run cmake (make does) after adding one.
function(vireloft_layer name dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  if(NOT srcs)
    # A layer whose first topic has not arrived yet.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${VIRELOFT_SOURCE_ROOT})
    target_link_libraries(${name} INTERFACE ${ARGN})
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${VIRELOFT_SOURCE_ROOT})
  target_link_libraries(${name} PUBLIC ${ARGN})
endfunction()

# vireloft_test_layer(NAME DIR LIBS...): one GoogleTest binary of every
# *_test.cpp below DIR, its tests registered with CTest a chunk of a suite at a time.
function(vireloft_test_layer name dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*_test.cpp ${dir}/*_testutil.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    VIRELOFT_FIXTURES="${VIRELOFT_SOURCE_ROOT}/tests/fixtures"
    VIRELOFT_SOURCE_DIR="${VIRELOFT_SOURCE_ROOT}")
  # The tests go to CTest a suite's chunk at a time, listed after each link.
  set(listed ${CMAKE_CURRENT_BINARY_DIR}/${name}_chunks.cmake)
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DBINARY=$<TARGET_FILE:${name}> -DOUTPUT=${listed} -DCHUNK=8
      "-DENVIRONMENT=VIRELOFT_FIXTURES=${VIRELOFT_SOURCE_ROOT}/tests/fixtures"
      -P ${VIRELOFT_SOURCE_ROOT}/cmake/gtest_chunks.cmake
    BYPRODUCTS ${listed}
    VERBATIM)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake)
  file(WRITE ${include_file}
    "if(EXISTS [==[${listed}]==])\n  include([==[${listed}]==])\n"
    "else()\n  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

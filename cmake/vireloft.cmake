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
# *_test.cpp below DIR, its tests registered with CTest one by one.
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
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "VIRELOFT_FIXTURES=${VIRELOFT_SOURCE_ROOT}/tests/fixtures")
endfunction()

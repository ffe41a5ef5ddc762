# The byte scans' plain versions under the tests of their users: the text,
# XML, body charset and feed tests once more, linked with objects of the scans' users
# compiled with VIRELOFT_SCALAR_SCANS. Those objects come before the layers'
# libraries on the link line, so the libraries' own objects of the same
# sources (compiled alone, cmake/vireloft.cmake) are never taken.
set(scalar_scan_users
  ${VIRELOFT_SOURCE_ROOT}/shared/base/charset/body_charset.cpp
  ${VIRELOFT_SOURCE_ROOT}/shared/base/text/cleanup.cpp
  ${VIRELOFT_SOURCE_ROOT}/shared/base/xml/xml_document.cpp
  ${VIRELOFT_SOURCE_ROOT}/app/stories/feed_parser.cpp
  ${VIRELOFT_SOURCE_ROOT}/app/stories/story_stream.cpp)
file(GLOB scalar_scan_tests CONFIGURE_DEPENDS
  ${VIRELOFT_SOURCE_ROOT}/tests/base/charset/body_charset_test.cpp
  ${VIRELOFT_SOURCE_ROOT}/tests/base/text/*_test.cpp
  ${VIRELOFT_SOURCE_ROOT}/tests/base/xml/*_test.cpp
  ${VIRELOFT_SOURCE_ROOT}/tests/app/stories/feed_*_test.cpp
  ${VIRELOFT_SOURCE_ROOT}/tests/app/stories/story*_test.cpp)
add_library(scalar_scan_users OBJECT ${scalar_scan_users})
target_link_libraries(scalar_scan_users PRIVATE vireloft_feed)
target_compile_definitions(scalar_scan_users PRIVATE VIRELOFT_SCALAR_SCANS)
vireloft_test_binary(scalar_scan_tests "Scalar." "${scalar_scan_tests}" vireloft_feed)
target_sources(scalar_scan_tests PRIVATE $<TARGET_OBJECTS:scalar_scan_users>)
target_compile_definitions(scalar_scan_tests PRIVATE VIRELOFT_SCALAR_SCANS)

# With VIRELOFT_UNITY (make test's builds) a layer's sources are compiled
# VIRELOFT_UNITY_BATCH at a time: generated files include them by their path
# from the source root, so a compiler cache shared by clones in other folders
# still hits. The sources listed in VIRELOFT_UNITY_ALONE are compiled on their
# own: each has a file-local helper whose name another source of its layer
# also uses. A new clash shows as a redefinition error in such a build only;
# rename the helper or add the file here. The users of the byte scans are
# here too: the build of their plain versions (tests/base/text/scalar_scans.cmake)
# links its own objects of them in place of the layers'.
option(VIRELOFT_UNITY "Compile each layer's sources a batch at a time" OFF)
set(VIRELOFT_UNITY_BATCH 8)
set(VIRELOFT_UNITY_ALONE
  app/feeds/feeds_module.cpp
  app/feeds/opml_list.cpp
  app/stories/feed_parser.cpp
  app/stories/story_stream.cpp
  shared/base/calendar/recurrence_iterator.cpp
  shared/base/charset/body_charset.cpp
  shared/base/containers/match_list.cpp
  shared/base/sql/sql_query.cpp
  shared/base/sql/sql_schema.cpp
  shared/base/text/cleanup.cpp
  shared/base/xml/xml_document.cpp
  shared/mail/message/email_message.cpp
  shared/mail/message/email_message_headers.cpp
  shared/mail/mime/mime_attachments.cpp
  shared/mail/mime/mime_metadata.cpp
  shared/mail/smtp/smtp_sender.cpp
  shared/mail/users/redo_journal.cpp
  shared/mail/users/user_query.cpp
  shared/mail/users/user_record.cpp
  shared/mail/users/user_store.cpp
  shared/service/directory/adsi_object.cpp
  shared/service/help/help_generator.cpp
  shared/service/powershell/powershell.cpp
  shared/service/runtime/control_actions.cpp
  tests/base/charset/body_charset_test.cpp
  tests/base/containers/ptr_array_test.cpp
  tests/base/containers/string_list_test.cpp
  tests/base/draw/chart_test.cpp
  tests/base/text/rewrite_test.cpp
  tests/base/text/search_test.cpp
  tests/base/text/str_buf_test.cpp
  tests/base/time/date_test.cpp
  tests/base/words/word_tokenize_test.cpp
  tests/base/words/word_tokenizer_test.cpp
  tests/mail/mime/mime_text_test.cpp
  tests/mail/smtp/smtp_relay_test.cpp
  tests/mail/smtp/smtp_session_test.cpp
  tests/mail/store/email_store_test.cpp
  tests/mail/tnef/tnef_message_test.cpp
  tests/net/hooks/net_hooks_test.cpp
  tests/service/control/service_controller_test.cpp
  tests/service/control/service_server_test.cpp
  tests/service/directory/ldap_directory_test.cpp
  tests/webui/ui/writers_test.cpp
)

# vireloft_unity_sources(NAME OUT SOURCES...): OUT is SOURCES, or with
# VIRELOFT_UNITY the batch files and the sources compiled alone.
function(vireloft_unity_sources name out)
  if(NOT VIRELOFT_UNITY)
    set(${out} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  set(result)
  set(batched)
  foreach(src ${ARGN})
    file(RELATIVE_PATH rel ${VIRELOFT_SOURCE_ROOT} ${src})
    if(rel IN_LIST VIRELOFT_UNITY_ALONE)
      list(APPEND result ${src})
    else()
      list(APPEND batched ${rel})
    endif()
  endforeach()
  list(LENGTH batched count)
  set(index 0)
  while(index LESS count)
    list(SUBLIST batched ${index} ${VIRELOFT_UNITY_BATCH} batch)
    list(TRANSFORM batch PREPEND "#include \"")
    list(TRANSFORM batch APPEND "\"\n")
    string(JOIN "" content ${batch})
    set(file ${CMAKE_CURRENT_BINARY_DIR}/${name}_unity/batch_${index}.cpp)
    file(CONFIGURE OUTPUT ${file} CONTENT "${content}" @ONLY)
    list(APPEND result ${file})
    math(EXPR index "${index} + ${VIRELOFT_UNITY_BATCH}")
  endwhile()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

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
  vireloft_unity_sources(${name} srcs ${srcs})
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
  vireloft_test_binary(${name} "" "${srcs}" ${ARGN})
endfunction()

# vireloft_test_binary(NAME PREFIX SOURCES LIBS...): one GoogleTest binary of
# SOURCES (a list), its tests registered with CTest under PREFIX + suite.
function(vireloft_test_binary name prefix srcs)
  # No test reads the terminal it was started from.
  list(APPEND srcs ${VIRELOFT_SOURCE_ROOT}/tests/testutil/no_terminal.cpp)
  # The thread that runs the tests is the main loop's.
  list(APPEND srcs ${VIRELOFT_SOURCE_ROOT}/tests/testutil/test_main_loop_thread.cpp)
  vireloft_unity_sources(${name} srcs ${srcs})
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    VIRELOFT_FIXTURES="${VIRELOFT_SOURCE_ROOT}/tests/fixtures"
    VIRELOFT_SOURCE_DIR="${VIRELOFT_SOURCE_ROOT}")
  # The tests go to CTest a suite's chunk at a time, listed after each link.
  set(listed ${CMAKE_CURRENT_BINARY_DIR}/${name}_chunks.cmake)
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DBINARY=$<TARGET_FILE:${name}> -DOUTPUT=${listed} -DCHUNK=8
      "-DENVIRONMENT=VIRELOFT_FIXTURES=${VIRELOFT_SOURCE_ROOT}/tests/fixtures" "-DPREFIX=${prefix}"
      -P ${VIRELOFT_SOURCE_ROOT}/cmake/gtest_chunks.cmake
    BYPRODUCTS ${listed}
    VERBATIM)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake)
  file(WRITE ${include_file}
    "if(EXISTS [==[${listed}]==])\n  include([==[${listed}]==])\n"
    "else()\n  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# Registers a GoogleTest binary's tests with CTest in chunks: the tests of one
# suite, at most CHUNK of them to an entry, run by one process. A start of a
# sanitized test binary costs about as much as a short test, so one entry a
# test spent most of a test run starting processes.
#
# Run after each link as a script:
#   cmake -DBINARY=... -DOUTPUT=... -DCHUNK=... -DENVIRONMENT=... -P gtest_chunks.cmake
# and read by CTest through the folder's TEST_INCLUDE_FILES.

execute_process(COMMAND "${BINARY}" --gtest_list_tests
  OUTPUT_VARIABLE listing RESULT_VARIABLE result TIMEOUT 60)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${BINARY} --gtest_list_tests failed (${result}):\n${listing}")
endif()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")

set(script "")
set(suite "")
set(chunk "")
set(count 0)
set(part 0)
set(parts_of_suite 0)

# Writes the pending chunk of SUITE as one entry.
macro(flush_chunk)
  if(count GREATER 0)
    math(EXPR part "${part} + 1")
    string(REGEX REPLACE "\\.$" "" suite_name "${suite}")
    set(entry "${suite_name}")
    if(parts_of_suite GREATER 1 OR part GREATER 1)
      set(entry "${suite_name}/${part}")
    endif()
    string(APPEND script
      "add_test([=[${entry}]=] [==[${BINARY}]==] [==[--gtest_filter=${chunk}]==])\n"
      "set_tests_properties([=[${entry}]=] PROPERTIES ENVIRONMENT [==[${ENVIRONMENT}]==])\n")
    set(chunk "")
    set(count 0)
  endif()
endmacro()

# A first pass counts each suite's tests, so a suite that fits one chunk keeps its plain name.
set(sizes "")
set(current "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*\\.)")
    set(current "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^  ([^ ]+)" AND NOT CMAKE_MATCH_1 MATCHES "^DISABLED_" AND NOT current MATCHES "^DISABLED_")
    string(MAKE_C_IDENTIFIER "${current}" key)
    if(NOT DEFINED size_${key})
      set(size_${key} 0)
    endif()
    math(EXPR size_${key} "${size_${key}} + 1")
  endif()
endforeach()

foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*\\.)")
    flush_chunk()
    set(suite "${CMAKE_MATCH_1}")
    set(part 0)
    string(MAKE_C_IDENTIFIER "${suite}" key)
    set(parts_of_suite 1)
    if(DEFINED size_${key} AND size_${key} GREATER CHUNK)
      set(parts_of_suite 2)
    endif()
  elseif(line MATCHES "^  ([^ ]+)")
    set(test "${CMAKE_MATCH_1}")
    if(test MATCHES "^DISABLED_" OR suite MATCHES "^DISABLED_")
      continue()
    endif()
    if(count GREATER 0)
      string(APPEND chunk ":")
    endif()
    string(APPEND chunk "${suite}${test}")
    math(EXPR count "${count} + 1")
    if(count EQUAL CHUNK)
      flush_chunk()
    endif()
  endif()
endforeach()
flush_chunk()

file(WRITE "${OUTPUT}" "${script}")

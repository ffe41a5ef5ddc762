# Registers a GoogleTest binary's tests with CTest in chunks: the tests of one
# suite, at most CHUNK of them to an entry, run by one process. A start of a
# sanitized test binary costs about as much as a short test, so one entry a
# test spent most of a test run starting processes.
#
# Run after each link as a script:
#   cmake -DBINARY=... -DOUTPUT=... -DCHUNK=... -DENVIRONMENT=... [-DPREFIX=...] -P gtest_chunks.cmake
# PREFIX goes before every entry's name (a second binary of the same suites).
# and read by CTest through the folder's TEST_INCLUDE_FILES.

execute_process(COMMAND "${BINARY}" --gtest_list_tests
  OUTPUT_VARIABLE listing RESULT_VARIABLE result TIMEOUT 60)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${BINARY} --gtest_list_tests failed (${result}):\n${listing}")
endif()
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")

# The suites in listed order, each with the full names of its enabled tests.
set(suites "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set("tests_${suite}" "")
  elseif(line MATCHES "^  ([^ ]+)")
    set(test "${CMAKE_MATCH_1}")
    if(NOT test MATCHES "^DISABLED_" AND NOT suite MATCHES "^DISABLED_")
      list(APPEND "tests_${suite}" "${suite}.${test}")
    endif()
  endif()
endforeach()

# A suite that fits one chunk keeps its plain name; a longer one is Suite/1, Suite/2, ...
set(script "")
foreach(suite IN LISTS suites)
  list(LENGTH "tests_${suite}" count)
  set(part 0)
  set(first 0)
  while(first LESS count)
    math(EXPR part "${part} + 1")
    list(SUBLIST "tests_${suite}" ${first} ${CHUNK} chunk)
    list(JOIN chunk ":" filter)
    set(entry "${PREFIX}${suite}")
    if(count GREATER CHUNK)
      set(entry "${PREFIX}${suite}/${part}")
    endif()
    string(APPEND script
      "add_test([=[${entry}]=] [==[${BINARY}]==] [==[--gtest_filter=${filter}]==])\n"
      "set_tests_properties([=[${entry}]=] PROPERTIES ENVIRONMENT [==[${ENVIRONMENT}]==])\n")
    math(EXPR first "${first} + ${CHUNK}")
  endwhile()
endforeach()

file(WRITE "${OUTPUT}" "${script}")

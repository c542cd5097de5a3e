# Runs at ctest time (see GTestSuites.cmake): lists the suites of one test
# binary and writes a ctest file with an entry per suite.
execute_process(
  COMMAND "${ZELVO_BINARY}" --gtest_list_tests
  RESULT_VARIABLE result
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  TIMEOUT 300)
if(NOT result EQUAL 0)
  # An entry that fails and shows why, rather than silently no tests.
  file(WRITE "${ZELVO_LIST_FILE}"
    "add_test([=[${ZELVO_TARGET}.LISTING_FAILED]=] \"${ZELVO_BINARY}\" --gtest_list_tests)\n")
  message(WARNING "${ZELVO_BINARY} --gtest_list_tests failed (${result}): ${errors}")
  return()
endif()

string(REPLACE "\n" ";" lines "${listing}")
set(content "")
foreach(line IN LISTS lines)
  # Suite lines start in column 0 and end with a dot; cases are indented.
  if(line MATCHES "^([A-Za-z0-9_/]+)\\.")
    set(suite "${CMAKE_MATCH_1}")
    set(name "${ZELVO_TARGET}.${suite}")
    string(APPEND content
      "add_test([=[${name}]=] \"${ZELVO_BINARY}\" [=[--gtest_filter=${suite}.*]=])\n"
      "set_tests_properties([=[${name}]=] PROPERTIES TIMEOUT ${ZELVO_TIMEOUT} ENVIRONMENT [=[${ZELVO_ENVIRONMENT}]=])\n")
  endif()
endforeach()
file(WRITE "${ZELVO_LIST_FILE}" "${content}")

# Runs at ctest time (see GTestSuites.cmake): lists the suites of one test
# binary and writes two ctest files: one with an entry per suite
# (ZELVO_LIST_FILE) and one where the light suites share processes
# (ZELVO_BUNDLE_FILE).
execute_process(
  COMMAND "${ZELVO_BINARY}" --gtest_list_tests
  RESULT_VARIABLE result
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  TIMEOUT 300)
if(NOT result EQUAL 0)
  # An entry that fails and shows why, rather than silently no tests.
  set(failed "add_test([=[${ZELVO_TARGET}.LISTING_FAILED]=] \"${ZELVO_BINARY}\" --gtest_list_tests)\n")
  file(WRITE "${ZELVO_LIST_FILE}" "${failed}")
  file(WRITE "${ZELVO_BUNDLE_FILE}" "${failed}")
  message(WARNING "${ZELVO_BINARY} --gtest_list_tests failed (${result}): ${errors}")
  return()
endif()

# Known costs: "<binary>.<Suite> <seconds> [alone]" a line, '#' starts a
# comment; "alone": the suite needs a process of its own.
if(EXISTS "${ZELVO_COSTS_FILE}")
  file(STRINGS "${ZELVO_COSTS_FILE}" cost_lines REGEX "^${ZELVO_TARGET}\\.")
  foreach(cost_line IN LISTS cost_lines)
    if(cost_line MATCHES "^([^ ]+) +([0-9.]+)( +alone)?")
      set(cost_of_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
      if(CMAKE_MATCH_3)
        set(alone_${CMAKE_MATCH_1} TRUE)
      endif()
    endif()
  endforeach()
endif()

set(properties "TIMEOUT ${ZELVO_TIMEOUT} ENVIRONMENT [=[${ZELVO_ENVIRONMENT}]=]")
# add_test and its properties for one process running `suites` as `name`.
function(zelvo_suite_entry out name suites cost)
  list(JOIN suites ".*:" filter)
  string(CONCAT entry
    "add_test([=[${name}]=] \"${ZELVO_BINARY}\" [=[--gtest_filter=${filter}.*]=])\n"
    "set_tests_properties([=[${name}]=] PROPERTIES ${properties}")
  if(cost GREATER 0)
    string(APPEND entry " COST ${cost}")
  endif()
  set(${out} "${${out}}${entry})\n" PARENT_SCOPE)
endfunction()

string(REPLACE "\n" ";" lines "${listing}")
set(content "")
set(bundled "")
set(bundle "")
set(bundle_cost 0)
set(bundle_count 0)
# Closes the open bundle: one entry named after its first suite.
macro(zelvo_close_bundle)
  if(bundle)
    list(GET bundle 0 first)
    list(LENGTH bundle n)
    math(EXPR more "${n} - 1")
    set(bundle_name "${ZELVO_TARGET}.${first}")
    if(more GREATER 0)
      set(bundle_name "${bundle_name}_and_${more}_more")
    endif()
    zelvo_suite_entry(bundled "${bundle_name}" "${bundle}" ${bundle_cost})
    set(bundle "")
    set(bundle_cost 0)
  endif()
endmacro()

foreach(line IN LISTS lines)
  # Suite lines start in column 0 and end with a dot; cases are indented.
  if(line MATCHES "^([A-Za-z0-9_/]+)\\.")
    set(suite "${CMAKE_MATCH_1}")
    set(name "${ZELVO_TARGET}.${suite}")
    set(cost 0)
    if(DEFINED cost_of_${name})
      set(cost "${cost_of_${name}}")
    endif()
    zelvo_suite_entry(content "${name}" "${suite}" ${cost})
    # A dear suite, or one marked "alone", keeps its own process; light ones
    # share one until their costs add up to ZELVO_BUNDLE_COST (a suite not
    # in the file counts 5 s).
    if(cost GREATER_EQUAL ${ZELVO_OWN_PROCESS_COST} OR alone_${name})
      zelvo_suite_entry(bundled "${name}" "${suite}" ${cost})
    else()
      if(cost EQUAL 0)
        set(cost 5)
      endif()
      math(EXPR next "${bundle_cost} + ${cost}")
      if(bundle AND next GREATER ${ZELVO_BUNDLE_COST})
        zelvo_close_bundle()
        set(next ${cost})
      endif()
      list(APPEND bundle "${suite}")
      set(bundle_cost ${next})
    endif()
  endif()
endforeach()
zelvo_close_bundle()
file(WRITE "${ZELVO_LIST_FILE}" "${content}")
file(WRITE "${ZELVO_BUNDLE_FILE}" "${bundled}")

# One ctest entry per GoogleTest suite: a suite runs in one process of its
# binary (--gtest_filter=Suite.*), so the cost of starting a sanitizer
# program is paid per suite, not per case, while ctest -j still spreads the
# suites over the cores. The suites are listed from the built binary when
# ctest runs (again whenever the binary is newer than its list), so a suite
# added to any source is run without re-configuring.
set(ZELVO_GTEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/GTestSuitesDiscover.cmake)

# zelvo_gtest_suites(<target> [TIMEOUT <s>] [ENVIRONMENT <var=value>...])
function(zelvo_gtest_suites target)
  cmake_parse_arguments(ARG "" "TIMEOUT" "ENVIRONMENT" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 900)
  endif()
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(binary \"$<TARGET_FILE:${target}>\")
if(EXISTS \"\${binary}\")
  if(\"\${binary}\" IS_NEWER_THAN \"${list_file}\")
    set(ZELVO_TARGET \"${target}\")
    set(ZELVO_BINARY \"\${binary}\")
    set(ZELVO_LIST_FILE \"${list_file}\")
    set(ZELVO_TIMEOUT \"${ARG_TIMEOUT}\")
    set(ZELVO_ENVIRONMENT \"${ARG_ENVIRONMENT}\")
    include(\"${ZELVO_GTEST_SUITES_SCRIPT}\")
  endif()
  include(\"${list_file}\")
else()
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

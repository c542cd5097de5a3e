# One ctest entry per GoogleTest suite: a suite runs in one process of its
# binary (--gtest_filter=Suite.*), so the cost of starting a sanitizer
# program is paid per suite, not per case, while ctest -j still spreads the
# suites over the cores. The suites are listed from the built binary when
# ctest runs (again whenever the binary is newer than its list), so a suite
# added to any source is run without re-configuring.
#
# Starting a test binary costs about 2 s of CPU under the sanitizers (the
# shared library's millions of relocations, the leak check's scan of its
# data), more than most suites take. With ZELVO_CTEST_BUNDLES=1 in the
# environment of ctest (./test.sh sets it) the light suites of a binary run
# together, a few to a process; a suite whose cost is ZELVO_OWN_PROCESS_COST
# or more keeps a process of its own. Without it, `ctest -R
# 'test_core\.HostLoad'` finds every suite by its name.
#
# ctest starts the dearest entries first (COST): on a fresh build directory,
# which has no timings of its own yet, the costs come from
# tests/suite-costs.txt (seconds a suite took on 2 cores); without them the
# longest suites may start last and leave the other cores idle at the end.
set(ZELVO_GTEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/GTestSuitesDiscover.cmake)
set(ZELVO_SUITE_COSTS ${PROJECT_SOURCE_DIR}/tests/suite-costs.txt)
set(ZELVO_OWN_PROCESS_COST 15)
set(ZELVO_BUNDLE_COST 60)

# zelvo_gtest_suites(<target> [TIMEOUT <s>] [ENVIRONMENT <var=value>...])
function(zelvo_gtest_suites target)
  cmake_parse_arguments(ARG "" "TIMEOUT" "ENVIRONMENT" ${ARGN})
  # Only a backstop for a hung process: the tests fail on their own once the
  # work they wait for stops moving, and the dearest suites take several
  # times their quiet time on a loaded two-core machine.
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 1800)
  endif()
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(bundle_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_bundles.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(binary \"$<TARGET_FILE:${target}>\")
if(EXISTS \"\${binary}\")
  if(\"\${binary}\" IS_NEWER_THAN \"${bundle_file}\" OR \"${ZELVO_SUITE_COSTS}\" IS_NEWER_THAN \"${bundle_file}\")
    set(ZELVO_TARGET \"${target}\")
    set(ZELVO_BINARY \"\${binary}\")
    set(ZELVO_LIST_FILE \"${list_file}\")
    set(ZELVO_TIMEOUT \"${ARG_TIMEOUT}\")
    set(ZELVO_ENVIRONMENT \"${ARG_ENVIRONMENT}\")
    set(ZELVO_COSTS_FILE \"${ZELVO_SUITE_COSTS}\")
    set(ZELVO_BUNDLE_FILE \"${bundle_file}\")
    set(ZELVO_OWN_PROCESS_COST ${ZELVO_OWN_PROCESS_COST})
    set(ZELVO_BUNDLE_COST ${ZELVO_BUNDLE_COST})
    include(\"${ZELVO_GTEST_SUITES_SCRIPT}\")
  endif()
  if(\"\$ENV{ZELVO_CTEST_BUNDLES}\")
    include(\"${bundle_file}\")
  else()
    include(\"${list_file}\")
  endif()
else()
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

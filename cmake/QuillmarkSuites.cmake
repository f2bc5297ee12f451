# qm_add_suites(<test program> [PROPERTIES <name> <value>...])
#
# Registers one CTest test per GoogleTest suite of the program, which runs
# `<program> --gtest_filter=<suite>.*` and is named after the suite
# ("Folder/TransportConformance/0" for a typed or parameterised one). A suite
# is the unit, not a test: the sanitizer build's programs take a third of a
# second to start and to check for leaks at exit, which a test of a few
# milliseconds would pay two thousand times over; the tests of one suite share
# one start and still run apart from every other suite. `ctest -R <suite>`
# runs one suite; the program's own --gtest_filter runs one test.
#
# The suites are listed when ctest runs (`--gtest_list_tests`, as
# gtest_discover_tests' PRE_TEST mode does) and the list is kept beside the
# program until the program is built again.
#
# No skip expression is set: a suite whose output names a skipped test may
# also hold a failed one, which must fail the run.

set(QM_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/QuillmarkSuitesList.cmake)

function(qm_add_suites target)
  cmake_parse_arguments(ARG "" "" "PROPERTIES" ${ARGN})
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake)
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  file(GENERATE OUTPUT ${include_file} CONTENT
"set(QM_SUITES_PROGRAM [==[$<TARGET_FILE:${target}>]==])
set(QM_SUITES_LIST [==[${list_file}]==])
set(QM_SUITES_PROPERTIES [==[${ARG_PROPERTIES}]==])
if(EXISTS \"\${QM_SUITES_PROGRAM}\")
  if(NOT EXISTS \"\${QM_SUITES_LIST}\" OR
     NOT \"\${QM_SUITES_LIST}\" IS_NEWER_THAN \"\${QM_SUITES_PROGRAM}\" OR
     NOT \"\${QM_SUITES_LIST}\" IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\" OR
     NOT \"\${QM_SUITES_LIST}\" IS_NEWER_THAN [==[${CMAKE_CURRENT_FUNCTION_LIST_DIR}/suite_costs.txt]==])
    include([==[${QM_SUITES_SCRIPT}]==])
  endif()
  include(\"\${QM_SUITES_LIST}\")
else()
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# qm_module(<target> [DEPS <targets>...] [TEST_DEPS <targets>...]
#           [NEEDS_TEST_HOOKS <test files>...])
#
# One library per folder: every *.cc of the folder except *_test.cc is a
# source of the library; a folder of headers only gives an interface library.
#
# The folder's tests are linked once: every *_test.cc goes into one test
# program, <target>_tests, with the library, qm_testing, TEST_DEPS and
# GoogleTest. CTest runs its tests one by one (gtest_discover_tests); a
# module's tests run alone with `ctest -R <suite>` or by starting the program.
#
# NEEDS_TEST_HOOKS names the test files that use the test hooks (the program's
# QUILLMARK_TEST_HOOKS or the TestHooks type): they are built only when
# QM_TEST_HOOKS is on, as the hooks themselves are.
function(qm_module target)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;NEEDS_TEST_HOOKS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()

  foreach(hooked IN LISTS ARG_NEEDS_TEST_HOOKS)
    if(NOT ${CMAKE_CURRENT_SOURCE_DIR}/${hooked} IN_LIST tests)
      message(FATAL_ERROR "${target}: NEEDS_TEST_HOOKS names ${hooked}, which is not a test file here")
    endif()
  endforeach()
  if(ARG_NEEDS_TEST_HOOKS AND NOT QM_TEST_HOOKS)
    list(TRANSFORM ARG_NEEDS_TEST_HOOKS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE hooked)
    list(REMOVE_ITEM tests ${hooked})
    list(JOIN ARG_NEEDS_TEST_HOOKS ", " names)
    message(STATUS "${target}: without QM_TEST_HOOKS the tests of ${names} are not built")
  endif()
  if(NOT tests)
    return()
  endif()
  set(test_target ${target}_tests)
  add_executable(${test_target} ${tests})
  target_link_libraries(${test_target} PRIVATE ${target} qm_testing ${ARG_TEST_DEPS}
                        GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${test_target} DISCOVERY_MODE PRE_TEST
                       PROPERTIES ENVIRONMENT "QM_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

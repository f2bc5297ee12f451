# qm_module(<target> [DEPS <targets>...] [TEST_DEPS <targets>...]
#           [NO_UNITY <files>...])
#
# One library per folder: every *.cc of the folder except *_test.cc is a
# source of the library; a folder of headers only gives an interface library.
#
# The folder's tests are linked once: every *_test.cc goes into one test
# program, <target>_tests, with the library, qm_testing, TEST_DEPS and
# GoogleTest. CTest runs its tests suite by suite (qm_add_suites,
# cmake/QuillmarkSuites.cmake); one suite runs alone with `ctest -R <suite>`,
# one test with the program's --gtest_filter.
#
# A test that uses the test hooks (the program's QUILLMARK_TEST_HOOKS or the
# TestHooks type) lives in a file named *_hooks_test.cc: such files are built
# only when QM_TEST_HOOKS is on, as the hooks themselves are, so the released
# build runs every other test. Without the hooks the process tests' way of
# asking for them (testing/process/program.h) does not compile, so a hooks
# test in any other file breaks that build instead of failing at run time.
#
# With QM_UNITY_TESTS (on by default) the test program is compiled in unity
# batches of QM_UNITY_BATCH_SIZE test files, so that GoogleTest and the JSON
# templates are compiled once per batch rather than once per file. A test
# file's helpers therefore share a translation unit with other test files of
# the folder: keep them in a namespace named after the file (e.g.
# qm::desktop::tag_headless_test) and keep any `using namespace` inside it.
#
# With QM_UNITY_LIBS (on by default) the library itself is compiled the same
# way, in batches of QM_UNITY_LIB_BATCH_SIZE source files, where an anonymous
# namespace is shared by every file of the batch. A library file therefore
# keeps its private helpers and constants in a namespace named after the file
# (e.g. qm::nodes::nodes_move_detail for svc-file/nodes_move.cc), with any
# `using namespace` inside it or inside a function.
#
# NO_UNITY names the test files and library files that must stand alone (one
# that #defines something before its includes).
#
# With QM_TEST_PCH (on by default) every test program compiles against one
# precompiled header, built once per build folder: GoogleTest, nlohmann json
# and the standard headers most tests include (test_pch.cc names them). A
# header is only reused where the compiler options match, so every test
# program and the header are compiled with -pthread, which the window's tests
# get from GTK anyway; a definition a test program adds of its own is fine.
#
# In an optimised build the tests' own code is compiled without optimisation
# (QM_TEST_CODE_OPTIONS): the libraries they exercise stay optimised as
# released, while the test files, most of that build's compile time at -O2,
# compile in about half the time. The precompiled header gets the same level,
# or GCC would not reuse it.
#
# Where the tree is built for fuzzing (QM_FUZZ), the tests' own code is left
# without the fuzzer's coverage: no fuzz target runs it, and it costs a fifth
# more compile time there and a call at every comparison the tests make.
#
# QM_TEST_CODE_FLAGS adds options for the tests' own code alone (and the
# precompiled header): scripts/test.sh leaves it without line tables and
# UBSan, which the libraries keep.
set(QM_TEST_CODE_OPTIONS $<$<NOT:$<CONFIG:Debug>>:-O0>)
if(QM_FUZZ)
  list(APPEND QM_TEST_CODE_OPTIONS -fno-sanitize=fuzzer-no-link)
endif()
set(QM_TEST_CODE_FLAGS "" CACHE STRING "Further compile options for the tests' own code")
separate_arguments(qm_test_code_flags UNIX_COMMAND "${QM_TEST_CODE_FLAGS}")
list(APPEND QM_TEST_CODE_OPTIONS ${qm_test_code_flags})

option(QM_TEST_PCH "Compile every test program against one shared precompiled header" ON)
if(QM_TEST_PCH)
  add_library(qm_test_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/test_pch.cc)
  target_link_libraries(qm_test_pch PRIVATE GTest::gtest nlohmann_json::nlohmann_json)
  target_compile_options(qm_test_pch PRIVATE -pthread ${QM_TEST_CODE_OPTIONS})
  target_precompile_headers(qm_test_pch PRIVATE
    <gtest/gtest.h> <nlohmann/json.hpp>
    <algorithm> <chrono> <filesystem> <functional> <map> <optional> <set> <sstream>
    <stdexcept> <string> <string_view> <thread> <vector>)
endif()

# qm_test_program(<target>): what every test program shares.
function(qm_test_program target)
  target_compile_options(${target} PRIVATE ${QM_TEST_CODE_OPTIONS})
  if(QM_TEST_PCH)
    target_compile_options(${target} PRIVATE -pthread)
    target_precompile_headers(${target} REUSE_FROM qm_test_pch)
  endif()
endfunction()

function(qm_module target)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;NO_UNITY" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  list(TRANSFORM ARG_NO_UNITY PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE alone)
  foreach(named IN LISTS alone)
    if(NOT named IN_LIST tests AND NOT named IN_LIST sources)
      message(FATAL_ERROR "${target}: NO_UNITY names ${named}, which is not a source file here")
    endif()
  endforeach()
  if(alone)
    set_source_files_properties(${alone} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()

  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
    if(QM_UNITY_LIBS)
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                            UNITY_BUILD_BATCH_SIZE ${QM_UNITY_LIB_BATCH_SIZE})
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()

  file(GLOB hooked CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_hooks_test.cc)
  if(hooked AND NOT QM_TEST_HOOKS)
    list(REMOVE_ITEM tests ${hooked})
  endif()
  if(NOT tests)
    return()
  endif()
  set(test_target ${target}_tests)
  add_executable(${test_target} ${tests})
  if(QM_UNITY_TESTS)
    set_target_properties(${test_target} PROPERTIES UNITY_BUILD ON
                          UNITY_BUILD_BATCH_SIZE ${QM_UNITY_BATCH_SIZE})
  endif()
  target_link_libraries(${test_target} PRIVATE ${target} qm_testing ${ARG_TEST_DEPS}
                        GTest::gtest GTest::gmock GTest::gtest_main)
  qm_test_program(${test_target})
  qm_add_suites(${test_target})
endfunction()

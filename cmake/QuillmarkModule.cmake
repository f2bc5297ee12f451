# qm_module(<target> [DEPS <targets>...])
#
# One library per folder: every *.cc of the folder except *_test.cc is a
# source of the library; every *_test.cc becomes a test executable of its own
# (named <target>_<file>) linked against the library and GoogleTest, so a
# module's tests can be built and run alone.
function(qm_module target)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  foreach(test_source IN LISTS tests)
    get_filename_component(stem ${test_source} NAME_WE)
    set(test_target ${target}_${stem})
    add_executable(${test_target} ${test_source})
    target_link_libraries(${test_target} PRIVATE ${target} qm_testing ${ARG_TEST_DEPS}
                          GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${test_target} DISCOVERY_MODE PRE_TEST
                         PROPERTIES ENVIRONMENT "QM_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endforeach()
endfunction()

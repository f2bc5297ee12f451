# Run by ctest (cmake/QuillmarkSuites.cmake): writes QM_SUITES_LIST, one test
# per GoogleTest suite of QM_SUITES_PROGRAM, each with QM_SUITES_PROPERTIES.
get_filename_component(qm_suites_dir "${QM_SUITES_PROGRAM}" DIRECTORY)
execute_process(COMMAND "${QM_SUITES_PROGRAM}" --gtest_list_tests
                WORKING_DIRECTORY "${qm_suites_dir}"
                OUTPUT_VARIABLE qm_suites_out ERROR_VARIABLE qm_suites_err
                RESULT_VARIABLE qm_suites_rc TIMEOUT 60)
if(NOT qm_suites_rc EQUAL 0)
  message(FATAL_ERROR "listing the suites of ${QM_SUITES_PROGRAM} failed (${qm_suites_rc}):\n"
                      "${qm_suites_out}${qm_suites_err}")
endif()

set(qm_suites_props "")
foreach(qm_suites_word IN LISTS QM_SUITES_PROPERTIES)
  string(APPEND qm_suites_props " [==[${qm_suites_word}]==]")
endforeach()

include("${CMAKE_CURRENT_LIST_DIR}/QuillmarkSuiteCosts.cmake")

# A suite's line is its name and a dot at the start of the line, perhaps
# followed by the type parameter's comment; its tests' lines are indented.
string(REPLACE ";" "," qm_suites_out "${qm_suites_out}")
string(REPLACE "\n" ";" qm_suites_lines "${qm_suites_out}")
set(qm_suites_text "")
foreach(qm_suites_line IN LISTS qm_suites_lines)
  if(qm_suites_line MATCHES "^([A-Za-z0-9_/]+)\\.( |$)")
    set(qm_suite "${CMAKE_MATCH_1}")
    string(APPEND qm_suites_text
      "add_test([==[${qm_suite}]==] [==[${QM_SUITES_PROGRAM}]==] [==[--gtest_filter=${qm_suite}.*]==])\n"
      "set_tests_properties([==[${qm_suite}]==] PROPERTIES WORKING_DIRECTORY [==[${qm_suites_dir}]==]"
      "${qm_suites_props})\n")
    if(DEFINED "qm_suites_cost_${qm_suite}")
      string(APPEND qm_suites_text
        "set_tests_properties([==[${qm_suite}]==] PROPERTIES COST ${qm_suites_cost_${qm_suite}})\n")
    endif()
  endif()
endforeach()
file(WRITE "${QM_SUITES_LIST}" "${qm_suites_text}")

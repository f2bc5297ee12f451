# qm_window_imports(<program> <module>): <program> exports exactly the
# functions and objects of its own that <module>, which it loads itself
# (dlopen), takes from it, and links them in even where nothing in the
# program calls them.
#
# After <module> links, the symbols it leaves undefined that name something
# of ours (mangled names in the qm namespace) are written as options for the
# compiler driver that links the program (a response file, @<file>):
# -Wl,--undefined=<symbol> (so the member of a static library that defines
# it is linked) and -Wl,--export-dynamic-symbol=<symbol> (so the module
# finds it). After <program> links, each one must be in
# its dynamic symbol table as defined: a symbol the program does not define
# fails the build, not the window's first start.
#
# Run as a script (cmake -P) it does one of the two steps:
#   -DSTEP=list  -DMODULE=<file> -DOUT=<options file>
#   -DSTEP=check -DPROGRAM=<file> -DOPTIONS=<options file>

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_policy(VERSION 3.25)
  find_program(NM nm REQUIRED)
  if(STEP STREQUAL "list")
    execute_process(COMMAND ${NM} -D --undefined-only --format=just-symbols ${MODULE}
                    OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
    string(REPLACE "\n" ";" symbols "${symbols}")
    list(FILTER symbols INCLUDE REGEX "^_Z.*2qm")
    list(REMOVE_DUPLICATES symbols)
    list(SORT symbols)
    set(lines "")
    foreach(symbol IN LISTS symbols)
      string(APPEND lines "-Wl,--undefined=${symbol}\n-Wl,--export-dynamic-symbol=${symbol}\n")
    endforeach()
    file(WRITE ${OUT}.new "${lines}")
    file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
    file(REMOVE ${OUT}.new)
  elseif(STEP STREQUAL "check")
    execute_process(COMMAND ${NM} -D --defined-only --format=just-symbols ${PROGRAM}
                    OUTPUT_VARIABLE defined COMMAND_ERROR_IS_FATAL ANY)
    string(REPLACE "\n" ";" defined "${defined}")
    file(STRINGS ${OPTIONS} wanted REGEX "^-Wl,--undefined=")
    list(TRANSFORM wanted REPLACE "^-Wl,--undefined=" "")
    set(missing "")
    foreach(symbol IN LISTS wanted)
      if(NOT symbol IN_LIST defined)
        list(APPEND missing ${symbol})
      endif()
    endforeach()
    if(missing)
      list(JOIN missing "\n  " missing)
      message(FATAL_ERROR "${PROGRAM} does not export what its window module needs:\n  ${missing}")
    endif()
  endif()
  return()
endif()

function(qm_window_imports program module)
  set(options ${CMAKE_CURRENT_BINARY_DIR}/${module}.imports)
  set(script ${CMAKE_CURRENT_FUNCTION_LIST_FILE})
  add_custom_command(OUTPUT ${options}
    COMMAND ${CMAKE_COMMAND} -DSTEP=list -DMODULE=$<TARGET_FILE:${module}> -DOUT=${options}
            -P ${script}
    DEPENDS ${module} ${script}
    COMMENT "Listing what ${module} takes from ${program}")
  add_custom_target(${module}-imports DEPENDS ${options})
  add_dependencies(${program} ${module}-imports)
  target_link_options(${program} PRIVATE "@${options}")
  set_property(TARGET ${program} APPEND PROPERTY LINK_DEPENDS ${options})
  add_custom_command(TARGET ${program} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DSTEP=check -DPROGRAM=$<TARGET_FILE:${program}>
            -DOPTIONS=${options} -P ${script}
    VERBATIM)
endfunction()

# The tests known to take long, with their seconds in a sanitizer run
# (suite_costs.txt, "<test> <seconds>" a line): each becomes the variable
# qm_suites_cost_<test>, which the test's registration gives it as its COST.
# ctest starts the costliest tests first, so that a long one does not begin
# last and run on alone at the end. A fresh build folder has no timings of
# its own; once ctest has run there, its own timings take over.
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/suite_costs.txt" qm_suites_costs REGEX "^[^#]")
foreach(qm_suites_cost_line IN LISTS qm_suites_costs)
  if(qm_suites_cost_line MATCHES "^([^ ]+) ([0-9]+)$")
    set("qm_suites_cost_${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}")
  endif()
endforeach()

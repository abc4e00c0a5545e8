# The sanitizer-report folder of a test run (see q7_sanitizer_reports in Q7.cmake).
#   cmake -DMODE=clear -DDIR=folder -P sanitizer_reports.cmake   empties the folder
#   cmake -DMODE=check -DDIR=folder -P sanitizer_reports.cmake   prints every report; fails if any
if(MODE STREQUAL "clear")
  file(REMOVE_RECURSE "${DIR}")
  file(MAKE_DIRECTORY "${DIR}")
  return()
endif()
file(GLOB reports "${DIR}/*")
list(LENGTH reports count)
if(count EQUAL 0)
  message(STATUS "no sanitizer reports in ${DIR}")
  return()
endif()
foreach(report IN LISTS reports)
  file(READ "${report}" text)
  message("==== ${report}\n${text}")
endforeach()
message(FATAL_ERROR "${count} sanitizer report(s) in ${DIR}")

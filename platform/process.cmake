# Starting detached programs (the installer of a self-update).
q7_library(q7_platform_process
  SRCS ${CMAKE_CURRENT_LIST_DIR}/posix/process.cpp
  DEPS q7_platform)
q7_test(q7_platform_process_test SRCS ${CMAKE_CURRENT_LIST_DIR}/posix/process_test.cpp
  DEPS q7_platform_process)

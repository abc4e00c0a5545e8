# The service pipe: a Unix domain socket under the host root.
q7_library(q7_platform_pipe
  SRCS ${CMAKE_CURRENT_LIST_DIR}/posix/pipe.cpp
  DEPS q7_platform)
q7_test(q7_platform_pipe_test SRCS ${CMAKE_CURRENT_LIST_DIR}/posix/pipe_test.cpp DEPS q7_platform_pipe)

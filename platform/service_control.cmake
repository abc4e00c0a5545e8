# The console mode of the service manager: stop signals.
q7_library(q7_platform_service_control
  SRCS ${CMAKE_CURRENT_LIST_DIR}/posix/service_control.cpp
  DEPS q7_platform)

# The hosts a program chooses from at start: the simulated host (every area of the host layer
# composed under one host root) and the Linux host (platform/linux/).
q7_library(q7_platform_host
  SRCS ${CMAKE_CURRENT_LIST_DIR}/posix/simulated_host.cpp ${CMAKE_CURRENT_LIST_DIR}/start_host.cpp
  DEPS q7_platform q7_platform_core q7_platform_accounts q7_platform_facts q7_platform_pipe
       q7_platform_process q7_platform_service_control q7_platform_certstore q7_platform_linux)

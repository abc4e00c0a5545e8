# Host facts: firmware table, WMI stand-in, processor, memory, volumes, disks, network.
find_package(nlohmann_json REQUIRED)
q7_library(q7_platform_facts
  SRCS posix/facts.cpp posix/wmi.cpp
  DEPS q7_platform
  PRIVATE_DEPS nlohmann_json::nlohmann_json)
q7_test(q7_platform_facts_test SRCS facts_test.cpp DEPS q7_platform_facts)

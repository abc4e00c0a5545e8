# Host-layer core: files and standard handles, local time, byte-range file locks, the
# registry stand-in, the computer name and locked pages of memory.
q7_library(q7_platform_core
  SRCS posix/file.cpp posix/clock.cpp
  DEPS q7_platform)

# Host-layer core: files and standard handles, local time, byte-range file locks, the
# registry stand-in, the computer name, locked pages of memory and
# the scheduling of the calling thread.
q7_library(q7_platform_core
  SRCS posix/file.cpp posix/clock.cpp posix/file_lock.cpp posix/pages.cpp posix/registry.cpp
       posix/computer.cpp posix/thread.cpp
  DEPS q7_platform)
q7_test(q7_platform_core_test SRCS core_test.cpp DEPS q7_platform_core)

# Helpers that keep every folder's CMakeLists.txt a few lines long.
#
#   q7_library(NAME SRCS a.cpp b.cpp DEPS q7_base PRIVATE_DEPS OpenSSL::Crypto)
#   q7_test(NAME SRCS a_test.cpp DEPS q7_x [LABELS e2e])
#   q7_executable(NAME SRCS main.cpp DEPS q7_x)
#   q7_bench(NAME SRCS b.cpp DEPS q7_x)
#   q7_fuzz_target(NAME SRCS f.cpp DEPS q7_x)   (only with Q7_FUZZ, which builds nothing else)
#
# Every target links q7_flags, the one place for warnings and sanitizer switches.

add_library(q7_flags INTERFACE)
target_compile_options(q7_flags INTERFACE -Wall -Wextra -Wpedantic)
target_include_directories(q7_flags INTERFACE ${PROJECT_SOURCE_DIR})
# clang checks the locking annotations (lib/base/thread_annotations.h): a guarded member
# touched without its mutex, or a lock missing where a function requires it, fails the build.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_options(q7_flags INTERFACE -Wthread-safety -Werror=thread-safety)
endif()
if(Q7_SANITIZE)
  target_compile_options(q7_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(q7_flags INTERFACE -fsanitize=address,undefined)
endif()
if(Q7_TSAN)
  # -Wno-tsan: Boost.Asio's fences in system headers draw a note that says nothing about our code.
  target_compile_options(q7_flags INTERFACE -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  target_link_options(q7_flags INTERFACE -fsanitize=thread)
endif()

if(Q7_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "Q7_FUZZ needs clang (libFuzzer); use the \"fuzz\" preset")
  endif()
  # Libraries get coverage feedback and the sanitizers; q7_fuzz_target links libFuzzer's main.
  # clang 16 implements what libstdc++ 12's <expected> needs (conditionally trivial special
  # members) but still reports the older concepts level, which hides std::expected; it is
  # raised here, for this build only.
  target_compile_options(q7_flags INTERFACE -U__cpp_concepts -D__cpp_concepts=202002L)
  target_compile_options(q7_flags INTERFACE -fsanitize=fuzzer-no-link,address,undefined
                         -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(q7_flags INTERFACE -fsanitize=address,undefined)
endif()

# In sanitizer builds every process a test starts (the test itself and the agent, simulator,
# installer and logon component it runs) writes its reports into one folder instead of
# standard error, where a child's report is lost once the test discards its output or kills
# it. A fixture empties the folder before the first test; its last test prints every report
# and fails when there is one. Report files are named after the test that started the process.
if(Q7_SANITIZE OR Q7_TSAN)
  set(Q7_SANITIZER_REPORTS ${PROJECT_BINARY_DIR}/sanitizer-reports)
endif()

function(q7_sanitizer_reports test)
  if(NOT Q7_SANITIZER_REPORTS)
    return()
  endif()
  get_property(fixture GLOBAL PROPERTY Q7_SANITIZER_FIXTURE)
  if(NOT fixture)
    set_property(GLOBAL PROPERTY Q7_SANITIZER_FIXTURE ON)
    set(script ${PROJECT_SOURCE_DIR}/cmake/sanitizer_reports.cmake)
    add_test(NAME q7_sanitizer_reports_clear
      COMMAND ${CMAKE_COMMAND} -DMODE=clear -DDIR=${Q7_SANITIZER_REPORTS} -P ${script})
    add_test(NAME q7_sanitizer_reports
      COMMAND ${CMAKE_COMMAND} -DMODE=check -DDIR=${Q7_SANITIZER_REPORTS} -P ${script})
    set_tests_properties(q7_sanitizer_reports_clear PROPERTIES FIXTURES_SETUP q7_sanitizer)
    set_tests_properties(q7_sanitizer_reports PROPERTIES FIXTURES_CLEANUP q7_sanitizer)
  endif()
  set(log ${Q7_SANITIZER_REPORTS}/${test})
  set(supp ${PROJECT_SOURCE_DIR}/cmake/sanitizer)
  set_property(TEST ${test} APPEND PROPERTY FIXTURES_REQUIRED q7_sanitizer)
  set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT
    "ASAN_OPTIONS=log_path=${log}:detect_leaks=1:check_initialization_order=1:strict_init_order=1"
    "LSAN_OPTIONS=suppressions=${supp}/lsan.supp"
    "UBSAN_OPTIONS=log_path=${log}:print_stacktrace=1:halt_on_error=1"
    "TSAN_OPTIONS=log_path=${log}:second_deadlock_stack=1:suppressions=${supp}/tsan.supp")
endfunction()

find_program(Q7_CCACHE ccache)
if(Q7_CCACHE)
  # The sloppiness lets ccache cache the test programs, which use a precompiled header (below);
  # the header's own file still goes into every entry's key.
  set(CMAKE_CXX_COMPILER_LAUNCHER env CCACHE_SLOPPINESS=pch_defines,time_macros ${Q7_CCACHE}
      CACHE STRING "" FORCE)
endif()
# mold (scripts/bootstrap) links every program of every preset, gcc's and clang's.
find_program(Q7_MOLD mold)
if(Q7_MOLD)
  target_link_options(q7_flags INTERFACE -fuse-ld=mold)
endif()

# The test programs' own sources and the tools' command-line code are compiled with
# Q7_TEST_CXX_FLAGS after the build type's flags (the default preset sets "-O0"): they are
# drivers whose speed no test or benchmark measures, and they hold most of the build's heavy
# template code (Google Test, Boost.Process, CLI11). Libraries and benchmarks keep the build
# type's optimisation.
set(Q7_TEST_CXX_FLAGS "" CACHE STRING "Extra flags for test programs' and tools' own sources")
separate_arguments(Q7_TEST_CXX_FLAGS_LIST UNIX_COMMAND "${Q7_TEST_CXX_FLAGS}")

# Every test program reuses one precompiled header of the third-party headers the tests parse
# again and again (Google Test and Mock, Boost.Process with Asio, nlohmann/json): parsing them
# was most of a test source's compile time. It is built once, with the test programs' flags,
# by q7_test_pch. A test program whose flags or definitions differ from those (a definition
# these headers read, another -O level) makes g++ warn that the header is not used
# (-Winvalid-pch); give such a program SKIP_PRECOMPILE_HEADERS or the same settings.
option(Q7_TEST_PCH "Compile the test programs with a shared precompiled header" ON)
function(q7_use_test_pch name)
  if(NOT Q7_TEST_PCH)
    return()
  endif()
  find_package(Boost 1.81 REQUIRED)
  find_package(nlohmann_json REQUIRED)
  if(NOT TARGET q7_test_pch)
    set(src ${PROJECT_BINARY_DIR}/q7_test_pch.cpp)
    file(CONFIGURE OUTPUT ${src} CONTENT "// Builds the test programs' precompiled header.\n")
    add_library(q7_test_pch OBJECT ${src})
    target_link_libraries(q7_test_pch PRIVATE q7_flags GTest::gmock GTest::gtest fmt::fmt
                          Boost::headers nlohmann_json::nlohmann_json)
    target_compile_options(q7_test_pch PRIVATE ${Q7_TEST_CXX_FLAGS_LIST})
    target_precompile_headers(q7_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>
                              <boost/process.hpp> <nlohmann/json.hpp>)
  endif()
  target_link_libraries(${name} PRIVATE Boost::headers nlohmann_json::nlohmann_json)
  target_precompile_headers(${name} REUSE_FROM q7_test_pch)
endfunction()

option(Q7_UNITY "Compile each library's sources together (unity build)" ON)
function(q7_library name)
  cmake_parse_arguments(A "" "" "SRCS;DEPS;PRIVATE_DEPS" ${ARGN})
  if(A_SRCS)
    add_library(${name} STATIC ${A_SRCS})
    target_link_libraries(${name} PUBLIC q7_flags ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
    # A library's sources are compiled together, eight to a unit: most of a small source's
    # time went into parsing the same standard and fmt headers again. So names at file scope
    # (anonymous namespaces included) must differ between a library's sources. Q7_UNITY=OFF
    # compiles them one by one.
    set_target_properties(${name} PROPERTIES UNITY_BUILD ${Q7_UNITY})
    if(Q7_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # g++ takes a source included by the unit for a header, and warns when a class it
      # defines holds a type of the source's anonymous namespace: true only of real headers.
      target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
    endif()
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE q7_flags ${A_DEPS})
  endif()
endfunction()

function(q7_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SRCS;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SRCS})
  # Every test may run on a host of its own (platform/testing/).
  target_link_libraries(${name} PRIVATE q7_flags ${A_DEPS} q7_platform_testing GTest::gmock
                        GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${Q7_TEST_CXX_FLAGS_LIST})
  if(Q7_FUZZ)
    return()  # declared for the folders' own settings, never built or run in the fuzz build
  endif()
  q7_use_test_pch(${name})
  add_test(NAME ${name} COMMAND ${name})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  # COST: until ctest has timed the tests once (a fresh tree), it starts those allowed the
  # longest first, so the longest does not run alone at the end.
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT} COST ${A_TIMEOUT}
                       LABELS "${A_LABELS}")
  q7_sanitizer_reports(${name})
endfunction()

function(q7_executable name)
  cmake_parse_arguments(A "" "" "SRCS;DEPS" ${ARGN})
  add_executable(${name} ${A_SRCS})
  # Every program chooses its host at start (platform/simulated_host.h).
  target_link_libraries(${name} PRIVATE q7_flags ${A_DEPS} q7_platform_host)
  target_compile_options(${name} PRIVATE ${Q7_TEST_CXX_FLAGS_LIST})
endfunction()

function(q7_bench name)
  cmake_parse_arguments(A "" "" "SRCS;DEPS" ${ARGN})
  if(NOT Q7_BENCH OR Q7_FUZZ)
    return()
  endif()
  find_package(benchmark REQUIRED)
  add_executable(${name} ${A_SRCS})
  target_link_libraries(${name} PRIVATE q7_flags ${A_DEPS} q7_platform_testing benchmark::benchmark)
endfunction()

# A libFuzzer program (fuzz/); every one is also a dependency of the target "q7_fuzz", which
# builds them all and nothing else.
function(q7_fuzz_target name)
  cmake_parse_arguments(A "" "" "SRCS;DEPS" ${ARGN})
  # fmt's clang-built instance (fuzz/fmt_instances.cpp), compiled once for every target.
  if(NOT TARGET q7_fuzz_fmt)
    add_library(q7_fuzz_fmt OBJECT ${PROJECT_SOURCE_DIR}/fuzz/fmt_instances.cpp)
    target_link_libraries(q7_fuzz_fmt PRIVATE q7_flags fmt::fmt)
  endif()
  add_executable(${name} ${A_SRCS})
  target_link_libraries(${name} PRIVATE q7_flags ${A_DEPS} q7_fuzz_fmt fmt::fmt)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  if(NOT TARGET q7_fuzz)
    add_custom_target(q7_fuzz)
  endif()
  add_dependencies(q7_fuzz ${name})
endfunction()

# What the stand-in cluster, the tests and the benchmarks need beyond the library's dependencies.

find_package(GTest REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(benchmark REQUIRED)

include(GoogleTest)
include(${CMAKE_CURRENT_LIST_DIR}/java.cmake)
enable_testing()

# vesk_tests(<name> [PRECOMPILED <target>] DEPS <library>...)
#
# Builds the current folder's .cc files into tests/<name>_tests, labelled <name>. Each test runs in
# a process of its own, because much of the library's state lasts as long as the process. The
# binaries' main (tests/support/main/) refuses to run more than one.
function(vesk_tests name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "PRECOMPILED" "DEPS")
  file(GLOB sources CONFIGURE_DEPENDS *.cc)
  add_executable(${name}_tests ${sources})
  set_target_properties(${name}_tests PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  target_link_libraries(${name}_tests PRIVATE ${arg_DEPS} vesk_test_main)
  if(arg_PRECOMPILED)
    target_precompile_headers(${name}_tests REUSE_FROM ${arg_PRECOMPILED})
  endif()
  gtest_discover_tests(${name}_tests
    DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
    PROPERTIES LABELS ${name} TIMEOUT 180)
endfunction()

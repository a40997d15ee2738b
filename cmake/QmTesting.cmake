# qm_add_gtest(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>] [SERIAL]
#              [WRAPPER <program> [<args>...]])
#
# Builds a GoogleTest executable and registers every test case with ctest.
# Each test case runs in its own process through tests/isolate.sh, which gives
# it a private data folder (PUBLIC) and registry root, removed afterwards.
# WRAPPER runs inside that, in front of the test program (for instance a
# preload wrapper). SERIAL: the cases run while no other test runs.
include(GoogleTest)
find_package(GTest REQUIRED)

set(QM_ISOLATE ${CMAKE_SOURCE_DIR}/tests/isolate.sh CACHE INTERNAL "")

function(qm_add_gtest name)
  cmake_parse_arguments(ARG "SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS;WRAPPER" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_options(${name} PRIVATE ${QM_TARGET_WARNINGS})
  set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${QM_ISOLATE} ${ARG_WRAPPER})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(serial)
  if(ARG_SERIAL)
    set(serial RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ${serial} TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
endfunction()

# Build helpers shared by every directory.
#
#   ks_library(<target>
#     SOURCES a.cpp b.cpp          # omit for a header-only (INTERFACE) library
#     DEPS ks_x ks_y               # libraries this one links (public)
#     TESTS a_test.cpp             # unit tests: binary <target>_test, label "unit"
#     INTEGRATION_TESTS x_test.cpp # binary <target>_itest, label "integration"
#     TSAN_TESTS lock_test.cpp     # binary <target>_tsan_test, labels "tsan" (also run under ASan)
#     TEST_DEPS ks_z               # extra libraries for the test binaries
#     FIXTURES slapd)              # CTest fixtures the integration tests need
#
#   ks_program(<name> SOURCES main.cpp DEPS ks_x)
#   ks_fuzzer(<name> SOURCES f.cpp DEPS ks_x)       # only with KS_FUZZ
#   ks_benchmark(<name> SOURCES b.cpp DEPS ks_x)    # only with KS_BENCH
#
# Test binaries get KS_SOURCE_DIR, KS_BINARY_DIR and KS_TESTDATA_DIR (the
# testdata/ folder beside the tests) as compile definitions.

set(KS_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
# The lock rules written as attributes (GUARDED_BY, REQUIRES, EXCLUDES in
# platform/base/thread_annotations.h) are checked wherever clang builds.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND KS_WARNINGS -Wthread-safety -Werror=thread-safety)
endif()
if(KS_WERROR)
  list(APPEND KS_WARNINGS -Werror)
endif()

if(KS_SANITIZE AND KS_TSAN)
  message(FATAL_ERROR "KS_SANITIZE and KS_TSAN are exclusive")
endif()
if(KS_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(KS_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
# The sanitizer builds are test builds: -O1 with line tables only compiles
# in about half the time of -O2 -g and keeps every report's file and line;
# the test binaries themselves (mostly templates of the test framework) at
# -Og.
if((KS_SANITIZE OR KS_TSAN) AND CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
  set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
  set(KS_TEST_OPTIMIZE -Og)
endif()
if(KS_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KS_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  # Undefined behaviour ends the run as an address error does, so that the
  # input is kept as a finding (as in the test build).
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

find_package(GTest REQUIRED)
include(GoogleTest)
find_package(Threads REQUIRED)

# lld links the several hundred test binaries in about half the time of the
# default linker; used when the compiler can drive it.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld KS_HAVE_LLD)
if(KS_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# The test framework's header is a third of the compile time of a small
# test: it is compiled once, with the test binaries' own options, and every
# test binary reuses it (GCC accepts it as long as no macro it uses is
# defined otherwise: the per-binary definitions below are paths the header
# never names).
if(KS_PCH)
  # An executable of its own (it does nothing), so that the header is
  # compiled as the test programs are (position-independent executable code).
  file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/ks_test_pch.cpp"
       CONTENT "// The test framework, precompiled.\nint main() { return 0; }\n")
  add_executable(ks_test_pch "${CMAKE_BINARY_DIR}/ks_test_pch.cpp")
  target_link_libraries(ks_test_pch PRIVATE GTest::gtest)
  target_compile_options(ks_test_pch PRIVATE ${KS_WARNINGS} ${KS_TEST_OPTIMIZE})
  target_precompile_headers(ks_test_pch PRIVATE <gtest/gtest.h>)
endif()

# Test binaries built by the ThreadSanitizer build.
add_custom_target(ks_tsan_tests)
# Every library and program of ks_library and ks_program, no test binary:
# the test command compiles them in the release build's configuration with
# warnings as errors, so that the run command's build stays quiet.
add_custom_target(ks_libraries_and_programs)

# The tag of this build tree's temporary directories (tests/support/
# temp_dir.h): every test binary's tests require the fixture
# "temporary_files" (tests/CMakeLists.txt), whose cleanup test fails when a
# test left one.
string(MD5 KS_TEST_TMP_TAG "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${KS_TEST_TMP_TAG}" 0 8 KS_TEST_TMP_TAG)

function(_ks_test_binary name labels sources deps fixtures)
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${deps} ks_testsupport GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_options(${name} PRIVATE ${KS_WARNINGS} ${KS_TEST_OPTIMIZE})
  if(KS_PCH)
    target_precompile_headers(${name} REUSE_FROM ks_test_pch)
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE
    KS_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    KS_BINARY_DIR="${CMAKE_BINARY_DIR}"
    KS_TESTDATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/testdata")
  # gtest_discover_tests flattens list-valued PROPERTIES (only the first
  # label, fixture or variable would survive), so the list-valued ones are
  # set by a script CTest runs after the discovered tests are defined: it
  # sees their names in ${name}_TESTS.
  # KS_TESTENV holds the state of shared fixtures (tests/support/directory.h
  # reads the fixture slapd's connection data from $KS_TESTENV/slapd/env).
  set(env "KS_SOURCE_DIR=${CMAKE_SOURCE_DIR}" "KS_BINARY_DIR=${CMAKE_BINARY_DIR}" "KS_TESTENV=${CMAKE_BINARY_DIR}/testenv"
      "KS_TEST_TMP_TAG=${KS_TEST_TMP_TAG}")
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake")
  set(body "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES\n")
  string(APPEND body "    ENVIRONMENT \"${env}\"\n")
  if(labels)
    string(APPEND body "    LABELS \"${labels}\"\n")
  endif()
  set(required ${fixtures} temporary_files)
  string(APPEND body "    FIXTURES_REQUIRED \"${required}\"\n")
  # Tests that measure a server under load run alone: the test command runs
  # more tests at once than there are cores, since most of them wait on
  # servers.
  if("load" IN_LIST labels)
    string(APPEND body "    RUN_SERIAL TRUE\n")
  endif()
  string(APPEND body "  )\nendif()\n")
  file(GENERATE OUTPUT "${script}" CONTENT "${body}")
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 600)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()

function(ks_library target)
  cmake_parse_arguments(KS "" "" "SOURCES;DEPS;TESTS;INTEGRATION_TESTS;TSAN_TESTS;TEST_DEPS;FIXTURES" ${ARGN})
  if(KS_SOURCES)
    add_library(${target} STATIC ${KS_SOURCES})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${KS_DEPS} Threads::Threads)
    target_compile_options(${target} PRIVATE ${KS_WARNINGS})
    add_dependencies(ks_libraries_and_programs ${target})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${KS_DEPS})
  endif()
  set(test_deps ${target} ${KS_TEST_DEPS})
  if(KS_TSAN)
    if(KS_TSAN_TESTS)
      _ks_test_binary(${target}_tsan_test "tsan" "${KS_TSAN_TESTS}" "${test_deps}" "${KS_FIXTURES}")
      add_dependencies(ks_tsan_tests ${target}_tsan_test)
    endif()
    return()
  endif()
  if(KS_TESTS)
    _ks_test_binary(${target}_test "unit" "${KS_TESTS}" "${test_deps}" "")
  endif()
  if(KS_INTEGRATION_TESTS)
    _ks_test_binary(${target}_itest "integration" "${KS_INTEGRATION_TESTS}" "${test_deps}" "${KS_FIXTURES}")
  endif()
  if(KS_TSAN_TESTS)
    _ks_test_binary(${target}_tsan_test "tsan" "${KS_TSAN_TESTS}" "${test_deps}" "${KS_FIXTURES}")
  endif()
endfunction()

function(ks_program name)
  cmake_parse_arguments(KS "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${KS_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${KS_DEPS} Threads::Threads)
  target_compile_options(${name} PRIVATE ${KS_WARNINGS})
  add_dependencies(ks_libraries_and_programs ${name})
endfunction()

function(ks_fuzzer name)
  cmake_parse_arguments(KS "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT KS_FUZZ)
    return()
  endif()
  add_executable(${name} ${KS_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${KS_DEPS} Threads::Threads)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()

function(ks_benchmark name)
  cmake_parse_arguments(KS "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT KS_BENCH OR KS_TSAN)
    return()
  endif()
  find_package(benchmark REQUIRED)
  add_executable(${name} ${KS_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${KS_DEPS} benchmark::benchmark Threads::Threads)
  target_compile_options(${name} PRIVATE ${KS_WARNINGS})
endfunction()

# A test binary that is not tied to one library (end-to-end tests in tests/).
#   ks_test(<name> SOURCES t.cpp DEPS ks_x LABELS integration FIXTURES slapd)
function(ks_test name)
  cmake_parse_arguments(KS "" "" "SOURCES;DEPS;LABELS;FIXTURES" ${ARGN})
  if(NOT KS_LABELS)
    set(KS_LABELS unit)
  endif()
  if(KS_TSAN AND NOT "tsan" IN_LIST KS_LABELS)
    return()
  endif()
  _ks_test_binary(${name} "${KS_LABELS}" "${KS_SOURCES}" "${KS_DEPS}" "${KS_FIXTURES}")
  if(KS_TSAN)
    add_dependencies(ks_tsan_tests ${name})
  endif()
endfunction()

# A test binary run once more as a whole, all its tests in one process
# (CTest otherwise runs each test in a process of its own): what one test's
# start-up and shutdown leave behind then meets the next test, as it meets
# the next phase of a program. The test is named <binary>.OneProcess; ARGS
# are the binary's arguments (a --gtest_filter keeps a slow binary cheap).
#   ks_test_in_one_process(<binary> LABELS unit FIXTURES slapd ARGS ...)
function(ks_test_in_one_process binary)
  cmake_parse_arguments(KS "" "" "LABELS;FIXTURES;ARGS" ${ARGN})
  if(NOT TARGET ${binary})
    return()
  endif()
  if(NOT KS_LABELS)
    set(KS_LABELS unit)
  endif()
  add_test(NAME ${binary}.OneProcess COMMAND ${binary} ${KS_ARGS} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(${binary}.OneProcess PROPERTIES
    ENVIRONMENT "KS_SOURCE_DIR=${CMAKE_SOURCE_DIR};KS_BINARY_DIR=${CMAKE_BINARY_DIR};KS_TESTENV=${CMAKE_BINARY_DIR}/testenv;KS_TEST_TMP_TAG=${KS_TEST_TMP_TAG}"
    LABELS "${KS_LABELS}"
    TIMEOUT 900)
  set(required ${KS_FIXTURES} temporary_files)
  set_tests_properties(${binary}.OneProcess PROPERTIES FIXTURES_REQUIRED "${required}")
endfunction()

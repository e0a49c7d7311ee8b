# tavrel_package(<name> [DEPS <targets>...] [TEST_DEPS <targets>...]
#                [PEER_TESTS <files>...] [PEER_TIMEOUT <seconds>] [SUBDIRS <dirs>...])
#
# Builds the package in the current directory as the static library
# tavrel_<name> from every *.cpp that is not a test or a fuzz entry point, and
# its *_test.cpp files as one GoogleTest binary tavrel_<name>_test registered
# with CTest. Files listed in PEER_TESTS (tests that start real peers: ffmpeg,
# coturn, chromium, miniupnpd, ...) go into a second binary whose tests carry
# the label "peer" and a bounded time-out, so they run in parallel with the
# rest and never hang CI. Package headers are included as "<dir>/<file>.h"
# relative to src/. SUBDIRS are folders of the same package (one feature
# each) whose files join the package's library and test binaries.
function(tavrel_package name)
  cmake_parse_arguments(PKG "" "PEER_TIMEOUT" "DEPS;TEST_DEPS;PEER_TESTS;SUBDIRS" ${ARGN})
  set(dirs ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(d IN LISTS PKG_SUBDIRS)
    list(APPEND dirs ${CMAKE_CURRENT_SOURCE_DIR}/${d})
  endforeach()
  list(TRANSFORM dirs APPEND /*.cpp OUTPUT_VARIABLE source_globs)
  list(TRANSFORM dirs APPEND /*_test.cpp OUTPUT_VARIABLE test_globs)
  list(TRANSFORM dirs APPEND /*_fuzz.cpp OUTPUT_VARIABLE fuzz_globs)
  file(GLOB sources CONFIGURE_DEPENDS ${source_globs})
  file(GLOB tests CONFIGURE_DEPENDS ${test_globs})
  file(GLOB fuzzers CONFIGURE_DEPENDS ${fuzz_globs})
  list(REMOVE_ITEM sources ${tests} ${fuzzers} "")
  set(peer_tests "")
  foreach(f IN LISTS PKG_PEER_TESTS)
    list(APPEND peer_tests ${CMAKE_CURRENT_SOURCE_DIR}/${f})
  endforeach()
  if(peer_tests)
    list(REMOVE_ITEM tests ${peer_tests})
  endif()

  set(lib tavrel_${name})
  if(sources)
    add_library(${lib} STATIC ${sources})
    target_include_directories(${lib} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${lib} PUBLIC ${PKG_DEPS})
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${lib} INTERFACE ${PKG_DEPS})
  endif()

  set(testdata ${CMAKE_CURRENT_SOURCE_DIR}/testdata)
  if(tests AND TAVREL_TESTS)
    _tavrel_test_binary(${lib}_test "${tests}" "" 120)
  endif()
  if(peer_tests AND TAVREL_TESTS)
    if(NOT PKG_PEER_TIMEOUT)
      set(PKG_PEER_TIMEOUT 300)
    endif()
    _tavrel_test_binary(${lib}_peer_test "${peer_tests}" "peer" ${PKG_PEER_TIMEOUT})
  endif()
  foreach(f IN LISTS fuzzers)
    _tavrel_fuzzer(${f})
  endforeach()
endfunction()

function(_tavrel_test_binary target files labels timeout)
  add_executable(${target} ${files})
  target_link_libraries(${target} PRIVATE ${lib} ${PKG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE TAVREL_TESTDATA="${testdata}")
  set(properties TIMEOUT ${timeout})
  if(labels)
    list(APPEND properties LABELS ${labels})
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    TEST_PREFIX "${lib}."
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES ${properties})
endfunction()

# A fuzz entry point <x>_fuzz.cpp defines LLVMFuzzerTestOneInput. In the
# test build its seed corpus, testdata/fuzz/<x>/, replays as a plain CTest;
# in the fuzz build (TAVREL_FUZZ, clang) it is a libFuzzer binary.
function(_tavrel_fuzzer file)
  get_filename_component(stem ${file} NAME_WE)
  tavrel_fuzz_entry(${lib} ${stem} ${file} ${CMAKE_CURRENT_SOURCE_DIR}/testdata/fuzz/${stem})
endfunction()

# tavrel_fuzz_entry(<library> <stem> <file> <corpus>): the replay test
# <library>_<stem>_replay and the fuzzer <library>_<stem> of one entry point
# that links <library>, for the build that wants each.
function(tavrel_fuzz_entry lib stem file corpus)
  if(TAVREL_TESTS)
    set(replay ${lib}_${stem}_replay)
    add_executable(${replay} ${file} ${CMAKE_SOURCE_DIR}/cmake/fuzz_replay_main.cpp)
    target_link_libraries(${replay} PRIVATE ${lib})
    add_test(NAME ${lib}.${stem}.corpus COMMAND ${replay} ${corpus})
    set_tests_properties(${lib}.${stem}.corpus PROPERTIES TIMEOUT 120)
  endif()
  if(TAVREL_FUZZ)
    add_executable(${lib}_${stem} ${file})
    target_compile_options(${lib}_${stem} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${lib}_${stem} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${lib}_${stem} PRIVATE ${lib})
    set_property(GLOBAL APPEND PROPERTY TAVREL_FUZZ_ENTRIES "${lib}_${stem}\t$<TARGET_FILE:${lib}_${stem}>\t${corpus}")
  endif()
endfunction()

# tavrel_fastmath_twin(<package> TESTS <test files...> [LIBS <test libraries...>])
# Numeric code whose results are compared or stored keeps strict floating
# point in its own compile options. Its twin builds the package's sources
# again the way an aggressive build would (fast math, FMA where the CPU has
# it) with those options after, and the listed tests run against it as
# tavrel_<package>_fastmath.*: the same exact results must come out.
function(tavrel_fastmath_twin name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "TESTS;LIBS")
  set(lib tavrel_${name})
  set(fast -ffast-math -ffp-contract=fast)
  file(READ /proc/cpuinfo cpuinfo)
  if(cpuinfo MATCHES " fma ")
    list(APPEND fast -mfma)
  endif()
  get_target_property(sources ${lib} SOURCES)
  get_target_property(options ${lib} COMPILE_OPTIONS)
  get_target_property(links ${lib} LINK_LIBRARIES)
  add_library(${lib}_fastmath STATIC ${sources})
  target_include_directories(${lib}_fastmath PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${lib}_fastmath PUBLIC ${links})
  target_compile_options(${lib}_fastmath PRIVATE ${fast} ${options})
  add_executable(${lib}_fastmath_test ${arg_TESTS})
  target_link_libraries(${lib}_fastmath_test PRIVATE ${lib}_fastmath ${arg_LIBS} GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${lib}_fastmath_test DISCOVERY_MODE PRE_TEST TEST_PREFIX "${lib}_fastmath."
                       PROPERTIES TIMEOUT 120)
endfunction()

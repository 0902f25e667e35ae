if(KELVO_FUZZ)
  add_custom_target(fuzzers)
endif()

# kelvo_test(NAME SOURCES ... LIBS ... [LABELS ...])
# One GoogleTest binary; each test case becomes a CTest test.
function(kelvo_test name)
  if(KELVO_FUZZ)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${T_LABELS}"
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
endfunction()

# kelvo_bench(NAME SOURCES ... LIBS ...): a Google Benchmark binary, not run by CTest.
function(kelvo_bench name)
  if(NOT KELVO_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# kelvo_fuzz(NAME SECONDS SOURCES ... LIBS ...): a libFuzzer target, run by CTest
# for SECONDS under the "fuzz" label when the fuzz build is configured. It
# starts from real inputs, the checked-in corpus in fuzz/corpus/STEM/ beside
# its first source STEM_fuzz.cpp; what it finds goes to the build directory.
function(kelvo_fuzz name)
  if(NOT KELVO_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "SECONDS" "SOURCES;LIBS" ${ARGN})
  list(GET F_SOURCES 0 first)
  get_filename_component(stem ${first} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" stem ${stem})
  set(inputs ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${stem})
  if(NOT IS_DIRECTORY ${inputs})
    message(FATAL_ERROR "fuzz target ${name} has no starting inputs in ${inputs}")
  endif()
  add_executable(${name} ${F_SOURCES})
  # Compiled like everything else (fuzzer-no-link); the fuzzer itself only at
  # link time: clang 14 cannot emit coroutines compiled with it.
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  add_dependencies(fuzzers ${name})
  set(corpus ${CMAKE_BINARY_DIR}/fuzz-corpus/${name})
  file(MAKE_DIRECTORY ${corpus})
  add_test(NAME ${name}
    COMMAND ${name} -max_total_time=${F_SECONDS} -timeout=10 -rss_limit_mb=2048 ${corpus} ${inputs})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 900)
endfunction()

# kelvo_package(NAME DEPS ...): the package in the current folder as one
# library from src/*.cpp (headers under include/), and one test binary
# NAME_tests from tests/*_test.cpp. Nothing is created while src/ is empty.
function(kelvo_package name)
  cmake_parse_arguments(P "" "" "DEPS;TEST_LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_library(${name} ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  # Our own packages that have no sources yet are left out.
  foreach(dep ${P_DEPS})
    if(TARGET ${dep} OR NOT dep MATCHES "^kelvo_")
      target_link_libraries(${name} PUBLIC ${dep})
    endif()
  endforeach()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  if(tests)
    kelvo_test(${name}_tests SOURCES ${tests} LIBS ${name} ${P_TEST_LIBS})
  endif()
endfunction()

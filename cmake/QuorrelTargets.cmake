# Conventions shared by every library of the tree:
#   include/   public headers          src/    sources (recursively)
#   tests/     GoogleTest suites        bench/  Google Benchmark cases (built by `make bench` only)

# quorrel_library(<target> [DEPS <link items>...])
function(quorrel_library target)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp")
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
                                        PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# quorrel_tests(<target> [DEPS <link items>...]): one GoogleTest binary from tests/*.cpp.
function(quorrel_tests target)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
  if(NOT sources)
    return()
  endif()
  add_executable(${target} ${sources})
  target_include_directories(${target} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/tests")
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "QUORREL_TEST_DATA=${PROJECT_BINARY_DIR}/test-data")
endfunction()

# quorrel_benchmarks(<target> [DEPS <link items>...]): one Google Benchmark binary from bench/*.cpp.
function(quorrel_benchmarks target)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/bench/*.cpp")
  if(NOT sources)
    return()
  endif()
  add_executable(${target} EXCLUDE_FROM_ALL ${sources})
  # Measured with the allocator the program ships with.
  target_link_libraries(${target} PRIVATE mimalloc ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
  if(OpenCV_FOUND)
    target_include_directories(${target} PRIVATE ${OpenCV_INCLUDE_DIRS})
    target_link_libraries(${target} PRIVATE ${OpenCV_LIBS})
    target_compile_definitions(${target} PRIVATE QUORREL_HAVE_OPENCV=1)
  endif()
  add_dependencies(benchmarks ${target})
  set_property(GLOBAL APPEND PROPERTY QUORREL_BENCHMARK_BINARIES "$<TARGET_FILE:${target}>")
endfunction()

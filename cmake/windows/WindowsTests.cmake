# The test suites under Wine. Each suite is one CTest test running the whole program (a
# Wine process per test case would cost more than the cases themselves).

quorrel_wine_path(test_data_windows "${QUORREL_TEST_DATA}")

# One Wine prefix for this build tree, made or updated before the first suite runs.
set(QUORREL_WINE_ENVIRONMENT
  "WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix"
  "WINEDEBUG=-all"
  # Headless whatever display the caller has: nothing here opens a window.
  "DISPLAY="
  # No prompts to install Wine's .NET and HTML engines into a fresh prefix.
  "WINEDLLOVERRIDES=mscoree,mshtml="
  "QUORREL_TEST_DATA=${test_data_windows}")
add_executable(wine-keepalive support/wine_keepalive.c)
foreach(action start stop)
  add_test(NAME windows.wine-${action}
           COMMAND ${CMAKE_COMMAND} -DWINE=${CMAKE_CROSSCOMPILING_EMULATOR} -DACTION=${action}
                   -DKEEPALIVE=$<TARGET_FILE:wine-keepalive> -P "${CMAKE_CURRENT_SOURCE_DIR}/wine_session.cmake")
  set_tests_properties(windows.wine-${action} PROPERTIES ENVIRONMENT "${QUORREL_WINE_ENVIRONMENT}" TIMEOUT 300)
endforeach()
set_tests_properties(windows.wine-start PROPERTIES FIXTURES_SETUP wine)
set_tests_properties(windows.wine-stop PROPERTIES FIXTURES_CLEANUP wine)

# Helpers for every suite: the Linux tree's test support, the generated test data under its
# Windows path, and the POSIX calls the tests use that MinGW's C library lacks.
add_library(quorrel-test-support INTERFACE)
target_include_directories(quorrel-test-support INTERFACE "${QUORREL_ROOT}/quorrel-core/tests/support")
target_compile_definitions(quorrel-test-support INTERFACE QUORREL_BUILD_TEST_DATA="${test_data_windows}")
target_compile_options(quorrel-test-support INTERFACE
  -include "${CMAKE_CURRENT_SOURCE_DIR}/support/posix_test_compat.hpp")
add_dependencies(quorrel-test-support stand-in-models)

# quorrel_windows_tests(<target> <folder> [LINUX_ONLY <tests-relative files>...]
#                       [LINUX_ONLY_CASES <Suite.Case>...] [SHARDS <n>] [DEPS ...]
#                       [ONLY <tests-relative files>...])
# Every test of the library except those of Linux-only facilities (or just the ONLY files);
# a long suite is split into SHARDS parts that CTest can run side by side.
function(quorrel_windows_tests target folder)
  cmake_parse_arguments(ARG "" "SHARDS" "LINUX_ONLY;LINUX_ONLY_CASES;DEPS;ONLY" ${ARGN})
  set(dir "${QUORREL_ROOT}/${folder}")
  if(ARG_ONLY)
    list(TRANSFORM ARG_ONLY PREPEND "${dir}/tests/" OUTPUT_VARIABLE sources)
  else()
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${dir}/tests/*.cpp")
  endif()
  foreach(rel IN LISTS ARG_LINUX_ONLY)
    list(REMOVE_ITEM sources "${dir}/tests/${rel}")
  endforeach()
  add_executable(${target} ${sources})
  target_include_directories(${target} PRIVATE "${dir}/tests")
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} quorrel-test-support GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${target} PROPERTIES
    CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_SOURCE_DIR}/wine_run.sh;${CMAKE_CROSSCOMPILING_EMULATOR}")
  # Death tests run the program again in a child process; under Wine that child now and then
  # hangs at start-up (seen right after the prefix was made), so they run on Linux only.
  list(JOIN ARG_LINUX_ONLY_CASES ":" cases)
  set(filter "--gtest_filter=-*DeathTest.*:${cases}")
  if(NOT ARG_SHARDS)
    set(ARG_SHARDS 1)
  endif()
  math(EXPR last "${ARG_SHARDS} - 1")
  foreach(shard RANGE ${last})
    set(name windows.${target})
    set(environment ${QUORREL_WINE_ENVIRONMENT})
    if(ARG_SHARDS GREATER 1)
      string(APPEND name "-${shard}")
      list(APPEND environment GTEST_TOTAL_SHARDS=${ARG_SHARDS} GTEST_SHARD_INDEX=${shard})
    endif()
    add_test(NAME ${name} COMMAND ${target} --gtest_brief=1 ${filter})
    set_tests_properties(${name} PROPERTIES
      ENVIRONMENT "${environment}" FIXTURES_REQUIRED wine TIMEOUT 300 WORKING_DIRECTORY "${QUORREL_WINDOWS_BIN}"
      # A program that Wine ended early must not pass: the summary line has to be there.
      PASS_REGULAR_EXPRESSION "\\[  PASSED  \\]" FAIL_REGULAR_EXPRESSION "\\[  FAILED  \\]")
    if(ARG_SHARDS GREATER 1)
      set_tests_properties(${name} PROPERTIES COST 10)  # the long ones first, also on a first run
    endif()
  endforeach()
endfunction()

# The codec tests make their WebP fixtures with the library's encoder.
quorrel_windows_tests(quorrel-core-tests quorrel-core DEPS quorrel-core windows-webp SHARDS 3)
# On Windows the default media platform is Media Foundation, not the simulated camera.
quorrel_windows_tests(quorrel-capture-tests quorrel-capture DEPS quorrel-capture
                      LINUX_ONLY_CASES DefaultPlatform.OffersTheMovingTestPicture)
quorrel_windows_tests(quorrel-settings-tests quorrel-settings DEPS quorrel-settings)
# The pipeline and engine-loop suites and the POSIX side of the virtual-camera tests lean on
# POSIX calls (environment, paths, dlopen); they run on Linux only for now. The Windows loader
# and virtual camera have their own tests in tests/platform/win32.
quorrel_windows_tests(quorrel-engine-tests quorrel-engine DEPS quorrel-engine
                      LINUX_ONLY background_test.cpp classic_pipeline_test.cpp dump_request_test.cpp
                                 engine_loop_test.cpp frame_outputs_test.cpp frame_pipeline_test.cpp
                                 model_loading_test.cpp own_camera_filter_test.cpp virtual_camera_test.cpp)
add_dependencies(quorrel-engine-tests quorrel_vcam vcam-try vcam-variants)
quorrel_wine_path(vcam_library "${QUORREL_WINDOWS_BIN}/quorrel_vcam.dll")
quorrel_wine_path(vcam_variants "${CMAKE_BINARY_DIR}/stand-ins/vcam-variants")
quorrel_wine_path(vcam_try "${QUORREL_WINDOWS_BIN}/vcam-try.exe")
target_compile_definitions(quorrel-engine-tests PRIVATE
  QUORREL_VCAM_LIBRARY="${vcam_library}" QUORREL_VCAM_VARIANTS_DIR="${vcam_variants}" QUORREL_VCAM_TRY="${vcam_try}")

# Of the application shell only the files that have a Windows branch of their own.
quorrel_windows_tests(quorrel-app-tests quorrel-app DEPS quorrel-app-windows-parts
                      ONLY shell/platform/win32/thread_priority_win32_test.cpp)

# Of the framework only the update package files and the installer (see WindowsTargets.cmake);
# the installer's test has a probe program install a copy of itself.
add_executable(framework-installer-probe "${QUORREL_ROOT}/framework/test-programs/windows_installer_probe.cpp")
target_link_libraries(framework-installer-probe PRIVATE framework-windows-installer framework-package-files shell32)
target_compile_options(framework-installer-probe PRIVATE -Werror)
quorrel_windows_tests(framework-package-file-tests framework DEPS framework-package-files
                      ONLY package_file_test.cpp platform/win32/windows_installer_win32_test.cpp)
add_dependencies(framework-package-file-tests framework-installer-probe)
quorrel_wine_path(installer_probe "${QUORREL_WINDOWS_BIN}/framework-installer-probe.exe")
target_compile_definitions(framework-package-file-tests PRIVATE QUORREL_INSTALLER_PROBE="${installer_probe}")

# The application shell: build settings, the embedded settings page and icon, the
# executable `quorrel` with mimalloc as its allocator, and its tests.
set(QUORREL_APP_IDENTIFIER "com.tolvaneworks.quorrel" CACHE STRING "Application identifier (reverse domain)")
set(QUORREL_UPDATE_HOST "" CACHE STRING "Host of the update server; empty builds without an update endpoint")
set(QUORREL_UPDATE_PUBKEY "" CACHE STRING "minisign public key of the updates (base64 of the key file, 152 characters)")
set(QUORREL_SHARE_HOST "" CACHE STRING "Host of the training-picture service; empty builds without sharing")

set(_generated "${CMAKE_CURRENT_BINARY_DIR}/generated")
configure_file(src/shell/build_settings.hpp.in "${_generated}/quorrel/app/shell/build_settings.hpp" @ONLY)

function(quorrel_embed table folder output)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS "${folder}/*")
  # A list would be cut apart by the shell; the script splits at '|' again.
  string(REPLACE ";" "|" file_list "${files}")
  add_custom_command(OUTPUT "${output}"
    COMMAND ${CMAKE_COMMAND} "-DOUTPUT=${output}" "-DTABLE=${table}" "-DROOT=${folder}" "-DFILES=${file_list}"
            -P "${CMAKE_CURRENT_SOURCE_DIR}/cmake/embed_files.cmake"
    DEPENDS ${files} "${CMAKE_CURRENT_SOURCE_DIR}/cmake/embed_files.cmake"
    COMMENT "Embedding ${folder}"
    VERBATIM)
endfunction()
quorrel_embed(embedded_ui "${CMAKE_CURRENT_SOURCE_DIR}/ui" "${_generated}/embedded_ui.cpp")
quorrel_embed(embedded_icons "${CMAKE_CURRENT_SOURCE_DIR}/icons" "${_generated}/embedded_icons.cpp")
target_sources(quorrel-app PRIVATE "${_generated}/embedded_ui.cpp" "${_generated}/embedded_icons.cpp")
target_include_directories(quorrel-app PRIVATE "${_generated}")
target_link_libraries(quorrel-app PUBLIC quorrel-framework)

# mimalloc replaces malloc/new for the whole process: linked first and kept even though
# nothing calls it by name.
# The allocator's settings for frame buffers come with it (an object library, so they are
# always linked in); the benchmarks link the same.
find_package(mimalloc REQUIRED)
add_library(quorrel-allocator OBJECT allocator/allocator_tuning.cpp)
target_link_libraries(quorrel-allocator PUBLIC "-Wl,--push-state,--no-as-needed" mimalloc "-Wl,--pop-state")
function(quorrel_use_mimalloc target)
  target_link_libraries(${target} PRIVATE quorrel-allocator)
endfunction()

add_executable(quorrel main/main.cpp)
if(WIN32)
  target_sources(quorrel PRIVATE windows/quorrel.rc)
endif()
quorrel_use_mimalloc(quorrel)
target_link_libraries(quorrel PRIVATE quorrel-app)
set_target_properties(quorrel PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")

# The allocator check runs with the executable's own link line. A sanitizer brings its
# own allocator, which takes precedence over any other; there is nothing to check then.
add_executable(quorrel-allocator-check tests-programs/allocator_check.cpp)
quorrel_use_mimalloc(quorrel-allocator-check)
target_link_libraries(quorrel-allocator-check PRIVATE mimalloc)
if(QUORREL_SANITIZE STREQUAL "")
  add_test(NAME quorrel-allocator-check COMMAND quorrel-allocator-check $<TARGET_FILE:quorrel>)
endif()

if(TARGET quorrel-app-tests)
  target_include_directories(quorrel-app-tests PRIVATE "${_generated}")
endif()

# The program's start-up on the real GTK backend, on a virtual display.
add_executable(quorrel-gtk-smoke tests-programs/gtk_smoke.cpp)
quorrel_use_mimalloc(quorrel-gtk-smoke)
target_link_libraries(quorrel-gtk-smoke PRIVATE quorrel-app PkgConfig::QUORREL_GTK)
if(NOT QUORREL_SANITIZE STREQUAL "thread")  # see framework/CMakeLists.txt
  add_test(NAME quorrel-gtk-smoke
           COMMAND ${QUORREL_XVFB_RUN} -a -s "-screen 0 1280x1024x24"
                   $<TARGET_FILE:quorrel-gtk-smoke> "${CMAKE_BINARY_DIR}/screenshots/quorrel-gtk-smoke.png")
  set_tests_properties(quorrel-gtk-smoke PROPERTIES TIMEOUT 120
                       ENVIRONMENT "QUORREL_VCAM_CONTROL=${CMAKE_BINARY_DIR}/vcam-control-gtk-smoke")
endif()
target_link_libraries(quorrel-app PRIVATE PkgConfig::QUORREL_SODIUM)

# The settings page in headless Chromium: its rules against a stub of the page bridge
# (start-up order, refresh intervals, status rules, the preview loop, consent, text-only
# insertion), and the page against the real command table on the headless backend, served
# over HTTP on 127.0.0.1 by quorrel-page-bridge-server. scripts/setup.sh installs
# playwright-core into ui-tests/.
add_executable(quorrel-page-bridge-server tests-programs/page_bridge_server.cpp)
quorrel_use_mimalloc(quorrel-page-bridge-server)
target_link_libraries(quorrel-page-bridge-server PRIVATE quorrel-app PkgConfig::QUORREL_HTTPLIB)
find_program(QUORREL_NODE node)
find_program(QUORREL_CHROMIUM NAMES chromium chromium-browser)
add_test(NAME quorrel-page-chromium
         COMMAND ${CMAKE_COMMAND} -E env "QUORREL_PAGE_BRIDGE_SERVER=$<TARGET_FILE:quorrel-page-bridge-server>"
                 "CHROMIUM=${QUORREL_CHROMIUM}" "QUORREL_UI_DIR=${CMAKE_CURRENT_SOURCE_DIR}/ui"
                 ${QUORREL_NODE} --test --test-concurrency=1 --test-reporter=spec
                 settings-page.test.mjs real-program.test.mjs
         WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/ui-tests")
set_tests_properties(quorrel-page-chromium PROPERTIES TIMEOUT 900)

# The settings page in the program's own web view under Xvfb: the real program on the
# simulated camera; screenshots of its states are kept in screenshots/page-webkit/.
add_executable(quorrel-page-webkit tests-programs/page_webkit.cpp)
quorrel_use_mimalloc(quorrel-page-webkit)
target_link_libraries(quorrel-page-webkit PRIVATE quorrel-app PkgConfig::QUORREL_GTK)
# Beside the program, so that it finds the same resources: the virtual-camera library and the models.
set_target_properties(quorrel-page-webkit PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")
if(NOT QUORREL_SANITIZE STREQUAL "thread")  # see framework/CMakeLists.txt
  add_test(NAME quorrel-page-webkit
           COMMAND ${QUORREL_XVFB_RUN} -a -s "-screen 0 1280x1024x24"
                   $<TARGET_FILE:quorrel-page-webkit> "${CMAKE_BINARY_DIR}/screenshots/page-webkit")
  # Its own control folder for the stand-in virtual camera, whose one camera it then holds.
  set_tests_properties(quorrel-page-webkit PROPERTIES TIMEOUT 180
                       ENVIRONMENT "QUORREL_VCAM_CONTROL=${CMAKE_BINARY_DIR}/vcam-control-page-webkit")
endif()

# The live preview over a long run, for memory growth (`make soak`); not a test.
add_executable(quorrel-preview-soak tests-programs/preview_soak.cpp)
quorrel_use_mimalloc(quorrel-preview-soak)
target_link_libraries(quorrel-preview-soak PRIVATE quorrel-app PkgConfig::QUORREL_GTK)
target_include_directories(quorrel-preview-soak PRIVATE "${PROJECT_SOURCE_DIR}/framework/tests/support")
set_target_properties(quorrel-preview-soak PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")

# The installation of an update with the real installer and the real restart, started by
# quorrel-app-tests from a copy in a folder of its own (the installer replaces the program).
add_executable(quorrel-update-restart-probe tests-programs/update_restart_probe.cpp)
target_link_libraries(quorrel-update-restart-probe PRIVATE quorrel-app)
if(TARGET quorrel-app-tests)
  add_dependencies(quorrel-app-tests quorrel-update-restart-probe)
  target_compile_definitions(quorrel-app-tests PRIVATE
    QUORREL_UPDATE_RESTART_PROBE="$<TARGET_FILE:quorrel-update-restart-probe>")
endif()

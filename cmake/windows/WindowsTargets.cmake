# The libraries for Windows, from the same sources and with the same arrows as the Linux
# build (quorrel-core <- capture, settings <- engine).

# quorrel_windows_library(<target> <folder> [EXCLUDE <src-relative files>...] [DEPS ...] [PRIVATE_DEPS ...])
function(quorrel_windows_library target folder)
  cmake_parse_arguments(ARG "" "" "EXCLUDE;DEPS;PRIVATE_DEPS" ${ARGN})
  set(dir "${QUORREL_ROOT}/${folder}")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${dir}/src/*.cpp")
  foreach(rel IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources "${dir}/src/${rel}")
  endforeach()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC "${dir}/include" PRIVATE "${dir}/src")
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  # The Windows implementations behind the seams are held to no warnings at all.
  foreach(source IN LISTS sources)
    if(source MATCHES "/src/platform/")
      set_property(SOURCE "${source}" APPEND PROPERTY COMPILE_OPTIONS -Werror)
    endif()
  endforeach()
endfunction()

quorrel_windows_library(quorrel-core quorrel-core DEPS Threads::Threads onnxruntime::onnxruntime
                        PRIVATE_DEPS windows-png windows-turbojpeg windows-webp windows-stb)
set_property(SOURCE "${QUORREL_ROOT}/quorrel-core/src/scale.cpp" APPEND PROPERTY COMPILE_OPTIONS -O3)

quorrel_windows_library(quorrel-capture quorrel-capture DEPS quorrel-core
                        PRIVATE_DEPS mfplat mf mfreadwrite mfuuid ole32 oleaut32)
quorrel_windows_library(quorrel-settings quorrel-settings DEPS quorrel-core nlohmann_json::nlohmann_json)
quorrel_windows_library(quorrel-engine quorrel-engine DEPS quorrel-core quorrel-capture quorrel-settings)
target_compile_definitions(quorrel-engine PRIVATE QUORREL_DEVELOPMENT_DIR=""
                           QUORREL_OWN_CAMERA_TEXT="Quorrel Virtual Camera")

# The stand-in virtual-camera library as a DLL, its variants that each lack one export,
# and the second program that tries to take the camera.
set(QUORREL_VCAM_DIR "${QUORREL_ROOT}/stand-ins/vcam")
function(quorrel_windows_vcam target)
  add_library(${target} SHARED "${QUORREL_VCAM_DIR}/platform/win32/quorrel_vcam_win32.cpp")
  set_target_properties(${target} PROPERTIES PREFIX "")
  target_compile_options(${target} PRIVATE -Werror)
endfunction()
quorrel_windows_vcam(quorrel_vcam)
add_custom_target(vcam-variants)
foreach(export qrCreateCamera qrSendFrame qrIsConnected qrDeleteCamera)
  quorrel_windows_vcam(quorrel_vcam_without_${export})
  target_compile_definitions(quorrel_vcam_without_${export} PRIVATE QUORREL_VCAM_WITHOUT_${export})
  set_target_properties(quorrel_vcam_without_${export} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/stand-ins/vcam-variants")
  add_dependencies(vcam-variants quorrel_vcam_without_${export})
endforeach()
add_executable(vcam-try "${QUORREL_VCAM_DIR}/platform/win32/vcam_try_win32.cpp")
target_link_options(vcam-try PRIVATE -municode)
target_compile_options(vcam-try PRIVATE -Werror)

# The updater's Windows parts belong to the framework, which is not built here: the installer
# and the package files are built all the same, and tested (the installer through a probe
# program, see WindowsTests.cmake).
add_library(framework-windows-installer OBJECT
            "${QUORREL_ROOT}/framework/src/updater/platform/windows_installer.cpp")
target_include_directories(framework-windows-installer PRIVATE "${QUORREL_ROOT}/framework/include")
target_compile_options(framework-windows-installer PRIVATE -Werror)
add_library(framework-package-files STATIC
            "${QUORREL_ROOT}/framework/src/updater/platform/package_file_win32.cpp"
            "${QUORREL_ROOT}/framework/src/updater/platform/package_leftovers_win32.cpp")
target_include_directories(framework-package-files PUBLIC "${QUORREL_ROOT}/framework/include")
target_compile_options(framework-package-files PRIVATE -Werror)

# The application shell is not built here either (it needs the framework); its files with a
# Windows branch of their own are compiled and tested all the same.
add_library(quorrel-app-windows-parts STATIC "${QUORREL_ROOT}/quorrel-app/src/shell/thread_priority.cpp")
target_include_directories(quorrel-app-windows-parts PUBLIC "${QUORREL_ROOT}/quorrel-app/include")
target_link_libraries(quorrel-app-windows-parts PRIVATE avrt)
target_compile_options(quorrel-app-windows-parts PRIVATE -Werror)

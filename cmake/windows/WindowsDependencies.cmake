# What the Windows build links, found or built once for the whole tree.
find_package(Threads REQUIRED)

# Wine shows the Linux file system as drive Z:. Paths compiled into test programs take
# that form, so that they are absolute Windows paths.
function(quorrel_wine_path out path)
  set(${out} "Z:${path}" PARENT_SCOPE)
endfunction()

# Header-only libraries of the Linux system, without the rest of /usr/include (whose C
# library headers must not shadow MinGW's).
set(QUORREL_SYSTEM_HEADERS "${CMAKE_BINARY_DIR}/system-headers")
file(MAKE_DIRECTORY "${QUORREL_SYSTEM_HEADERS}")
if(NOT EXISTS "${QUORREL_SYSTEM_HEADERS}/nlohmann")
  file(CREATE_LINK /usr/include/nlohmann "${QUORREL_SYSTEM_HEADERS}/nlohmann" SYMBOLIC)
endif()
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE "${QUORREL_SYSTEM_HEADERS}")

# GoogleTest from Debian's sources, built with MinGW.
set(QUORREL_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
if(NOT EXISTS "${QUORREL_GOOGLETEST_SOURCE}/CMakeLists.txt")
  message(FATAL_ERROR "GoogleTest sources not found in ${QUORREL_GOOGLETEST_SOURCE}: run scripts/setup.sh")
endif()
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
add_subdirectory("${QUORREL_GOOGLETEST_SOURCE}" googletest EXCLUDE_FROM_ALL SYSTEM)

# The Windows ONNX Runtime beside the Linux one in third_party/onnxruntime/lib, put there by
# scripts/setup-onnxruntime.sh. MinGW's linker links the DLL itself; no import library.
set(QUORREL_ORT_ROOT "${QUORREL_ROOT}/third_party/onnxruntime" CACHE PATH "ONNX Runtime (lib/ and include/)")
set(QUORREL_ORT_DLLS "${QUORREL_ORT_ROOT}/lib/onnxruntime.dll" "${QUORREL_ORT_ROOT}/lib/DirectML.dll")
foreach(dll IN LISTS QUORREL_ORT_DLLS)
  if(NOT EXISTS "${dll}")
    message(FATAL_ERROR "${dll} not found: run scripts/setup.sh")
  endif()
  file(COPY "${dll}" DESTINATION "${QUORREL_WINDOWS_BIN}")
endforeach()
add_library(onnxruntime::onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime::onnxruntime PROPERTIES
  IMPORTED_LOCATION "${QUORREL_WINDOWS_BIN}/onnxruntime.dll"
  IMPORTED_IMPLIB "${QUORREL_WINDOWS_BIN}/onnxruntime.dll"
  INTERFACE_INCLUDE_DIRECTORIES "${QUORREL_ORT_ROOT}/include"
  INTERFACE_COMPILE_OPTIONS "SHELL:-include \"${CMAKE_CURRENT_SOURCE_DIR}/support/onnxruntime_mingw.h\"")

# The stand-in models, as in the Linux build.
set(QUORREL_PYTHON /usr/bin/python3 CACHE FILEPATH "Python with the onnx module")
set(QUORREL_TEST_DATA "${CMAKE_BINARY_DIR}/test-data")
set(QUORREL_MODEL_GENERATOR "${QUORREL_ROOT}/scripts/models/gen_models.py")
add_custom_command(OUTPUT "${QUORREL_TEST_DATA}/models/.stamp"
  COMMAND ${QUORREL_PYTHON} "${QUORREL_MODEL_GENERATOR}" "${QUORREL_TEST_DATA}/models"
  COMMAND ${CMAKE_COMMAND} -E touch "${QUORREL_TEST_DATA}/models/.stamp"
  DEPENDS "${QUORREL_MODEL_GENERATOR}"
  COMMENT "Generating stand-in models")
add_custom_target(stand-in-models ALL DEPENDS "${QUORREL_TEST_DATA}/models/.stamp")

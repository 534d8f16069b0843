# Every library we link, found once for the whole tree.
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(mimalloc REQUIRED)
include(GoogleTest)

# Picture codecs, linked by quorrel-core only.
pkg_check_modules(png REQUIRED IMPORTED_TARGET GLOBAL libpng16)
pkg_check_modules(turbojpeg REQUIRED IMPORTED_TARGET GLOBAL libturbojpeg)
pkg_check_modules(webp REQUIRED IMPORTED_TARGET GLOBAL libwebp)
pkg_check_modules(stb REQUIRED IMPORTED_TARGET GLOBAL stb)

# ONNX Runtime lives in third_party/onnxruntime, put there by scripts/setup-onnxruntime.sh.
set(QUORREL_ORT_ROOT "${PROJECT_SOURCE_DIR}/third_party/onnxruntime" CACHE PATH "ONNX Runtime (lib/ and include/)")
if(NOT EXISTS "${QUORREL_ORT_ROOT}/lib/libonnxruntime.so.1")
  message(FATAL_ERROR "ONNX Runtime not found in ${QUORREL_ORT_ROOT}: run scripts/setup.sh")
endif()
add_library(onnxruntime::onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime::onnxruntime PROPERTIES
  IMPORTED_LOCATION "${QUORREL_ORT_ROOT}/lib/libonnxruntime.so.1"
  IMPORTED_SONAME "libonnxruntime.so.1"
  INTERFACE_INCLUDE_DIRECTORIES "${QUORREL_ORT_ROOT}/include")

# OpenCV only serves as the side-by-side reference in benchmarks.
find_package(OpenCV QUIET COMPONENTS core imgproc ximgproc)

# Stand-in ONNX models are generated with Debian's python (it has the onnx module).
set(QUORREL_PYTHON /usr/bin/python3 CACHE FILEPATH "Python with the onnx module")

# The stand-in models, generated into <build>/test-data/models whenever the generator changes.
set(QUORREL_TEST_MODELS "${PROJECT_BINARY_DIR}/test-data/models")
set(QUORREL_MODEL_GENERATOR "${PROJECT_SOURCE_DIR}/scripts/models/gen_models.py")
# The program built here finds four of them under the real models' names in the "models"
# folder beside it, so `make run` and the page tests show a processed picture; real model
# files go into the installed program's own "models" folder.
set(QUORREL_PROGRAM_MODELS "${PROJECT_BINARY_DIR}/bin/models")
add_custom_command(OUTPUT "${QUORREL_TEST_MODELS}/.stamp"
  COMMAND ${QUORREL_PYTHON} "${QUORREL_MODEL_GENERATOR}" "${QUORREL_TEST_MODELS}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${QUORREL_PROGRAM_MODELS}"
  COMMAND ${CMAKE_COMMAND} -E copy "${QUORREL_TEST_MODELS}/matting.onnx" "${QUORREL_PROGRAM_MODELS}/rvm_mobilenetv3.onnx"
  COMMAND ${CMAKE_COMMAND} -E copy "${QUORREL_TEST_MODELS}/segmentation.onnx" "${QUORREL_PROGRAM_MODELS}/person_multiclass.onnx"
  COMMAND ${CMAKE_COMMAND} -E copy "${QUORREL_TEST_MODELS}/objects.onnx" "${QUORREL_PROGRAM_MODELS}/objects_student.onnx"
  COMMAND ${CMAKE_COMMAND} -E copy "${QUORREL_TEST_MODELS}/unified.onnx" "${QUORREL_PROGRAM_MODELS}/quorrel_unified.onnx"
  COMMAND ${CMAKE_COMMAND} -E touch "${QUORREL_TEST_MODELS}/.stamp"
  DEPENDS "${QUORREL_MODEL_GENERATOR}"
  COMMENT "Generating stand-in models")
add_custom_target(stand-in-models ALL DEPENDS "${QUORREL_TEST_MODELS}/.stamp")

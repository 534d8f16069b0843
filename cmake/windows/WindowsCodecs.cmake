# The picture codec libraries, compiled with MinGW-w64 from the Debian sources that
# scripts/setup-windows-codecs.sh put into third_party/windows-codecs: static, without their
# tools, tests and SIMD assembly (which would need nasm). zlib comes from the MinGW tree.
include(ExternalProject)

set(QUORREL_CODECS_SOURCE "${QUORREL_ROOT}/third_party/windows-codecs")
if(NOT EXISTS "${QUORREL_CODECS_SOURCE}/.installed-1")
  message(FATAL_ERROR "codec sources not found in ${QUORREL_CODECS_SOURCE}: run scripts/setup.sh")
endif()
# The static zlib, not the import library of its DLL.
find_library(ZLIB_LIBRARY NAMES libz.a REQUIRED)
find_package(ZLIB REQUIRED)

set(codec_args
  -G Ninja
  -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}
  -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER}
  -DCMAKE_POSITION_INDEPENDENT_CODE=OFF
  -Wno-dev)

# quorrel_codec(<name> <source folder> <library file in the build folder> <target to build> <cmake args>...)
function(quorrel_codec name folder library target)
  set(binary "${CMAKE_BINARY_DIR}/codecs/${name}")
  ExternalProject_Add(${name}-build
    SOURCE_DIR "${QUORREL_CODECS_SOURCE}/${folder}"
    BINARY_DIR "${binary}"
    CMAKE_ARGS ${codec_args} "-DCMAKE_INSTALL_PREFIX=${binary}/install" ${ARGN}
    BUILD_COMMAND ${CMAKE_COMMAND} --build "${binary}" --target ${target}
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS "${binary}/${library}"
    EXCLUDE_FROM_ALL ON)
  add_library(${name} STATIC IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION "${binary}/${library}")
  add_dependencies(${name} ${name}-build)
  # Folders of generated headers must exist when the imported target is configured.
  file(MAKE_DIRECTORY "${binary}")
  set(QUORREL_CODEC_BINARY_${name} "${binary}" PARENT_SCOPE)
endfunction()

quorrel_codec(windows-png libpng libpng16.a png_static
  -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF)
target_include_directories(windows-png SYSTEM INTERFACE
  "${QUORREL_CODECS_SOURCE}/libpng" "${QUORREL_CODEC_BINARY_windows-png}")
target_link_libraries(windows-png INTERFACE ZLIB::ZLIB)

quorrel_codec(windows-turbojpeg libjpeg-turbo libturbojpeg.a turbojpeg-static
  -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=ON -DWITH_SIMD=OFF -DWITH_JAVA=OFF)
target_include_directories(windows-turbojpeg SYSTEM INTERFACE
  "${QUORREL_CODECS_SOURCE}/libjpeg-turbo" "${QUORREL_CODEC_BINARY_windows-turbojpeg}")

quorrel_codec(windows-webp libwebp libwebp.a webp
  -DBUILD_SHARED_LIBS=OFF -DWEBP_BUILD_ANIM_UTILS=OFF -DWEBP_BUILD_CWEBP=OFF -DWEBP_BUILD_DWEBP=OFF
  -DWEBP_BUILD_GIF2WEBP=OFF -DWEBP_BUILD_IMG2WEBP=OFF -DWEBP_BUILD_VWEBP=OFF -DWEBP_BUILD_WEBPINFO=OFF
  -DWEBP_BUILD_WEBPMUX=OFF -DWEBP_BUILD_EXTRAS=OFF -DWEBP_BUILD_LIBWEBPMUX=OFF)
target_include_directories(windows-webp SYSTEM INTERFACE "${QUORREL_CODECS_SOURCE}/libwebp/src")
target_link_libraries(windows-webp INTERFACE Threads::Threads)

# stb_image is header-only; Debian's Linux package compiles it into a library of its own.
if(NOT EXISTS "${QUORREL_SYSTEM_HEADERS}/stb")
  file(CREATE_LINK /usr/include/stb "${QUORREL_SYSTEM_HEADERS}/stb" SYMBOLIC)
endif()
add_library(windows-stb STATIC "${CMAKE_CURRENT_SOURCE_DIR}/support/stb_image.c")
target_include_directories(windows-stb SYSTEM PUBLIC "${QUORREL_SYSTEM_HEADERS}/stb")

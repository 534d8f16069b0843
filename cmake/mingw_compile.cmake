# Compiles a library's Windows-only sources (src/platform/win32) for 64-bit Windows to
# object files, so they keep compiling although they cannot run here.
# Arguments: COMPILER, SOURCE_DIR (the library), INCLUDES (';'-separated), OUT_DIR.
file(GLOB_RECURSE sources "${SOURCE_DIR}/src/platform/win32/*.cpp")
file(MAKE_DIRECTORY "${OUT_DIR}")
set(include_flags "")
foreach(dir IN LISTS INCLUDES)
  list(APPEND include_flags -I "${dir}")
endforeach()
set(failed "")
foreach(source IN LISTS sources)
  file(RELATIVE_PATH rel "${SOURCE_DIR}/src" "${source}")
  string(REPLACE "/" "_" object "${rel}")
  execute_process(
    COMMAND "${COMPILER}" -std=c++23 -Wall -Wextra -Werror -ffp-contract=off -D_WIN32_WINNT=0x0A00
            -I "${SOURCE_DIR}/include" -I "${SOURCE_DIR}/src" ${include_flags}
            -c "${source}" -o "${OUT_DIR}/${object}.obj"
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    list(APPEND failed "${rel}")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "Windows build failed for: ${failed}")
endif()
message(STATUS "compiled for Windows: ${sources}")

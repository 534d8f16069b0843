# Compiles every source of the library for 64-bit Windows to object files, so the Media
# Foundation side of the media platform keeps compiling although it cannot run here.
# Arguments: COMPILER, SOURCE_DIR (the library), CORE_INCLUDE, OUT_DIR.
file(GLOB_RECURSE sources "${SOURCE_DIR}/src/*.cpp")
file(MAKE_DIRECTORY "${OUT_DIR}")
set(failed "")
foreach(source IN LISTS sources)
  file(RELATIVE_PATH rel "${SOURCE_DIR}/src" "${source}")
  string(REPLACE "/" "_" object "${rel}")
  execute_process(
    COMMAND "${COMPILER}" -std=c++23 -Wall -Wextra -Werror -ffp-contract=off -D_WIN32_WINNT=0x0A00
            -I "${SOURCE_DIR}/include" -I "${SOURCE_DIR}/src" -I "${CORE_INCLUDE}"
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

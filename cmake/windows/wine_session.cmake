# Starts or stops Wine for the test run: cmake -DWINE=<wine64> -DACTION=start|stop -P wine_session.cmake,
# with WINEPREFIX and WINEDEBUG in the environment.
#
# start: a wine server that outlives each test program (a minute after the last one), the
# prefix made or brought up to date, and KEEPALIVE (a Windows program) running in the background. Wine's background services are started here with
# their output going nowhere: started by a test program they would inherit its output pipe
# and keep CTest waiting for them to exit.
# stop: ends the server and every process of this prefix.
get_filename_component(wine_dir "${WINE}" DIRECTORY)
find_program(wineserver NAMES wineserver wineserver64 HINTS "${wine_dir}" NO_DEFAULT_PATH)
if(NOT wineserver)
  find_program(wineserver NAMES wineserver wineserver64 REQUIRED)
endif()

if(ACTION STREQUAL "start")
  # The server needs the prefix folder; wineboot fills an empty one.
  file(MAKE_DIRECTORY "$ENV{WINEPREFIX}")
  # A server left by an interrupted run of this tree would refuse the new one's settings.
  execute_process(COMMAND "${wineserver}" -k INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null)
  execute_process(COMMAND "${wineserver}" -p60
                  INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "wineserver did not start (${rc})")
  endif()
  execute_process(COMMAND "${WINE}" wineboot.exe --init
                  INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "wineboot failed (${rc})")
  endif()
  # One program that lives through the run: between two test programs Wine would otherwise
  # shut its services down, and a test program starting meanwhile can hang.
  execute_process(COMMAND sh -c "\"$0\" \"$1\" </dev/null >/dev/null 2>&1 &" "${WINE}" "${KEEPALIVE}"
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the keep-alive program did not start (${rc})")
  endif()
elseif(ACTION STREQUAL "stop")
  execute_process(COMMAND "${wineserver}" -k INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null)
else()
  message(FATAL_ERROR "ACTION must be start or stop")
endif()

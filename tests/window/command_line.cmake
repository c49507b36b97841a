# The window's command line: --help and -h print the usage with its exit codes and end with 0
# before anything starts (no display needed, no data folder touched, no runner).
# -DPROGRAM=<OrvikTrader> -DWORK=<scratch folder>
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/data")
set(ENV{ORVIK_TRADER_DATA} "${WORK}/data")
set(ENV{ORVIK_AUTOSTART_DELAY_S} "0.1")
unset(ENV{SIVRA_STATE_SUBDIR})
# No display at all: a help that started the window would end in the toolkit's abort.
unset(ENV{QT_QPA_PLATFORM})
unset(ENV{DISPLAY})
unset(ENV{WAYLAND_DISPLAY})

foreach(option --help -h)
  execute_process(COMMAND "${PROGRAM}" ${option} WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE status
                  OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 20)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${option} ended with ${status}: ${err}")
  endif()
  foreach(part "^Usage: OrvikTrader " "--selftest-ui" "--version" "Exit codes:" "\n  0  " "\n  1  ")
    if(NOT out MATCHES "${part}")
      message(FATAL_ERROR "${option}: no '${part}' in the usage:\n${out}")
    endif()
  endforeach()
  if(NOT err STREQUAL "")
    message(FATAL_ERROR "${option} wrote to standard error: ${err}")
  endif()
  file(GLOB_RECURSE touched "${WORK}/data/*")
  if(touched)
    message(FATAL_ERROR "${option} wrote into the data folder: ${touched}")
  endif()
endforeach()


# The packaged build's smoke test: OrvikTrader --selftest-ui with nothing listening on the
# probed port passes and writes its result file (by default selftest_ui.json in the working
# folder), also with no display at all; a second deployment without its own settings file is stopped before it.
# -DPROGRAM=<OrvikTrader> -DWORK=<scratch folder>
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/data")
set(ENV{QT_QPA_PLATFORM} offscreen)
set(ENV{ORVIK_TRADER_DATA} "${WORK}/data")
unset(ENV{SIVRA_STATE_SUBDIR})

execute_process(COMMAND "${PROGRAM}" --selftest-ui WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "--selftest-ui ended with ${status}")
endif()
if(NOT EXISTS "${WORK}/selftest_ui.json")
  message(FATAL_ERROR "no selftest_ui.json in the working folder")
endif()
file(READ "${WORK}/selftest_ui.json" result)
foreach(key pump_delivered probe_returned ok)
  string(JSON value GET "${result}" ${key})
  if(NOT value STREQUAL "ON")
    message(FATAL_ERROR "${key} is ${value} in ${result}")
  endif()
endforeach()
string(JSON probe_error GET "${result}" probe_error)
if(NOT probe_error MATCHES "^Could not reach TWS or IB Gateway")
  message(FATAL_ERROR "unexpected probe error: ${probe_error}")
endif()

# A named result file.
execute_process(COMMAND "${PROGRAM}" --selftest-ui "${WORK}/named.json" WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT EXISTS "${WORK}/named.json")
  message(FATAL_ERROR "--selftest-ui with a result file: status ${status}")
endif()

# No display and no platform named: the self-test draws off screen on its own.
file(REMOVE "${WORK}/named.json")
unset(ENV{QT_QPA_PLATFORM})
unset(ENV{DISPLAY})
unset(ENV{WAYLAND_DISPLAY})
execute_process(COMMAND "${PROGRAM}" --selftest-ui "${WORK}/named.json" WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE status
                ERROR_VARIABLE stderr)
if(NOT status EQUAL 0 OR NOT EXISTS "${WORK}/named.json")
  message(FATAL_ERROR "--selftest-ui without a display: status ${status} ${stderr}")
endif()
set(ENV{QT_QPA_PLATFORM} offscreen)

# A second deployment without its own settings file never gets that far.
file(REMOVE "${WORK}/selftest_ui.json")
set(ENV{SIVRA_STATE_SUBDIR} "06_other_account")
unset(ENV{SIVRA_ENV_FILE})
execute_process(COMMAND "${PROGRAM}" --selftest-ui WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE status
                ERROR_VARIABLE stderr)
if(NOT status EQUAL 1 OR NOT stderr MATCHES "SIVRA_STATE_SUBDIR is set but SIVRA_ENV_FILE is not")
  message(FATAL_ERROR "the deployment guard did not stop the self-test: ${status} ${stderr}")
endif()
if(EXISTS "${WORK}/selftest_ui.json")
  message(FATAL_ERROR "the guarded self-test wrote a result file")
endif()

#pragma once
// The V1.4 engine's public face: the session entry points the runner and the window call.
// Everything else under live/v1_4/ is the engine's own machinery.
//
//   run_stop_safety_check_v1_4       every position under one confirmed stop of its size
//   run_decision_cycle_v1_4          the daily decisions before the close, sent and protected
//   rth_stop_failsafe_pass           regular-hours breach of a stop that did not trigger
//   run_eth_stop_monitor_v1_4        the watch before the open and after the close
//   flatten_all_positions_v1_4       the investor's emergency button (flatten_is_executable_now)
//   run_after_close_maintenance_v1_4 the nightly price, zone and report care
//   verify_v13_stops_after_close     the nightly check of every stop against the broker
//   run_weekly_build_v1_4            the week's materials
#include "orvik_trader/live/v1_4/cycle/decision_plan.h"
#include "orvik_trader/live/v1_4/protection/safe_sell.h"
#include "orvik_trader/live/v1_4/protection/stop_safety_check.h"
#include "orvik_trader/live/v1_4/sessions/after_close_maintenance.h"
#include "orvik_trader/live/v1_4/sessions/eth_stop_monitor.h"
#include "orvik_trader/live/v1_4/sessions/flatten.h"
#include "orvik_trader/live/v1_4/sessions/stop_verification.h"
#include "orvik_trader/live/v1_4/sessions/weekly_build.h"

#pragma once
// The wake-up plan (what this moment of the week calls for) and the session-clock helpers
// shared by the engine, the runner and the window. Pure functions of an Eastern time; all
// comparisons are strict "before" tests, so at exactly a phase's start the phase has begun.
#include <optional>
#include <string>
#include <vector>

#include "orvik_trader/clock.h"
#include "orvik_trader/live/market_calendar.h"

namespace orvik::live {

inline constexpr unsigned WEEKLY_BUILD_WEEKDAY = 5;  // Saturday, Monday = 0
inline constexpr std::string_view DEFAULT_WEEKLY_BUILD_TIME = "09:30";
inline constexpr std::string_view MATERIALS_NOT_READY_NOTE = "weekly materials are missing or incomplete";

struct WakeupPlan {
  std::string current_time;
  std::string trading_day_status;  // "open_today" or "closed"
  std::string phase;
  std::string next_action;
  std::string wait_until;  // HH:MM
  bool should_trade_today = false;
  bool should_run_maintenance = false;
  bool should_build_weekly = false;
  bool should_run_stop_monitor = false;
  std::vector<std::string> notes;
  bool operator==(const WakeupPlan&) const = default;
};

// H:MM texts; a Friday build time, when given, replaces the weekly build time.
struct WakeupTimes {
  std::string wake_time = "09:00";
  std::string stop_monitor_start = "09:30";
  std::string decision_time = "15:55";
  std::string maintenance_time = "16:30";
  std::string sleep_time = "16:35";
  std::string weekly_build_time = std::string(DEFAULT_WEEKLY_BUILD_TIME);
  std::optional<std::string> friday_build_time;
};

WakeupPlan plan_v1_4_wakeup(const EasternTime& current, bool is_trading_day, bool maintenance_done,
                            bool weekly_materials_ready, const WakeupTimes& times = {});

// The Friday whose closing data the weekly watchlist is built from.
Date watchlist_source_friday(const EasternTime& now, const std::string& weekly_build_time = "09:30",
                             const std::optional<std::string>& friday_build_time = std::nullopt);
// "this week" or "next week".
std::string watchlist_target_week_label(const EasternTime& now, const std::string& weekly_build_time = "09:30",
                                        const std::optional<std::string>& friday_build_time = std::nullopt);
// The calendar's close of the date; 16:00 when it has none.
TimeOfDay _session_close_time(const Date& d) noexcept;
// Monday to Friday from 09:30 (included) to the session close (excluded); holidays are not
// tested here.
bool is_rth_open(const EasternTime& now) noexcept;
// Today from the maintenance time on when today is an NYSE trading day, otherwise the
// trading day before: a holiday never had a session, so it is never the one to maintain.
Date last_completed_trading_session(const EasternTime& now, const std::string& maintenance_time = "16:30");

}  // namespace orvik::live

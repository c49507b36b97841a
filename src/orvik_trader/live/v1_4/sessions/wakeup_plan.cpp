#include "orvik_trader/live/v1_4/sessions/wakeup_plan.h"

#include <fmt/format.h>

#include "orvik_trader/live/v1_4_v2/eastern_clock.h"

namespace orvik::live {

namespace {

using std::chrono::minutes;

struct Wall {
  Date date;
  minutes time_of_day;
  unsigned weekday;  // Monday = 0
};

Wall wall_of(const EasternTime& t) {
  const auto local = t.get_local_time();
  const auto day = date::floor<date::days>(local);
  Wall w;
  w.date = Date(day);
  w.time_of_day = std::chrono::duration_cast<minutes>(local - day);
  w.weekday = (date::weekday(day).c_encoding() + 6) % 7;
  return w;
}

std::string hhmm(minutes m) { return fmt::format("{:02d}:{:02d}", m.count() / 60, m.count() % 60); }

const std::string& build_time(const std::string& weekly, const std::optional<std::string>& friday) {
  return friday ? *friday : weekly;
}

}  // namespace

WakeupPlan plan_v1_4_wakeup(const EasternTime& current, bool is_trading_day, bool maintenance_done,
                            bool weekly_materials_ready, const WakeupTimes& times) {
  const Wall w = wall_of(current);
  const minutes t = w.time_of_day;
  const std::string& build_text = build_time(times.weekly_build_time, times.friday_build_time);
  const minutes build = parse_hhmm(build_text);
  WakeupPlan p;
  p.current_time = iso_eastern(current.get_sys_time());
  p.trading_day_status = is_trading_day ? "open_today" : "closed";
  if (!weekly_materials_ready) p.notes.push_back(std::string(MATERIALS_NOT_READY_NOTE));
  auto set = [&](std::string phase, std::string action, std::string wait, bool trade, bool maint, bool weekly,
                 bool monitor) {
    p.phase = std::move(phase);
    p.next_action = std::move(action);
    p.wait_until = std::move(wait);
    p.should_trade_today = trade;
    p.should_run_maintenance = maint;
    p.should_build_weekly = weekly;
    p.should_run_stop_monitor = monitor;
    return p;
  };
  const std::string build_hhmm = hhmm(build);
  if (!is_trading_day) {
    if (w.weekday == WEEKLY_BUILD_WEEKDAY && t >= build && !weekly_materials_ready)
      return set("weekly_build_window", "fetch next week materials", build_hhmm, false, false, true, false);
    if (w.weekday >= 5)
      return set("weekend", "verify weekly materials", build_hhmm, false, false, !weekly_materials_ready, false);
    return set("holiday", "sleep until next trading day", hhmm(parse_hhmm(times.wake_time)), false, false, false,
               false);
  }
  const minutes wake = parse_hhmm(times.wake_time);
  const minutes monitor = parse_hhmm(times.stop_monitor_start);
  const minutes decision = parse_hhmm(times.decision_time);
  const minutes maintenance = parse_hhmm(times.maintenance_time);
  const minutes sleep = parse_hhmm(times.sleep_time);
  const minutes close = _session_close_time(w.date);
  if (t < wake) return set("pre_wake", "wait for broker/status preflight", hhmm(wake), true, false, false, false);
  if (t < monitor)
    return set("pre_rth", "broker preflight and materials check", hhmm(monitor), true, false, false, false);
  if (t < decision)
    return set("rth_monitoring", "15-minute stop and connection monitor", hhmm(decision), true, false, false, true);
  if (t < close) return set("decision_window", "run 3:55 decision cycle", hhmm(close), true, false, false, true);
  if (t < maintenance)
    return set("post_close_pre_maintenance", "wait for after-close maintenance", hhmm(maintenance), false,
               !maintenance_done, false, false);
  if (t < sleep)
    return set("maintenance_window", "run after-close maintenance", hhmm(sleep), false, !maintenance_done, false,
               false);
  if (w.weekday == 4)
    return set("friday_after_close_before_build", "wait for the Saturday materials window", build_hhmm, false, false,
               false, false);
  return set("after_day_done", "sleep until next trading day", hhmm(wake), false, false, false, false);
}

Date watchlist_source_friday(const EasternTime& now, const std::string& weekly_build_time,
                             const std::optional<std::string>& friday_build_time) {
  const Wall w = wall_of(now);
  const date::sys_days day(w.date);
  if (w.weekday == 6) return Date(day - date::days(2));
  if (w.weekday == 5) {
    const minutes build = parse_hhmm(build_time(weekly_build_time, friday_build_time));
    return w.time_of_day >= build ? Date(day - date::days(1)) : Date(day - date::days(8));
  }
  return Date(day - date::days(w.weekday + 3));
}

std::string watchlist_target_week_label(const EasternTime& now, const std::string& weekly_build_time,
                                        const std::optional<std::string>& friday_build_time) {
  const Wall w = wall_of(now);
  const date::sys_days this_friday = date::sys_days(w.date) - date::days(static_cast<int>(w.weekday) - 4);
  const date::sys_days source(watchlist_source_friday(now, weekly_build_time, friday_build_time));
  return source >= this_friday ? "next week" : "this week";
}

TimeOfDay _session_close_time(const Date& d) noexcept {
  try {
    if (auto close = market_close_time(d)) return *close;
  } catch (...) {
  }
  return REGULAR_CLOSE;
}

bool is_rth_open(const EasternTime& now) noexcept {
  try {
    const Wall w = wall_of(now);
    if (w.weekday >= 5) return false;
    return w.time_of_day >= minutes(9 * 60 + 30) && w.time_of_day < _session_close_time(w.date);
  } catch (...) {
    return false;
  }
}

Date last_completed_trading_session(const EasternTime& now, const std::string& maintenance_time) {
  const Wall w = wall_of(now);
  if (is_trading_day(w.date) && w.time_of_day >= parse_hhmm(maintenance_time)) return w.date;
  return previous_trading_day(w.date);
}

}  // namespace orvik::live

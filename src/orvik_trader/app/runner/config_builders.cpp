/*
 * Builds the engine's configuration from the option record and keeps the record's times of day
 * right on early-close days. make_config joins the week directory, the limits, the risk rules and
 * the order window into one value. _apply_market_hours is the one function here that changes the
 * record: it writes the shifted or restored times there and then rebuilds, so later calls of
 * make_config and _seconds_to_decision follow them. It therefore has to run before the day's times
 * are read, and configurations built earlier keep the old ones.
 */
#include "orvik_trader/app/runner/config_builders.h"

#include <charconv>

#include <fmt/format.h>

#include "orvik_trader/error.h"
#include "orvik_trader/json_io.h"
#include "orvik_trader/live/v1_4/state/config.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "orvik_trader/live/v1_4/state/week_state.h"
#include "orvik_trader/live/v1_4_v2/eastern_clock.h"
#include "orvik_trader/text.h"

namespace orvik::app::runner {

namespace {

// Absent at 0 or below: the entry-risk settings are switched off that way.
std::optional<Decimal> positive_or_none(const Decimal& value) {
  if (value <= Decimal(0)) return std::nullopt;
  return value;
}

}  // namespace

// An empty argument counts as not given, so only a text that is present and unreadable is an
// error.
std::optional<live::Date> session_date_arg(const RunnerOptions& options) {
  if (!options.session_date || options.session_date->empty()) return std::nullopt;
  const std::optional<live::Date> day = parse_iso_date(*options.session_date);
  if (!day) throw ValueError(fmt::format("--session-date '{}' is not a date YYYY-MM-DD", *options.session_date));
  return day;
}

live::V1Limits build_limits(const RunnerOptions& options) {
  live::V1Limits limits;
  limits.account_equity = options.account_equity;
  limits.max_open_positions = options.max_open_positions;
  limits.max_new_entries_per_day = options.max_new_entries;
  limits.max_gross_exposure_pct = options.max_gross_exposure_pct;
  limits.max_position_notional_pct = options.max_position_notional_pct;
  limits.max_position_notional = options.max_position_notional;
  return limits;
}

live::V13RiskRules build_risk_rules(const RunnerOptions& options) {
  live::V13RiskRules r;
  r.hard_stop_check_minutes = options.stop_check_minutes;
  r.max_open_positions = options.max_open_positions;
  r.max_gross_leverage = options.max_gross_leverage;
  r.open_risk_cap_pct = options.open_risk_cap_pct;
  // The option is worded as a switch-off and the rule as a switch-on, hence the negation; the
  // first-touch rule below is turned round in the same way.
  r.avwap_gate_enabled = !options.disable_avwap_gate;
  r.conviction_cap_low = options.conviction_cap_low;
  r.conviction_cap_high = options.conviction_cap_high;
  // These three pass through positive_or_none, so 0 leaves the rule without a value instead of
  // giving it a limit of zero.
  r.max_initial_risk_pct = positive_or_none(options.max_initial_risk_pct);
  r.max_initial_risk_pct_if_stop_gt = positive_or_none(options.max_initial_risk_pct_if_stop_gt);
  r.risk_scale_by_stop_width = positive_or_none(options.risk_scale_by_stop_width);
  r.avwap_load_enabled = options.avwap_load && !options.disable_avwap_gate;
  r.avwap_load_band = options.avwap_load_band;
  r.avwap_load_lines = options.avwap_load_lines;
  r.avwap_load_first_touch_only = !options.avwap_load_every_touch_day;
  r.conditional_profit_protection_enabled = options.conditional_profit_protection;
  r.adaptive_cpp_dd_enabled = options.adaptive_cpp_dd;
  r.adaptive_trail_enabled = options.adaptive_trail;
  r.winner_extension_enabled = options.winner_extension;
  r.auto_repair_missing_stop = options.auto_repair_missing_stop;
  r.eth_stop_monitor_enabled = options.eth_stop_monitor;
  r.eth_stop_mode = options.eth_stop_mode;
  // From here on, presence decides and not size: an option that was not given leaves the rule's
  // default alone, while a given 0 does replace it.
  if (options.eth_max_spread_pct) r.eth_max_spread_pct = decimal_from(*options.eth_max_spread_pct);
  if (options.eth_max_slippage_pct) r.eth_max_slippage_pct = decimal_from(*options.eth_max_slippage_pct);
  if (options.eth_confirm_seconds) r.eth_confirm_seconds = *options.eth_confirm_seconds;
  if (options.eth_child_fraction) r.eth_child_fraction = decimal_from(*options.eth_child_fraction);
  r.rth_failsafe_enabled = options.rth_failsafe;
  if (options.rth_failsafe_confirm_seconds) r.rth_failsafe_confirm_seconds = *options.rth_failsafe_confirm_seconds;
  if (options.rth_failsafe_mode) r.rth_failsafe_mode = *options.rth_failsafe_mode;
  return r;
}

live::V13Config make_config(const RunnerOptions& options) {
  // Resolved on each call and not remembered, so two configurations from the same record can
  // belong to different weeks.
  const fs::path week = live::v1_4::resolve_week_dir(options.week_dir, options.active_week_state);
  live::V13ConfigOptions c;
  c.paths.watchlist = options.watchlist;
  c.paths.zones_dir = options.zones_dir;
  c.paths.data_dir = options.data_dir;
  c.paths.state = options.state;
  c.paths.risk_state = options.risk_state;
  c.paths.reports = options.reports;
  c.paths.logs = options.logs;
  c.risk_rules = build_risk_rules(options);
  c.close_unmanaged_on_market_exit = options.close_unmanaged_on_market_exit;
  c.use_futures_regime = options.use_futures_regime;
  const std::chrono::seconds decision = live::parse_hhmm(options.decision_time);
  // One parsed time feeds the decision and both ends of the window, so they move together. A
  // decision shifted to 12:55 gives a window from 12:55:00 to 12:59:59.
  c.decision_time = decision;
  c.order_window_start = decision;
  c.order_window_end = decision + ORDER_WINDOW_LENGTH;
  return live::make_v13_config(week, build_limits(options), c);
}

// Reads the fields between colons, counts in seconds and writes the result with leading zeros.
// "15:55" less three hours is 57300 - 10800 = 46500 seconds, written "12:55"; "9:30" less nothing
// becomes "09:30".
std::string _shift_hhmm_earlier(std::string_view hhmm, std::chrono::seconds by) {
  std::vector<int> parts;
  std::size_t pos = 0;
  while (true) {
    const std::size_t colon = hhmm.find(':', pos);
    const std::string_view field = hhmm.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
    int v = -1;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
    // A trailing colon, as in "15:", leaves an empty field and fails here. The test for a negative
    // value is needed because from_chars accepts "-5", which also fits the two-character limit.
    if (field.empty() || field.size() > 2 || ec != std::errc() || end != field.data() + field.size() || v < 0)
      throw ValueError(fmt::format("time '{}' is not H:MM or H:MM:SS", hhmm));
    parts.push_back(v);
    if (colon == std::string_view::npos) break;
    pos = colon + 1;
  }
  // The ranges are checked only after the loop, when the number of fields is known; without
  // seconds, parts[2] does not exist and must not be read.
  if (parts.size() < 2 || parts.size() > 3 || parts[0] > 23 || parts[1] > 59 || (parts.size() == 3 && parts[2] > 59))
    throw ValueError(fmt::format("time '{}' is not H:MM or H:MM:SS", hhmm));
  constexpr long long day = 24 * 3600;
  const long long given = parts[0] * 3600LL + parts[1] * 60LL + (parts.size() == 3 ? parts[2] : 0);
  // The remainder in C++ keeps the sign of the dividend, so a day is added and the remainder taken
  // again. "01:00" less three hours is -7200, which becomes 79200, or "22:00".
  const long long t = ((given - by.count()) % day + day) % day;
  if (parts.size() == 3) return fmt::format("{:02d}:{:02d}:{:02d}", t / 3600, t / 60 % 60, t % 60);
  return fmt::format("{:02d}:{:02d}", t / 3600, t / 60 % 60);
}

live::V13Config _apply_market_hours(RunnerOptions& options, const live::V13Config& current, Clock& clock,
                                    const Status& status, std::optional<live::Date> dry_run) {
  // Saved once and never overwritten here, because each shift must start from the configured
  // times. Shifting the record's own values would add up over repeated calls: by three hours,
  // 15:55 would become 12:55 and then 9:55.
  if (!options._base_session_times)
    options._base_session_times = BaseSessionTimes{options.decision_time, options.maintenance_time, options.sleep_time,
                                                   options.eth_after_hours_end};
  const BaseSessionTimes base = *options._base_session_times;
  // A dry run is judged by its own date, so an early close can be rehearsed on an ordinary day.
  const live::Date day = dry_run ? *dry_run : eastern_date(clock.utc_now());
  if (live::is_early_close(day)) {
    const std::chrono::seconds shift = live::EARLY_CLOSE_SHIFT;
    options.decision_time = _shift_hhmm_earlier(base.decision_time, shift);
    options.maintenance_time = _shift_hhmm_earlier(base.maintenance_time, shift);
    options.sleep_time = _shift_hhmm_earlier(base.sleep_time, shift);
    options.eth_after_hours_end = _shift_hhmm_earlier(base.eth_after_hours_end, shift);
    const std::string date_text = iso_date(day);
    say(status, fmt::format("V1.4 EARLY CLOSE today ({}): market closes 1:00 PM ET \u2014 decision {}, maintenance {}, "
                            "after-hours until {}.",
                            date_text, options.decision_time, options.maintenance_time, options.eth_after_hours_end));
    // Logged through the configuration passed in, since the new one is built only at the end of
    // this function.
    live::emit_event(current, clock, "startup_step",
                     fmt::format("Early-close day {}: market closes 13:00 ET; decision shifted to {}, after-hours to {}.",
                                 date_text, options.decision_time, options.eth_after_hours_end),
                     json{{"alert_level", "skip"}});
  } else {
    // Undoes the shift of an earlier day when the process keeps running past an early close; on
    // other days it writes back the same values.
    options.decision_time = base.decision_time;
    options.maintenance_time = base.maintenance_time;
    options.sleep_time = base.sleep_time;
    options.eth_after_hours_end = base.eth_after_hours_end;
  }
  // Must come after the record has been changed, because the decision time and order window are
  // read from it.
  return make_config(options);
}

double _seconds_to_decision(const RunnerOptions& options, Clock& clock) {
  const SysTime now = clock.utc_now();
  const live::Date today = eastern_date(now);
  // The time is added to the local calendar day and converted afterwards, so the day's own UTC
  // offset applies: 15:55 Eastern is 20:55 UTC in winter and 19:55 in summer.
  const SysTime target = from_eastern(date::local_seconds{date::local_days{today}} +
                                      std::chrono::seconds(live::parse_hhmm(options.decision_time)));
  // The record's current decision time is used, so on an early close the count runs to the shifted
  // time once _apply_market_hours has run.
  return std::chrono::duration<double>(target - now).count();
}

}  // namespace orvik::app::runner

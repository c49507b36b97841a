/*
 * Builds a week's file locations and the engine configuration from a week folder. The state
 * subfolder is settled once, and make_v13_paths puts state, reports and logs beneath it, while the
 * watchlist, zones and regime data come from the week folder itself. make_v13_config then joins
 * those paths to the caller's limits, risk rules and options.
 */
#include "orvik_trader/live/v1_4/state/config.h"

#include "orvik_trader/env.h"
#include "orvik_trader/live/v1_4_v2/active_week.h"
#include "orvik_trader/materials/week_layout.h"
#include "orvik_trader/paths.h"
#include "orvik_trader/text.h"

namespace orvik::live {

std::string state_subdir_from(const std::optional<std::string>& env_value) {
  if (env_value) {
    // Trimming comes before the emptiness test, so " acct2 " gives "acct2" and a value of only
    // spaces falls through to the default.
    std::string t = trim(*env_value);
    if (!t.empty()) return t;
  }
  return std::string(materials::DEFAULT_STATE_SUBDIR);
}

const std::string& v13_state_subdir() {
  // A function-local static is initialised once even when threads race to the first call, so every
  // path built in this process agrees on one subfolder.
  static const std::string subdir = state_subdir_from(env_get("SIVRA_STATE_SUBDIR"));
  return subdir;
}

// The match is exact, case included; naming the default subfolder explicitly still counts as the
// main instance.
bool is_consumer_subdir(const std::string& subdir) { return subdir != materials::DEFAULT_STATE_SUBDIR; }

bool v13_is_consumer_deployment() { return is_consumer_subdir(v13_state_subdir()); }

fs::path default_active_week_state() { return active_week_state_file(); }

fs::path default_v13_week_dir() {
  return week_dir(date::year_month_day{date::year{2026}, date::June, date::day{1}});
}

bool _shared_zone_builder_available() {
  try {
    const auto command = zone_builder_command();
    if (command.empty()) return false;
    std::error_code ec;
    const fs::path program(command.front());
    // A regular file without the owner's execute bit, such as mode 0644, counts as unavailable.
    return fs::is_regular_file(program, ec) &&
           (fs::status(program, ec).permissions() & fs::perms::owner_exec) != fs::perms::none;
  } catch (...) {
    return false;
  }
}

V13Paths make_v13_paths(const fs::path& week_dir, const V13PathOverrides& o) {
  const fs::path root = week_dir / v13_state_subdir();
  V13Paths p;
  p.week_dir = week_dir;
  p.watchlist_path = o.watchlist ? *o.watchlist : latest_watchlist_path(week_dir);
  p.zones_dir = o.zones_dir ? *o.zones_dir : week_dir / materials::ZONES_DIR;
  p.data_dir = o.data_dir ? *o.data_dir : week_dir / materials::REGIME_DATA_DIR;
  p.state_path = o.state ? *o.state : root / "state" / "managed_positions.json";
  p.risk_state_path = o.risk_state ? *o.risk_state : root / "state" / "risk_state.json";
  p.report_dir = o.reports ? *o.reports : root / "reports";
  p.log_dir = o.logs ? *o.logs : root / "logs";
  p.gui_events_path = root / "logs" / "gui_events.jsonl";
  return p;
}

V13Config make_v13_config(const fs::path& week_dir, const V1Limits& limits, const V13ConfigOptions& options) {
  V13Config c;
  // Must precede the limits below, which take max_open_positions from these rules.
  if (options.risk_rules) c.risk_rules = *options.risk_rules;
  c.limits = limits;
  c.limits.cash_reserve_pct = Decimal(0);
  c.limits.max_open_positions = c.risk_rules.max_open_positions;
  c.paths = make_v13_paths(week_dir, options.paths);
  // An absent time leaves the value V13Config starts with.
  if (options.decision_time) c.decision_time = *options.decision_time;
  if (options.order_window_start) c.order_window_start = *options.order_window_start;
  if (options.order_window_end) c.order_window_end = *options.order_window_end;
  c.max_hold_trading_days = 60;
  c.close_unmanaged_on_market_exit = options.close_unmanaged_on_market_exit;
  c.use_futures_regime = options.use_futures_regime;
  return c;
}

}  // namespace orvik::live

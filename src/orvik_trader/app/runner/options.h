#pragma once
// The runner's command line as one option record, the checks made right after parsing, and
// the status line every runner phase prints through.
//
// The record is mutable and there is one per process: every phase reads it and a few
// fields are rewritten at run time (the resolved wake time, the second deployment's
// settings file, the early-close shift of the afternoon times, the one-wake clamp of new
// entries). A fresh engine configuration is built from it whenever one is needed.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvik_trader/clock.h"
#include "orvik_trader/decimal.h"
#include "orvik_trader/live/v1_4/sessions/wakeup_plan.h"
#include "orvik_trader/live/v1_4/state/records.h"
#include "orvik_trader/status.h"

namespace orvik::app::runner {

namespace fs = std::filesystem;

inline constexpr std::string_view PROGRAM_NAME = "OrvikTraderRun";
inline constexpr std::string_view PROGRAM_DESCRIPTION = "Sivra V1.4 macro risk management runner.";
// The daily log the status lines go to: runner-YYYY-MM-DD.log in the data folder's logs.
inline constexpr std::string_view RUNNER_LOG_NAME = "runner";
// However small --stop-check-minutes is set, full stop checks in regular hours are at least
// this far apart: each one reads the whole book and every open order from the broker.
inline constexpr std::chrono::seconds MIN_FULL_STOP_CHECK_INTERVAL{60};

// The configured afternoon times, kept on the first early-close shift so that every later
// shift starts from them and an ordinary day puts them back.
struct BaseSessionTimes {
  std::string decision_time;
  std::string maintenance_time;
  std::string sleep_time;
  std::string eth_after_hours_end;
  bool operator==(const BaseSessionTimes&) const = default;
};

// Times of day are US Eastern wall-clock texts H:MM or HH:MM, checked when parsed.
struct RunnerOptions {
  // ---- paths and overrides
  std::optional<fs::path> week_dir;
  fs::path active_week_state;  // default: the data root's state/active_week.json
  std::optional<fs::path> watchlist;
  std::optional<fs::path> zones_dir;
  std::optional<fs::path> data_dir;
  std::optional<fs::path> state;
  std::optional<fs::path> risk_state;
  std::optional<fs::path> reports;
  std::optional<fs::path> logs;
  fs::path env_file;  // default: the settings file of this data folder
  std::optional<std::string> session_date;  // YYYY-MM-DD, read by session_date_arg
  std::optional<fs::path> universe;
  fs::path user_watchlist;  // default: the data root's config/UserWatchlist.txt

  // ---- mode
  bool use_ibkr = true;
  bool send = false;

  // ---- actions and one-shot commands
  bool run_now = false;
  bool manual_open = false;
  bool loop = false;
  bool stop_check_now = false;
  bool build_next_week_now = false;
  bool reconcile_user_watchlist_now = false;
  bool skip_trading_day_check = false;
  bool skip_after_close_maintenance = false;
  bool force_maintenance = false;
  bool flatten_now = false;
  bool diag = false;
  // Absent: no support file. An empty path: the default folder under the default name.
  std::optional<fs::path> support_bundle;
  bool acknowledge_live_risk = false;
  bool check_update_now = false;
  bool apply_update = false;
  bool rollback_update = false;
  std::optional<fs::path> install_dir;
  std::optional<fs::path> staged_dir;
  std::string relaunch;

  // ---- earnings
  bool skip_earnings_refresh = false;
  bool allow_unknown_earnings = false;
  bool earnings_entry_blackout = false;

  // ---- times of day (ET)
  std::optional<std::string> wake_time;  // resolved at start when not given
  std::string eth_premarket_start = "04:00";
  std::string stop_monitor_start = "09:30";
  std::string decision_time = "15:55";
  std::string maintenance_time = "16:30";
  std::string sleep_time = "16:35";
  std::string weekly_build_time = std::string(live::DEFAULT_WEEKLY_BUILD_TIME);
  std::string eth_after_hours_end = "20:00";
  std::string daily_summary_time = "20:00";
  std::string email_command_time = "21:00";
  std::int64_t heartbeat_seconds = 60;
  std::int64_t stop_check_minutes = 15;
  std::int64_t frozen_poll_seconds = 120;
  double frozen_reminder_hours = 4.0;
  bool daily_summary = true;

  // ---- sizing and risk
  Decimal account_equity{18484};
  std::int64_t max_open_positions = 14;
  std::int64_t max_new_entries = 4;  // set to 0 by a one-wake clamp
  Decimal max_gross_leverage = decimal_from("1.50");
  Decimal open_risk_cap_pct = live::V13RiskRules{}.open_risk_cap_pct;
  bool disable_avwap_gate = false;
  Decimal max_initial_risk_pct = live::ADOPTED_MAX_INITIAL_RISK_PCT;
  Decimal max_initial_risk_pct_if_stop_gt = live::ADOPTED_MAX_INITIAL_RISK_PCT_IF_STOP_GT;
  Decimal risk_scale_by_stop_width = live::ADOPTED_RISK_SCALE_BY_STOP_WIDTH;
  bool avwap_load = true;
  Decimal avwap_load_band = live::ADOPTED_AVWAP_LOAD_BAND;
  std::string avwap_load_lines = std::string(live::ADOPTED_AVWAP_LOAD_LINES);
  bool avwap_load_every_touch_day = false;
  Decimal conviction_cap_low = live::V13RiskRules{}.conviction_cap_low;
  Decimal conviction_cap_high = live::V13RiskRules{}.conviction_cap_high;
  bool materials_readonly = false;
  Decimal max_gross_exposure_pct = decimal_from("0.98");
  Decimal max_position_notional_pct = decimal_from("0.15");
  Decimal max_position_notional{0};
  bool conditional_profit_protection = true;
  bool adaptive_cpp_dd = true;
  bool adaptive_trail = true;
  bool winner_extension = true;
  bool auto_repair_missing_stop = true;
  bool close_unmanaged_on_market_exit = false;
  bool use_futures_regime = false;

  // ---- extended hours and failsafe (absent: the rule's own default)
  bool eth_stop_monitor = false;
  std::string eth_stop_mode = "alert_only";
  std::optional<double> eth_max_spread_pct;
  std::optional<double> eth_max_slippage_pct;
  std::optional<std::int64_t> eth_confirm_seconds;
  std::optional<double> eth_child_fraction;
  bool rth_failsafe = true;
  std::optional<std::int64_t> rth_failsafe_confirm_seconds;
  std::optional<std::string> rth_failsafe_mode;

  // ---- rewritten at run time
  std::optional<BaseSessionTimes> _base_session_times;
  // The configured --max-new-entries, copied before anything runs: a materials clamp sets
  // the live value to 0 for one wake, and each new wake attempt starts from this again.
  std::optional<std::int64_t> _orig_max_new_entries;
  // Wake cycles in a row that failed on something other than the broker connection.
  int _other_crash_attempts = 0;
};

inline constexpr std::string_view ETH_STOP_MODES[] = {"alert_only", "controlled", "emergency"};
inline constexpr std::string_view RTH_FAILSAFE_MODES[] = {"market", "alert_only"};

// The parsed record, or the exit status after the help (0, written to `out`) or a usage
// error (2, the usage and "error: ..." written to `err`). Long options only; where two
// options share a destination, or one is given twice, the later one wins. Besides an
// unknown option, a missing value, a value that is not of its option's kind (a whole
// number, a finite number, an exact decimal, an H:MM time) or a choice outside its list,
// two checks refuse the line: --avwap-load-lines must parse as AVWAP line tokens and
// --avwap-load-band must be above 0. The defaults that name files (active-week pointer,
// settings file, user watchlist) are those of the data folder at the time of the call.
std::variant<RunnerOptions, int> parse_args(const std::vector<std::string>& args, std::ostream& out,
                                            std::ostream& err);

// The full stop-check interval in regular hours: --stop-check-minutes, never below
// MIN_FULL_STOP_CHECK_INTERVAL (0 or a negative value would otherwise poll the broker
// every second).
std::chrono::seconds full_stop_check_interval(const RunnerOptions& options) noexcept;

// ---- the status line

// "[HH:MM:SS ET +NNNNs] message": the Eastern time of `now` to the second and the whole
// seconds since the start, zero-padded to at least four digits.
std::string status_line(SysTime now, double seconds_since_start, std::string_view message);

// What the console can show: UTF-8 text with every malformed byte as "?", or ASCII with
// every other character as "?".
enum class ConsoleEncoding { Utf8, Ascii };
// The console's encoding as the locale variables name it (LC_ALL, else LC_CTYPE, else
// LANG): UTF-8 when the first one set names it, ASCII otherwise (also when none is set).
ConsoleEncoding console_encoding();
std::string console_text(std::string_view text, ConsoleEncoding encoding);

// One line to `out` in the console's encoding, flushed at once; never fails.
void _print_safe(std::string_view line, std::ostream& out) noexcept;
void _print_safe(std::string_view line) noexcept;
// One line into the runner's daily log (the Eastern date of `now`); a failure is ignored.
void _tee_to_daily_log(std::string_view line, SysTime now) noexcept;

// The status callback: notes the start on `clock`, then prints each message as a status
// line and appends the same line to the runner's daily log. Lines from several threads
// come out whole. `out` must outlive the callback.
Status status_factory(Clock& clock, std::ostream& out);
Status status_factory(Clock& clock);

}  // namespace orvik::app::runner

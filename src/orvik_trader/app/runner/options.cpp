#include "orvik_trader/app/runner/options.h"

#include <charconv>
#include <cmath>
#include <deque>
#include <functional>
#include <iostream>
#include <limits>
#include <mutex>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "orvik_trader/app/runner/exit_codes.h"
#include "orvik_trader/app/support_logs.h"
#include "orvik_trader/env.h"
#include "orvik_trader/error.h"
#include "orvik_trader/float_text.h"
#include "orvik_trader/live/v1_4/risk/avwap.h"
#include "orvik_trader/live/v1_4/state/config.h"
#include "orvik_trader/live/v1_4_v2/eastern_clock.h"
#include "orvik_trader/paths.h"
#include "orvik_trader/program_info.h"
#include "orvik_trader/text.h"

namespace orvik::app::runner {

namespace {

// ---- value conversion: every value option is read as text by the parser and converted
// here, so a value out of range or not of its kind is refused instead of saturated.

[[noreturn]] void refuse(const std::string& name, const std::string& why) { throw CLI::ValidationError(name, why); }

std::int64_t to_integer(const std::string& name, const std::string& raw) {
  std::string_view t = trim_view(raw);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size())
    refuse(name, fmt::format("'{}' is not a whole number in range", raw));
  return v;
}

double to_number(const std::string& name, const std::string& raw) {
  const std::optional<double> v = parse_float(raw);
  if (!v || !std::isfinite(*v)) refuse(name, fmt::format("'{}' is not a finite number", raw));
  return *v;
}

Decimal to_decimal(const std::string& name, const std::string& raw) {
  const std::optional<Decimal> v = Decimal::parse(raw);
  if (!v || !v->is_finite()) refuse(name, fmt::format("'{}' is not a finite decimal number", raw));
  return *v;
}

std::string to_time(const std::string& name, const std::string& raw) {
  try {
    (void)live::parse_hhmm(raw);
  } catch (const std::exception&) {
    refuse(name, fmt::format("'{}' is not a time of day H:MM", raw));
  }
  return raw;
}

template <std::size_t N>
std::string to_choice(const std::string& name, const std::string& raw, const std::string_view (&choices)[N]) {
  std::string list;
  for (std::string_view c : choices) {
    if (raw == c) return raw;
    list += fmt::format("{}'{}'", list.empty() ? "" : ", ", c);
  }
  refuse(name, fmt::format("invalid choice '{}' (choose from {})", raw, list));
}

// The value options: each is registered as text (the last one given wins) and converted
// after the parse, in the order of registration, when it was given.
class ValueOptions {
 public:
  explicit ValueOptions(CLI::App& app) : app_(app) {}

  void add(const std::string& names, const std::string& help, const std::string& default_text,
           std::function<void(const std::string& name, const std::string& raw)> convert,
           const std::string& type = "TEXT") {
    std::string& raw = raws_.emplace_back();
    CLI::Option* opt = app_.add_option(names, raw, help)->take_last()->type_name(type);
    if (!default_text.empty()) opt->default_str(default_text);
    entries_.push_back({opt, std::move(convert), &raw});
  }
  // An option whose value may be left out ("given" with an empty text).
  CLI::Option* add_optional_value(const std::string& names, const std::string& help, std::string& raw) {
    return app_.add_option(names, raw, help)->expected(0, 1)->take_last();
  }

  void convert_given() const {
    for (const Entry& e : entries_)
      if (e.option->count() > 0) e.convert(e.option->get_name(), *e.raw);
  }

 private:
  struct Entry {
    CLI::Option* option;
    std::function<void(const std::string&, const std::string&)> convert;
    const std::string* raw;
  };
  CLI::App& app_;
  std::deque<std::string> raws_;
  std::vector<Entry> entries_;
};

std::string decimal_default(const Decimal& d) { return d.to_string(); }

void add_flag(CLI::App& app, const std::string& names, bool& target, const std::string& help) {
  app.add_flag(names, target, help)->disable_flag_override();
}

// The help names a flag pair plainly ("--use-ibkr, --no-ibkr"), without the parser's
// "{false}" marks of the negated name.
class PlainFlagNames : public CLI::Formatter {
 public:
  std::string make_option_name(const CLI::Option* opt, bool is_positional) const override {
    std::string name = CLI::Formatter::make_option_name(opt, is_positional);
    for (const std::string_view mark : {"{false}", "{true}"}) {
      for (std::size_t at = name.find(mark); at != std::string::npos; at = name.find(mark)) name.erase(at, mark.size());
    }
    return name;
  }
};


}  // namespace

std::variant<RunnerOptions, int> parse_args(const std::vector<std::string>& args, std::ostream& out,
                                            std::ostream& err) {
  RunnerOptions o;
  o.active_week_state = live::default_active_week_state();
  o.env_file = env_file();
  o.user_watchlist = user_watchlist_file();

  CLI::App app{std::string(PROGRAM_DESCRIPTION), std::string(PROGRAM_NAME)};
  app.formatter(std::make_shared<PlainFlagNames>());
  app.set_version_flag("--version", program_version_text(PROGRAM_NAME));
  app.footer(std::string(RUNNER_EXIT_CODES_HELP));
  ValueOptions values(app);
  auto path = [&](fs::path& target) { return [&target](const std::string&, const std::string& raw) { target = raw; }; };
  auto opt_path = [&](std::optional<fs::path>& target) {
    return [&target](const std::string&, const std::string& raw) { target = fs::path(raw); };
  };
  auto text = [&](std::string& target) { return [&target](const std::string&, const std::string& raw) { target = raw; }; };
  auto hhmm = [&](std::string& target) {
    return [&target](const std::string& n, const std::string& raw) { target = to_time(n, raw); };
  };
  auto integer = [&](std::int64_t& target) {
    return [&target](const std::string& n, const std::string& raw) { target = to_integer(n, raw); };
  };
  auto opt_integer = [&](std::optional<std::int64_t>& target) {
    return [&target](const std::string& n, const std::string& raw) { target = to_integer(n, raw); };
  };
  auto number = [&](double& target) {
    return [&target](const std::string& n, const std::string& raw) { target = to_number(n, raw); };
  };
  auto opt_number = [&](std::optional<double>& target) {
    return [&target](const std::string& n, const std::string& raw) { target = to_number(n, raw); };
  };
  auto decimal = [&](Decimal& target) {
    return [&target](const std::string& n, const std::string& raw) { target = to_decimal(n, raw); };
  };

  // Paths and overrides.
  values.add("--week-dir", "week folder to run on (default: the active-week pointer decides)", "", opt_path(o.week_dir),
             "PATH");
  values.add("--active-week-state", "active-week pointer file", o.active_week_state.string(),
             path(o.active_week_state), "PATH");
  values.add("--watchlist", "override of the week's watchlist file", "", opt_path(o.watchlist), "PATH");
  values.add("--zones-dir", "override of the week's zones folder", "", opt_path(o.zones_dir), "PATH");
  values.add("--data-dir", "override of the week's price-data folder", "", opt_path(o.data_dir), "PATH");
  values.add("--state", "override of the managed-position state file", "", opt_path(o.state), "PATH");
  values.add("--risk-state", "override of the risk-state file", "", opt_path(o.risk_state), "PATH");
  values.add("--reports", "override of the reports folder", "", opt_path(o.reports), "PATH");
  values.add("--logs", "override of the week's log folder (the event log stays in the state subfolder)", "",
             opt_path(o.logs), "PATH");
  values.add("--env-file", "settings file", o.env_file.string(), path(o.env_file), "PATH");
  values.add("--session-date", "dry-run date YYYY-MM-DD: the day's waits, broker preflight and live steps are skipped",
             "", [&o](const std::string& n, const std::string& raw) {
               if (!trim(raw).empty() && !parse_iso_date(trim(raw)))
                 refuse(n, fmt::format("'{}' is not a date YYYY-MM-DD", raw));
               o.session_date = raw;
             }, "YYYY-MM-DD");
  values.add("--universe", "universe file handed to the weekly build", "", opt_path(o.universe), "PATH");
  values.add("--user-watchlist", "the investor's own picks", o.user_watchlist.string(), path(o.user_watchlist), "PATH");

  // Mode.
  add_flag(app, "--use-ibkr,!--no-ibkr", o.use_ibkr, "talk to TWS (default) / work from saved data, no broker");
  add_flag(app, "--send,!--what-if", o.send, "transmit orders / what-if orders only (default)");

  // Actions and one-shot commands.
  add_flag(app, "--run-now", o.run_now, "run the trading day at once");
  add_flag(app, "--manual-open", o.manual_open, "run the trading day even when the wake plan does not call for it");
  add_flag(app, "--loop", o.loop, "continuous loop");
  add_flag(app, "--stop-check-now", o.stop_check_now, "one stop safety check, then exit");
  add_flag(app, "--build-next-week-now", o.build_next_week_now, "build next week's materials now and exit");
  add_flag(app, "--reconcile-user-watchlist-now", o.reconcile_user_watchlist_now,
           "apply UserWatchlist.txt to the active watchlist once and exit");
  add_flag(app, "--skip-trading-day-check", o.skip_trading_day_check,
           "treat today as a trading day and skip the trading day's broker preflight");
  add_flag(app, "--skip-after-close-maintenance", o.skip_after_close_maintenance,
           "end the trading day after the decision cycle; no after-close phase");
  add_flag(app, "--force-maintenance", o.force_maintenance, "run after-close maintenance even when today's report exists");
  add_flag(app, "--flatten-now", o.flatten_now, "arm FLATTEN and, when the market is open, run it now");
  add_flag(app, "--diag", o.diag, "print the diagnostic facts as JSON and exit");
  std::string support_bundle_raw;
  CLI::Option* support_bundle = values.add_optional_value(
      "--support-bundle", "save a support file and exit (without a value: default folder and name)", support_bundle_raw);
  support_bundle->type_name("ZIP");
  add_flag(app, "--acknowledge-live-risk", o.acknowledge_live_risk, "the live-trading risk acknowledgment, then exit");
  add_flag(app, "--check-update-now", o.check_update_now, "check for an update now, stage a newer build, exit");
  add_flag(app, "--apply-update", o.apply_update, "install a staged build (needs --install-dir and --staged-dir)");
  add_flag(app, "--rollback-update", o.rollback_update, "put the previous build back (needs --install-dir)");
  values.add("--install-dir", "installation folder for apply or roll-back", "", opt_path(o.install_dir), "PATH");
  values.add("--staged-dir", "staged build folder for apply", "", opt_path(o.staged_dir), "PATH");
  values.add("--relaunch", "program to start after apply or roll-back (empty: none)", "", text(o.relaunch));

  // Earnings.
  add_flag(app, "--skip-earnings-refresh", o.skip_earnings_refresh, "do not refresh the earnings calendar");
  add_flag(app, "--allow-unknown-earnings", o.allow_unknown_earnings, "an unknown earnings date does not block an entry");
  add_flag(app, "--earnings-entry-blackout", o.earnings_entry_blackout, "turn the pre-earnings entry blackout on");

  // Times of day (ET).
  values.add("--wake-time", "daily wake (default: --eth-premarket-start with the extended-hours monitor, else 09:00)",
             "", [&o](const std::string& n, const std::string& raw) { o.wake_time = to_time(n, raw); }, "HH:MM");
  values.add("--eth-premarket-start", "wake time with the extended-hours monitor", o.eth_premarket_start,
             hhmm(o.eth_premarket_start), "HH:MM");
  values.add("--stop-monitor-start", "start of regular-hours monitoring", o.stop_monitor_start,
             hhmm(o.stop_monitor_start), "HH:MM");
  values.add("--decision-time", "decision cycle and start of the order window", o.decision_time, hhmm(o.decision_time),
             "HH:MM");
  values.add("--maintenance-time", "after-close maintenance", o.maintenance_time, hhmm(o.maintenance_time), "HH:MM");
  values.add("--sleep-time", "sleep time of the wake plan", o.sleep_time, hhmm(o.sleep_time), "HH:MM");
  values.add("--weekly-build-time,--friday-build-time", "time on Saturday from which next week's materials are due",
             o.weekly_build_time, hhmm(o.weekly_build_time), "HH:MM");
  values.add("--eth-after-hours-end", "end of the after-hours monitor", o.eth_after_hours_end,
             hhmm(o.eth_after_hours_end), "HH:MM");
  values.add("--daily-summary-time", "earliest time of the daily summary e-mail", o.daily_summary_time,
             hhmm(o.daily_summary_time), "HH:MM");
  values.add("--email-command-time", "nightly check of the e-mail commands", o.email_command_time,
             hhmm(o.email_command_time), "HH:MM");
  values.add("--heartbeat-seconds", "heartbeat of the day's waits and the loop's sleep", "60",
             integer(o.heartbeat_seconds), "INT");
  values.add("--stop-check-minutes", "full stop check interval in regular hours (at least 1 minute apart)", "15",
             integer(o.stop_check_minutes), "INT");
  values.add("--frozen-poll-seconds", "mailbox poll while frozen", "120", integer(o.frozen_poll_seconds), "INT");
  values.add("--frozen-reminder-hours", "repeat of the frozen alert; 0 = no repeat", "4.0",
             number(o.frozen_reminder_hours), "FLOAT");
  app.add_flag_callback("--no-daily-summary", [&o] { o.daily_summary = false; }, "no daily summary e-mail")
      ->disable_flag_override();

  // Sizing and risk.
  values.add("--account-equity", "account equity of the limits", decimal_default(o.account_equity),
             decimal(o.account_equity), "DECIMAL");
  values.add("--max-open-positions", "most positions held at once", "14", integer(o.max_open_positions), "INT");
  values.add("--max-new-entries", "most new entries a day", "4", integer(o.max_new_entries), "INT");
  values.add("--max-gross-leverage", "gross leverage cap", decimal_default(o.max_gross_leverage),
             decimal(o.max_gross_leverage), "DECIMAL");
  values.add("--open-risk-cap-pct", "open-risk cap as a fraction of equity; 0 = off", decimal_default(o.open_risk_cap_pct),
             decimal(o.open_risk_cap_pct), "DECIMAL");
  add_flag(app, "--disable-avwap-gate", o.disable_avwap_gate, "no AVWAP gate (and no load day)");
  values.add("--max-initial-risk-pct", "cap of an entry's initial risk; 0 or less = off",
             decimal_default(o.max_initial_risk_pct), decimal(o.max_initial_risk_pct), "DECIMAL");
  values.add("--max-initial-risk-pct-if-stop-gt", "stop width from which the cap applies; 0 or less = every entry",
             decimal_default(o.max_initial_risk_pct_if_stop_gt), decimal(o.max_initial_risk_pct_if_stop_gt), "DECIMAL");
  values.add("--risk-scale-by-stop-width", "stop width from which the risk shrinks; 0 or less = off",
             decimal_default(o.risk_scale_by_stop_width), decimal(o.risk_scale_by_stop_width), "DECIMAL");
  add_flag(app, "!--no-avwap-load", o.avwap_load, "no AVWAP load day");
  values.add("--avwap-load-band", "sigma half-width of the touch band (above 0)", decimal_default(o.avwap_load_band),
             decimal(o.avwap_load_band), "DECIMAL");
  values.add("--avwap-load-lines", "AVWAP lines of the load day (main/0, +1/1, -1)", o.avwap_load_lines,
             text(o.avwap_load_lines));
  add_flag(app, "--avwap-load-every-touch-day", o.avwap_load_every_touch_day, "every touch day loads, not only the first");
  values.add("--conviction-cap-low", "conviction cap, low", decimal_default(o.conviction_cap_low),
             decimal(o.conviction_cap_low), "DECIMAL");
  values.add("--conviction-cap-high", "conviction cap, high", decimal_default(o.conviction_cap_high),
             decimal(o.conviction_cap_high), "DECIMAL");
  add_flag(app, "--materials-readonly", o.materials_readonly,
           "second deployment: never build or write the shared weekly materials");
  values.add("--max-gross-exposure-pct", "gross exposure cap of the limits", decimal_default(o.max_gross_exposure_pct),
             decimal(o.max_gross_exposure_pct), "DECIMAL");
  values.add("--max-position-notional-pct", "position size cap as a fraction of equity",
             decimal_default(o.max_position_notional_pct), decimal(o.max_position_notional_pct), "DECIMAL");
  values.add("--max-position-notional", "fixed position size cap; 0 = none", decimal_default(o.max_position_notional),
             decimal(o.max_position_notional), "DECIMAL");
  add_flag(app, "--conditional-profit-protection,!--no-conditional-profit-protection", o.conditional_profit_protection,
           "conditional profit protection (default on)");
  add_flag(app, "--adaptive-cpp-dd,!--no-adaptive-cpp-dd", o.adaptive_cpp_dd, "adaptive drawdown trigger (default on)");
  add_flag(app, "--adaptive-trail,!--no-adaptive-trail", o.adaptive_trail, "adaptive trail length (default on)");
  add_flag(app, "--winner-extension,!--no-winner-extension", o.winner_extension, "winner extension (default on)");
  add_flag(app, "--auto-repair-missing-stop,!--no-auto-repair-missing-stop", o.auto_repair_missing_stop,
           "repair a missing protective stop (default on)");
  add_flag(app, "--close-unmanaged-on-market-exit", o.close_unmanaged_on_market_exit,
           "close unmanaged positions on a market exit");
  add_flag(app, "--use-futures-regime", o.use_futures_regime, "use the futures regime");

  // Extended hours and failsafe.
  add_flag(app, "--eth-stop-monitor,!--no-eth-stop-monitor", o.eth_stop_monitor,
           "extended-hours stop monitor (default off)");
  values.add("--eth-stop-mode", "alert_only, controlled or emergency", o.eth_stop_mode,
             [&o](const std::string& n, const std::string& raw) { o.eth_stop_mode = to_choice(n, raw, ETH_STOP_MODES); },
             "MODE");
  values.add("--eth-max-spread-pct", "extended-hours spread limit (default: the rule's)", "",
             opt_number(o.eth_max_spread_pct), "FLOAT");
  values.add("--eth-max-slippage-pct", "extended-hours slippage limit (default: the rule's)", "",
             opt_number(o.eth_max_slippage_pct), "FLOAT");
  values.add("--eth-confirm-seconds", "extended-hours breach confirmation (default: the rule's)", "",
             opt_integer(o.eth_confirm_seconds), "INT");
  values.add("--eth-child-fraction", "fraction of a position per extended-hours child order (default: the rule's)", "",
             opt_number(o.eth_child_fraction), "FLOAT");
  app.add_flag_callback("--no-rth-failsafe", [&o] { o.rth_failsafe = false; }, "no regular-hours stop failsafe")
      ->disable_flag_override();
  values.add("--rth-failsafe-confirm-seconds", "regular-hours breach confirmation (default: the rule's)", "",
             opt_integer(o.rth_failsafe_confirm_seconds), "INT");
  values.add("--rth-failsafe-mode", "market or alert_only (default: the rule's)", "",
             [&o](const std::string& n, const std::string& raw) {
               o.rth_failsafe_mode = to_choice(n, raw, RTH_FAILSAFE_MODES);
             },
             "MODE");

  try {
    // The parser takes its words last first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
    values.convert_given();
    if (support_bundle->count() > 0) o.support_bundle = fs::path(support_bundle_raw);
    try {
      (void)live::avwap_parse_lines(o.avwap_load_lines);
    } catch (const std::exception& e) {
      throw CLI::ValidationError(std::string("--avwap-load-lines: ") + e.what());
    }
    if (o.avwap_load_band <= Decimal(0))
      throw CLI::ValidationError("--avwap-load-band must be > 0 (sigma half-width of the touch band)");
  } catch (const CLI::CallForVersion& e) {
    out << e.what() << "\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) {
      out << app.help();
      return 0;
    }
    err << usage_error_line(PROGRAM_NAME, e.what()) << "\n";
    return 2;
  }
  return o;
}

std::chrono::seconds full_stop_check_interval(const RunnerOptions& options) noexcept {
  constexpr std::int64_t most_minutes = std::numeric_limits<std::int64_t>::max() / 60;
  const std::int64_t minutes = std::min(options.stop_check_minutes, most_minutes);
  return std::max(MIN_FULL_STOP_CHECK_INTERVAL, std::chrono::seconds(minutes * 60));
}

// ---- the status line

std::string status_line(SysTime now, double seconds_since_start, std::string_view message) {
  const auto local = date::floor<std::chrono::seconds>(to_eastern(now).get_local_time());
  const auto elapsed = static_cast<long long>(std::floor(std::max(0.0, seconds_since_start)));
  return fmt::format("[{} ET +{:04d}s] {}", date::format("%H:%M:%S", local), elapsed, message);
}

ConsoleEncoding console_encoding() {
  for (std::string_view key : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const std::optional<std::string> v = env_get(key);
    if (!v || v->empty()) continue;
    const std::string l = ascii_lower(*v);
    return l.find("utf-8") != std::string::npos || l.find("utf8") != std::string::npos ? ConsoleEncoding::Utf8
                                                                                        : ConsoleEncoding::Ascii;
  }
  return ConsoleEncoding::Ascii;
}

std::string console_text(std::string_view text, ConsoleEncoding encoding) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    const std::size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    const std::string_view seq = text.substr(i, len);
    if (len > 1 && seq.size() == len && is_valid_utf8(seq)) {
      if (encoding == ConsoleEncoding::Utf8)
        out += seq;
      else
        out += '?';
      i += len;
    } else {
      out += '?';
      ++i;
    }
  }
  return out;
}

namespace {
std::mutex& console_mutex() {
  static std::mutex m;
  return m;
}
}  // namespace

void _print_safe(std::string_view line, std::ostream& out) noexcept {
  try {
    const std::string shown = console_text(line, console_encoding());
    std::lock_guard<std::mutex> lock(console_mutex());
    out << shown << '\n';
    out.flush();
  } catch (...) {
  }
}

void _print_safe(std::string_view line) noexcept { _print_safe(line, std::cout); }

void _tee_to_daily_log(std::string_view line, SysTime now) noexcept {
  (void)append_log_line(RUNNER_LOG_NAME, line, now);
}

Status status_factory(Clock& clock, std::ostream& out) {
  const double start = clock.monotonic();
  return [&clock, &out, start](std::string_view message) {
    std::string line;
    SysTime now{};
    try {
      now = clock.utc_now();
      line = status_line(now, clock.monotonic() - start, message);
    } catch (...) {
      line = std::string(message);
    }
    _print_safe(line, out);
    _tee_to_daily_log(line, now);
  };
}

Status status_factory(Clock& clock) { return status_factory(clock, std::cout); }

}  // namespace orvik::app::runner

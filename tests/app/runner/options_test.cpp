#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <sstream>

#include "orvik_trader/app/runner/options.h"
#include "orvik_trader/env.h"
#include "orvik_trader/files.h"
#include "orvik_trader/paths.h"
#include "support/data_folder.h"

namespace orvik::app::runner {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

struct Parsed {
  std::variant<RunnerOptions, int> result;
  std::string out, err;
};

Parsed parse(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  auto r = parse_args(args, out, err);
  return {std::move(r), out.str(), err.str()};
}

RunnerOptions parsed_ok(const std::vector<std::string>& args) {
  Parsed p = parse(args);
  EXPECT_TRUE(std::holds_alternative<RunnerOptions>(p.result)) << p.err;
  if (!std::holds_alternative<RunnerOptions>(p.result)) return {};
  return std::get<RunnerOptions>(p.result);
}

// Every field compared, so a case that sets one thing and disturbs another is caught.
void expect_same(const RunnerOptions& a, const RunnerOptions& b) {
  EXPECT_EQ(a.week_dir, b.week_dir);
  EXPECT_EQ(a.active_week_state, b.active_week_state);
  EXPECT_EQ(a.watchlist, b.watchlist);
  EXPECT_EQ(a.zones_dir, b.zones_dir);
  EXPECT_EQ(a.data_dir, b.data_dir);
  EXPECT_EQ(a.state, b.state);
  EXPECT_EQ(a.risk_state, b.risk_state);
  EXPECT_EQ(a.reports, b.reports);
  EXPECT_EQ(a.logs, b.logs);
  EXPECT_EQ(a.env_file, b.env_file);
  EXPECT_EQ(a.session_date, b.session_date);
  EXPECT_EQ(a.universe, b.universe);
  EXPECT_EQ(a.user_watchlist, b.user_watchlist);
  EXPECT_EQ(a.use_ibkr, b.use_ibkr);
  EXPECT_EQ(a.send, b.send);
  EXPECT_EQ(a.run_now, b.run_now);
  EXPECT_EQ(a.manual_open, b.manual_open);
  EXPECT_EQ(a.loop, b.loop);
  EXPECT_EQ(a.stop_check_now, b.stop_check_now);
  EXPECT_EQ(a.build_next_week_now, b.build_next_week_now);
  EXPECT_EQ(a.reconcile_user_watchlist_now, b.reconcile_user_watchlist_now);
  EXPECT_EQ(a.skip_trading_day_check, b.skip_trading_day_check);
  EXPECT_EQ(a.skip_after_close_maintenance, b.skip_after_close_maintenance);
  EXPECT_EQ(a.force_maintenance, b.force_maintenance);
  EXPECT_EQ(a.flatten_now, b.flatten_now);
  EXPECT_EQ(a.diag, b.diag);
  EXPECT_EQ(a.support_bundle, b.support_bundle);
  EXPECT_EQ(a.acknowledge_live_risk, b.acknowledge_live_risk);
  EXPECT_EQ(a.check_update_now, b.check_update_now);
  EXPECT_EQ(a.apply_update, b.apply_update);
  EXPECT_EQ(a.rollback_update, b.rollback_update);
  EXPECT_EQ(a.install_dir, b.install_dir);
  EXPECT_EQ(a.staged_dir, b.staged_dir);
  EXPECT_EQ(a.relaunch, b.relaunch);
  EXPECT_EQ(a.skip_earnings_refresh, b.skip_earnings_refresh);
  EXPECT_EQ(a.allow_unknown_earnings, b.allow_unknown_earnings);
  EXPECT_EQ(a.earnings_entry_blackout, b.earnings_entry_blackout);
  EXPECT_EQ(a.wake_time, b.wake_time);
  EXPECT_EQ(a.eth_premarket_start, b.eth_premarket_start);
  EXPECT_EQ(a.stop_monitor_start, b.stop_monitor_start);
  EXPECT_EQ(a.decision_time, b.decision_time);
  EXPECT_EQ(a.maintenance_time, b.maintenance_time);
  EXPECT_EQ(a.sleep_time, b.sleep_time);
  EXPECT_EQ(a.weekly_build_time, b.weekly_build_time);
  EXPECT_EQ(a.eth_after_hours_end, b.eth_after_hours_end);
  EXPECT_EQ(a.daily_summary_time, b.daily_summary_time);
  EXPECT_EQ(a.email_command_time, b.email_command_time);
  EXPECT_EQ(a.heartbeat_seconds, b.heartbeat_seconds);
  EXPECT_EQ(a.stop_check_minutes, b.stop_check_minutes);
  EXPECT_EQ(a.frozen_poll_seconds, b.frozen_poll_seconds);
  EXPECT_EQ(a.frozen_reminder_hours, b.frozen_reminder_hours);
  EXPECT_EQ(a.daily_summary, b.daily_summary);
  for (auto [x, y] : {std::pair{&a.account_equity, &b.account_equity}, {&a.max_gross_leverage, &b.max_gross_leverage},
                      {&a.open_risk_cap_pct, &b.open_risk_cap_pct}, {&a.max_initial_risk_pct, &b.max_initial_risk_pct},
                      {&a.max_initial_risk_pct_if_stop_gt, &b.max_initial_risk_pct_if_stop_gt},
                      {&a.risk_scale_by_stop_width, &b.risk_scale_by_stop_width},
                      {&a.avwap_load_band, &b.avwap_load_band}, {&a.conviction_cap_low, &b.conviction_cap_low},
                      {&a.conviction_cap_high, &b.conviction_cap_high},
                      {&a.max_gross_exposure_pct, &b.max_gross_exposure_pct},
                      {&a.max_position_notional_pct, &b.max_position_notional_pct},
                      {&a.max_position_notional, &b.max_position_notional}})
    EXPECT_EQ(x->to_string(), y->to_string());
  EXPECT_EQ(a.max_open_positions, b.max_open_positions);
  EXPECT_EQ(a.max_new_entries, b.max_new_entries);
  EXPECT_EQ(a.disable_avwap_gate, b.disable_avwap_gate);
  EXPECT_EQ(a.avwap_load, b.avwap_load);
  EXPECT_EQ(a.avwap_load_lines, b.avwap_load_lines);
  EXPECT_EQ(a.avwap_load_every_touch_day, b.avwap_load_every_touch_day);
  EXPECT_EQ(a.materials_readonly, b.materials_readonly);
  EXPECT_EQ(a.conditional_profit_protection, b.conditional_profit_protection);
  EXPECT_EQ(a.adaptive_cpp_dd, b.adaptive_cpp_dd);
  EXPECT_EQ(a.adaptive_trail, b.adaptive_trail);
  EXPECT_EQ(a.winner_extension, b.winner_extension);
  EXPECT_EQ(a.auto_repair_missing_stop, b.auto_repair_missing_stop);
  EXPECT_EQ(a.close_unmanaged_on_market_exit, b.close_unmanaged_on_market_exit);
  EXPECT_EQ(a.use_futures_regime, b.use_futures_regime);
  EXPECT_EQ(a.eth_stop_monitor, b.eth_stop_monitor);
  EXPECT_EQ(a.eth_stop_mode, b.eth_stop_mode);
  EXPECT_EQ(a.eth_max_spread_pct, b.eth_max_spread_pct);
  EXPECT_EQ(a.eth_max_slippage_pct, b.eth_max_slippage_pct);
  EXPECT_EQ(a.eth_confirm_seconds, b.eth_confirm_seconds);
  EXPECT_EQ(a.eth_child_fraction, b.eth_child_fraction);
  EXPECT_EQ(a.rth_failsafe, b.rth_failsafe);
  EXPECT_EQ(a.rth_failsafe_confirm_seconds, b.rth_failsafe_confirm_seconds);
  EXPECT_EQ(a.rth_failsafe_mode, b.rth_failsafe_mode);
}

class RunnerOptionsTest : public test::DataFolderTest {};

TEST_F(RunnerOptionsTest, DefaultsAreTheAdoptedValuesAndTheDataFolderFiles) {
  const RunnerOptions o = parsed_ok({});
  EXPECT_EQ(o.active_week_state, data() / "state" / "active_week.json");
  EXPECT_EQ(o.env_file, data() / "config" / "orvik.env");
  EXPECT_EQ(o.user_watchlist, data() / "config" / "UserWatchlist.txt");
  EXPECT_FALSE(o.week_dir || o.watchlist || o.session_date || o.support_bundle || o.wake_time);
  EXPECT_TRUE(o.use_ibkr);
  EXPECT_FALSE(o.send);
  EXPECT_FALSE(o.loop || o.run_now || o.diag || o.materials_readonly);
  EXPECT_EQ(o.relaunch, "");
  const std::vector<std::pair<std::string, std::string>> times = {
      {o.eth_premarket_start, "04:00"}, {o.stop_monitor_start, "09:30"}, {o.decision_time, "15:55"},
      {o.maintenance_time, "16:30"},    {o.sleep_time, "16:35"},         {o.weekly_build_time, "09:30"},
      {o.eth_after_hours_end, "20:00"}, {o.daily_summary_time, "20:00"}, {o.email_command_time, "21:00"}};
  for (const auto& [got, want] : times) EXPECT_EQ(got, want);
  EXPECT_EQ(o.heartbeat_seconds, 60);
  EXPECT_EQ(o.stop_check_minutes, 15);
  EXPECT_EQ(o.frozen_poll_seconds, 120);
  EXPECT_EQ(o.frozen_reminder_hours, 4.0);
  EXPECT_TRUE(o.daily_summary);
  const std::vector<std::pair<Decimal, std::string>> decimals = {
      {o.account_equity, "18484"},         {o.max_gross_leverage, "1.50"},       {o.open_risk_cap_pct, "0.04"},
      {o.max_initial_risk_pct, "0.004"},   {o.max_initial_risk_pct_if_stop_gt, "0.03"},
      {o.risk_scale_by_stop_width, "0.028"}, {o.avwap_load_band, "0.15"},      {o.conviction_cap_low, "0.05"},
      {o.conviction_cap_high, "0.30"},     {o.max_gross_exposure_pct, "0.98"}, {o.max_position_notional_pct, "0.15"},
      {o.max_position_notional, "0"}};
  for (const auto& [got, want] : decimals) EXPECT_EQ(got.to_string(), want);
  EXPECT_EQ(o.max_open_positions, 14);
  EXPECT_EQ(o.max_new_entries, 4);
  EXPECT_EQ(o.avwap_load_lines, "main,+1,-1");
  EXPECT_TRUE(o.avwap_load && o.conditional_profit_protection && o.adaptive_cpp_dd && o.adaptive_trail &&
              o.winner_extension && o.auto_repair_missing_stop && o.rth_failsafe);
  EXPECT_FALSE(o.disable_avwap_gate || o.avwap_load_every_touch_day || o.eth_stop_monitor);
  EXPECT_EQ(o.eth_stop_mode, "alert_only");
  EXPECT_FALSE(o.eth_max_spread_pct || o.eth_max_slippage_pct || o.eth_confirm_seconds || o.eth_child_fraction ||
               o.rth_failsafe_confirm_seconds || o.rth_failsafe_mode);
}

TEST_F(RunnerOptionsTest, TheDefaultFilesFollowTheSettingsFileVariable) {
  env_set("ORVIK_TRADER_ENV", (scratch() / "second.env").string());
  EXPECT_EQ(parsed_ok({}).env_file, scratch() / "second.env");
}

struct GoodCase {
  const char* name;
  std::vector<std::string> args;
  std::function<void(RunnerOptions&)> expect;
};

TEST_F(RunnerOptionsTest, EachLineSetsWhatItNamesAndTheLaterOptionWins) {
  const std::vector<GoodCase> cases = {
      {"send", {"--send"}, [](RunnerOptions& o) { o.send = true; }},
      {"what-if after send", {"--send", "--what-if"}, [](RunnerOptions&) {}},
      {"send after what-if", {"--what-if", "--send"}, [](RunnerOptions& o) { o.send = true; }},
      {"no-ibkr after use-ibkr", {"--use-ibkr", "--no-ibkr"}, [](RunnerOptions& o) { o.use_ibkr = false; }},
      {"use-ibkr after no-ibkr", {"--no-ibkr", "--use-ibkr"}, [](RunnerOptions&) {}},
      {"flag pair off", {"--no-winner-extension"}, [](RunnerOptions& o) { o.winner_extension = false; }},
      {"flag pair on again", {"--no-adaptive-trail", "--adaptive-trail"}, [](RunnerOptions&) {}},
      {"flag pair off again",
       {"--conditional-profit-protection", "--no-conditional-profit-protection"},
       [](RunnerOptions& o) { o.conditional_profit_protection = false; }},
      {"eth monitor on", {"--no-eth-stop-monitor", "--eth-stop-monitor"}, [](RunnerOptions& o) { o.eth_stop_monitor = true; }},
      {"alias after name", {"--weekly-build-time", "10:00", "--friday-build-time", "11:15"},
       [](RunnerOptions& o) { o.weekly_build_time = "11:15"; }},
      {"name after alias", {"--friday-build-time", "11:15", "--weekly-build-time", "10:00"},
       [](RunnerOptions& o) { o.weekly_build_time = "10:00"; }},
      {"repeated value", {"--decision-time", "15:00", "--decision-time=15:30"},
       [](RunnerOptions& o) { o.decision_time = "15:30"; }},
      {"wake time", {"--wake-time", "8:45"}, [](RunnerOptions& o) { o.wake_time = "8:45"; }},
      {"support file, default place", {"--support-bundle"}, [](RunnerOptions& o) { o.support_bundle = fs::path(); }},
      {"support file named", {"--support-bundle", "out.zip", "--diag"},
       [](RunnerOptions& o) {
         o.support_bundle = fs::path("out.zip");
         o.diag = true;
       }},
      {"support file, bare after named", {"--support-bundle", "a.zip", "--support-bundle"},
       [](RunnerOptions& o) { o.support_bundle = fs::path(); }},
      {"paths", {"--week-dir", "/w", "--state", "/s.json", "--logs", "/l", "--install-dir", "/i"},
       [](RunnerOptions& o) {
         o.week_dir = fs::path("/w");
         o.state = fs::path("/s.json");
         o.logs = fs::path("/l");
         o.install_dir = fs::path("/i");
       }},
      {"session date kept as text", {"--session-date", "2026-06-05"},
       [](RunnerOptions& o) { o.session_date = "2026-06-05"; }},
      {"zero and negative decimals", {"--max-initial-risk-pct", "0", "--risk-scale-by-stop-width", "-0.5"},
       [](RunnerOptions& o) {
         o.max_initial_risk_pct = Decimal(0);
         o.risk_scale_by_stop_width = decimal_from("-0.5");
       }},
      {"decimal text kept", {"--account-equity", "25000.50", "--open-risk-cap-pct", "0"},
       [](RunnerOptions& o) {
         o.account_equity = decimal_from("25000.50");
         o.open_risk_cap_pct = Decimal(0);
       }},
      {"integers", {"--stop-check-minutes", "0", "--max-new-entries", "+2", "--heartbeat-seconds", " 30 "},
       [](RunnerOptions& o) {
         o.stop_check_minutes = 0;
         o.max_new_entries = 2;
         o.heartbeat_seconds = 30;
       }},
      {"numbers", {"--eth-max-spread-pct", "0.01", "--frozen-reminder-hours", "0"},
       [](RunnerOptions& o) {
         o.eth_max_spread_pct = 0.01;
         o.frozen_reminder_hours = 0.0;
       }},
      {"choices", {"--eth-stop-mode", "controlled", "--rth-failsafe-mode", "alert_only"},
       [](RunnerOptions& o) {
         o.eth_stop_mode = "controlled";
         o.rth_failsafe_mode = "alert_only";
       }},
      {"one-sided flags", {"--no-daily-summary", "--no-rth-failsafe", "--no-avwap-load", "--disable-avwap-gate"},
       [](RunnerOptions& o) {
         o.daily_summary = false;
         o.rth_failsafe = false;
         o.avwap_load = false;
         o.disable_avwap_gate = true;
       }},
      {"load lines", {"--avwap-load-lines", "main,-1"}, [](RunnerOptions& o) { o.avwap_load_lines = "main,-1"; }},
      {"empty relaunch", {"--relaunch", ""}, [](RunnerOptions&) {}},
  };
  const RunnerOptions defaults = parsed_ok({});
  for (const GoodCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunnerOptions want = defaults;
    c.expect(want);
    expect_same(parsed_ok(c.args), want);
  }
}

struct BadCase {
  std::vector<std::string> args;
  std::string error;
};

TEST_F(RunnerOptionsTest, ABadLineEndsWithTheUsageAndExitCodeTwo) {
  const std::vector<BadCase> cases = {
      {{"--bogus"}, "--bogus"},
      {{"extra"}, "extra"},
      {{"--decision-time"}, "--decision-time"},
      {{"--heartbeat-seconds", "1.5"}, "--heartbeat-seconds: '1.5' is not a whole number"},
      {{"--max-open-positions", "99999999999999999999"}, "--max-open-positions: '99999999999999999999'"},
      {{"--account-equity", "abc"}, "--account-equity: 'abc' is not a finite decimal"},
      {{"--max-gross-leverage", "NaN"}, "--max-gross-leverage: 'NaN' is not a finite decimal"},
      {{"--eth-max-spread-pct", "inf"}, "--eth-max-spread-pct: 'inf' is not a finite number"},
      {{"--eth-child-fraction", "1e400"}, "--eth-child-fraction: '1e400' is not a finite number"},
      {{"--eth-stop-mode", "controled"}, "--eth-stop-mode: invalid choice 'controled'"},
      {{"--rth-failsafe-mode", "limit"}, "--rth-failsafe-mode: invalid choice 'limit'"},
      {{"--decision-time", "25:00"}, "--decision-time: '25:00' is not a time of day"},
      {{"--wake-time", "9"}, "--wake-time: '9' is not a time of day"},
      {{"--send=yes"}, "send"},
      {{"--avwap-load-lines", "main,+2"}, "--avwap-load-lines: unknown line token"},
      {{"--avwap-load-lines", ""}, "--avwap-load-lines: no line tokens"},
      {{"--avwap-load-band", "0"}, "--avwap-load-band must be > 0 (sigma half-width of the touch band)"},
      {{"--avwap-load-band", "-0.1"}, "--avwap-load-band must be > 0"},
      {{"--session-date", "2026-13-01"}, "--session-date: '2026-13-01' is not a date YYYY-MM-DD"},
      {{"--session-date", "03/02/2026"}, "--session-date: '03/02/2026' is not a date YYYY-MM-DD"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.error);
    const Parsed p = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<int>(p.result));
    EXPECT_EQ(std::get<int>(p.result), 2);
    EXPECT_EQ(p.out, "");
    // One line: what was wrong, then where to look; not the whole help.
    EXPECT_THAT(p.err, StartsWith("OrvikTraderRun: error: "));
    EXPECT_THAT(p.err, HasSubstr(c.error));
    EXPECT_THAT(p.err, EndsWith(" -- see --help\n"));
    EXPECT_EQ(std::count(p.err.begin(), p.err.end(), '\n'), 1) << p.err;
  }
}

TEST_F(RunnerOptionsTest, VersionNamesTheProgramItsBuildAndRevision) {
  const Parsed p = parse({"--version"});
  ASSERT_TRUE(std::holds_alternative<int>(p.result));
  EXPECT_EQ(std::get<int>(p.result), 0);
  EXPECT_THAT(p.out, MatchesRegex("OrvikTraderRun [0-9]+\\.[0-9]+\\.[0-9]+ \\(built [0-9]{4}-[0-9]{2}-[0-9]{2}T.*, "
                                  "revision [0-9a-f]{12}\\)\n"));
  EXPECT_EQ(p.err, "");
}

TEST_F(RunnerOptionsTest, HelpGoesToStandardOutputWithExitZero) {
  const Parsed p = parse({"--help"});
  ASSERT_TRUE(std::holds_alternative<int>(p.result));
  EXPECT_EQ(std::get<int>(p.result), 0);
  EXPECT_THAT(p.out, HasSubstr("Sivra V1.4 macro risk management runner."));
  EXPECT_THAT(p.out, HasSubstr("--friday-build-time"));
  EXPECT_THAT(p.out, HasSubstr("--no-auto-repair-missing-stop"));
  EXPECT_THAT(p.out, HasSubstr("--use-ibkr,--no-ibkr "));
  EXPECT_THAT(p.out, Not(HasSubstr("{false}")));
  // Every exit code is listed.
  EXPECT_THAT(p.out, HasSubstr("Exit codes:"));
  for (const char* code : {"\n  0  ", "\n  1  ", "\n  2  ", "\n  3  ", "\n  4  ", "\n  5  "})
    EXPECT_THAT(p.out, HasSubstr(code));
  EXPECT_EQ(p.err, "");
}

TEST(FullStopCheckInterval, NeverPollsTheBrokerMoreThanOnceAMinute) {
  const std::vector<std::pair<std::int64_t, std::int64_t>> cases = {
      {0, 60}, {-5, 60}, {1, 60}, {15, 900}, {90, 5400}};
  for (const auto& [minutes, seconds] : cases) {
    RunnerOptions o;
    o.stop_check_minutes = minutes;
    EXPECT_EQ(full_stop_check_interval(o).count(), seconds) << minutes;
  }
  RunnerOptions huge;
  huge.stop_check_minutes = std::numeric_limits<std::int64_t>::max();
  EXPECT_GT(full_stop_check_interval(huge).count(), 60);
}

// ---- the status line

SysTime eastern_at(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return from_eastern(date::local_days{date::year{y} / mo / d} + std::chrono::hours(h) + std::chrono::minutes(mi) +
                      std::chrono::seconds(s));
}

TEST(StatusLine, EasternTimeToTheSecondAndZeroPaddedSecondsSinceStart) {
  const SysTime summer = eastern_at(2026, 6, 4, 9, 30, 5);
  const SysTime winter = eastern_at(2026, 12, 1, 16, 0, 0);
  const std::vector<std::tuple<SysTime, double, std::string>> cases = {
      {summer, 0.0, "[09:30:05 ET +0000s] hello"},
      {summer, 0.999, "[09:30:05 ET +0000s] hello"},
      {summer, 59.99, "[09:30:05 ET +0059s] hello"},
      {summer, 9999.5, "[09:30:05 ET +9999s] hello"},
      {summer, 12345.6, "[09:30:05 ET +12345s] hello"},
      {winter, 3.0, "[16:00:00 ET +0003s] hello"},
  };
  for (const auto& [now, elapsed, want] : cases) EXPECT_EQ(status_line(now, elapsed, "hello"), want);
}

TEST(ConsoleText, ShowsWhatTheConsoleCanAndMarksTheRest) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      // text, as UTF-8, as ASCII
      {"plain [x] 1.5%", "plain [x] 1.5%", "plain [x] 1.5%"},
      {"ET \xe2\x80\x94 decision", "ET \xe2\x80\x94 decision", "ET ? decision"},
      {"caf\xc3\xa9 \xf0\x9f\x93\x88", "caf\xc3\xa9 \xf0\x9f\x93\x88", "caf? ?"},
      {"bad \xff byte", "bad ? byte", "bad ? byte"},
      {"cut \xe2\x80", "cut ??", "cut ??"},
      {"overlong \xc0\xaf", "overlong ??", "overlong ??"},
  };
  for (const auto& [text, utf8, ascii] : cases) {
    EXPECT_EQ(console_text(text, ConsoleEncoding::Utf8), utf8);
    EXPECT_EQ(console_text(text, ConsoleEncoding::Ascii), ascii);
  }
}

class RunnerStatusTest : public test::DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    env_set("LC_ALL", "C.UTF-8");
  }
};

TEST_F(RunnerStatusTest, ConsoleEncodingIsNamedByTheFirstLocaleVariableSet) {
  EXPECT_EQ(console_encoding(), ConsoleEncoding::Utf8);
  env_set("LC_ALL", "en_US.ISO-8859-1");
  EXPECT_EQ(console_encoding(), ConsoleEncoding::Ascii);
  env_unset("LC_ALL");
  env_unset("LC_CTYPE");
  env_unset("LANG");
  EXPECT_EQ(console_encoding(), ConsoleEncoding::Ascii);
  env_set("LANG", "de_DE.utf8");
  EXPECT_EQ(console_encoding(), ConsoleEncoding::Utf8);
}

TEST_F(RunnerStatusTest, EachMessageIsPrintedAndAppendedToTheRunnersDailyLog) {
  SimulatedClock clock(eastern_at(2026, 6, 4, 23, 59, 58));
  std::ostringstream out;
  const Status status = status_factory(clock, out);
  status("first \xe2\x80\x94 line");
  clock.advance(Seconds(10000.4));
  status("second");
  EXPECT_EQ(out.str(), "[23:59:58 ET +0000s] first \xe2\x80\x94 line\n[02:46:38 ET +10000s] second\n");
  // Each line goes to the log of its own Eastern day.
  EXPECT_THAT(read_file_or_throw(data() / "logs" / "runner-2026-06-04.log"),
              HasSubstr("[23:59:58 ET +0000s] first \xe2\x80\x94 line"));
  EXPECT_THAT(read_file_or_throw(data() / "logs" / "runner-2026-06-05.log"), HasSubstr("[02:46:38 ET +10000s] second"));
}

TEST_F(RunnerStatusTest, AFailedLogWriteStillPrintsTheLine) {
  std::filesystem::create_directories(data());
  write_file_atomic(data() / "logs", "a file where the log folder belongs");
  SimulatedClock clock(eastern_at(2026, 6, 4, 10, 0, 0));
  std::ostringstream out;
  status_factory(clock, out)("still shown");
  EXPECT_EQ(out.str(), "[10:00:00 ET +0000s] still shown\n");
}

}  // namespace
}  // namespace orvik::app::runner

/*
 * Checks how the runner's command line becomes risk rules, limits and a configuration, and how the
 * trading day's hours then move its times. The fixture parses arguments into a RunnerOptions
 * record, and the builders read that record, so a test can also change a field after parsing.
 * _apply_market_hours works on both sides: it rewrites the times in the options and returns a
 * matching configuration. Status lines and dispatched events are collected in the fixture, so the
 * tests can compare what the investor would be told.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "orvik_trader/app/runner/config_builders.h"
#include "orvik_trader/error.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "orvik_trader/live/v1_4/state/week_state.h"
#include "support/data_folder.h"

namespace orvik::app::runner {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Takes Eastern wall time, so the June cases in daylight time and the November and December cases
// in standard time read alike.
SysTime eastern_at(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
  return from_eastern(date::local_days{date::year{y} / mo / d} + std::chrono::hours(h) + std::chrono::minutes(mi) +
                      std::chrono::seconds(s));
}

// Owns its strings, because the dispatcher is handed views that need not outlive the call.
struct Event {
  std::string type, message;
  json payload;
};

class RunnerConfigTest : public test::DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    week = data() / "weeks" / "June 1, 2026 week V1.3";
    std::filesystem::create_directories(week);
    // The dispatcher is global and captures this fixture, so TearDown has to remove it before the
    // fixture is destroyed.
    live::set_event_dispatcher([this](std::string_view t, std::string_view m, const json& p) {
      events.push_back({std::string(t), std::string(m), p});
    });
  }
  void TearDown() override {
    live::set_event_dispatcher({});
    DataFolderTest::TearDown();
  }
  RunnerOptions options(std::vector<std::string> args) {
    // The week folder goes in front of the test's own arguments, so each parsed record points at
    // the folder made in SetUp.
    args.insert(args.begin(), {"--week-dir", week.string()});
    std::ostringstream out, err;
    auto parsed = parse_args(args, out, err);
    // ASSERT cannot be used in a function that returns a value. A failed parse is therefore
    // recorded with the parser's error text, and the test goes on with default options.
    EXPECT_TRUE(std::holds_alternative<RunnerOptions>(parsed)) << err.str();
    return std::holds_alternative<RunnerOptions>(parsed) ? std::get<RunnerOptions>(parsed) : RunnerOptions{};
  }

  fs::path week;
  std::vector<Event> events;
  std::vector<std::string> lines;
  Status status = [this](std::string_view l) { lines.emplace_back(l); };
};

// The rules the runner's defaults give: the record's own, with the adopted entry-risk
// settings and the load day on.
live::V13RiskRules adopted_rules() {
  live::V13RiskRules r;
  r.max_initial_risk_pct = decimal_from("0.004");
  r.max_initial_risk_pct_if_stop_gt = decimal_from("0.03");
  r.risk_scale_by_stop_width = decimal_from("0.028");
  r.avwap_load_enabled = true;
  return r;
}

TEST_F(RunnerConfigTest, TheDefaultLineGivesTheAdoptedRulesAndLeavesEveryOtherRuleAlone) {
  EXPECT_EQ(build_risk_rules(options({})), adopted_rules());
}

// expect edits a copy of the adopted rules into the wanted result, so a case names just the fields
// its option should change.
struct RulesCase {
  const char* name;
  std::vector<std::string> args;
  std::function<void(live::V13RiskRules&)> expect;
};

TEST_F(RunnerConfigTest, EachOptionSetsItsRuleAndNothingElse) {
  // For the first three options a value of 0 or below means off, and the rule becomes unset. The
  // open-risk cap differs: 0 is kept as a real cap of zero.
  const std::vector<RulesCase> cases = {
      {"initial-risk cap off at 0", {"--max-initial-risk-pct", "0"},
       [](live::V13RiskRules& r) { r.max_initial_risk_pct.reset(); }},
      {"cap on every entry at 0", {"--max-initial-risk-pct-if-stop-gt", "0"},
       [](live::V13RiskRules& r) { r.max_initial_risk_pct_if_stop_gt.reset(); }},
      {"shrink off below 0", {"--risk-scale-by-stop-width", "-0.01"},
       [](live::V13RiskRules& r) { r.risk_scale_by_stop_width.reset(); }},
      {"open-risk cap 0 stays 0", {"--open-risk-cap-pct", "0"}, [](live::V13RiskRules& r) { r.open_risk_cap_pct = 0; }},
      {"gate off takes the load day with it", {"--disable-avwap-gate"},
       [](live::V13RiskRules& r) {
         // The load day depends on the gate, so one switch has to clear both fields.
         r.avwap_gate_enabled = false;
         r.avwap_load_enabled = false;
       }},
      {"load day off", {"--no-avwap-load"}, [](live::V13RiskRules& r) { r.avwap_load_enabled = false; }},
      {"load day tuning", {"--avwap-load-band", "0.2", "--avwap-load-lines", "main", "--avwap-load-every-touch-day"},
       [](live::V13RiskRules& r) {
         r.avwap_load_band = decimal_from("0.2");
         r.avwap_load_lines = "main";
         r.avwap_load_first_touch_only = false;
       }},
      {"positions in rules", {"--max-open-positions", "9"}, [](live::V13RiskRules& r) { r.max_open_positions = 9; }},
      {"stop checks", {"--stop-check-minutes", "5"}, [](live::V13RiskRules& r) { r.hard_stop_check_minutes = 5; }},
      {"sizing", {"--max-gross-leverage", "1.2", "--conviction-cap-low", "0.04", "--conviction-cap-high", "0.25"},
       [](live::V13RiskRules& r) {
         r.max_gross_leverage = decimal_from("1.2");
         r.conviction_cap_low = decimal_from("0.04");
         r.conviction_cap_high = decimal_from("0.25");
       }},
      {"protection flags off",
       {"--no-conditional-profit-protection", "--no-adaptive-cpp-dd", "--no-adaptive-trail", "--no-winner-extension",
        "--no-auto-repair-missing-stop"},
       [](live::V13RiskRules& r) {
         r.conditional_profit_protection_enabled = false;
         r.adaptive_cpp_dd_enabled = false;
         r.adaptive_trail_enabled = false;
         r.winner_extension_enabled = false;
         r.auto_repair_missing_stop = false;
       }},
      {"extended hours", {"--eth-stop-monitor", "--eth-stop-mode", "emergency", "--eth-confirm-seconds", "20"},
       [](live::V13RiskRules& r) {
         r.eth_stop_monitor_enabled = true;
         r.eth_stop_mode = "emergency";
         r.eth_confirm_seconds = 20;
       }},
      {"failsafe", {"--no-rth-failsafe", "--rth-failsafe-mode", "alert_only", "--rth-failsafe-confirm-seconds", "12"},
       [](live::V13RiskRules& r) {
         r.rth_failsafe_enabled = false;
         r.rth_failsafe_mode = "alert_only";
         r.rth_failsafe_confirm_seconds = 12;
       }},
  };
  for (const RulesCase& c : cases) {
    SCOPED_TRACE(c.name);
    live::V13RiskRules want = adopted_rules();
    c.expect(want);
    // Comparing whole records is what proves the "nothing else" part: a side effect on an
    // unrelated rule fails the case.
    EXPECT_EQ(build_risk_rules(options(c.args)), want);
  }
}

TEST_F(RunnerConfigTest, FloatingTuningsBecomeTheExactDecimalOfTheirText) {
  // 0.1 has no exact binary form, so a decimal made from the double's full expansion would show a
  // long tail of digits. The exponent form 2e-2 has to come out as plain 0.02.
  const live::V13RiskRules r = build_risk_rules(
      options({"--eth-max-spread-pct", "0.01", "--eth-max-slippage-pct", "2e-2", "--eth-child-fraction", "0.1"}));
  EXPECT_EQ(r.eth_max_spread_pct.to_string(), "0.01");
  EXPECT_EQ(r.eth_max_slippage_pct.to_string(), "0.02");
  EXPECT_EQ(r.eth_child_fraction.to_string(), "0.1");
}

TEST_F(RunnerConfigTest, LimitsComeFromTheOptionsAndAClampWrittenIntoTheRecord) {
  RunnerOptions o = options({"--account-equity", "25000", "--max-new-entries", "3", "--max-gross-exposure-pct", "0.9",
                             "--max-position-notional-pct", "0.2", "--max-position-notional", "4000",
                             "--max-open-positions", "9"});
  live::V1Limits want;
  want.account_equity = Decimal(25000);
  want.max_new_entries_per_day = 3;
  want.max_gross_exposure_pct = decimal_from("0.9");
  want.max_position_notional_pct = decimal_from("0.2");
  want.max_position_notional = Decimal(4000);
  want.max_open_positions = 9;
  EXPECT_EQ(build_limits(o), want);

  // Changed after parsing, so the configuration has to read the limit from the record as it stands
  // now. Zero means no new entries, not "use the default".
  o.max_new_entries = 0;  // the stale-materials clamp
  const live::V13Config c = make_config(o);
  EXPECT_EQ(c.limits.max_new_entries_per_day, 0);
  EXPECT_EQ(c.limits.cash_reserve_pct, Decimal(0));
  EXPECT_EQ(c.limits.max_open_positions, 9);
}

TEST_F(RunnerConfigTest, TheConfigurationCarriesTheOverridesAndTheOrderWindow) {
  const live::V13Config c =
      make_config(options({"--decision-time", "15:30", "--watchlist", "/x/list.csv", "--state", "/x/book.json",
                           "--logs", "/x/logs", "--close-unmanaged-on-market-exit", "--use-futures-regime"}));
  EXPECT_EQ(c.paths.week_dir, week);
  EXPECT_EQ(c.paths.watchlist_path, fs::path("/x/list.csv"));
  EXPECT_EQ(c.paths.state_path, fs::path("/x/book.json"));
  EXPECT_EQ(c.paths.log_dir, fs::path("/x/logs"));
  // Stays in the week folder even though --logs moved the log folder.
  EXPECT_EQ(c.paths.gui_events_path, week / "05_live_paper_trader_v1_3" / "logs" / "gui_events.jsonl");
  EXPECT_EQ(c.paths.zones_dir, week / "02_balanced_1d_zones");
  EXPECT_EQ(c.decision_time, 15h + 30min);
  // The order window opens at the decision and ends 4 min 59 s later: 15:30 gives 15:34:59, and
  // the default 15:55 gives 15:59:59.
  EXPECT_EQ(c.order_window_start, 15h + 30min);
  EXPECT_EQ(c.order_window_end, 15h + 34min + 59s);
  EXPECT_TRUE(c.close_unmanaged_on_market_exit);
  EXPECT_TRUE(c.use_futures_regime);
  EXPECT_EQ(c.max_hold_trading_days, 60);
  EXPECT_EQ(c.risk_rules, adopted_rules());

  const live::V13Config d = make_config(options({}));
  EXPECT_EQ(d.order_window_end, 15h + 59min + 59s);
}

TEST_F(RunnerConfigTest, WithoutAWeekFolderTheActiveWeekPointerNamesIt) {
  const fs::path other = data() / "weeks" / "June 8, 2026 week V1.3";
  std::filesystem::create_directories(other);
  SimulatedClock clock(eastern_at(2026, 6, 6, 10, 0));
  RunnerOptions o = options({});
  // options() always names a week folder; clearing it makes the configuration fall back on the
  // pointer file. The pointer names a different folder from the fixture's, so the two cannot be
  // confused.
  o.week_dir.reset();
  live::write_active_week_state(o.active_week_state, other, clock);
  EXPECT_EQ(make_config(o).paths.week_dir, other);
}

TEST_F(RunnerConfigTest, TheDryRunDateIsADateOrNothing) {
  RunnerOptions o;
  EXPECT_EQ(session_date_arg(o), std::nullopt);
  o.session_date = "";
  EXPECT_EQ(session_date_arg(o), std::nullopt);
  o.session_date = "2026-11-27";
  EXPECT_EQ(session_date_arg(o), live::Date(date::year{2026} / 11 / 27));
  // 2026-11-31 has the right form but is no real day, so the check has to go beyond the pattern.
  for (const char* bad : {"2026-13-01", "27/11/2026", "2026-11-31", "tomorrow"}) {
    o.session_date = bad;
    EXPECT_THROW(session_date_arg(o), ValueError) << bad;
  }
}

TEST(ShiftEarlier, SubtractsOnAFixedDayInTheGivenForm) {
  // The result wraps past midnight without a day: 01:00 less 3 h is 22:00. Hours are padded to two
  // digits, so 9:30 gives 06:30, and seconds appear only if the input had them.
  const std::vector<std::tuple<std::string, std::chrono::seconds, std::string>> cases = {
      {"15:55", 3h, "12:55"}, {"9:30", 3h, "06:30"},        {"01:00", 3h, "22:00"},
      {"20:00", 3h, "17:00"}, {"16:30:15", 3h, "13:30:15"}, {"00:00:00", 1s, "23:59:59"},
  };
  for (const auto& [text, by, want] : cases) EXPECT_EQ(_shift_hhmm_earlier(text, by), want) << text;
  for (const char* bad : {"25:00", "12", "12:3x", "", "12:00:00:00", "12:60", "-1:00"})
    EXPECT_THROW(_shift_hhmm_earlier(bad, 3h), ValueError) << bad;
}

TEST_F(RunnerConfigTest, AnEarlyCloseMovesTheAfternoonAndTheNextOrdinaryDayPutsItBack) {
  RunnerOptions o = options({});
  SimulatedClock clock(eastern_at(2026, 11, 27, 4, 0));  // the day after Thanksgiving
  const live::V13Config before = make_config(o);
  // The market closes three hours early, so decision, maintenance, sleep and the after-hours end
  // each move by 3 h, as 15:55 to 12:55. The monitor start and the daily summary keep their times.
  const live::V13Config shifted = _apply_market_hours(o, before, clock, status);
  EXPECT_EQ(o.decision_time, "12:55");
  EXPECT_EQ(o.maintenance_time, "13:30");
  EXPECT_EQ(o.sleep_time, "13:35");
  EXPECT_EQ(o.eth_after_hours_end, "17:00");
  EXPECT_EQ(o.wake_time, std::nullopt);
  EXPECT_EQ(o.stop_monitor_start, "09:30");
  EXPECT_EQ(o.daily_summary_time, "20:00");
  EXPECT_EQ(shifted.decision_time, 12h + 55min);
  EXPECT_EQ(shifted.order_window_end, 12h + 59min + 59s);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "V1.4 EARLY CLOSE today (2026-11-27): market closes 1:00 PM ET \xe2\x80\x94 decision 12:55, maintenance "
            "13:30, after-hours until 17:00.");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "startup_step");
  EXPECT_EQ(events[0].message,
            "Early-close day 2026-11-27: market closes 13:00 ET; decision shifted to 12:55, after-hours to 17:00.");
  EXPECT_EQ(events[0].payload.value("alert_level", ""), "skip");

  // A second wake on the same day starts again from the configured times.
  _apply_market_hours(o, shifted, clock, status);
  // Shifting the already shifted time would give 09:55.
  EXPECT_EQ(o.decision_time, "12:55");

  clock.set(eastern_at(2026, 11, 30, 9, 0));
  // The shifted configuration goes in, yet the ordinary times come back, in the options as well as
  // in the result.
  const live::V13Config monday = _apply_market_hours(o, shifted, clock, status);
  EXPECT_EQ(o.decision_time, "15:55");
  EXPECT_EQ(o.maintenance_time, "16:30");
  EXPECT_EQ(o.sleep_time, "16:35");
  EXPECT_EQ(o.eth_after_hours_end, "20:00");
  EXPECT_EQ(monday.decision_time, 15h + 55min);
  // The second early-close wake and Monday add just one line between them.
  EXPECT_EQ(lines.size(), 2u);
}

TEST_F(RunnerConfigTest, TheDryRunDateDecidesTheShiftAndConfiguredTimesAreItsBase) {
  RunnerOptions o = options({"--decision-time", "15:30", "--eth-after-hours-end", "19:00"});
  SimulatedClock clock(eastern_at(2026, 6, 4, 9, 0));  // an ordinary Thursday
  // The date argument outranks the clock: 24 December closes early, so 15:30 becomes 12:30 and
  // 19:00 becomes 16:00, although the clock shows an ordinary day.
  _apply_market_hours(o, make_config(o), clock, status, live::Date(date::year{2026} / 12 / 24));
  EXPECT_EQ(o.decision_time, "12:30");
  EXPECT_EQ(o.eth_after_hours_end, "16:00");
  // Without the date the clock's own day counts, and the times go back to those given on the
  // command line, not to the built-in defaults.
  _apply_market_hours(o, make_config(o), clock, status);
  EXPECT_EQ(o.decision_time, "15:30");
  EXPECT_EQ(o.eth_after_hours_end, "19:00");
}

TEST(SecondsToDecision, CountsToTodaysDecisionAtSecondZero) {
  RunnerOptions o;
  SimulatedClock clock(eastern_at(2026, 6, 4, 15, 50, 30));
  // From 15:50:30 to the default decision at 15:55:00 is 4 min 30 s, or 270 s.
  EXPECT_DOUBLE_EQ(_seconds_to_decision(o, clock), 270.0);
  clock.set(eastern_at(2026, 6, 4, 16, 0, 0));
  // Once the decision has passed the result turns negative; it does not roll over to tomorrow's
  // decision.
  EXPECT_DOUBLE_EQ(_seconds_to_decision(o, clock), -300.0);
  o.decision_time = "12:55";
  clock.set(eastern_at(2026, 12, 24, 12, 0, 0));
  // The decision time is read from the options, so a shifted day counts to 12:55: 55 minutes from
  // noon, or 3300 s.
  EXPECT_DOUBLE_EQ(_seconds_to_decision(o, clock), 3300.0);
}

}  // namespace
}  // namespace orvik::app::runner

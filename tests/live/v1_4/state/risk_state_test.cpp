#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "orvik_trader/error.h"
#include "orvik_trader/files.h"
#include "orvik_trader/live/v1_4/state/risk_state.h"
#include "orvik_trader/live/v1_4/state/state_files.h"
#include "orvik_trader/platform/platform.h"
#include "live/v1_4_fixtures.h"
#include "support/temp_dir.h"

namespace orvik::live {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

Decimal dec(const char* s) { return decimal_from(s); }
using test_support::write_text;
SysTime at(int y, unsigned m, unsigned d) { return test_support::eastern(y, m, d); }
json fill(const char* side, const char* shares, const char* price, const char* commission = "",
          const char* sec = "STK", const char* ccy = "USD") {
  return json{{"side", side}, {"shares", shares}, {"price", price}, {"sec_type", sec}, {"currency", ccy},
              {"commission", commission}};
}
AccountValue av(const char* tag, const char* value, const char* ccy, const char* account = "U123") {
  return AccountValue{account, tag, value, ccy};
}

class V14RiskState : public ::testing::Test {
 protected:
  void SetUp() override {
    config.paths.risk_state_path = tmp / "state" / "risk_state.json";
    config.paths.gui_events_path = tmp / "logs" / "gui_events.jsonl";
    config.limits.account_equity = Decimal(50000);
    set_event_dispatcher([this](std::string_view t, std::string_view m, const json& p) {
      events.push_back({std::string(t), std::string(m), p});
    });
  }
  void TearDown() override {
    set_event_dispatcher({});
    set_state_io_faults({});
  }
  struct Sent {
    std::string type, message;
    json payload;
  };
  const fs::path& path() const { return config.paths.risk_state_path; }
  test::TempDir tmp{"orvik-risk"};
  V13Config config;
  SimulatedClock clock{at(2026, 6, 4)};
  std::vector<Sent> events;
};

TEST_F(V14RiskState, MissingFileGivesDefaultsAndRoundTrips) {
  V13RiskState s = load_risk_state(path(), clock);
  EXPECT_EQ(s, V13RiskState{});
  EXPECT_EQ(s.current_risk_mode, "normal");
  s.cooldown_until = "2026-06-10";
  s.recent_equity = R"([["2026-06-03", "100000"]])";
  save_risk_state(path(), s, clock);
  const std::string text = read_file_or_throw(path());
  EXPECT_EQ(text.substr(0, 30), "{\n  \"day_start_equity\": \"0\",\n ");
  EXPECT_THAT(text, HasSubstr("\"recent_equity\": \"[[\\\"2026-06-03\\\", \\\"100000\\\"]]\""));
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(load_risk_state(path(), clock), s);
}

TEST_F(V14RiskState, ExtraKeysDroppedMissingKeysDefaulted) {
  write_text(path(), R"({"week_key": "2026-06-01", "surprise": "x"})");
  V13RiskState s = load_risk_state(path(), clock);
  EXPECT_EQ(s.week_key, "2026-06-01");
  EXPECT_EQ(s.day_start_equity, "0");
  save_risk_state(path(), s, clock);
  EXPECT_THAT(read_file_or_throw(path()), ::testing::Not(HasSubstr("surprise")));
}

TEST_F(V14RiskState, TornOrForeignFileIsSetAsideWithAnAlertAboutLostCancels) {
  for (const char* text : {"{\"day_start", "[1, 2]"}) {
    SCOPED_TRACE(text);
    events.clear();
    fs::remove_all(path().parent_path());
    write_text(path(), text);
    testing::internal::CaptureStderr();  // the set-aside line is a notice
    V13RiskState s = load_risk_state(path(), clock, state_alert_for(config, clock));
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("quarantined to risk_state.corrupt-20260604_155500.json"));
    EXPECT_EQ(s, V13RiskState{});
    EXPECT_TRUE(fs::exists(path().parent_path() / "risk_state.corrupt-20260604_155500.json"));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload["alert_level"], "important");
    EXPECT_THAT(events[0].message, HasSubstr("stop cancels may have been LOST"));
    EXPECT_THAT(events[0].message, HasSubstr("cooldown may have been LOST"));
  }
}

TEST_F(V14RiskState, UnreadableFileRaisesInsteadOfDefaults) {
  save_risk_state(path(), V13RiskState{}, clock);
  set_state_io_faults({nullptr, [](const fs::path&, int) { return true; }});
  testing::internal::CaptureStderr();
  EXPECT_THROW(load_risk_state(path(), clock), Error);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("!!! STATE READ FAILED"));
}

TEST_F(V14RiskState, ReadModifyWriteHoldsTheLock) {
  save_risk_state(path(), V13RiskState{}, clock);
  std::atomic<bool> inside{false};
  std::atomic<bool> other_got_lock{false};
  std::thread other;
  update_risk_state(path(), clock, [&](V13RiskState s) {
    inside = true;
    // Another writer (a one-shot stop check) cannot take the lock while this one changes the file.
    other = std::thread([&] {
      try {
        platform::FileLock l(platform::lock_path_for(path()), std::chrono::milliseconds(200));
        other_got_lock = true;
      } catch (const Error&) {
      }
    });
    other.join();
    s.pending_stop_cancels = R"([{"symbol": "AAPL", "stop_order_id": 7, "attempts": 0, "kind": "stop"}])";
    return s;
  });
  EXPECT_TRUE(inside);
  EXPECT_FALSE(other_got_lock);
  EXPECT_THAT(load_risk_state(path(), clock).pending_stop_cancels, HasSubstr("\"stop_order_id\": 7"));
}

TEST_F(V14RiskState, WholeStateSaveKeepsTheQueueTheFileHoldsNow) {
  V13RiskState stale = load_risk_state(path(), clock);  // the cycle's early load
  update_risk_state(path(), clock, [](V13RiskState s) {
    s.pending_stop_cancels = R"([{"symbol": "MSFT", "stop_order_id": 9, "attempts": 0, "kind": "stop"}])";
    return s;
  });
  stale.current_risk_mode = "weekly_block";
  save_risk_state_keeping_queue(path(), stale, clock);
  V13RiskState now = load_risk_state(path(), clock);
  EXPECT_EQ(now.current_risk_mode, "weekly_block");
  EXPECT_THAT(now.pending_stop_cancels, HasSubstr("MSFT"));
}

TEST(V14CashFlow, NetTradeCashAndConversionRows) {
  EXPECT_EQ(net_trade_cash(std::nullopt), std::nullopt);
  EXPECT_EQ(net_trade_cash(std::vector<json>{}), Decimal(0));
  EXPECT_EQ(net_trade_cash(std::vector<json>{fill("BOT", "10", "50", "1")}), Decimal(-501));
  EXPECT_EQ(net_trade_cash(std::vector<json>{fill("SLD", "10", "50", ""), fill("BOT", "1", "1", "NaN"),
                                             fill("BOT", "100", "1.3", "", "CASH", "CAD")}),
            Decimal(499));
  EXPECT_EQ(net_trade_cash(std::vector<json>{fill("BOT", "1", "5", "", "OPT")}), std::nullopt);
  EXPECT_EQ(net_trade_cash(std::vector<json>{fill("BOT", "1", "5", "", "STK", "CAD")}), std::nullopt);
  EXPECT_EQ(net_trade_cash(std::vector<json>{fill("BOT", "1", "5", "lots")}), std::nullopt);
  EXPECT_EQ(net_trade_cash(std::vector<json>{fill("BUY", "1", "5")}), std::nullopt);
  EXPECT_EQ(net_trade_cash(std::vector<json>{json("row")}), std::nullopt);
  EXPECT_EQ(fx_conversion_rows(std::vector<json>{fill("BOT", "1", "1", "", "cash"), json(3), fill("BOT", "1", "1")}), 1);
}

TEST(V14CashFlow, LedgerSnapshotAndReasons) {
  auto snap = fx_ledger_snapshot_or_reason({av("CashBalance", "1000", "USD"), av("ExchangeRate", "1", "USD"),
                                            av("CashBalance", "500", "cad"), av("ExchangeRate", "0.73", "CAD"),
                                            av("CashBalance", "9", "BASE"), av("NetLiquidation", "x", "USD")});
  ASSERT_TRUE(snap.snapshot);
  EXPECT_EQ(snap.snapshot->dump(), R"({"CAD":{"cash":"500","rate":"0.73"},"USD":{"cash":"1000","rate":"1"}})");
  struct Row {
    std::vector<AccountValue> rows;
    const char* reason;
  };
  for (const Row& r : {Row{{}, "no per-currency CashBalance rows for this account"},
                       Row{{av("CashBalance", "5", "EUR")}, "no USD cash ledger (currencies seen: EUR)"},
                       Row{{av("CashBalance", "5", "USD")}, "no USD ExchangeRate row"},
                       Row{{av("CashBalance", "5", "USD"), av("ExchangeRate", "1", "USD"), av("CashBalance", "1", "JPY"),
                            av("CashBalance", "1", "EUR")},
                           "cashed ledger(s) without an ExchangeRate: EUR, JPY"},
                       Row{{av("ExchangeRate", "0", "EUR")}, "ExchangeRate(EUR) is 0, not > 0"},
                       Row{{av("CashBalance", "Infinity", "USD")}, "non-finite CashBalance(USD) value 'Infinity'"},
                       Row{{av("CashBalance", "abc", "USD")}, "unparseable CashBalance(USD) value 'abc'"}}) {
    auto got = fx_ledger_snapshot_or_reason(r.rows);
    EXPECT_FALSE(got.snapshot);
    EXPECT_EQ(got.reason, r.reason);
  }
}

TEST(V14CashFlow, NonUsdLedgerFlow) {
  const std::string stored = R"({"CAD": {"cash": "1000", "rate": "0.75"}, "USD": {"cash": "0", "rate": "1"}})";
  json current = {{"CAD", {{"cash", "7666.666"}, {"rate", "0.75"}}}, {"USD", {{"cash", "-5000"}, {"rate", "1"}}}};
  EXPECT_EQ(nonusd_ledger_flow(stored, current), dec("5000.00"));
  EXPECT_EQ(nonusd_ledger_flow("", current), std::nullopt);
  EXPECT_EQ(nonusd_ledger_flow(stored, std::nullopt), std::nullopt);
  json no_usd_rate = {{"USD", {{"cash", "1"}, {"rate", "0"}}}};
  EXPECT_EQ(nonusd_ledger_flow(stored, no_usd_rate), std::nullopt);
  // A currency gone from the ledgers counts as cash 0 at the stored rate.
  json cad_gone = {{"USD", {{"cash", "1"}, {"rate", "1"}}}};
  EXPECT_EQ(nonusd_ledger_flow(stored, cad_gone), dec("-750.00"));
}

TEST(V14CashFlow, ThresholdAndClassification) {
  EXPECT_EQ(external_flow_threshold(Decimal(50000)), Decimal(250));
  EXPECT_EQ(external_flow_threshold(Decimal(10000)), Decimal(100));
  struct Row {
    std::optional<Decimal> flow, nonusd;
    const char *nlv_now, *prev;
    std::int64_t fx;
    FlowVerdict want;
  };
  const Decimal thr(250);
  for (const Row& r : {
           Row{std::nullopt, std::nullopt, "51000", "50000", 0, {"none", std::nullopt, std::nullopt}},
           Row{Decimal(1000), std::nullopt, "51000", "50000", 0, {"rebase", Decimal(1000), Decimal(1000)}},
           Row{Decimal(-2000), std::nullopt, "49800", "50000", 0, {"page", Decimal(-2000), Decimal(-200)}},
           Row{Decimal(1000), std::nullopt, "51000", "50000", 1, {"fx_refused", Decimal(1000), Decimal(1000)}},
           Row{Decimal(-5000), Decimal(4990), "50000", "50000", 0, {"conversion", Decimal(-10), std::nullopt}},
           Row{Decimal(50), std::nullopt, "50000", "50000", 0, {"none", Decimal(50), std::nullopt}},
           Row{Decimal(1000), std::nullopt, "51000", "0", 0, {"rebase", Decimal(1000), std::nullopt}},
       }) {
    EXPECT_EQ(classify_external_flow(r.flow, r.nonusd, thr, dec(r.nlv_now), dec(r.prev), r.fx), r.want)
        << r.want.verdict;
  }
}

TEST(V14CashFlow, RebaseShiftsAnchorsMarksAndLogs) {
  V13RiskState s;
  s.day_start_equity = "50000.00";
  s.week_start_equity = "49000.00";
  s.week_peak_equity = "51000.00";
  s.risk_episode_anchor = "0";
  s.last_updated = "2026-06-04T10:00:00-04:00";
  s.week_key = "2026-06-01";
  s.recent_equity = R"([["2026-06-02", "48000"], "47000", "junk", ["2026-06-03", "-3000"]])";
  auto out = apply_external_flow_rebase(s, Decimal(1000), "2026-06-04", "2026-06-01");
  EXPECT_EQ(out.day_start_equity, "51000.00");
  EXPECT_EQ(out.week_start_equity, "50000.00");
  EXPECT_EQ(out.week_peak_equity, "52000.00");
  EXPECT_EQ(out.risk_episode_anchor, "0");
  EXPECT_EQ(out.recent_equity, R"([["2026-06-02", "49000"], "48000"])");
  EXPECT_EQ(out.flow_rebase_log, R"([["2026-06-04", "1000"]])");
  // Another day and week: only marks and the log move; a withdrawal to 0 or below writes "0".
  auto w = apply_external_flow_rebase(s, Decimal(-60000), "2026-06-09", "2026-06-08");
  EXPECT_EQ(w.day_start_equity, "50000.00");
  EXPECT_EQ(w.week_start_equity, "49000.00");
  EXPECT_EQ(w.recent_equity, "[]");
  s.week_key = "2026-06-08";
  EXPECT_EQ(apply_external_flow_rebase(s, Decimal(-60000), "2026-06-09", "2026-06-08").week_start_equity, "0");
  // The log keeps the last 10.
  V13RiskState many;
  for (int i = 0; i < 11; ++i) many = apply_external_flow_rebase(many, Decimal(i), "2026-06-04", "");
  json log = parse_json(many.flow_rebase_log);
  ASSERT_EQ(log.size(), 10u);
  EXPECT_EQ(log[0][1], "1");
}

TEST(V14CashFlow, DayRecordsKeepTheNewestSevenDates) {
  V13RiskState s;
  for (int d = 1; d <= 8; ++d)
    s = record_flow_trade_cash(s, "2026-06-0" + std::to_string(d), Decimal(d), d == 8, d == 8 ? 2 : 0);
  json days = parse_json(s.flow_trade_cash_by_day);
  EXPECT_EQ(days.size(), 7u);
  EXPECT_FALSE(days.contains("2026-06-01"));
  EXPECT_EQ(days["2026-06-08"].dump(), R"({"at_snap":"8","fx_rows":2,"fx_rows_at_snap":2,"total":"8"})");
  EXPECT_EQ(days["2026-06-02"].dump(), R"({"fx_rows":0,"total":"2"})");
}

TEST(V14CashFlow, DetectionWindows) {
  V13RiskState s;
  s.flow_cash_snapshot = "10000";
  s.flow_snapshot_date = "2026-06-05";  // a Friday
  s = record_flow_trade_cash(s, "2026-06-05", Decimal(-200), true, 0);
  s = record_flow_trade_cash(s, "2026-06-05", Decimal(-700), false, 0);
  // Same day: buying 10 at 50 with 1 commission after the snapshot, cash down exactly 501.
  V13RiskState same = s;
  same.flow_trade_cash_by_day = record_flow_trade_cash(V13RiskState{}, "2026-06-05", Decimal(0), true).flow_trade_cash_by_day;
  EXPECT_EQ(detect_external_cash_flow(same, "2026-06-05", Decimal(9499), Decimal(-501)), Decimal(0));
  // Monday: Friday's trades after the snapshot (-500) plus Monday's (-100); no weekend lookup.
  EXPECT_EQ(detect_external_cash_flow(s, "2026-06-08", Decimal(10400), Decimal(-100)), Decimal(1000));
  // Tuesday without a Monday record: no flow.
  EXPECT_EQ(detect_external_cash_flow(s, "2026-06-09", Decimal(10400), Decimal(-100)), std::nullopt);
  EXPECT_EQ(detect_external_cash_flow(s, "2026-06-04", Decimal(10400), Decimal(0)), std::nullopt);
  EXPECT_EQ(detect_external_cash_flow(V13RiskState{}, "2026-06-08", Decimal(1), Decimal(0)), std::nullopt);
}

TEST(V14CashFlow, ConversionsInTheWindow) {
  V13RiskState s;
  s.flow_snapshot_date = "2026-06-03";
  s = record_flow_trade_cash(s, "2026-06-03", Decimal(0), true, 1);
  s = record_flow_trade_cash(s, "2026-06-03", Decimal(0), false, 3);
  s = record_flow_trade_cash(s, "2026-06-04", Decimal(0), false, 2);
  EXPECT_EQ(window_fx_conversions(s, "2026-06-05", 1), 2 + 1 + 2);
  EXPECT_EQ(window_fx_conversions(s, "2026-06-03", 4), 3);
  EXPECT_EQ(window_fx_conversions(s, "2026-06-02", -4), 0);
}

class V14CashFlowPass : public V14RiskState {
 protected:
  CashFlowReads reads(std::vector<AccountValue> summary, ExecutionRows fills,
                      std::vector<AccountValue> ledgers = {}) {
    CashFlowReads r;
    r.account_summary = [summary] { return summary; };
    r.executions = [fills] { return fills; };
    r.fx_ledgers = [ledgers] { return ledgers; };
    r.net_liquidation_usd = [](const std::vector<AccountValue>& rows) -> std::optional<Decimal> {
      for (const auto& row : rows)
        if (row.tag == "NetLiquidation") return decimal_from(row.value);
      return std::nullopt;
    };
    return r;
  }
  std::vector<std::string> said;
  Status say = [this](std::string_view l) { said.emplace_back(l); };
  const Date thu{date::year{2026} / 6 / 4};
};

TEST_F(V14CashFlowPass, FirstPassTakesTheSnapshotSilently) {
  auto state = run_cash_flow_pass(config, thu,
                                  reads({av("CashBalance", "10000", "USD"), av("NetLiquidation", "50000.004", "USD")},
                                        std::vector<json>{}),
                                  clock, say);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->flow_cash_snapshot, "10000");
  EXPECT_EQ(state->flow_snapshot_date, "2026-06-04");
  EXPECT_EQ(state->flow_nlv_snapshot, "50000.00");
  EXPECT_EQ(state->flow_fx_ledgers, "");
  EXPECT_EQ(parse_json(state->flow_trade_cash_by_day)["2026-06-04"]["at_snap"], "0");
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(fs::exists(path()));  // the pass does not save
}

TEST_F(V14CashFlowPass, DepositIsRebasedAndAlerted) {
  V13RiskState s;
  s.flow_cash_snapshot = "10000";
  s.flow_snapshot_date = "2026-06-04";
  s.flow_nlv_snapshot = "50000.00";
  s.day_start_equity = "50000.00";
  s.last_updated = "2026-06-04T10:00:00-04:00";
  s = record_flow_trade_cash(s, "2026-06-04", Decimal(0), true, 0);
  save_risk_state(path(), s, clock);
  auto state = run_cash_flow_pass(config, thu,
                                  reads({av("CashBalance", "11000", "USD"), av("NetLiquidation", "51000", "USD")},
                                        std::vector<json>{}),
                                  clock, say);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->day_start_equity, "51000.00");
  EXPECT_EQ(state->flow_cash_snapshot, "11000");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_THAT(events[0].message, HasSubstr("EXTERNAL CASH FLOW: DEPOSIT of 1000.00 detected"));
  EXPECT_THAT(events[0].message, HasSubstr("rebased by +1000"));
  EXPECT_EQ(events[0].payload["alert_level"], "important");
  EXPECT_EQ(events[0].payload["flow"], "1000");
  EXPECT_EQ(events[0].payload["threshold"], "250.00");
}

TEST_F(V14CashFlowPass, StopsWithoutAdvancingOnUnreadableInputs) {
  auto r = reads({av("CashBalance", "10000", "USD"), av("NetLiquidation", "50000", "USD")},
                 std::vector<json>{fill("BOT", "1", "1", "", "OPT")});
  EXPECT_FALSE(run_cash_flow_pass(config, thu, r, clock, say));
  EXPECT_THAT(said.back(), HasSubstr("contained an unrecognised fill"));
  EXPECT_FALSE(run_cash_flow_pass(config, thu, reads({av("NetLiquidation", "50000", "USD")}, std::vector<json>{}),
                                  clock, say));
  EXPECT_THAT(said.back(), HasSubstr("USD-ledger cash or NetLiquidation unreadable"));
  EXPECT_FALSE(run_cash_flow_pass(config, Date{date::year{2026} / 6 / 3}, r, clock, say));
  EXPECT_THAT(said.back(), HasSubstr("session date differs from the calendar date"));
  r.account_summary = []() -> std::vector<AccountValue> { throw Error("socket closed", "IBKRConnectionError"); };
  EXPECT_FALSE(run_cash_flow_pass(config, thu, r, clock, say));
  EXPECT_EQ(said.back(),
            "V1.4 cash-flow detection failed (IBKRConnectionError: socket closed); anchors unchanged this cycle.");
}

TEST_F(V14CashFlowPass, IncompleteWindowAlertsAndStillAdvances) {
  V13RiskState s;
  s.flow_cash_snapshot = "10000";
  s.flow_snapshot_date = "2026-06-02";  // no record of that day
  save_risk_state(path(), s, clock);
  auto state = run_cash_flow_pass(
      config, thu,
      reads({av("CashBalance", "10000", "USD", "DU999"),
             av("NetLiquidation", "50000", "USD", "DU999")},
            std::vector<json>{}),
      clock, say);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->flow_snapshot_date, "2026-06-04");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_THAT(events[0].message, HasSubstr("CASH-FLOW DETECTION SKIPPED"));
  EXPECT_EQ(events[0].payload["alert_level"], "detail");  // a paper account
}

TEST_F(V14CashFlowPass, PaperAccountIsToldInAnyCase) {
  V13RiskState s;
  s.flow_cash_snapshot = "10000";
  s.flow_snapshot_date = "2026-06-02";  // no record of that day: the incomplete-window alert
  save_risk_state(path(), s, clock);
  ASSERT_TRUE(run_cash_flow_pass(
      config, thu,
      reads({av("CashBalance", "10000", "USD", "du999"), av("NetLiquidation", "50000", "USD", "du999")},
            std::vector<json>{}),
      clock, say));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["alert_level"], "detail");
}

TEST_F(V14CashFlowPass, TradeCashPassRecordsTodayUnderTheLock) {
  auto r = reads({}, std::vector<json>{fill("SLD", "2", "10", "1"), fill("BOT", "1", "1", "", "CASH", "CAD")});
  EXPECT_EQ(record_trade_cash_pass(config, r, clock, say), Decimal(19));
  json days = parse_json(load_risk_state(path(), clock).flow_trade_cash_by_day);
  EXPECT_EQ(days.dump(), R"({"2026-06-04":{"fx_rows":1,"total":"19"}})");
  r.executions = []() -> ExecutionRows { throw Error("timed out", "TimeoutError"); };
  EXPECT_EQ(record_trade_cash_pass(config, r, clock, say, "stop check"), std::nullopt);
  EXPECT_EQ(said.back(), "stop check trade-cash record skipped this pass (TimeoutError: timed out).");
  // The gateway's reads give an unreadable list rather than throwing; nothing is recorded.
  r.executions = []() -> ExecutionRows { return std::nullopt; };
  EXPECT_EQ(record_trade_cash_pass(config, r, clock, say, "ETH exit AAPL"), std::nullopt);
  EXPECT_EQ(said.back(),
            "ETH exit AAPL trade-cash record skipped this pass (the broker's executions could not be read).");
  EXPECT_EQ(parse_json(load_risk_state(path(), clock).flow_trade_cash_by_day).dump(),
            R"({"2026-06-04":{"fx_rows":1,"total":"19"}})");
}

}  // namespace
}  // namespace orvik::live

namespace orvik::live {
namespace {

TEST(V14RecentEquity, DatedMarksAndTheLegacyForm) {
  V13RiskState s;
  std::vector<std::string> said;
  Status say = [&](std::string_view l) { said.emplace_back(l); };
  s.recent_equity = R"(["100", "101"])";
  s = record_recent_equity(s, "2026-06-04", Decimal(102), say);
  EXPECT_EQ(s.recent_equity, R"([["legacy-0", "100"], ["legacy-1", "101"], ["2026-06-04", "102"]])");
  EXPECT_EQ(said, std::vector<std::string>{
                      "V1.4 profit protection: migrated legacy recent_equity (flat scalar list) to dated pairs."});
  // A second assessment of the same date replaces its mark.
  s = record_recent_equity(s, "2026-06-04", Decimal(99), say);
  EXPECT_EQ(s.recent_equity, R"([["legacy-0", "100"], ["legacy-1", "101"], ["2026-06-04", "99"]])");
  EXPECT_EQ(equity_marks_before(s, "2026-06-04"),
            (std::vector<std::optional<Decimal>>{Decimal(100), Decimal(101)}));
  for (int i = 0; i < 30; ++i) s = record_recent_equity(s, "2026-07-" + std::to_string(10 + i), Decimal(i));
  EXPECT_EQ(parse_json(s.recent_equity).size(), RECENT_EQUITY_KEEP);
}

}  // namespace
}  // namespace orvik::live

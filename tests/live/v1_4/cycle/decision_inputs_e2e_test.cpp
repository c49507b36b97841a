// The decision cycle's first stage end to end: the real gateway against the loopback
// simulator, one small scripted paper account per case, files in a temporary week folder
// and the engine on a simulated clock at the decision time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "live/stops_fixture.h"
#include "live/v1_4_fixtures.h"
#include "orvik_trader/live/v1_4/book/reconcile.h"
#include "orvik_trader/live/v1_4/cycle/decision_inputs.h"
#include "orvik_trader/live/v1_4/state/config.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "orvik_trader/live/v1_4/state/risk_state.h"
#include "orvik_trader/live/v1_4/state/state_files.h"
#include "support/data_folder.h"
#include "tws_sim/sim.h"

namespace orvik::live {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using test_support::eastern;

using test_support::day_of;
using test_support::rising_daily_csv;

// Runs gather_decision_inputs and checks the DecisionInputs it returns, the events it sends, the
// lines it says and the state it saves. SetUp starts the simulator and calls at(), which sets both
// clocks and the minute bars; a test then scripts the balances with account(), adjusts the request
// from call() and runs the stage. Events and status lines pile up for the whole test, so one that
// runs two days has to clear the events in between. The parameterized suites share this fixture
// and take balances, leverage or the second day's figures from their case structs.
broker::tws::Bar minute_bar(Date day, const char* hhmm, const char* close) {
  broker::tws::Bar b;
  b.date = fmt::format("{:04}{:02}{:02} {}:00 US/Eastern", int(day.year()), unsigned(day.month()),
                       unsigned(day.day()), hhmm);
  b.open = b.high = b.low = b.close = decimal_from(close);
  b.volume = Decimal(30);
  b.wap = decimal_from(close);
  b.bar_count = 1;
  return b;
}

// Owns copies of the strings, because the dispatcher is handed views. The payload is kept so that
// tests can pick events by a key where several kinds share one type.
struct Event {
  std::string type, message;
  json payload;
};

class E2EDecisionInputs : public orvik::test::DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    // Clears what earlier tests in the same process may have left, before the first connection.
    broker::reset_connect_stamps_for_tests();
    reset_short_alert_memory_for_tests();
    reset_reconcile_held_memory_for_tests();
    set_event_dispatcher([this](std::string_view t, std::string_view m, const json& p) {
      events.push_back({std::string(t), std::string(m), p});
    });
    // June 4 and June 5 both fall in this week, so a second day's run finds the risk state that
    // the first day saved in the same folder.
    week = data() / "weeks" / "June 1, 2026 week V1.3";
    fs::create_directories(week);
    config = make_v13_config(week, V1Limits{});
    test_support::write_text(config.paths.watchlist_path, "AAPL\n");
    // The daily files are built for June 3, the day before the default decision day, and their
    // figures lead to the minute closes: 400 + 120 × 0.5 = 460 and 300 + 120 × 0.6 = 372.
    test_support::write_text(config.paths.data_dir / "spy_5y_1d_regular_hours.csv",
                             rising_daily_csv(day_of(2026, 6, 3), 120, 400, 0.5));
    test_support::write_text(config.paths.data_dir / "qqq_5y_1d_regular_hours.csv",
                             rising_daily_csv(day_of(2026, 6, 3), 120, 300, 0.6));
    port_ = sim_.start();
    sim_.add_account("DU111", "USD");
    at(day_of(2026, 6, 4));
  }
  void TearDown() override {
    sim_.stop();
    // The dispatcher captured this and has to be replaced before the fixture is destroyed.
    set_event_dispatcher({});
    DataFolderTest::TearDown();
  }

  // The decision time of the day, with the day's minute bars.
  void at(Date day, int h = 15, int m = 55) {
    // The hour and minute move the two clocks alone. The bars keep their 15:53 and 15:54 stamps,
    // also when a test starts late at 16:02.
    const SysTime t = eastern(int(day.year()), unsigned(day.month()), unsigned(day.day()), h, m);
    clock.set(t);
    sim_.set_time(t);
    for (const auto& [symbol, close] : {std::pair{"SPY", "460.00"}, {"QQQ", "372.00"}, {"AAPL", "190.00"}})
      sim_.set_bars(symbol, {minute_bar(day, "15:53", close), minute_bar(day, "15:54", close)}, "", "1 min");
  }
  // The account in USD: NetLiquidation and ExcessLiquidity (each unless empty),
  // TotalCashValue and the USD ledger's CashBalance.
  void account(const std::string& nlv, const std::string& cash, const std::string& excess = "") {
    // Skipping the call leaves the tag absent, which is not the same as zero and is how the
    // unreadable cases are made. On a second call in one test, an empty argument would leave the
    // earlier value standing.
    if (!nlv.empty()) sim_.set_account_value("DU111", "NetLiquidation", nlv, "USD");
    sim_.set_account_value("DU111", "TotalCashValue", cash, "USD");
    sim_.set_ledger_value("DU111", "USD", "CashBalance", cash);
    if (!excess.empty()) sim_.set_account_value("DU111", "ExcessLiquidity", excess, "USD");
  }

  DecisionCycleCall call() {
    DecisionCycleCall c;
    // A copy: a test may change c.config, for instance the leverage, and still compare the result
    // with the untouched config of the fixture.
    c.config = config;
    c.use_ibkr = true;
    c.refresh_earnings = false;
    Settings s;
    s.profile = IBKRProfile::TWS_PAPER;
    s.host = "127.0.0.1";
    s.port = port_;
    s.client_id = 7;
    s.order_ref_prefix = "orvik";
    s.paper_trial_delayed = false;
    c.settings = s;
    c.status = [this](std::string_view l) { status_lines.emplace_back(l); };
    c.make_broker = [](const Settings& settings, Clock&) {
      return std::make_unique<testing::QuickBroker>(settings, broker::IBKRBrokerOptions{});
    };
    return c;
  }

  // Keeps the order of arrival, so front() and [0] give the earliest event of the type.
  std::vector<Event> of_type(const std::string& type) const {
    std::vector<Event> out;
    for (const auto& e : events)
      if (e.type == type) out.push_back(e);
    return out;
  }
  bool said(const std::string& part) const {
    return std::any_of(status_lines.begin(), status_lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }

  tws_sim::Simulator sim_;
  int port_ = 0;
  SimulatedClock clock{eastern(2026, 6, 4)};
  fs::path week;
  V13Config config;
  std::vector<Event> events;
  std::vector<std::string> status_lines;
};

TEST_F(E2EDecisionInputs, SendWithoutTheBrokerFailsBeforeAnythingIsRead) {
  fs::remove(config.paths.watchlist_path);  // would fail the loads
  DecisionCycleCall c = call();
  c.use_ibkr = false;
  c.transmit = true;
  // Caught by hand because both the kind and the exact text are checked. FAIL() covers the case
  // where nothing is thrown, and an exception of another type escapes and fails the test as well.
  try {
    gather_decision_inputs(c, clock);
    FAIL() << "no failure";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "ValueError");
    EXPECT_STREQ(e.what(), "--send requires --use-ibkr so orders can actually be submitted.");
  }
  // Silence on both channels shows that the refusal comes before the stage reports anything.
  EXPECT_TRUE(status_lines.empty());
  EXPECT_TRUE(events.empty());
}

TEST_F(E2EDecisionInputs, LateStartComputesInWhatIfModeWithAnImportantAlert) {
  account("50000", "10000", "20000");
  // Called again after SetUp to move the clocks to 16:02, past the 15:55-15:59 window. The request
  // asks to transmit, and the stage is expected to turn that off and go on instead of failing.
  at(day_of(2026, 6, 4), 16, 2);
  DecisionCycleCall c = call();
  c.transmit = true;
  const DecisionInputs in = gather_decision_inputs(c, clock);
  EXPECT_FALSE(in.transmit);
  ASSERT_FALSE(status_lines.empty());
  EXPECT_EQ(status_lines.front(),
            "V1.4 ORDER WINDOW CLOSED (current ET 16:02:00); computing decision in what-if mode — NOT transmitting.");
  // The late start has to arrive as a risk alert; a decision event with the same text would report
  // it twice.
  for (const auto& e : of_type("decision")) EXPECT_THAT(e.message, Not(HasSubstr("ORDER WINDOW CLOSED")));
  const auto alerts = of_type("risk_alert");
  ASSERT_FALSE(alerts.empty());
  EXPECT_THAT(alerts.front().message, HasSubstr("reached it at 16:02 ET, outside the 15:55-15:59 order window"));
  EXPECT_EQ(alerts.front().payload["alert_level"], "important");
}

// One ExcessLiquidity figure against a NetLiquidation of 50000, with the mode, flags and event it
// should lead to. An empty event_type also means that no entry may be blocked.
struct MarginCase {
  const char* excess;
  const char* mode;
  const char* event_type;  // "" for none
  const char* message_part;
  bool block, hard_derisk;
};

class E2EMarginModes : public E2EDecisionInputs, public ::testing::WithParamInterface<MarginCase> {};

TEST_P(E2EMarginModes, ExcessLiquidityRatioSetsTheModeFlagsAndEvent) {
  const MarginCase& m = GetParam();
  account("50000", "10000", m.excess);
  const DecisionInputs in = gather_decision_inputs(call(), clock);
  EXPECT_EQ(in.cycle_el_mode, m.mode);
  EXPECT_EQ(in.excess_liquidity_block, m.block);
  EXPECT_EQ(in.excess_liquidity_hard_derisk, m.hard_derisk);
  EXPECT_EQ(in.config.limits.account_equity, decimal_from("50000.00"));
  std::vector<Event> margin;
  // The caution and the harder modes use different event types, so the margin events are found by
  // their el_mode key.
  for (const auto& e : events)
    if (e.payload.is_object() && e.payload.contains("el_mode")) margin.push_back(e);
  if (std::string(m.event_type).empty()) {
    EXPECT_TRUE(margin.empty());
    EXPECT_TRUE(in.entry_block_reasons.empty());
  } else {
    ASSERT_EQ(margin.size(), 1u);
    EXPECT_EQ(margin[0].type, m.event_type);
    EXPECT_THAT(margin[0].message, HasSubstr(m.message_part));
    EXPECT_TRUE(said(m.message_part));
  }
  // The assertion guards front(). Caution sends an event but does not block, so this part runs for
  // hard_derisk and emergency.
  if (m.block) {
    ASSERT_FALSE(in.entry_block_reasons.empty());
    EXPECT_THAT(in.entry_block_reasons.front(), HasSubstr(std::string("margin mode ") + m.mode));
  }
  EXPECT_TRUE(said("ExcessLiquidity=" + money(decimal_from(m.excess)).to_string()));
}

// Shares of 50000: 15000 is 30 % and still normal, so the caution limit is strict. 14999.99 is
// 29.99998 %, which prints as 30.0 % and yet counts as below. 6000 is 12 %, under the 15 % line,
// and 4000 is 8 %, under the 10 % line.
INSTANTIATE_TEST_SUITE_P(
    Ratios, E2EMarginModes,
    ::testing::Values(
        MarginCase{"15000", "normal", "", "", false, false},  // exactly 30 %
        MarginCase{"14999.99", "caution", "margin_caution", "MARGIN CAUTION: ExcessLiquidity 30.0% < 30% of NetLiq",
                   false, false},
        MarginCase{"6000", "hard_derisk", "risk_alert",
                   "MARGIN HARD DE-RISK: ExcessLiquidity 12.0% < 15% of NetLiq — trim until EL ≥ 25%, exits only.",
                   true, true},
        MarginCase{"4000", "emergency", "risk_alert", "MARGIN EMERGENCY: ExcessLiquidity 8.0% < 10% of NetLiq", true,
                   true}));

TEST_F(E2EDecisionInputs, FullExcessLiquidityStandsInForTheMissingTag) {
  account("50000", "10000");
  // account() left ExcessLiquidity unset, so this tag is the one source. 20000 of 50000 is 40 %,
  // well inside normal mode.
  sim_.set_account_value("DU111", "FullExcessLiquidity", "20000", "USD");
  const DecisionInputs in = gather_decision_inputs(call(), clock);
  ASSERT_EQ(of_type("margin_fallback").size(), 1u);
  EXPECT_EQ(of_type("margin_fallback")[0].payload["excess_liquidity"], "20000.00");
  EXPECT_EQ(in.cycle_el_mode, "normal");
  EXPECT_EQ(in.cycle_excess_liquidity, decimal_from("20000.00"));
  EXPECT_FALSE(in.excess_liquidity_block);
}

struct UnreadableCase {
  const char* leverage;
  bool block;
};
class E2EUnreadableExcess : public E2EDecisionInputs, public ::testing::WithParamInterface<UnreadableCase> {};

// Neither excess-liquidity tag is set here. The sizing falls back to cash at both leverages, but
// the refusal of entries depends on whether the configured leverage goes above 1.
TEST_P(E2EUnreadableExcess, CashOnlySizingBlocksOnlyWithLeverage) {
  account("50000", "10000");
  DecisionCycleCall c = call();
  c.config.risk_rules.max_gross_leverage = decimal_from(GetParam().leverage);
  const DecisionInputs in = gather_decision_inputs(c, clock);
  EXPECT_EQ(in.buying_power, decimal_from("10000.00"));  // the cash alone
  EXPECT_EQ(in.excess_liquidity_block, GetParam().block);
  EXPECT_EQ(in.entry_block_reasons.empty(), !GetParam().block);
  EXPECT_TRUE(said("switched to CASH-ONLY sizing (no margin) this cycle."));
  bool blocking = false;
  // Other risk alerts may be present, so the loop looks for the exact message among them instead
  // of counting events.
  for (const auto& e : of_type("risk_alert"))
    blocking = blocking || e.message == "MARGIN: ExcessLiquidity unreadable — BLOCKING new entries this cycle (margin mode).";
  EXPECT_EQ(blocking, GetParam().block);
}

// At 1.00 no borrowing is planned, so an unknown margin does not stop entries sized on cash; at
// 1.50 it does.
INSTANTIATE_TEST_SUITE_P(Leverage, E2EUnreadableExcess,
                         ::testing::Values(UnreadableCase{"1.00", false}, UnreadableCase{"1.50", true}));

// Without a net liquidation every entry would be sized on the configured placeholder
// equity: entries are refused whatever the leverage, and the governor's state is not
// saved over the real one.
TEST_F(E2EDecisionInputs, UnknownNetLiquidationRefusesEntriesEvenWithoutLeverage) {
  // ExcessLiquidity is readable here, so the block can be traced to the missing NetLiquidation
  // alone, and the leverage of 1.00 rules out the margin cause.
  account("", "10000", "20000");
  DecisionCycleCall c = call();
  c.config.risk_rules.max_gross_leverage = decimal_from("1.00");
  const DecisionInputs in = gather_decision_inputs(c, clock);
  EXPECT_FALSE(in.net_liq_known);
  EXPECT_TRUE(in.excess_liquidity_block);
  ASSERT_EQ(in.entry_block_reasons.size(), 1u);
  EXPECT_THAT(in.entry_block_reasons[0], HasSubstr("NetLiquidation unreadable"));
  EXPECT_THAT(in.entry_block_reasons[0], HasSubstr("placeholder equity"));
  // The stage's own config still carries the configured equity, and no buying power is derived
  // from it.
  EXPECT_EQ(in.config.limits.account_equity, config.limits.account_equity);
  EXPECT_FALSE(in.buying_power.has_value());
  // The week folder is new for each test, so a file at this path could have come from this run
  // alone.
  EXPECT_FALSE(fs::exists(config.paths.risk_state_path));
  EXPECT_TRUE(said("V1.4 risk state NOT persisted this cycle"));
  EXPECT_TRUE(said("WARNING: Could not read USD NetLiquidation; using configured account equity."));
}

TEST_F(E2EDecisionInputs, BookKeepsOnlyLongsAndNamesTheShorts) {
  account("50000", "10000", "20000");
  sim_.set_position("DU111", "AAPL", 10, "180");
  sim_.set_position("DU111", "TSLA", -5, "200");
  ManagedBook book;
  V13ManagedPosition aapl;
  aapl.symbol = "AAPL";
  aapl.quantity = 10;
  aapl.entry_date = "2026-06-01";
  aapl.entry_price = "180.00";
  aapl.structural_stop = aapl.initial_stop = "170.00";
  book["AAPL"] = aapl;
  // The same quantity and price as the stop saved in the book, so book and broker agree on AAPL
  // before the stage compares them.
  sim_.add_manual_order("DU111", "AAPL", "SELL", 10, "STP", "170.00", "GTC");
  // Saved before the stage runs, because the stage takes its managed positions from this file.
  save_v13_state(config.paths.state_path, book, clock);
  // At the latest prices this is 10 × 190 + 5 × 200 = 2900, the short counted by its size.
  sim_.set_account_value("DU111", "GrossPositionValue", "2900", "USD");

  const DecisionInputs in = gather_decision_inputs(call(), clock);
  EXPECT_EQ(in.short_symbols, std::set<std::string>{"TSLA"});
  EXPECT_TRUE(said("V1.4: no entries today in TSLA -- the account is SHORT"));
  ASSERT_TRUE(in.open_positions.contains("AAPL"));
  EXPECT_FALSE(in.open_positions.contains("TSLA"));
  EXPECT_EQ(in.starting_open_positions, in.open_positions);
  // The watchlist name and the two regime symbols, sorted; the shorted TSLA is not added.
  EXPECT_EQ(in.symbols, (std::vector<std::string>{"AAPL", "QQQ", "SPY"}));
  // The managed part is 10 × 180 = 1800, at the entry price and not at the 190.00 close. The
  // remaining 2900 - 1800 = 1100 is unmanaged.
  EXPECT_EQ(in.config.limits.starting_managed_gross_exposure, decimal_from("1800.00"));
  EXPECT_EQ(in.config.limits.unmanaged_gross_exposure, decimal_from("1100.00"));
}

// The broker's session is closed on the way out, also when the stage fails after it
// connected (here: no QQQ bars, so no market regime).
TEST_F(E2EDecisionInputs, MissingRegimeCandleEndsTheStageAndDisconnects) {
  account("50000", "10000", "20000");
  // Replaces the bars that at() gave QQQ during SetUp. SPY keeps its bars, so the error has to
  // name QQQ alone.
  sim_.set_bars("QQQ", {}, "", "1 min");
  try {
    gather_decision_inputs(call(), clock);
    FAIL() << "no failure";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("required regime candle(s) ['QQQ'] failed to load"));
  }
  EXPECT_EQ(status_lines.back(), "Disconnecting from IBKR.");
}

// A lost executions read is "unreadable", never "no fills": the snapshot stays where it
// was, so the next clean cycle measures the whole window.
TEST_F(E2EDecisionInputs, LostExecutionsReadLeavesTheCashFlowSnapshot) {
  account("50000", "10000", "20000");
  // Set before the run, so the read is lost on this cycle's own connection.
  sim_.drop_on(tws_sim::Request::Executions);
  const DecisionInputs in = gather_decision_inputs(call(), clock);
  EXPECT_TRUE(said("V1.4 cash-flow detection: today's executions were unreadable or contained an unrecognised fill"));
  // No cycle had stored a snapshot before, so an untouched one still has an empty date. A date of
  // June 4 would make the next cycle start its window after fills that were not seen.
  EXPECT_EQ(load_risk_state(config.paths.risk_state_path, clock).flow_snapshot_date, "");
  EXPECT_EQ(in.risk_assessment.mode, "normal");
}

// ---- a cash-flow day

struct FlowCase {
  const char* name;
  const char* cash;  // day two
  const char* nlv;
  const char* alert_part;  // "" for none
  const char* week_start;  // the governor's anchor after the day
  const char* mode;
};

class E2ECashFlowDay : public E2EDecisionInputs, public ::testing::WithParamInterface<FlowCase> {};

TEST_P(E2ECashFlowDay, TransfersMoveTheAnchorsTradingDoesNot) {
  const FlowCase& f = GetParam();
  account("50000", "10000", "20000");
  {
    const DecisionInputs thursday = gather_decision_inputs(call(), clock);
    ASSERT_EQ(thursday.risk_assessment.mode, "normal");
  }  // the day's cycle ends: its broker disconnects
  // Read back from disk, because the second day starts from this file and not from anything held
  // in memory.
  V13RiskState stored = load_risk_state(config.paths.risk_state_path, clock);
  EXPECT_EQ(stored.flow_snapshot_date, "2026-06-04");
  EXPECT_EQ(stored.flow_cash_snapshot, "10000");
  EXPECT_EQ(stored.week_start_equity, "50000.00");

  // The counts below are meant for Friday alone.
  events.clear();
  at(day_of(2026, 6, 5));
  // ExcessLiquidity stays at 20000, which is over 36 % of either equity used here, so margin modes
  // do not mix into the result.
  account(f.nlv, f.cash, "20000");
  const DecisionInputs friday = gather_decision_inputs(call(), clock);
  stored = load_risk_state(config.paths.risk_state_path, clock);
  EXPECT_EQ(stored.week_start_equity, f.week_start);
  EXPECT_EQ(stored.flow_snapshot_date, "2026-06-05");
  EXPECT_EQ(stored.flow_cash_snapshot, f.cash);
  EXPECT_EQ(friday.risk_assessment.mode, f.mode);
  std::vector<Event> flow_alerts;
  // A cash flow and a risk mode both arrive as risk_alert; the threshold key picks out the cash
  // flows.
  for (const auto& e : of_type("risk_alert"))
    if (e.payload.is_object() && e.payload.contains("threshold")) flow_alerts.push_back(e);
  if (std::string(f.alert_part).empty()) {
    EXPECT_TRUE(flow_alerts.empty());
  } else {
    ASSERT_EQ(flow_alerts.size(), 1u);
    EXPECT_THAT(flow_alerts[0].message, HasSubstr(f.alert_part));
    EXPECT_EQ(flow_alerts[0].payload["alert_level"], "detail");  // a paper account
  }
  // rfind with position 0 tests for a prefix, so a message that merely contains the words does not
  // count.
  const bool risk_alert = std::any_of(events.begin(), events.end(), [](const Event& e) {
    return e.message.rfind("RISK ALERT: mode=", 0) == 0;
  });
  EXPECT_EQ(risk_alert, std::string(f.mode) != "normal");
  if (std::string(f.mode) == "normal") {
    EXPECT_TRUE(friday.entry_block_reasons.empty());
  } else {
    ASSERT_EQ(friday.entry_block_reasons.size(), 1u);
    // The anchor stays at 50000 while equity falls to 45000: 5000 / 50000 = 10.00 %.
    EXPECT_EQ(friday.entry_block_reasons[0], "risk mode weekly_derisk: weekly drawdown 10.00% reached de-risk gate");
  }
}

// A deposit lifts cash from 10000 to 15000, so the anchor moves by the same 5000 to 55000. A
// withdrawal lowers it to 45000, which equals the new equity and leaves no drawdown.
INSTANTIATE_TEST_SUITE_P(
    Friday, E2ECashFlowDay,
    ::testing::Values(
        FlowCase{"Deposit", "15000", "55000", "EXTERNAL CASH FLOW: DEPOSIT of 5000.00", "55000.00", "normal"},
        FlowCase{"Withdrawal", "5000", "45000", "EXTERNAL CASH FLOW: WITHDRAWAL of 5000.00", "45000.00", "normal"},
        // The same fall in equity with the cash unchanged is a trading loss.
        FlowCase{"TradingLoss", "10000", "45000", "", "50000.00", "weekly_derisk"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvik::live

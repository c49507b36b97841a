// The whole decision cycle's way out: the gateway the cycle opened is let go once, with its
// line, after the last step.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "live/stops_fixture.h"
#include "live/v1_4_fixtures.h"
#include "orvik_trader/error.h"
#include "orvik_trader/live/v1_4/book/reconcile.h"
#include "orvik_trader/live/v1_4/cycle/decision_plan.h"
#include "orvik_trader/live/v1_4/state/config.h"
#include "support/data_folder.h"
#include "tws_sim/sim.h"

namespace orvik::live {

namespace {

using ::testing::HasSubstr;
using test_support::eastern;

using test_support::day_of;
using test_support::rising_daily_csv;

// Runs run_decision_cycle_v1_4 once from start to end and checks what it said, sent and returned.
// SetUp fills a week folder and scripts the account, and call() packs both into a
// DecisionCycleCall. While the cycle runs, its status callback fills lines and the dispatcher
// fills event_types; the test then reads these, the result and the simulator's placed orders. The
// simulator has to be started before call(), because the settings carry the port it returned.
broker::tws::Bar minute_bar(const char* hhmm, const char* close) {
  broker::tws::Bar b;
  b.date = fmt::format("20260604 {}:00 US/Eastern", hhmm);
  b.open = b.high = b.low = b.close = decimal_from(close);
  b.volume = Decimal(30);
  b.wap = decimal_from(close);
  b.bar_count = 1;
  return b;
}

class E2EDecisionCycle : public orvik::test::DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    // The resets come before anything connects, so the test does not depend on what ran earlier in
    // the same process.
    broker::reset_connect_stamps_for_tests();
    reset_short_alert_memory_for_tests();
    reset_reconcile_held_memory_for_tests();
    set_event_dispatcher([this](std::string_view t, std::string_view, const json&) { event_types.emplace_back(t); });
    const fs::path week = data() / "weeks" / "June 1, 2026 week V1.3";
    fs::create_directories(week);
    config = make_v13_config(week, V1Limits{});
    test_support::write_text(config.paths.watchlist_path, "AAPL\n");
    // The figures meet the minute closes set below: 400 + 120 × 0.5 = 460 for SPY and 300 + 120 ×
    // 0.6 = 372 for QQQ.
    test_support::write_text(config.paths.data_dir / "spy_5y_1d_regular_hours.csv",
                             rising_daily_csv(day_of(2026, 6, 3), 120, 400, 0.5));
    test_support::write_text(config.paths.data_dir / "qqq_5y_1d_regular_hours.csv",
                             rising_daily_csv(day_of(2026, 6, 3), 120, 300, 0.6));
    port_ = sim_.start();
    sim_.add_account("DU111", "USD");
    const SysTime t = eastern(2026, 6, 4, 15, 55);
    // Engine and simulator get the same instant, so the 15:53 and 15:54 bars lie just before "now"
    // on both sides.
    clock.set(t);
    sim_.set_time(t);
    // The first element spells out std::pair to fix the element type; the bare braces after it
    // could not be deduced by themselves.
    for (const auto& [symbol, close] : {std::pair{"SPY", "460.00"}, {"QQQ", "372.00"}, {"AAPL", "190.00"}})
      sim_.set_bars(symbol, {minute_bar("15:53", close), minute_bar("15:54", close)}, "", "1 min");
    sim_.set_account_value("DU111", "NetLiquidation", "50000", "USD");
    sim_.set_account_value("DU111", "TotalCashValue", "10000", "USD");
    sim_.set_ledger_value("DU111", "USD", "CashBalance", "10000");
    sim_.set_account_value("DU111", "ExcessLiquidity", "20000", "USD");
  }
  void TearDown() override {
    sim_.stop();
    // The dispatcher captured this, so it is replaced before the fixture is destroyed.
    set_event_dispatcher({});
    DataFolderTest::TearDown();
  }
  DecisionCycleCall call() {
    DecisionCycleCall c;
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
    c.status = [this](std::string_view l) { lines.emplace_back(l); };
    c.make_broker = [](const Settings& settings, Clock& clock) {
      broker::IBKRBrokerOptions o;
      // The options hold a pointer, not a copy: the clock has to outlive the broker.
      o.clock = &clock;
      return std::make_unique<testing::QuickBroker>(settings, o);
    };
    return c;
  }
  std::size_t disconnect_lines() const {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), "Disconnecting from IBKR."));
  }

  tws_sim::Simulator sim_;
  int port_ = 0;
  SimulatedClock clock{eastern(2026, 6, 4)};
  V13Config config;
  std::vector<std::string> event_types;
  std::vector<std::string> lines;
};

TEST_F(E2EDecisionCycle, FinishedCycleDisconnectsOnceAfterItsLastStep) {
  const DecisionCycleResult result = run_decision_cycle_v1_4(call(), clock);
  EXPECT_EQ(disconnect_lines(), 1u);
  // Stops the test here when nothing was said, since back() on an empty vector is undefined.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Disconnecting from IBKR.");
  EXPECT_EQ(std::count(event_types.begin(), event_types.end(), "account_status"), 1);
  EXPECT_FALSE(result.market_regime.composite_regime_label.empty());
  EXPECT_TRUE(fs::exists(result.html_report));
  // The watchlist name without zones was decided (skipped with its reason), never sent.
  ASSERT_EQ(result.decisions.size(), 1u);
  EXPECT_EQ(result.decisions[0].symbol, "AAPL");
  EXPECT_FALSE(result.decisions[0].approved);
  EXPECT_TRUE(sim_.placed_orders().empty());
}

}  // namespace
}  // namespace orvik::live

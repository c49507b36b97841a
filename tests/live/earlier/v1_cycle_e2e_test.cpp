// The V1 decision cycle end to end: the real gateway against the loopback simulator on the
// simulated clock, a small scripted paper account per case.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "live/earlier/earlier_fixture.h"
#include "orvik_trader/json_io.h"
#include "orvik_trader/live/earlier/v1_cycle.h"

namespace orvik::live::earlier::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class E2EV1Cycle : public EarlierE2E {
 protected:
  void SetUp() override {
    EarlierE2E::SetUp();
    config = v1_config();
    write_week(config);
    save_state(config.paths.state_path, {{"AAPL", held_aapl()}});
  }
  CycleResult run() {
    CycleOptions o;
    prepare(o);
    return run_decision_cycle(config, o);
  }
  const SignalDecision* decision_of(const CycleResult& r, const std::string& symbol) {
    for (const auto& d : r.decisions)
      if (d.symbol == symbol) return &d;
    return nullptr;
  }
  json order_log(const std::string& day = "2026-06-04") {
    return parse_json(read_text(only_file(config.paths.log_dir, "sivra_v1_orders_" + day + "_")));
  }

  V1Config config;
};

// The exit fills at once; the entry rests and fills only as the cycle cancels what is left
// of it: those shares are in the book with the broker's quantity, not lost to it.
TEST_F(E2EV1Cycle, EntryExitAndALateFillEndInTheBookWithTheBrokersQuantities) {
  fill_sells();
  on_cancel = [this](long long id) {
    if (id == ids["MSFT"]) sim_.fill(id, 120, "50.05");
  };
  const CycleResult r = run();

  const SignalDecision* buy = decision_of(r, "MSFT");
  ASSERT_NE(buy, nullptr);
  EXPECT_EQ(buy->action, "BUY");
  EXPECT_EQ(buy->quantity, 300);  // the notional cap: 15 % of 100000 at 50.00
  EXPECT_EQ(buy->limit_price, decimal_from("50.13"));
  const SignalDecision* sell = decision_of(r, "AAPL");
  ASSERT_NE(sell, nullptr);
  EXPECT_EQ(sell->action, "SELL");
  EXPECT_THAT(placed_actions(), ::testing::ElementsAre("SELL AAPL", "BUY MSFT"));
  EXPECT_EQ(sim_.order(ids["MSFT"])->status, "Cancelled");

  const PositionBook book = load_state(config.paths.state_path);
  ASSERT_EQ(book.size(), 1u);
  ASSERT_TRUE(book.count("MSFT"));
  EXPECT_EQ(book.at("MSFT").quantity, 120);
  EXPECT_EQ(book.at("MSFT").entry_date, "2026-06-04");
  EXPECT_EQ(book.at("MSFT").zone_id, "M1");
  EXPECT_EQ(book.at("MSFT").notes, "created by Sivra V1 decision cycle; quantity/avg cost synced from IBKR position");

  const json log = order_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["symbol"], "AAPL");
  EXPECT_EQ(log[1]["order_id"], ids["MSFT"]);
  EXPECT_EQ(log[1]["transmit"], true);
  EXPECT_TRUE(log[1].contains("ibkr_order_report"));
  EXPECT_EQ(log[1]["ibkr_account_snapshot"]["NetLiquidation:USD"], "100000");
  EXPECT_TRUE(fs::exists(r.report_html));
  EXPECT_TRUE(said("IBKR no longer shows AAPL as long; managed state will not track it."));
  EXPECT_TRUE(said("IBKR position confirmed for MSFT; managed state will track it."));
}

// The BUY's report never comes and the broker does not confirm its cancel: the order is in
// the log with its id and the book keeps the planned entry until the broker shows it.
TEST_F(E2EV1Cycle, BuyWhoseReportAndCancelTimeOutStaysInTheLogAndTheBook) {
  write_text(config.paths.watchlist_path, "MSFT\n");
  save_state(config.paths.state_path, {});
  sim_.set_position("DU111", "AAPL", 0, "0");
  sim_.stall(tws_sim::Request::PlaceOrder);
  sim_.stall(tws_sim::Request::CancelOrder);
  run();

  const json log = order_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["order_id"], ids["MSFT"]);
  const PositionBook book = load_state(config.paths.state_path);
  ASSERT_TRUE(book.count("MSFT"));
  EXPECT_EQ(book.at("MSFT").quantity, 300);
  EXPECT_THAT(book.at("MSFT").notes, HasSubstr("BUY not yet confirmed by IBKR"));
}

// Neither an unreadable account value nor a stale candle may lead to a BUY at the broker;
// the exit still goes.
struct NoBuyCase {
  const char* name;
  bool without_net_liquidation;
  bool stale_bars;
  const char* reason_start;
};

class E2EV1NoBuy : public E2EV1Cycle, public ::testing::WithParamInterface<NoBuyCase> {};

TEST_P(E2EV1NoBuy, EntryIsSkippedAndNoBuyIsSent) {
  const NoBuyCase& c = GetParam();
  if (c.without_net_liquidation) {
    sim_.set_account_value("DU111", "NetLiquidation", "", "USD");
  }
  if (c.stale_bars) bars("15:40", "15:41");
  fill_sells();
  const CycleResult r = run();

  const SignalDecision* msft = decision_of(r, "MSFT");
  ASSERT_NE(msft, nullptr);
  EXPECT_EQ(msft->action, "SKIP");
  EXPECT_FALSE(msft->approved);
  EXPECT_THAT(msft->reason, StartsWith(c.reason_start));
  EXPECT_THAT(placed_actions(), ::testing::ElementsAre("SELL AAPL"));
  EXPECT_FALSE(load_state(config.paths.state_path).count("MSFT"));
}

INSTANTIATE_TEST_SUITE_P(Cases, E2EV1NoBuy,
                         ::testing::Values(NoBuyCase{"NoNetLiquidation", true, false, "IBKR NetLiquidation unreadable"},
                                           NoBuyCase{"StaleCandle", false, true,
                                                     "stale/delayed intraday data - entry BLOCKED: "}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(E2EV1Cycle, FileOnlyRunReadsThePriceFilesAndLeavesTheStateAlone) {
  const std::string before = read_text(config.paths.state_path);
  CycleOptions o;
  o.status = [this](std::string_view l) { lines.emplace_back(l); };
  o.clock = &clock;
  o.session_date = day_of(2026, 6, 3);
  const CycleResult r = run_decision_cycle(config, o);

  EXPECT_EQ(read_text(config.paths.state_path), before);
  EXPECT_TRUE(sim_.placed_orders().empty());
  EXPECT_TRUE(said("Loading saved daily candle for MSFT."));
  const json log = order_log("2026-06-03");
  ASSERT_EQ(log.size(), 1u);  // the AAPL exit: its closes lie below the zone
  EXPECT_EQ(log[0]["symbol"], "AAPL");
  EXPECT_EQ(log[0]["order_id"], "");
  EXPECT_TRUE(fs::exists(r.report_html));
}

}  // namespace
}  // namespace orvik::live::earlier::testing

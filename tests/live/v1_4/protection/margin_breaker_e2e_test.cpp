#include <fstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "live/v1_4/protection/protect_fixture.h"
#include "orvik_trader/env.h"
#include "orvik_trader/live/v1_4/protection/margin_breaker.h"
#include "orvik_trader/live/v1_4/protection/safe_sell.h"
#include "orvik_trader/live/v1_4/protection/splits.h"
#include "orvik_trader/live/v1_4/protection/stop_safety_check.h"
#include "orvik_trader/live/v1_4/sessions/maintenance_paths.h"

namespace orvik::live::testing {
namespace {

using ::testing::HasSubstr;

// NetLiquidation 100,000 USD in regular hours on Thursday 4 June 2026; AAA is held 100 sh
// under a bot stop, trades at 45.00, and has a daily history in the week's price folder.
class E2EMarginBreaker : public ProtectE2E {
 protected:
  void SetUp() override {
    ProtectE2E::SetUp();
    quiet_regular_hours_session();
    sim().set_account_value("DU111", "NetLiquidation", "100000", "USD");
    history("AAA");
    history("SPY");
    sim().set_position("DU111", "AAA", 100, "45.00");
    stop = place_bot_stop("AAA", 100);
    store(managed("AAA", 100, "41.20", std::to_string(stop)));
    fifteen_minute_bar("AAA", "45.00");
    quote("AAA", "45.00", "45.02");
  }
  void history(const std::string& symbol) {
    const auto path = _source_price_csv_path(config, symbol);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path);
    out << "timestamp,open,high,low,close,volume\n";
    for (int d = 1; d <= 29; ++d)
      out << fmt::format("2026-05-{:02d},45.0,46.0,44.0,45.0,100000.0\n", d);
  }
  void excess(const std::string& value) { sim().set_account_value("DU111", "ExcessLiquidity", value, "USD"); }
  // Open bot BUY orders that do not fill (no quote for the symbol).
  std::vector<long long> open_buys(int n) {
    std::vector<long long> ids;
    for (int i = 0; i < n; ++i) {
      ids.push_back(broker().place_signal_order(
          TradeSignal(BotType::SWING_TRADER, "BUYX", OrderSide::BUY, 10, OrderKind::LIMIT, decimal_from("10.00")), true));
      await_sim_order(ids.back());
    }
    return ids;
  }
  std::vector<V13StopCheck> breaker(bool transmit, bool allowed = true) {
    const broker::PositionMap held = broker::ibkr_position_map(broker().positions());
    MarginBreakerInputs in;
    in.transmit = transmit;
    in.actions_allowed = allowed;
    in.settings = &settings;
    in.managed = book();
    in.held = &held;
    std::vector<V13StopCheck> rows;
    run_intraday_margin_breaker(broker(), config, in, rows, say(), clock);
    return rows;
  }
  std::vector<SentEvent> alerts_with(const std::string& part) {
    std::vector<SentEvent> out;
    for (const auto& e : events_of("risk_alert"))
      if (e.message.find(part) != std::string::npos) out.push_back(e);
    return out;
  }
  std::vector<tws_sim::PlaceOrder> sells() {
    std::vector<tws_sim::PlaceOrder> out;
    for (const auto& o : placed())
      if (o.order.action == "SELL" && o.order.order_type != "STP") out.push_back(o);
    return out;
  }

  long long stop = 0;
};

TEST_F(E2EMarginBreaker, ActsByThresholdAndSellsWholePositionsAtTheTwoLowest) {
  struct Case {
    std::string name, el, mode;
    bool transmit;
    int buys;
    bool cancel_alert, exits_only_alert;
    std::size_t sell_rows, sells_sent;
  };
  const std::vector<Case> cases{
      {"caution", "28000", "caution", true, 1, false, false, 0, 0},
      {"block", "24000", "block", true, 2, true, false, 0, 0},
      {"block without buys", "24000", "block", true, 0, false, false, 0, 0},
      {"exits only", "18000", "exits_only", true, 1, true, true, 0, 0},
      {"hard de-risk", "12000", "hard_derisk", true, 0, false, true, 1, 1},
      {"emergency, what-if", "8000", "emergency", false, 1, false, true, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    events.clear();
    lines.clear();
    excess(c.el);
    const std::vector<long long> buys = open_buys(c.buys);
    const auto rows = breaker(c.transmit);

    const auto status = events_of("margin_status");
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].payload["el_mode"], c.mode);
    EXPECT_EQ(status[0].payload["net_liquidation"], "100000.00");
    EXPECT_EQ(status[0].payload["excess_liquidity"], decimal_from(c.el).to_string() + ".00");

    const auto cancelled = alerts_with("open bot BUY order(s).");
    ASSERT_EQ(cancelled.size(), c.cancel_alert ? 1u : 0u);
    if (c.cancel_alert) {
      EXPECT_THAT(cancelled[0].message, HasSubstr("< 25% — cancelled " + std::to_string(c.buys)));
      EXPECT_EQ(cancelled[0].payload["cancelled"].size(), static_cast<std::size_t>(c.buys));
    }
    for (long long id : buys) {
      EXPECT_EQ(sim().order(id)->status, c.cancel_alert ? "Cancelled" : "Submitted") << id;
    }
    EXPECT_EQ(alerts_with("MARGIN EXITS-ONLY: ExcessLiquidity").size(), c.exits_only_alert ? 1u : 0u);

    ASSERT_EQ(rows.size(), c.sell_rows);
    const auto sent = sells();
    ASSERT_EQ(sent.size(), c.sells_sent);
    if (c.sell_rows) {
      EXPECT_EQ(rows[0].symbol, "AAA");
      EXPECT_TRUE(rows[0].approved);
      EXPECT_EQ(rows[0].quantity, 100);
    }
    if (c.sells_sent) {
      EXPECT_EQ(sent[0].order.order_type, "LMT");
      EXPECT_EQ(sent[0].order.tif, "DAY");
      EXPECT_EQ(sent[0].order.lmt_price, decimal_from("44.89"));
      EXPECT_EQ(sent[0].order.total_quantity, Decimal(100));
      EXPECT_EQ(sim().order(stop)->status, "Cancelled");
      EXPECT_EQ(sim().position("DU111", "AAA"), 0);
      EXPECT_FALSE(book().count("AAA"));
      EXPECT_FALSE(alerts_with("MARGIN HARD DE-RISK (intraday): trimming ['AAA']").empty());
    } else {
      EXPECT_EQ(sim().order(stop)->status, "Submitted");
    }
    if (!c.transmit) {
      EXPECT_TRUE(said("MARGIN (what-if): EL 8.0% < 25% — would cancel open bot BUY orders."));
    }
  }
}

TEST_F(E2EMarginBreaker, RepairOnlyAndPreMarketChecksOnlyPublishTheReading) {
  excess("12000");
  const std::vector<long long> buys = open_buys(1);
  for (const bool premarket : {false, true}) {
    SCOPED_TRACE(premarket ? "pre-market" : "repair only");
    events.clear();
    StopCheckOptions o;
    o.repair_only = !premarket;
    o.premarket = premarket;
    const auto rows = run_stop_safety_check_v1_4(config, true, true, &settings, say(), {}, &broker(), clock, o);
    EXPECT_EQ(events_of("margin_status").size(), 1u);
    EXPECT_TRUE(alerts_with("MARGIN").empty());
    for (const auto& r : rows) EXPECT_NE(r.action, "SELL");
  }
  EXPECT_EQ(sim().order(buys[0])->status, "Submitted");
  EXPECT_TRUE(sells().empty());
}

TEST_F(E2EMarginBreaker, UnreadableNetLiquidationDoesNothing) {
  sim().set_account_value("DU111", "NetLiquidation", "", "USD");
  excess("8000");
  const std::vector<long long> buys = open_buys(1);
  EXPECT_TRUE(breaker(true).empty());
  EXPECT_TRUE(events_of("margin_status").empty());
  EXPECT_TRUE(events_of("risk_alert").empty());
  EXPECT_EQ(sim().order(buys[0])->status, "Submitted");
}

// A margin low that lasts over many checks mails once; a deeper mode is news and mails
// again; once back at "block" or better, the next fall starts a new episode.
TEST_F(E2EMarginBreaker, OneMailPerLowMarginEpisode) {
  struct Step {
    std::string el;
    bool mailed;
  };
  const std::vector<Step> steps{{"18000", true}, {"18000", false}, {"19000", false}, {"12000", true},
                                {"18000", false}, {"24000", false}, {"18000", true}};
  ManagedBook none;
  save_v13_state(config.paths.state_path, none, clock);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("check " + std::to_string(i + 1));
    events.clear();
    excess(steps[i].el);
    breaker(true);
    const auto warning = alerts_with("MARGIN EXITS-ONLY");
    if (steps[i].el == "24000") {
      EXPECT_TRUE(warning.empty());
      continue;
    }
    ASSERT_EQ(warning.size(), 1u);
    EXPECT_EQ(warning[0].payload.value("alert_level", "mail"), steps[i].mailed ? "mail" : "skip");
  }
}

}  // namespace
}  // namespace orvik::live::testing

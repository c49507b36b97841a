#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "live/v1_4/protection/protect_fixture.h"
#include "orvik_trader/live/v1_4/protection/eth_exit.h"
#include "orvik_trader/live/v1_4/protection/pending_cancels.h"
#include "orvik_trader/live/v1_4/protection/stops_confirmed.h"

namespace orvik::live::testing {
namespace {

using ::testing::HasSubstr;

// 100 AAPL held before the open with a resting 100-share stop at 40.50 (collar 39.89).
class E2EEthExit : public ProtectE2E {
 protected:
  void SetUp() override {
    ProtectE2E::SetUp();
    at(7, 0);
    sim().set_position("DU111", "AAPL", 100, "45.00");
    stop_id = place_bot_stop("AAPL", 100, "40.50");
    store(managed("AAPL", 100, "40.50", std::to_string(stop_id)));
    quote("AAPL", "40.00", "40.05");
  }
  std::string exit(bool emergency = false) {
    return execute_eth_controlled_exit(broker(), config, "AAPL", book()["AAPL"], sim().position("DU111", "AAPL"),
                                       emergency, &settings, say(), clock);
  }
  std::vector<std::int64_t> child_sizes() {
    std::vector<std::int64_t> out;
    for (const auto& o : placed())
      if (o.order.order_type == "LMT") out.push_back(o.order.total_quantity->to_int64().value_or(-1));
    return out;
  }
  long long stop_id = 0;
};

TEST_F(E2EEthExit, SellsInChildrenInsideTheCollarAndClosesThePosition) {
  const std::string out = exit();
  EXPECT_EQ(out, "sold 100/100 sh via 3 child order(s); 0 sh remain");
  EXPECT_EQ(child_sizes(), (std::vector<std::int64_t>{34, 34, 32}));
  for (const auto& o : placed()) {
    if (o.order.order_type != "LMT") continue;
    EXPECT_TRUE(o.order.outside_rth);
    EXPECT_EQ(o.order.tif, "DAY");
    EXPECT_EQ(o.order.lmt_price, decimal_from("39.99"));
  }
  EXPECT_EQ(sim().position("DU111", "AAPL"), 0);
  EXPECT_EQ(sim().order(stop_id)->status, "Cancelled");
  EXPECT_FALSE(book().count("AAPL"));
  EXPECT_TRUE(any_event_contains("risk_alert", "ETH exit AAPL: SOLD all 100/100 sh in extended hours"));
  const auto closed = events_of("position_closed");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].message, "ETH exit AAPL: closed 100 sh @ 40.00 (extended-hours stop exit)");
  EXPECT_EQ(closed[0].payload["alert_level"], "skip");
  EXPECT_EQ(closed[0].payload["close_price"], "40.00");
  EXPECT_TRUE(said("ETH exit AAPL: child filled 34 @~40.00; 66 sh remain."));
}

TEST_F(E2EEthExit, BidBelowTheCollarSendsNothingAndClearsTheGuard) {
  quote("AAPL", "39.85", "39.90");
  EXPECT_EQ(exit(), "sold 0/100 sh via 1 child order(s); 100 sh remain");
  EXPECT_EQ(signal_orders(), 0u);
  EXPECT_TRUE(said("ETH exit AAPL: bid 39.85 below slippage collar 39.89; deferring"));
  EXPECT_EQ(book()["AAPL"].eth_exit_state, "");
  EXPECT_EQ(sim().order(stop_id)->status, "PreSubmitted");
}

TEST_F(E2EEthExit, ChildRejectedForOutsideHoursRoutingSetsTheCooldown) {
  sim().reject({201, "Order rejected - reason:Outside of regular trading hours orders are not allowed", "Inactive", ""});
  const std::string out = exit();
  EXPECT_EQ(out, "sold 0/100 sh via 1 child order(s); 100 sh remain [BLOCKED: ETH routing rejected \xe2\x80\x94 "
                 "cooldown until next session]");
  EXPECT_EQ(book()["AAPL"].eth_exit_state, "eth_routing_blocked");
  EXPECT_EQ(child_sizes().size(), 1u);
  EXPECT_TRUE(any_event_contains("risk_alert", "REJECTED/Inactive (201 Order rejected - reason:Outside of regular"));
  // The next window gives one fresh retry; so does the first stop check in regular hours.
  _clear_eth_routing_blocks(config, clock, say(), &broker());
  EXPECT_EQ(book()["AAPL"].eth_exit_state, "");
  _set_eth_exit_state(config, clock, "AAPL", "eth_routing_blocked");
  _clear_eth_routing_blocks_at_rth_open(config, clock, say());
  EXPECT_EQ(book()["AAPL"].eth_exit_state, "eth_routing_blocked");
  at(9, 31);
  _clear_eth_routing_blocks_at_rth_open(config, clock, say());
  EXPECT_EQ(book()["AAPL"].eth_exit_state, "");
  EXPECT_TRUE(said("Stop check: cleared the extended-hours routing cooldown for AAPL now that regular hours are open"));
}

TEST_F(E2EEthExit, UnconfirmedChildCancelHaltsQueuesAndKeepsTheGuard) {
  sim().set_auto_fill(false);
  sim().set_cancel_outcome("PendingCancel", false);
  const std::string out = exit();
  EXPECT_THAT(out, HasSubstr("[HALTED: child cancel unconfirmed"));
  EXPECT_EQ(child_sizes().size(), 1u);
  EXPECT_EQ(book()["AAPL"].eth_exit_state, "pending_eth_exit");
  const json q = queue();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0]["kind"], "eth_child_exit");
  EXPECT_EQ(sim().order(stop_id)->status, "PreSubmitted");
}

TEST_F(E2EEthExit, ChildThatFilledButWhoseCancelIsUnconfirmedStillHaltsAndFollowsUp) {
  sim().set_cancel_outcome("PendingCancel", false);
  sim().set_auto_fill(false);
  quick().before_cancel = [&](long long id) {
    if (id != stop_id) sim().fill(id, 20, "40.00");
  };
  const std::string out = exit();
  EXPECT_THAT(out, HasSubstr("sold 20/100 sh via 1 child order(s); 80 sh remain [HALTED"));
  const auto p = book()["AAPL"];
  EXPECT_EQ(p.quantity, 80);
  EXPECT_EQ(p.eth_exit_state, "pending_eth_exit");
  // The old stop's cancel is unconfirmed too: nothing new is placed beside it.
  EXPECT_EQ(placed().size(), 2u);
}

// Regular hours open while the exit is under way: the 100-share GTC stop goes live at 09:30,
// so no child may still work then and the stop must already be resized to what is left.
TEST_F(E2EEthExit, NoShareIsSoldTwiceWhenRegularHoursOpenMidExit) {
  at(9, 29, 20);
  // Each child takes the broker 20 seconds of market time.
  quick().after_signal = [&](const TradeSignal&, long long) { step(20); };
  const std::string out = exit();
  EXPECT_EQ(out, "sold 34/100 sh via 2 child order(s); 66 sh remain");
  EXPECT_EQ(child_sizes(), (std::vector<std::int64_t>{34}));
  EXPECT_TRUE(said("ETH exit AAPL: regular hours open within 30s; NOT sending another child"));
  EXPECT_EQ(sim().order(stop_id)->status, "Cancelled");
  const auto p = book()["AAPL"];
  EXPECT_EQ(p.quantity, 66);
  EXPECT_EQ(p.stop_status, "submitted");
  EXPECT_EQ(p.eth_exit_state, "");
  EXPECT_EQ(placed().back().order.total_quantity, Decimal(66));
  // The open: the price is below the stop, the resized stop sells what is left and no more.
  at(9, 30, 1);
  EXPECT_EQ(sim().position("DU111", "AAPL"), 0);
}

TEST_F(E2EEthExit, AFailureAfterAChildFilledStillFollowsUpTheSale) {
  std::vector<long long> children;
  quick().after_signal = [&](const TradeSignal&, long long id) { children.push_back(id); };
  // The report wait of the second child fails once.
  bool failed = false;
  quick().before_wait = [&](long long id) {
    if (children.size() == 2 && id == children[1] && !failed) {
      failed = true;
      throw broker::IBKRConnectionError("socket closed");
    }
  };
  EXPECT_THROW(exit(), broker::IBKRConnectionError);
  const auto p = book()["AAPL"];
  // The 34 shares the first child sold are off the record and the 100-share stop is gone.
  EXPECT_EQ(p.quantity, 66);
  EXPECT_EQ(sim().order(stop_id)->status, "Cancelled");
  // The second child's fate was never read: it is queued and keeps the guard.
  EXPECT_EQ(p.eth_exit_state, "pending_eth_exit");
  ASSERT_EQ(queue().size(), 1u);
  EXPECT_EQ(queue()[0]["kind"], "eth_child_exit");
  EXPECT_TRUE(any_event_contains("position_closed", "ETH exit AAPL: sold 34 sh @ 40.00 (partial extended-hours stop exit; 66 sh remain)"));
}

TEST_F(E2EEthExit, StuckGuardIsReleasedAtWindowStartOnlyWhenNothingExplainsIt) {
  _set_eth_exit_state(config, clock, "AAPL", "pending_eth_exit");
  // A child still resting keeps it.
  sim().set_auto_fill(false);
  const long long child = broker().place_signal_order(
      TradeSignal(BotType::SWING_TRADER, "AAPL", OrderSide::SELL, 34, OrderKind::LIMIT, decimal_from("39.99"), true),
      true);
  await_sim_order(child);
  _clear_eth_routing_blocks(config, clock, say(), &broker());
  EXPECT_EQ(book()["AAPL"].eth_exit_state, "pending_eth_exit");
  // A queued child keeps it too.
  broker().cancel_order(child, 1.0);
  _record_pending_cancel(config, clock, "AAPL", json(child), say(), CANCEL_KIND_ETH_CHILD);
  _clear_eth_routing_blocks(config, clock, say(), &broker());
  EXPECT_EQ(book()["AAPL"].eth_exit_state, "pending_eth_exit");
  // Nothing queued, nothing resting: released with an alert.
  save_risk_state(config.paths.risk_state_path, V13RiskState{}, clock);
  _clear_eth_routing_blocks(config, clock, say(), &broker());
  EXPECT_EQ(book()["AAPL"].eth_exit_state, "");
  EXPECT_TRUE(any_event_contains("risk_alert", "AAPL: a STUCK pending_eth_exit guard was cleared at ETH-window start"));
}

TEST_F(E2EEthExit, AccountStatusOutsideRegularHours) {
  sim().set_account_value("DU111", "NetLiquidation", "100000.00", "USD");
  sim().set_account_value("DU111", "ExcessLiquidity", "22000.00", "USD");
  _emit_account_status_display(config, broker(), say(), clock);
  const auto ev = events_of("margin_status");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].message, "Out-of-RTH ExcessLiquidity 22.0% of NetLiq \xe2\x80\x94 mode block.");
  EXPECT_EQ(ev[0].payload["el_mode"], "block");
  EXPECT_EQ(ev[0].payload["alert_level"], "skip");
}

}  // namespace
}  // namespace orvik::live::testing

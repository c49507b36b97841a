/*
 * Drives the regular-hours stop failsafe and the safe-sell preparation against a simulated broker,
 * checking orders, alerts and the saved record. A table first settles which single quote counts as
 * a breach. The failsafe tests then repeat passes ten seconds apart, with `breaches` carrying the
 * count from one to the next, until the fourth breach in a row sells or alerts. The last group
 * calls the preparation directly: it clears resting sell orders, re-reads the quantity and returns
 * a share count, with a reason when the sale must wait. Both groups start from the same position
 * and stop.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "live/v1_4/protection/protect_fixture.h"
#include "orvik_trader/live/v1_4/protection/safe_sell.h"
#include "orvik_trader/live/v1_4/protection/stops_confirmed.h"

namespace orvik::live::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The age is fixed at half a second, so the rows of the table differ in their prices alone.
broker::Quote q(const char* bid, const char* ask) {
  broker::Quote out;
  out.bid = Decimal::from_string(bid);
  out.ask = Decimal::from_string(ask);
  out.age_seconds = 0.5;
  return out;
}

struct FailsafeBreachCase {
  const char* bid;
  const char* ask;
  bool breaching;
};

class FailsafeBreachTable : public ::testing::TestWithParam<FailsafeBreachCase> {};

// Both conditions must hold for a stop of 100.00. 99.74/99.80 meets them, with a mid of 99.77.
// 99.76/99.80 has a mid of 99.78, yet its bid is not far enough below the stop. 99.70/100.40 has a
// low bid, but its mid of 100.05 is above the stop.
TEST_P(FailsafeBreachTable, BidBelowTheBufferAndMidAtTheStop) {
  const auto c = GetParam();
  const BreachVerdict v =
      evaluate_rth_failsafe_trigger(q(c.bid, c.ask), decimal_from("100.00"), V13RiskRules{}, std::nullopt, 0.0);
  // There is no earlier record, so a breach starts the count at 1.
  EXPECT_EQ(v.breach.count, c.breaching ? 1 : 0) << v.reason;
}

INSTANTIATE_TEST_SUITE_P(Quotes, FailsafeBreachTable,
                         ::testing::Values(FailsafeBreachCase{"99.74", "99.80", true},
                                           FailsafeBreachCase{"99.76", "99.80", false},
                                           FailsafeBreachCase{"99.70", "100.40", false}));

// 100 AAPL in regular hours with the bot's stop at 41.20 resting at the broker. The quote's
// last trade stays above the stop, so the simulated broker stop never triggers by itself.
class E2EFailsafe : public ProtectE2E {
 protected:
  void SetUp() override {
    ProtectE2E::SetUp();
    // State kept inside the safe-sell code outlives a fixture; without the reset, an alert sent
    // once in one test could be missing in the next.
    reset_safe_sell_memory_for_tests();
    at(11, 0);
    sim().set_position("DU111", "AAPL", 100, "45.00");
    // The stop goes in before the record, because the record has to name its order id.
    stop_id = place_bot_stop("AAPL", 100, "41.20");
    store(managed("AAPL", 100, "41.20", std::to_string(stop_id)));
  }
  // The defaults breach the 41.20 stop: the bid is 41.00, the mid 41.025, and the spread of 0.05
  // is far below 1 %.
  void breaching_quote(const char* bid = "41.00", const char* ask = "41.05", const char* last = "41.50") {
    tws_sim::Quote qt;
    qt.bid = Decimal::from_string(bid);
    qt.ask = Decimal::from_string(ask);
    qt.last = Decimal::from_string(last);
    sim().set_quote("AAPL", qt);
  }
  // One pass, then ten seconds on.
  void pass(bool transmit = true) {
    rth_stop_failsafe_pass(broker(), config, transmit, &settings, say(), breaches, clock);
    step(10);
  }
  // Counts market orders since the start of the test, filled ones included, so an expected 1 after
  // a sale also rules out a second one.
  std::size_t market_sells() {
    std::size_t n = 0;
    for (const auto& o : placed())
      if (o.order.order_type == "MKT") ++n;
    return n;
  }
  std::vector<SentEvent> alerts_with(const std::string& part) {
    std::vector<SentEvent> out;
    for (const auto& e : events_of("risk_alert"))
      if (e.message.find(part) != std::string::npos) out.push_back(e);
    return out;
  }
  std::map<std::string, BreachRecord> breaches;
  long long stop_id = 0;
};

// The first three passes, at 0, 10 and 20 seconds, only count. The fourth cancels the resting
// stop, sells all 100 shares and drops the position from the book.
TEST_F(E2EFailsafe, FourthBreachingPassCancelsTheStopAndSellsAtMarket) {
  breaching_quote();
  for (int i = 0; i < 3; ++i) pass();
  EXPECT_EQ(breaches["AAPL"].count, 3);
  EXPECT_EQ(market_sells(), 0u);
  pass();
  EXPECT_EQ(market_sells(), 1u);
  EXPECT_EQ(sim().order(stop_id)->status, "Cancelled");
  EXPECT_EQ(sim().position("DU111", "AAPL"), 0);
  EXPECT_FALSE(book().count("AAPL"));
  // Indexing creates a default record where none exists, so this holds whether the entry was reset
  // or erased.
  EXPECT_EQ(breaches["AAPL"], BreachRecord{});
  EXPECT_TRUE(any_event_contains("position_closed", "AAPL: RTH stop FAILSAFE fired \xe2\x80\x94 broker stop failed at "
                                                    "41.20; market-sold 100/100 sh (0 remain)."));
  EXPECT_TRUE(said("RTH failsafe AAPL: failsafe market-sold 100/100 sh; 0 remain."));
}

// The wide quote spreads 0.90 over a mid of 41.45, about 2.2 %. It wipes the count of 3 instead of
// pausing it, so it takes four new breaches, not one, to sell.
TEST_F(E2EFailsafe, AnUnusableQuoteInBetweenStartsTheCountAgain) {
  breaching_quote();
  pass();
  pass();
  pass();
  breaching_quote("41.00", "41.90");  // spread above 1 %
  pass();
  EXPECT_EQ(breaches["AAPL"], BreachRecord{});
  breaching_quote();
  for (int i = 0; i < 3; ++i) pass();
  EXPECT_EQ(market_sells(), 0u);
  pass();
  EXPECT_EQ(market_sells(), 1u);
}

// Calls the exit directly, without counting breaches. The hook fills the stop just before its
// cancel goes out, so the 100 shares are already gone; a market sell on top would leave the
// account short by 100.
TEST_F(E2EFailsafe, StopThatFillsWhileItIsCancelledMeansNoMarketSell) {
  quick().before_cancel = [&](long long id) {
    if (id == stop_id) sim().fill(stop_id, 100, "41.20");
  };
  const std::string out =
      execute_rth_failsafe_exit(broker(), config, "AAPL", book()["AAPL"], 100, &settings, say(), clock);
  EXPECT_EQ(out, "stop filled at cancel; position already closed; reconciled");
  EXPECT_EQ(market_sells(), 0u);
  EXPECT_EQ(sim().position("DU111", "AAPL"), 0);
  EXPECT_FALSE(book().count("AAPL"));
  EXPECT_TRUE(any_event_contains("position_closed", "AAPL: stop filled at cancel time during failsafe"));
}

// Twelve passes confirm the breach at every fourth one, which makes three alerts. Just the first
// is marked important; the repeats stay on record at level "skip". The stop keeps resting
// throughout, since this mode sends no orders.
TEST_F(E2EFailsafe, AlertOnlyMailsOncePerBreachEpisode) {
  config.risk_rules.rth_failsafe_mode = "alert_only";
  breaching_quote();
  for (int i = 0; i < 12; ++i) pass();
  auto confirmations = alerts_with("RTH STOP FAILSAFE (alert-only): AAPL");
  ASSERT_EQ(confirmations.size(), 3u);
  EXPECT_EQ(confirmations[0].payload["alert_level"], "important");
  EXPECT_EQ(confirmations[1].payload["alert_level"], "skip");
  EXPECT_EQ(confirmations[2].payload["alert_level"], "skip");
  EXPECT_EQ(market_sells(), 0u);
  EXPECT_EQ(sim().order(stop_id)->status, "Submitted");
  // Back above the stop ends the episode; the next breach mails again.
  breaching_quote("41.60", "41.65");
  pass();
  breaching_quote();
  for (int i = 0; i < 4; ++i) pass();
  confirmations = alerts_with("RTH STOP FAILSAFE (alert-only): AAPL");
  ASSERT_EQ(confirmations.size(), 4u);
  EXPECT_EQ(confirmations[3].payload["alert_level"], "important");
}

// A pass that may not transmit falls back to the alert, even though the configured mode was not
// changed to alert-only.
TEST_F(E2EFailsafe, WithoutTransmitItOnlyAlerts) {
  breaching_quote();
  for (int i = 0; i < 4; ++i) pass(false);
  EXPECT_EQ(alerts_with("RTH STOP FAILSAFE (alert-only): AAPL").size(), 1u);
  EXPECT_EQ(market_sells(), 0u);
}

// At 70 shares held against 100 managed, five breaching passes leave no count at all. The quantity
// is then put back to 100, so that the pending exit is the one thing holding the failsafe back.
TEST_F(E2EFailsafe, PartlySoldOrPendingExitPositionsAreLeftAlone) {
  breaching_quote();
  sim().set_position("DU111", "AAPL", 70, "45.00");
  for (int i = 0; i < 5; ++i) pass();
  EXPECT_EQ(breaches["AAPL"], BreachRecord{});
  sim().set_position("DU111", "AAPL", 100, "45.00");
  _set_eth_exit_state(config, clock, "AAPL", "pending_eth_exit");
  for (int i = 0; i < 5; ++i) pass();
  EXPECT_EQ(market_sells(), 0u);
  // A routing cooldown does not stop the failsafe.
  _set_eth_exit_state(config, clock, "AAPL", "eth_routing_blocked");
  for (int i = 0; i < 4; ++i) pass();
  EXPECT_EQ(market_sells(), 1u);
}

// Against the old stop of 41.20 a bid of 20.70 looks like a crash to half the price, but the
// broker holds 200 shares where the book has 100. Selling on that stale stop would dump a healthy
// position, so ten passes give no sale and a single alert.
TEST_F(E2EFailsafe, ImplausibleBidWithAChangedShareCountFreezesAndAlertsOnce) {
  // A two-for-one split the book was not told of: the broker doubled the shares and halved
  // its stop (to 20.60), and the whole market moved, bid, ask and last alike.
  sim().split("AAPL", 2, 1);
  breaching_quote("20.70", "20.75", "20.72");
  for (int i = 0; i < 10; ++i) pass();
  EXPECT_EQ(market_sells(), 0u);
  EXPECT_EQ(alerts_with("POSSIBLE STOCK SPLIT").size(), 1u);
  EXPECT_TRUE(said("RTH failsafe AAPL: possible corporate action (qty 200 vs 100); frozen."));
}

TEST_F(E2EFailsafe, BrokerPositionsUnreadableEndsThePassQuietly) {
  // The broker is used once before the stall, so that any first-use work is over and only the pass
  // itself meets the unanswered positions request.
  broker();
  sim().stall(tws_sim::Request::Positions);
  pass();
  sim().release_stalled();
  EXPECT_TRUE(said("RTH failsafe: broker positions fetch failed ("));
  EXPECT_EQ(market_sells(), 0u);
}

// ---- the safe-sell preparation

class E2ESafeSell : public E2EFailsafe {
 protected:
  // The record is read afresh from the book on each call, and the context supplied here opens the
  // log messages.
  SafeSell prepare(SafeSellOptions o = {}) {
    if (o.context.empty()) o.context = "decision-cycle exit";
    return _prepare_safe_sell(broker(), config, "AAPL", book()["AAPL"], say(), o, clock);
  }
};

// The record names only the stop at 41.20; the one at 40.00 has to be found among the broker's
// orders. Left resting after the sale, it could sell 100 shares that are no longer held.
TEST_F(E2ESafeSell, EveryStopOfTheSymbolIsCancelledBeforeTheSell) {
  const long long other = place_bot_stop("AAPL", 100, "40.00");
  const SafeSell s = prepare();
  EXPECT_EQ(s, (SafeSell{100, std::nullopt}));
  EXPECT_EQ(sim().order(stop_id)->status, "Cancelled");
  EXPECT_EQ(sim().order(other)->status, "Cancelled");
}

// Old exit orders are dealt with before the protective stop, so a cancel that hangs leaves the
// position covered. The result is 0 shares with a reason, and the second attempt on the same order
// does not alert again.
TEST_F(E2ESafeSell, StaleExitOrderThatWillNotCancelStopsEverythingAndAlertsOncePerOrder) {
  sim().set_auto_fill(false);
  const long long exit = broker().place_signal_order(
      TradeSignal(BotType::SWING_TRADER, "AAPL", OrderSide::SELL, 100, OrderKind::LIMIT, decimal_from("60")), true);
  // The simulator must have the order before the cancel outcome is set and the preparation looks
  // for it.
  await_sim_order(exit);
  sim().set_cancel_outcome("PendingCancel", false);
  for (int i = 0; i < 2; ++i) {
    const SafeSell s = prepare();
    EXPECT_EQ(s, (SafeSell{0, "stale exit order " + std::to_string(exit) + " not confirmed cancelled"}));
  }
  EXPECT_EQ(alerts_with("a previous unfilled exit order").size(), 1u);
  // The protective stop was never touched.
  EXPECT_EQ(sim().order(stop_id)->status, "Submitted");
}

// The result still carries 100 shares next to its reason, so a caller must test the reason and not
// the share count alone. The unconfirmed cancel is queued to be tried again later.
TEST_F(E2ESafeSell, UnconfirmedStopCancelDefersAndQueuesForReCancel) {
  sim().set_cancel_outcome("PendingCancel", false);
  SafeSellOptions o;
  o.context = "user FLATTEN";
  o.cancel_confirm_retries = 2;
  const SafeSell s = prepare(o);
  EXPECT_EQ(s, (SafeSell{100, std::string("cancel unconfirmed; 100 sh remain")}));
  EXPECT_TRUE(said("user FLATTEN AAPL: order " + std::to_string(stop_id) + " cancel unconfirmed ("));
  EXPECT_TRUE(said("); retry 2/2 in 3s."));
  ASSERT_EQ(queue().size(), 1u);
  EXPECT_EQ(queue()[0]["kind"], "exit_stop");
  EXPECT_EQ(alerts_with("could NOT confirm the protective stop is cancelled").size(), 1u);
}

// The stall begins inside the cancel hook, so earlier position reads succeed and only the one
// after the cancels fails. By then the stop is gone, which is why the caller has to hear of it.
TEST_F(E2ESafeSell, UnreadableQuantityAfterTheCancelsTellsTheCaller) {
  broker();
  quick().before_cancel = [&](long long) { sim().stall(tws_sim::Request::Positions); };
  const SafeSell s = prepare();
  sim().release_stalled();
  EXPECT_EQ(s.shares, 0);
  ASSERT_TRUE(s.defer_reason);
  EXPECT_THAT(*s.defer_reason, StartsWith("qty re-read failed: "));
  EXPECT_EQ(sim().order(stop_id)->status, "Cancelled");
}

// The live count of 60 overrides the reported 100, and the filled amount is worked out again from
// the start: 150 - 60 = 90.
TEST_F(E2ESafeSell, PostCancelReportFollowsTheLiveQuantity) {
  sim().set_position("DU111", "AAPL", 60, "45.00");
  const PositionReport r = _post_cancel_position_report(
      broker(), "AAPL", {{"final_quantity", "100"}, {"starting_quantity", "150"}}, say(), "emergency close");
  EXPECT_EQ(r.at("final_quantity"), "60");
  EXPECT_EQ(r.at("filled_delta_by_position"), "90");
  EXPECT_TRUE(said("position report said 100 sh remain but the LIVE post-cancel position is 60 sh"));
}

}  // namespace
}  // namespace orvik::live::testing

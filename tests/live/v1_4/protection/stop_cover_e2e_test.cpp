// The stop flows against the simulator where the platform does what the book does not
// expect: a split the splits calendar does not list, a runner killed between a split's cancel
// and its placement, an open-order listing whose end never comes or that carries an order
// the client cannot read. Whatever happens, the shares held stay under one stop that is not
// above the market, and no flow that replaces a stop leaves fewer shares protected.
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "live/v1_4/protection/protect_fixture.h"
#include "orvik_trader/live/v1_4/book/fill_followup.h"
#include "orvik_trader/live/v1_4/book/reconcile.h"
#include "orvik_trader/live/v1_4/protection/stop_repair.h"
#include "orvik_trader/live/v1_4/protection/stop_safety_check.h"
#include "orvik_trader/live/v1_4/protection/stops_confirmed.h"

namespace orvik::live::testing {
namespace {

using ::testing::HasSubstr;

class E2EStopCover : public ProtectE2E {
 protected:
  void SetUp() override {
    ProtectE2E::SetUp();
    quiet_regular_hours_session();
  }
  void bars(const std::string& symbol, const char* close) {
    fifteen_minute_bar(symbol, close);
  }
  void calendar(const std::string& splits) {
    std::ofstream(week / "splits_window.json") << R"({"from": "2026-05-28", "to": "2026-06-05", "splits": )" << splits
                                               << "}";
  }
  // HLD: 50 shares bought at 191.40 under the bot's stop 50 @ 95.70, then split 2 for 1 at
  // the broker, which doubles the position and rescales its working stop to 100 @ 47.85;
  // the stock trades at 50.
  long long split_hld() {
    sim().set_position("DU111", "HLD", 50, "191.40");
    const long long old = place_bot_stop("HLD", 50, "95.70");
    V13ManagedPosition p = managed("HLD", 50, "95.70", std::to_string(old));
    p.entry_price = "191.40";
    store(p);
    sim().split("HLD", 2, 1);
    quote("HLD", "49.95", "50.05");
    bars("HLD", "50.00");
    return old;
  }
  std::vector<V13StopCheck> stop_check(broker::IBKRBroker& b) {
    return run_stop_safety_check_v1_4(config, true, true, &settings, say(), {}, &b, clock);
  }
  std::vector<tws_sim::SimOrder> live_stops(const std::string& symbol) {
    std::vector<tws_sim::SimOrder> out;
    for (const auto& o : sim().orders())
      if (o.contract.symbol == symbol && o.order.order_type == "STP" && o.order.action == "SELL" &&
          (o.status == "Submitted" || o.status == "PreSubmitted"))
        out.push_back(o);
    return out;
  }
  std::size_t sells_other_than_stops() {
    std::size_t n = 0;
    for (const auto& o : placed())
      if (o.order.action == "SELL" && o.order.order_type != "STP") ++n;
    return n;
  }
  // HLD ends with 100 shares under exactly one stop of 100 at 47.85, recorded in the book.
  void expect_hld_under_one_rescaled_stop() {
    EXPECT_EQ(sim().position("DU111", "HLD"), 100);
    EXPECT_EQ(sells_other_than_stops(), 0u);
    const auto stops = live_stops("HLD");
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].order.total_quantity, Decimal(100));
    EXPECT_EQ(stops[0].order.aux_price, decimal_from("47.85"));
    const V13ManagedPosition p = book()["HLD"];
    EXPECT_EQ(p.quantity, 100);
    EXPECT_EQ(p.structural_stop, "47.85");
    EXPECT_EQ(p.stop_order_id, std::to_string(stops[0].order_id));
    EXPECT_TRUE(sim().sell_violations().empty());
  }
  // AAPL: 100 shares under the bot's stop 100 @ 41.20.
  long long hold_aapl(std::int64_t held = 100) {
    sim().set_position("DU111", "AAPL", held, "45.00");
    quote("AAPL", "44.95", "45.05");
    return place_bot_stop("AAPL", 100, "41.20");
  }
};

// The split is missing from the calendar: the broker already carries the rescaled stop, and
// the book takes it rather than putting a stop at the old level, which would sell at once.
TEST_F(E2EStopCover, ASplitMissingFromTheCalendarKeepsTheBrokersRescaledStop) {
  const long long old = split_hld();
  stop_check(broker());
  expect_hld_under_one_rescaled_stop();
  EXPECT_EQ(book()["HLD"].stop_order_id, std::to_string(old));
  EXPECT_EQ(book()["HLD"].entry_price, "95.70");
  EXPECT_EQ(sim().order(old)->status, "Submitted");
  EXPECT_TRUE(any_event_contains("risk_alert", "already carries the rescaled level: 100 sh @ 47.85"));
}

// The runner is killed after the split screen's cancel went out and before its placement: the
// restarted runner's cancel is answered 10148 ("cannot be cancelled, state: Cancelled"),
// which proves the old stop gone, so the rescale goes ahead.
TEST_F(E2EStopCover, TheRestartAfterAKillBetweenTheSplitCancelAndItsPlacementRescales) {
  calendar(R"({"HLD": {"date": "2026-06-03", "ratio": 2}})");
  const long long old = split_hld();
  broker().cancel_order(old, 1.0);
  ASSERT_EQ(sim().order(old)->status, "Cancelled");
  broker().disconnect();

  QuickBroker restarted(settings, broker::IBKRBrokerOptions{&clock, {}, 10.0});
  restarted.connect(5);
  stop_check(restarted);
  expect_hld_under_one_rescaled_stop();
  EXPECT_THAT(book()["HLD"].notes, HasSubstr("split 2026-06-03 2x applied"));
  EXPECT_TRUE(queue().empty());
}

// A stop level from before a share-count jump (the record already holds the broker's count,
// its cost basis halved) is never sold on, and never left to sell at the open.
TEST_F(E2EStopCover, APreJumpStopLevelIsNeverSoldOn) {
  sim().set_position("DU111", "HLD", 100, "95.70");
  quote("HLD", "49.95", "50.05");
  bars("HLD", "50.00");
  V13ManagedPosition p = managed("HLD", 100, "95.70");
  p.entry_price = "191.40";
  store(p);
  stop_check(broker());
  expect_hld_under_one_rescaled_stop();
  EXPECT_TRUE(any_event_contains("risk_alert", "the level is from before the jump, so this is no breach. NOT selling"));
}

// A halt, and a listing that does not answer at all: the bot's market SELL of AAPL rests
// after the stop that another flow (a FLATTEN whose book write never came) cancelled for it.
// The stop check's own session sees neither the sell nor the stop in a listing; its cancel of
// the recorded stop is refused as already cancelled, which proves it gone but not that this
// pass took it off the shares. Nothing goes back beside the sell.
TEST_F(E2EStopCover, AStopCheckPutsNoStopBackThatAnotherFlowCancelledForASellStillWorking) {
  const long long old = hold_aapl();
  bars("AAPL", "45.00");
  store(managed("AAPL", 100, "41.20", std::to_string(old)));
  ASSERT_EQ(_cancel_stop_confirmed(broker(), json(old)).verdict, "terminal");
  sim().set_auto_fill(false);
  const long long sell = broker().place_signal_order(
      TradeSignal(BotType::SWING_TRADER, "AAPL", OrderSide::SELL, 100, OrderKind::MARKET), true);
  await_sim_order(sell);
  broker().disconnect();

  QuickBroker later(settings, broker::IBKRBrokerOptions{&clock, {}, 10.0});
  later.connect(5);
  sim().stall(tws_sim::Request::OpenOrders);
  stop_check(later);
  sim().release_stalled();
  later.disconnect();

  EXPECT_TRUE(live_stops("AAPL").empty());
  EXPECT_TRUE(sim().sell_violations().empty());
  EXPECT_EQ(sim().order(sell)->status, "Submitted");
  EXPECT_FALSE(said("putting back the stop " + std::to_string(old) + " just cancelled"));
  EXPECT_EQ(book()["AAPL"].stop_order_id, "");
}

// The same halt inside one session: an exit sold 40 of 100 after its stop was cancelled and
// works on for the other 60 when the listing stops answering. The resize after the partial
// sell must not put the stop back beside the rest of the sell this session placed itself.
TEST_F(E2EStopCover, ThePartialSellResizePutsNoStopBackBesideTheRestOfTheSell) {
  const long long old = hold_aapl();
  ASSERT_EQ(_cancel_stop_confirmed(broker(), json(old)).verdict, "terminal");
  sim().set_auto_fill(false);
  const long long sell = broker().place_signal_order(
      TradeSignal(BotType::SWING_TRADER, "AAPL", OrderSide::SELL, 100, OrderKind::MARKET), true);
  await_sim_order(sell);
  sim().fill(sell, 40, "45.00");
  ASSERT_EQ(sim().position("DU111", "AAPL"), 60);
  sim().stall(tws_sim::Request::OpenOrders);
  const SellFollowUp f = _handle_filled_sell_v1_4(broker(), "AAPL", managed("AAPL", 100, "41.20", std::to_string(old)),
                                                  Decimal(100), {{"final_quantity", "60"}}, config, &settings, say(),
                                                  clock);
  sim().release_stalled();

  EXPECT_TRUE(live_stops("AAPL").empty());
  EXPECT_TRUE(sim().sell_violations().empty());
  ASSERT_TRUE(f.position);
  EXPECT_EQ(f.position->stop_order_id, "");
  EXPECT_EQ(f.position->stop_status, "failed");
}

// The listing's end marker withheld, or one open order in it the client cannot read: the old
// stop is proven gone by its own report, so the confirmed replacement puts it back instead
// of leaving the position with no stop.
struct ListingFault {
  const char* name;
  bool withhold_end;
};
void PrintTo(const ListingFault& f, std::ostream* os) { *os << f.name; }

class E2EStopCoverListing : public E2EStopCover, public ::testing::WithParamInterface<ListingFault> {
 protected:
  void break_listing() {
    if (GetParam().withhold_end)
      sim().omit_end(tws_sim::Request::OpenOrders);
    else
      sim().undecodable_open_orders(1);
  }
};

TEST_P(E2EStopCoverListing, AConfirmedReplacePutsTheCancelledStopBack) {
  const long long old = hold_aapl();
  break_listing();
  const ReplaceResult r = _replace_gtc_stop_confirmed(broker(), "AAPL", 100, std::to_string(old), decimal_from("43.00"),
                                                      decimal_from("41.20"), "orvik:v1.4-profit-protect", say(), clock,
                                                      STOP_PLACE_TIMEOUT_S, &config);
  EXPECT_EQ(r.outcome, "restored");
  EXPECT_EQ(sim().order(old)->status, "Cancelled");
  const auto stops = live_stops("AAPL");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].order.total_quantity, Decimal(100));
  EXPECT_EQ(stops[0].order.aux_price, decimal_from("41.20"));
  ASSERT_TRUE(r.order_id);
  EXPECT_EQ(*r.order_id, stops[0].order_id);
}

TEST_P(E2EStopCoverListing, ThePartialSellResizePutsTheStopBackForTheRest) {
  const long long old = hold_aapl(60);
  break_listing();
  PositionReport report{{"final_quantity", "60"}};
  const SellFollowUp f = _handle_filled_sell_v1_4(broker(), "AAPL", managed("AAPL", 100, "41.20", std::to_string(old)),
                                                  Decimal(100), report, config, &settings, say(), clock);
  ASSERT_TRUE(f.position);
  EXPECT_EQ(sim().order(old)->status, "Cancelled");
  const auto stops = live_stops("AAPL");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].order.total_quantity, Decimal(60));
  EXPECT_EQ(f.position->stop_order_id, std::to_string(stops[0].order_id));
  EXPECT_EQ(f.position->stop_status, "submitted");
}

TEST_P(E2EStopCoverListing, TheReconcileResizeKeepsTheRestUnderAStop) {
  const long long old = hold_aapl(60);
  store(managed("AAPL", 100, "41.20", std::to_string(old)));
  break_listing();
  reconcile_positions(config, broker(), true, say(), eastern_date(clock.utc_now()), clock);
  const auto stops = live_stops("AAPL");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].order.total_quantity, Decimal(60));
  EXPECT_EQ(book()["AAPL"].quantity, 60);
  EXPECT_EQ(book()["AAPL"].stop_order_id, std::to_string(stops[0].order_id));
}

// With no stop to put back, the refusal's alert names the real cause: the listing.
TEST_P(E2EStopCoverListing, TheRefusalSaysTheListingDidNotComplete) {
  hold_aapl();
  sim().set_position("DU111", "MSFT", 10, "300.00");
  break_listing();
  const RepairResult r = _repair_protective_stop(broker(), config, "MSFT", managed("MSFT", 10, "290.00"), 10,
                                                 decimal_from("290.00"), "", &settings, say(), clock);
  EXPECT_EQ(r.outcome, "covered");
  const auto alerts = events_of("risk_alert");
  ASSERT_FALSE(alerts.empty());
  EXPECT_EQ(alerts.back().payload["alert_subject"], "NO STOP: MSFT -- IBKR's open-order list did not complete");
  EXPECT_THAT(alerts.back().message, HasSubstr("did not complete"));
  EXPECT_THAT(alerts.back().message, ::testing::Not(HasSubstr("cancel any SELL order on MSFT that should not be")));
}

INSTANTIATE_TEST_SUITE_P(Faults, E2EStopCoverListing,
                         ::testing::Values(ListingFault{"EndWithheld", true}, ListingFault{"UndecodableOrder", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvik::live::testing

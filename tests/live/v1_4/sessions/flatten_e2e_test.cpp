#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "live/v1_4/protection/protect_fixture.h"
#include "orvik_trader/live/v1_4/protection/pending_cancels.h"
#include "orvik_trader/live/v1_4/protection/safe_sell.h"
#include "orvik_trader/live/v1_4/protection/stop_safety_check.h"
#include "orvik_trader/live/v1_4/book/reconcile.h"
#include "orvik_trader/live/v1_4/sessions/flatten.h"

namespace orvik::live::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct GateCase {
  const char* name;
  int y;
  unsigned mo, d;
  int h, mi, s;
  bool may_run;
  const char* reason;
};

class FlattenGate : public ::testing::TestWithParam<GateCase> {};

TEST_P(FlattenGate, RegularHoursOfATradingDayOnly) {
  const auto& c = GetParam();
  const SysTime t = eastern_at(c.y, c.mo, c.d, c.h, c.mi) + std::chrono::seconds(c.s);
  EXPECT_EQ(flatten_is_executable_now(to_eastern(t)), (FlattenExecutable{c.may_run, c.reason}));
}

constexpr const char* kOutside = "outside regular trading hours (09:30 to the close, ET)";
INSTANTIATE_TEST_SUITE_P(
    Times, FlattenGate,
    ::testing::Values(GateCase{"Saturday", 2026, 6, 6, 12, 0, 0, false, "Sat 2026-06-06 is not a trading day"},
                      GateCase{"ObservedHoliday", 2026, 7, 3, 11, 0, 0, false, "Fri 2026-07-03 is not a trading day"},
                      GateCase{"SecondBeforeTheOpen", 2026, 6, 4, 9, 29, 59, false, kOutside},
                      GateCase{"AtTheOpen", 2026, 6, 4, 9, 30, 0, true, ""},
                      GateCase{"LastMinute", 2026, 6, 4, 15, 59, 59, true, ""},
                      GateCase{"AtTheClose", 2026, 6, 4, 16, 0, 0, false, kOutside},
                      GateCase{"BeforeAnEarlyClose", 2026, 11, 27, 12, 59, 0, true, ""},
                      GateCase{"FromAnEarlyClose", 2026, 11, 27, 13, 0, 0, false, kOutside}),
    [](const auto& info) { return std::string(info.param.name); });

// A book of managed positions with the bot's stops at the broker, in regular hours, quotes
// above the stops so no stop triggers by itself.
class E2EFlatten : public ProtectE2E {
 protected:
  void SetUp() override {
    ProtectE2E::SetUp();
    reset_safe_sell_memory_for_tests();
    reset_reconcile_held_memory_for_tests();
    reset_short_alert_memory_for_tests();
    at(11, 0);
  }
  long long hold(const std::string& symbol, std::int64_t qty) {
    sim().set_position("DU111", symbol, qty, "45.00");
    quote(symbol, "46.00", "46.05");
    const long long id = place_bot_stop(symbol, qty, "41.20");
    store(managed(symbol, qty, "41.20", std::to_string(id)));
    return id;
  }
  FlattenResult run(bool transmit = true) {
    FlattenOptions o;
    o.settings = settings;
    o.transmit = transmit;
    o.say = say();
    o.broker = &broker();
    o.clock = &clock;
    return flatten_all_positions_v1_4(config, o);
  }
  std::size_t market_sells() {
    std::size_t n = 0;
    for (const auto& p : placed())
      if (p.order.order_type == "MKT") ++n;
    return n;
  }
  // The live bot stop of the symbol at the simulator, if any.
  std::optional<tws_sim::SimOrder> live_stop(const std::string& symbol) {
    for (const auto& o : sim().orders())
      if (o.contract.symbol == symbol && o.order.order_type == "STP" &&
          (o.status == "Submitted" || o.status == "PreSubmitted"))
        return o;
    return std::nullopt;
  }
};

TEST_F(E2EFlatten, ARejectedSellLeavesTheRequestArmedNamesItAndPutsItsStopBack) {
  hold("AAPL", 100);
  const long long msft_stop = hold("MSFT", 50);
  hold("NVDA", 30);
  // The broker refuses the one order that follows the cancel of MSFT's stop: its sell.
  bool armed = true;
  quick().before_cancel = [&](long long id) {
    if (id == msft_stop && std::exchange(armed, false)) sim().reject(tws_sim::Rejection{});
  };
  const FlattenResult r = run();

  EXPECT_FALSE(r.executed);
  EXPECT_THAT(r.sold, ElementsAre("AAPL 100/100", "NVDA 30/30"));
  ASSERT_EQ(r.failed.size(), 1u);
  EXPECT_THAT(r.failed[0], StartsWith("MSFT (market sell inactive: IBKR 201"));
  EXPECT_THAT(r.failed[0], HasSubstr("50 sh still held, stop re-placed"));
  EXPECT_TRUE(r.deferred.empty());
  EXPECT_THAT(r.note, HasSubstr("still held: MSFT (market sell inactive"));
  EXPECT_THAT(r.note, HasSubstr("stays armed"));
  EXPECT_TRUE(said("user FLATTEN: sold: AAPL 100/100, NVDA 30/30; already flat: none; deferred: none; failed: MSFT"));

  EXPECT_EQ(sim().position("DU111", "AAPL"), 0);
  EXPECT_EQ(sim().position("DU111", "NVDA"), 0);
  EXPECT_EQ(sim().position("DU111", "MSFT"), 50);
  const ManagedBook b = book();
  ASSERT_EQ(b.size(), 1u);
  ASSERT_TRUE(b.count("MSFT"));
  // MSFT is protected again, and the book names the stop that works.
  const auto stop = live_stop("MSFT");
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(stop->order.total_quantity, Decimal(50));
  EXPECT_EQ(b.at("MSFT").stop_order_id, std::to_string(stop->order_id));
  EXPECT_NE(stop->order_id, msft_stop);
  // No sale is reported for the refused order.
  for (const auto& e : events_of("position_closed")) EXPECT_NE(e.payload["symbol"], "MSFT");
}

TEST_F(E2EFlatten, EverythingSoldIsExecutedWithTheStopsGone) {
  const long long a = hold("AAPL", 100);
  const long long m = hold("MSFT", 50);
  const FlattenResult r = run();
  EXPECT_TRUE(r.executed);
  EXPECT_THAT(r.sold, ElementsAre("AAPL 100/100", "MSFT 50/50"));
  EXPECT_EQ(r.note, "");
  EXPECT_TRUE(book().empty());
  EXPECT_EQ(sim().order(a)->status, "Cancelled");
  EXPECT_EQ(sim().order(m)->status, "Cancelled");
  EXPECT_TRUE(any_event_contains("position_closed", "AAPL: FLATTEN \xe2\x80\x94 market-sold 100/100 sh (0 remain)."));
  EXPECT_TRUE(said("user FLATTEN: done \xe2\x80\x94 sold 2, already flat 0, deferred 0, failed 0, unmanaged 0, buys "
                   "cancelled 0."));
}

struct PartialCase {
  const char* name;
  bool rest_cancelled;  // the broker ends the rest of the sell (else it still works)
  const char* deferred;
  std::size_t stops_for_the_rest;
};

class E2EFlattenPartial : public E2EFlatten, public ::testing::WithParamInterface<PartialCase> {};

TEST_P(E2EFlattenPartial, SixtyOfAHundredKeepsTheRemainderInTheBookAndTheRequestArmed) {
  const auto& c = GetParam();
  hold("AAPL", 100);
  sim().set_auto_fill(false);
  quick().after_signal = [&](const TradeSignal& s, long long id) {
    if (s.side != OrderSide::SELL) return;
    await_sim_order(id);
    sim().fill(id, 60, "46.00");
    if (c.rest_cancelled) broker().cancel_order(id, 1.0);
  };
  const FlattenResult r = run();
  EXPECT_FALSE(r.executed);
  EXPECT_THAT(r.sold, ElementsAre("AAPL 60/100"));
  EXPECT_THAT(r.deferred, ElementsAre(c.deferred));
  EXPECT_THAT(r.note, HasSubstr("still held: AAPL (40 sh unfilled"));
  ASSERT_TRUE(book().count("AAPL"));
  EXPECT_EQ(book()["AAPL"].quantity, 40);
  const auto stop = live_stop("AAPL");
  EXPECT_EQ(stop.has_value() ? 1u : 0u, c.stops_for_the_rest);
  if (stop) {
    EXPECT_EQ(stop->order.total_quantity, Decimal(40));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, E2EFlattenPartial,
    ::testing::Values(PartialCase{"RestStillWorking", false,
                                  "AAPL (40 sh unfilled after 30s; NO stop placed for the remainder yet, the stop check "
                                  "repairs it)",
                                  0},
                      PartialCase{"RestCancelled", true,
                                  "AAPL (40 sh unfilled after 30s; stop re-placed for the remainder)", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(E2EFlatten, AStopThatFillsWhileItIsCancelledIsAlreadyFlatAndSendsNoSell) {
  const long long a = hold("AAPL", 100);
  quick().before_cancel = [&](long long id) {
    if (id == a) sim().fill(a, 100, "41.20");
  };
  const FlattenResult r = run();
  EXPECT_TRUE(r.executed);
  EXPECT_THAT(r.closed_already, ElementsAre("AAPL"));
  EXPECT_TRUE(r.sold.empty());
  EXPECT_EQ(market_sells(), 0u);
  EXPECT_TRUE(book().empty());
}

TEST_F(E2EFlatten, OnlyTheBotsBuysAreCancelledAndAShortIsListedNotSold) {
  hold("AAPL", 100);
  const long long bot_buy = broker().place_signal_order(
      TradeSignal(BotType::SWING_TRADER, "MSFT", OrderSide::BUY, 10, OrderKind::LIMIT, decimal_from("30.00")), true);
  await_sim_order(bot_buy);
  const long long own_buy = sim().add_manual_order("DU111", "NVDA", "BUY", 5, "LMT", "20.00", "DAY");
  sim().set_position("DU111", "TSLA", -10, "200.00");
  const FlattenResult r = run();
  EXPECT_EQ(r.buys_cancelled, 1);
  EXPECT_EQ(sim().order(bot_buy)->status, "Cancelled");
  bool own_working = false;
  for (const auto& o : sim().orders())
    if (o.perm_id == own_buy) own_working = o.status != "Cancelled";
  EXPECT_TRUE(own_working);
  EXPECT_THAT(r.unmanaged, ElementsAre("TSLA -10 sh"));
  EXPECT_EQ(sim().position("DU111", "TSLA"), -10);
  EXPECT_TRUE(r.executed);
}

// An older bot exit (SELL LMT 100 above the market) still works at the broker and waits in
// the re-cancel queue: its cancel's answer never came. FLATTEN runs on a session of its own,
// whose open-order listing does not complete: TWS withholds the whole reply, or only its end
// marker. A listing that did not complete cannot rule that exit out, so nothing is sold
// beside it and the position keeps its stop.
struct UnfinishedListingCase {
  const char* name;
  bool rows_arrive;
};

class E2EFlattenUnfinishedListing : public E2EFlatten, public ::testing::WithParamInterface<UnfinishedListingCase> {};

TEST_P(E2EFlattenUnfinishedListing, NoSecondSellBesideAnOlderExitStillWorking) {
  const long long stop = hold("AAPL", 100);
  const long long exit = broker().place_signal_order(
      TradeSignal(BotType::SWING_TRADER, "AAPL", OrderSide::SELL, 100, OrderKind::LIMIT, decimal_from("60.00")), true);
  await_sim_order(exit);
  _record_pending_cancel(config, clock, "AAPL", json(exit), say(), CANCEL_KIND_ETH_CHILD);
  broker().disconnect();
  // The exit beside the stop is the situation itself; nothing FLATTEN sends may add to it.
  const std::size_t violations_before = sim().sell_violations().size();

  broker::IBKRBrokerOptions options;
  options.clock = &clock;
  QuickBroker own(settings, options);
  own.connect(5);
  if (GetParam().rows_arrive)
    sim().omit_end(tws_sim::Request::OpenOrders);
  else
    sim().stall(tws_sim::Request::OpenOrders);
  FlattenOptions o;
  o.settings = settings;
  o.transmit = true;
  o.say = say();
  o.broker = &own;
  o.clock = &clock;
  const FlattenResult r = flatten_all_positions_v1_4(config, o);
  sim().release_stalled();
  sim().omit_end(tws_sim::Request::OpenOrders, false);

  EXPECT_EQ(market_sells(), 0u);
  EXPECT_EQ(sim().sell_violations().size(), violations_before);
  EXPECT_EQ(sim().position("DU111", "AAPL"), 100);
  EXPECT_FALSE(r.executed);
  ASSERT_EQ(r.deferred.size(), 1u);
  EXPECT_THAT(r.deferred[0], HasSubstr("open-order list did not complete"));
  // Nothing was cancelled on doubt: the exit and the stop are where they were.
  EXPECT_EQ(sim().order(exit)->status, "Submitted");
  EXPECT_EQ(sim().order(stop)->status, "Submitted");
  EXPECT_EQ(book()["AAPL"].stop_order_id, std::to_string(stop));
}

INSTANTIATE_TEST_SUITE_P(Replies, E2EFlattenUnfinishedListing,
                         ::testing::Values(UnfinishedListingCase{"NoReplyAtAll", false},
                                           UnfinishedListingCase{"NoEndMarker", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A halt: nothing trades, so FLATTEN's market sell rests after the stop it cancelled for
// it. A stop check a quarter of an hour later, in a session of its own that finds the
// open-order listing stalled, must neither doubt nor put back that stop: the sell still
// works on the shares, and a stop beside it would make two sellers of one share.
TEST_F(E2EFlatten, InAHaltNoStopGoesBackBesideFlattensRestingSellWhileTheListingStalls) {
  quiet_regular_hours_session();
  const long long stop = hold("HLD", 100);
  fifteen_minute_bar("HLD", "46.00");
  sim().set_auto_fill(false);
  const FlattenResult r = run();
  EXPECT_FALSE(r.executed);
  ASSERT_EQ(r.deferred.size(), 1u);
  EXPECT_THAT(r.deferred[0], HasSubstr("still working at the broker"));
  ASSERT_EQ(market_sells(), 1u);
  EXPECT_EQ(sim().order(stop)->status, "Cancelled");
  // The book no longer names the stop FLATTEN cancelled.
  EXPECT_EQ(book()["HLD"].stop_order_id, "");
  broker().disconnect();

  step(15 * 60);
  broker::IBKRBrokerOptions options;
  options.clock = &clock;
  QuickBroker own(settings, options);
  own.connect(5);
  sim().stall(tws_sim::Request::OpenOrders);
  run_stop_safety_check_v1_4(config, true, true, &settings, say(), {}, &own, clock);
  sim().release_stalled();
  own.disconnect();

  EXPECT_TRUE(sim().sell_violations().empty());
  std::size_t stops = 0;
  for (const auto& p : placed())
    if (p.order.order_type == "STP") ++stops;
  EXPECT_EQ(stops, 1u) << "a stop went in beside the resting sell";
  EXPECT_FALSE(any_event_contains("risk_alert", "STOP UNVERIFIED (intraday): HLD stop " + std::to_string(stop)));
  EXPECT_FALSE(said("putting back the stop " + std::to_string(stop) + " just cancelled"));
}

struct NotRunCase {
  const char* name;
  int day, h, mi;
  bool transmit;
  const char* note;
};

class E2EFlattenNotRun : public E2EFlatten, public ::testing::WithParamInterface<NotRunCase> {};

// Nothing touches the broker: the options name no session, and settings that lead nowhere.
TEST_P(E2EFlattenNotRun, RefusedOrWhatIfSendsNothingAndStaysUnexecuted) {
  const auto& c = GetParam();
  hold("MSFT", 50);
  hold("AAPL", 100);
  const std::size_t orders_before = placed().size();
  const ManagedBook before = book();
  clock.set(eastern_at(2026, 6, c.day, c.h, c.mi));
  FlattenOptions o;
  o.settings = settings;
  o.settings->port = 1;
  o.transmit = c.transmit;
  o.say = say();
  o.clock = &clock;
  const FlattenResult r = flatten_all_positions_v1_4(config, o);
  EXPECT_FALSE(r.executed);
  EXPECT_EQ(r.note, c.note);
  EXPECT_EQ(placed().size(), orders_before);
  EXPECT_EQ(cancels_sent(), 0u);
  EXPECT_EQ(book(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, E2EFlattenNotRun,
    ::testing::Values(
        NotRunCase{"Saturday", 6, 11, 0, true, "not executed: Sat 2026-06-06 is not a trading day"},
        NotRunCase{"BeforeTheOpen", 4, 8, 0, true,
                   "not executed: outside regular trading hours (09:30 to the close, ET)"},
        NotRunCase{"WhatIf", 4, 11, 0, false,
                   "what-if mode: would market-sell 2 managed position(s) (AAPL, MSFT); nothing sent"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvik::live::testing

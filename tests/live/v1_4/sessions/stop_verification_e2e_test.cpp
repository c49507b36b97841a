/*
 * Runs the after-close stop check end to end against a simulated TWS. A test first builds two
 * states that have to agree, the positions and orders at the simulator and the managed book, which
 * names a stop by the id the simulator gave it. It then moves the clock past the close, calls the
 * check, and compares the returned rows with the book, the orders and the reported events. Cases
 * that depend on the confirming read change the simulator through a clock hook while the check
 * sleeps. What-if cases pass transmit false and assert that no order is cancelled or placed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>

#include "live/v1_4/protection/protect_fixture.h"
#include "orvik_trader/live/v1_4/book/reconcile.h"
#include "orvik_trader/live/v1_4/sessions/stop_verification.h"

namespace orvik::live::testing {
namespace {

using ::testing::HasSubstr;

// After the close on Thursday 4 June 2026; stops placed in regular hours stay Submitted.
class E2EStopVerify : public ProtectE2E {
 protected:
  // The clock starts at 11:00 so that the stops are placed in regular hours. A test calls
  // after_close() itself once its orders and book stand; moving the clock earlier would change the
  // hours in which the stops go in.
  void SetUp() override {
    ProtectE2E::SetUp();
    at(11, 0);
  }
  void after_close() { at(16, 35); }
  std::vector<V13StopCheck> run(bool transmit = true) { return run(transmit, clock); }
  // The clock is a parameter so that a test can pass one that acts while the check sleeps. The
  // broker is the fixture's own session, so the check works on the same connection that placed the
  // stops.
  std::vector<V13StopCheck> run(bool transmit, Clock& with) {
    StopVerifyOptions o;
    o.settings = settings;
    o.status = say();
    o.transmit = transmit;
    o.clock = &with;
    o.broker = &broker();
    return verify_v13_stops_after_close(config, o);
  }
  // Keeps the order of the rows and lets one symbol appear twice: a repair shows as "AAPL ALERT"
  // followed by "AAPL REPAIR".
  static std::vector<std::string> actions(const std::vector<V13StopCheck>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.symbol + " " + r.action);
    return out;
  }
  // Does not ask who placed a stop, so stops typed in TWS are counted with the bot's. The
  // simulator's order is kept, and tests index into the result on that basis.
  std::vector<tws_sim::SimOrder> live_stops(const std::string& symbol) {
    std::vector<tws_sim::SimOrder> out;
    for (const auto& o : sim().orders())
      if (o.contract.symbol == symbol && o.order.order_type == "STP" &&
          (o.status == "Submitted" || o.status == "PreSubmitted"))
        out.push_back(o);
    return out;
  }
};

TEST_F(E2EStopVerify, APositionMissingFromOneReadAndBackOnTheNextIsKept) {
  sim().set_position("DU111", "AAPL", 100, "45.00");
  const long long a = place_bot_stop("AAPL", 100);
  store(managed("AAPL", 100, "41.20", std::to_string(a)));
  after_close();
  const ManagedBook before = book();
  // TWS still loading: the first read lacks the position, the confirming one shows it.
  sim().set_position("DU111", "AAPL", 0, "45.00");
  // The hook fires in the wait between the two reads: the first sees 0 shares, the confirming one
  // 100.
  SleepHookClock hooked(clock, [&] { sim().set_position("DU111", "AAPL", 100, "45.00"); });
  const auto rows = run(true, hooked);
  EXPECT_THAT(actions(rows), ::testing::ElementsAre("AAPL OK"));
  EXPECT_EQ(rows[0].quantity, 100);
  EXPECT_EQ(book(), before);
  // The stop still covers 100 held shares. Cancelling it on the strength of one short read would
  // leave them without protection.
  EXPECT_EQ(cancels_sent(), 0u);
  EXPECT_EQ(sim().order(a)->status, "Submitted");
  EXPECT_TRUE(queue().empty());
  EXPECT_TRUE(said("AAPL is in IBKR positions again on the confirming read"));
}

TEST_F(E2EStopVerify, AMissingPositionIsKeptWhileTheConfirmingListingIsIncomplete) {
  sim().set_position("DU111", "AAPL", 100, "45.00");
  const long long a = place_bot_stop("AAPL", 100);
  store(managed("AAPL", 100, "41.20", std::to_string(a)));
  after_close();
  const ManagedBook before = book();
  sim().set_position("DU111", "AAPL", 0, "45.00");
  // Here the position stays at 0 on both reads, but the confirming open-order listing loses its
  // end marker. Two missing reads are not enough then: the row is an ALERT, and book and stop stay
  // as they were.
  SleepHookClock hooked(clock, [&] { sim().omit_end(tws_sim::Request::OpenOrders); });
  const auto rows = run(true, hooked);
  sim().omit_end(tws_sim::Request::OpenOrders, false);
  EXPECT_THAT(actions(rows), ::testing::ElementsAre("AAPL ALERT"));
  EXPECT_THAT(rows[0].reason, HasSubstr("not confirmed gone (the confirming open-order listing was incomplete)"));
  EXPECT_EQ(book(), before);
  EXPECT_EQ(cancels_sent(), 0u);
}

// The two modes differ in what happens to the stop, not to the book: the closed position leaves
// the book in what-if mode too, while its stop stays Submitted.
struct GoneCase {
  const char* name;
  bool transmit;
  // A format pattern whose {} takes the stop's id. The id is known only once the simulator has
  // assigned it, so the test formats the line at run time.
  const char* line;
  const char* stop_status;
};

class E2EStopVerifyGone : public E2EStopVerify, public ::testing::WithParamInterface<GoneCase> {};

TEST_P(E2EStopVerifyGone, APositionGoneOnBothReadsLeavesTheBook) {
  const auto& c = GetParam();
  sim().set_position("DU111", "AAPL", 100, "45.00");
  // MSFT is the control: still held, so its book entry and its stop must survive the removal of
  // AAPL beside it.
  sim().set_position("DU111", "MSFT", 50, "45.00");
  const long long a = place_bot_stop("AAPL", 100);
  const long long m = place_bot_stop("MSFT", 50);
  store(managed("AAPL", 100, "41.20", std::to_string(a)));
  store(managed("MSFT", 50, "41.20", std::to_string(m)));
  after_close();
  // No hook restores the shares, so the first and the confirming read agree that AAPL is gone.
  sim().set_position("DU111", "AAPL", 0, "45.00");
  const auto rows = run(c.transmit);
  EXPECT_THAT(actions(rows), ::testing::ElementsAre("AAPL REMOVE", "MSFT OK"));
  EXPECT_EQ(rows[0].reason, "position not found in IBKR after close");
  EXPECT_FALSE(book().count("AAPL"));
  EXPECT_TRUE(book().count("MSFT"));
  EXPECT_TRUE(said(fmt::format(fmt::runtime(c.line), a)));
  EXPECT_EQ(sim().order(a)->status, c.stop_status);
  EXPECT_EQ(sim().order(m)->status, "Submitted");
}

INSTANTIATE_TEST_SUITE_P(
    Modes, E2EStopVerifyGone,
    ::testing::Values(GoneCase{"Send", true, "cancelled orphaned stop {} for closed AAPL.", "Cancelled"},
                      GoneCase{"WhatIf", false, "(what-if): would cancel orphaned stop {} for closed AAPL.",
                               "Submitted"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(E2EStopVerify, AnOversizedStopIsRepairedToTheHeldShares) {
  sim().set_position("DU111", "AAPL", 100, "45.00");
  // The stop is 50 shares too large: if it filled, it would sell 150 against 100 held and leave a
  // short of 50.
  const long long a = place_bot_stop("AAPL", 150);
  store(managed("AAPL", 100, "41.20", std::to_string(a)));
  after_close();
  const auto rows = run();
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[0].action, "ALERT");
  EXPECT_EQ(rows[0].reason, "stop OVERSIZED: covers 150 sh vs position 100 sh \xe2\x80\x94 resizing");
  EXPECT_EQ(rows[1].action, "REPAIR");
  const auto live = live_stops("AAPL");
  // Exactly one live stop may remain. Two would mean that the 150-share stop still works beside
  // its replacement.
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].order.total_quantity, Decimal(100));
  EXPECT_EQ(book()["AAPL"].stop_order_id, std::to_string(live[0].order_id));
  EXPECT_TRUE(any_event_contains("risk_alert", "STOP SIZE MISMATCH (OVERSIZED) after close: AAPL"));
}

// Stops typed in TWS after the close, each at 33.00 for 300 sh with the last trade at 36.00:
// 400 held (GROW) get the bot's own stop on the other 100; 200 held (SHRINK) is an important
// alert naming the change to make in TWS, with nothing sent to the hand stop; and a book
// that holds another level (LEVEL, adopted at 36.81) takes the hand stop's 33.00.
TEST_F(E2EStopVerify, AStopTypedInTwsCountsForWhatItCovers) {
  // The map iterates by symbol, which gives GROW, LEVEL, SHRINK, the same order the rows are
  // expected in.
  const std::map<std::string, std::int64_t> held{{"GROW", 400}, {"SHRINK", 200}, {"LEVEL", 300}};
  for (const auto& [symbol, qty] : held) {
    sim().set_position("DU111", symbol, qty, "36.50");
    sim().add_manual_order("DU111", symbol, "SELL", 300, "STP", "33.00");
    quote(symbol, "36.00", "36.00");
    // The hand stops are booked under order id "0". LEVEL starts with no id and the wrong level,
    // so its later "0" and 33.00 show that the check linked the hand stop by itself.
    V13ManagedPosition p = managed(symbol, qty, symbol == "LEVEL" ? "36.81" : "33.00", symbol == "LEVEL" ? "" : "0");
    p.stop_status = "linked";
    store(p);
  }
  after_close();
  const auto rows = run();
  EXPECT_THAT(actions(rows), ::testing::ElementsAre("GROW OK", "LEVEL OK", "SHRINK ALERT"));
  const auto grow = live_stops("GROW");
  // The hand stop for 300 comes first and the bot's new one second: 400 held less 300 covered
  // leaves 100. The new id goes into gap_stop_order_id, apart from the main stop's field.
  ASSERT_EQ(grow.size(), 2u);
  EXPECT_EQ(grow[1].order.total_quantity, Decimal(100));
  EXPECT_EQ(grow[1].order.aux_price, decimal_from("33.00"));
  EXPECT_EQ(book()["GROW"].gap_stop_order_id, std::to_string(grow[1].order_id));
  EXPECT_EQ(book()["LEVEL"].structural_stop, "33.00");
  EXPECT_EQ(book()["LEVEL"].stop_order_id, "0");
  EXPECT_EQ(live_stops("SHRINK").size(), 1u);
  EXPECT_THAT(rows[2].reason, HasSubstr("ACTION: in TWS, reduce that stop from 300 to 200 sh"));
  bool important = false;
  // The level is read with an empty default, so an alert that carries no level fails the test just
  // as a lower one would.
  for (const auto& e : events_of("risk_alert"))
    if (e.message.find("STOP SIZE MISMATCH (OVERSIZED): SHRINK stop 0 covers 300 sh") != std::string::npos)
      important = e.payload.value("alert_level", "") == "important";
  EXPECT_TRUE(important);
  // Looks through the raw messages the simulator received, since a cancel for id 0 would be aimed
  // at a hand stop and need not show in any order's status.
  for (const auto& r : sim().received())
    if (const auto* c = std::get_if<broker::tws::CancelOrder>(&r.message)) {
      EXPECT_NE(c->order_id, 0);
    }
}

TEST_F(E2EStopVerify, AFilledStopIsMarkedFilledAndNothingIsPlaced) {
  sim().set_position("DU111", "AAPL", 100, "45.00");
  const long long a = place_bot_stop("AAPL", 100);
  store(managed("AAPL", 100, "41.20", std::to_string(a)));
  sim().fill(a, 100, "41.20");
  // Has to come after the fill, so that the position reads 100 whatever the fill did to it.
  sim().set_position("DU111", "AAPL", 100, "45.00");  // the broker still shows shares
  after_close();
  const std::size_t before = placed().size();
  const auto rows = run();
  // The shares were sold by the stop. A replacement placed on the stale position could sell them a
  // second time, so the row is SKIP and the book drops the id.
  EXPECT_THAT(actions(rows), ::testing::ElementsAre("AAPL SKIP"));
  EXPECT_EQ(placed().size(), before);
  EXPECT_EQ(book()["AAPL"].stop_order_id, "");
  EXPECT_EQ(book()["AAPL"].stop_status, "filled");
}

TEST_F(E2EStopVerify, AnUnconfirmedStopIsReplacedAndWithoutSendNothingIsPlaced) {
  sim().set_position("DU111", "AAPL", 100, "45.00");
  store(managed("AAPL", 100, "41.20", "99999"));  // the broker never reports on it
  after_close();
  // Both passes use the same book. The what-if pass alerts without a REPAIR row and has to leave
  // the problem in place for the sending pass to find.
  const auto what_if = run(false);
  EXPECT_THAT(actions(what_if), ::testing::ElementsAre("AAPL ALERT"));
  EXPECT_TRUE(live_stops("AAPL").empty());
  const auto rows = run(true);
  EXPECT_THAT(actions(rows), ::testing::ElementsAre("AAPL ALERT", "AAPL REPAIR"));
  EXPECT_THAT(rows[0].reason, HasSubstr("stop NOT confirmed live (seen=False"));
  const auto live = live_stops("AAPL");
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(book()["AAPL"].stop_order_id, std::to_string(live[0].order_id));
}

struct UnrecordedCase {
  const char* name;
  std::vector<std::int64_t> broker_stops;  // quantities of live broker stops
  std::vector<std::string> actions;
  std::size_t live_after;
  const char* alert;
};

class E2EStopVerifyUnrecorded : public E2EStopVerify, public ::testing::WithParamInterface<UnrecordedCase> {};

TEST_P(E2EStopVerifyUnrecorded, APositionWithoutARecordedStop) {
  const auto& c = GetParam();
  sim().set_position("DU111", "AAPL", 100, "45.00");
  // These stops work at the broker, but their ids are dropped on purpose: the book entry stored
  // next names none.
  for (std::int64_t q : c.broker_stops) place_bot_stop("AAPL", q);
  store(managed("AAPL", 100, "41.20"));
  after_close();
  const auto rows = run();
  EXPECT_EQ(actions(rows), c.actions);
  EXPECT_EQ(live_stops("AAPL").size(), c.live_after);
  EXPECT_TRUE(any_event_contains("risk_alert", c.alert)) << c.alert;
  // Only a linked case has a single stop that the book can name, so index 0 is unambiguous here.
  if (c.actions.front() == "AAPL OK") {
    EXPECT_EQ(book()["AAPL"].stop_status, "linked");
    EXPECT_EQ(book()["AAPL"].stop_order_id, std::to_string(live_stops("AAPL")[0].order_id));
  }
}

// One stop for 60 is linked although 40 shares stay uncovered, and the alert says so. Two stops of
// 50 add up to 100, yet neither is picked or cancelled. With none at the broker, a new stop is
// placed and the live count goes from 0 to 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, E2EStopVerifyUnrecorded,
    ::testing::Values(
        UnrecordedCase{"OnePartialBrokerStopIsLinked", {60}, {"AAPL OK"}, 1,
                       "AAPL: linked broker stop covers 60 of 100 sh \xe2\x80\x94 only PARTIALLY protected."},
        UnrecordedCase{"TwoBrokerStopsAreLeftToTheInvestor", {50, 50}, {"AAPL ALERT"}, 2,
                       "AAPL: multiple broker stops found after close, none recorded"},
        UnrecordedCase{"NoBrokerStopIsRepaired", {}, {"AAPL ALERT", "AAPL REPAIR"}, 1,
                       "STOP MISSING after close: AAPL has no stop order recorded"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(E2EStopVerify, AnEmptyBookOpensNoSession) {
  // No broker is passed, so a session could come only from these settings.
  StopVerifyOptions o;
  o.settings = Settings{};
  o.settings->host = "127.0.0.1";
  o.settings->port = 1;  // nothing listens: a connect attempt would fail the call
  o.status = say();
  o.transmit = true;
  o.clock = &clock;
  EXPECT_TRUE(verify_v13_stops_after_close(config, o).empty());
  EXPECT_TRUE(said("V1.4 after-close stop verify: no managed positions."));
}

}  // namespace
}  // namespace orvik::live::testing

/*
 * Drives stop placement, stop cancelling and the pending-cancel queue end to end against a
 * simulated broker, then checks returned verdicts, orders sent, saved state and emitted events. A
 * test sets up holdings and resting orders in the simulator, optionally injects a fault such as an
 * unfinished open-order listing, and calls the code under test through place() or drain(). The two
 * halves meet in the queue: an order with a queued cancel counts as possibly still working when a
 * new stop is placed, and draining settles it. Fault set-up has to come after the orders and
 * holdings it should affect.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvik_trader/live/v1_4/protection/pending_cancels.h"
#include "orvik_trader/live/v1_4/protection/stops_confirmed.h"
#include "live/stops_fixture.h"

namespace orvik::live::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const Decimal kStop = decimal_from("41.20");

// Adds a shortcut for placement with symbol, stop price, order reference and time-out held fixed,
// so a test varies only the quantity, the suspects and the config.
class E2EStopPlacement : public StopsE2E {
 protected:
  // Suspects are order ids that were sent a cancel whose outcome is still open. Passing cfg lets
  // placement find such ids in the pending-cancel queue too; with the default null, only the
  // listed ids are considered.
  StopPlacement place(std::int64_t qty, std::vector<long long> suspects = {}, const V13Config* cfg = nullptr) {
    return _place_stop_confirmed(broker(), "AAPL", qty, kStop, "orvik:v1.3-hard-stop", say(), clock,
                                 STOP_PLACE_TIMEOUT_S, suspects, cfg);
  }
};

TEST_F(E2EStopPlacement, ClampedToTheHeldQuantityAndConfirmedLive) {
  // The broker holds 80 while the caller asks for 100. The order must be for 80, since a stop for
  // 100 would sell 20 shares that are not held.
  sim().set_position("DU111", "AAPL", 80, "45.00");
  const StopPlacement p = place(100);
  ASSERT_TRUE(p.order_id);
  EXPECT_TRUE(p.live) << p.detail;
  EXPECT_EQ(p.detail, "verdict=live,state=submitted");
  EXPECT_TRUE(said("stop placement: AAPL holds 80 sh now (not 100); the stop covers 80."));
  ASSERT_EQ(placed().size(), 1u);
  EXPECT_EQ(placed()[0].order.total_quantity, Decimal(80));
  EXPECT_EQ(placed()[0].order.order_type, "STP");
  EXPECT_EQ(placed()[0].order.tif, "GTC");
  EXPECT_FALSE(placed()[0].order.outside_rth);
}

TEST_F(E2EStopPlacement, NothingHeldPlacesNothing) {
  const StopPlacement p = place(100);
  EXPECT_FALSE(p.order_id);
  EXPECT_EQ(p.detail, "NO LONG HELD: the account holds no AAPL long (broker quantity 0) -- NO stop placed");
  EXPECT_TRUE(placed().empty());
}

// Which hand-placed or bot SELL orders keep a new stop out.
struct CoverCase {
  const char* name;
  // Used only for hand-placed orders. The bot branch always sends a limit order, so the value in
  // the BotLimit row has no effect there.
  const char* order_type;
  // Chooses the route: true sends the order through the broker as a bot signal, false adds it
  // straight to the simulator as a manual order.
  bool bot_reference;
  bool blocks;
};

class E2ESellCoverTable : public E2EStopPlacement, public ::testing::WithParamInterface<CoverCase> {};

TEST_P(E2ESellCoverTable, BlocksOnlyWhatCouldSellTheShares) {
  const CoverCase c = GetParam();
  sim().set_position("DU111", "AAPL", 100, "45.00");
  if (c.bot_reference) {
    TradeSignal sell(BotType::SWING_TRADER, "AAPL", OrderSide::SELL, 100, OrderKind::LIMIT, decimal_from("60"));
    // Auto-fill goes off before the sell is sent so that the order keeps resting. A fill would use
    // up the 100 shares and leave nothing for a stop to cover.
    sim().set_auto_fill(false);
    await_sim_order(broker().place_signal_order(sell, true));
  } else {
    // A limit sell gets 60, above the 45.00 position price, and the stop types get 40, below it.
    // The std::string makes this a comparison of text instead of pointers.
    sim().add_manual_order("DU111", "AAPL", "SELL", 100, c.order_type, c.order_type == std::string("LMT") ? "60" : "40");
  }
  // Counted after the existing order is set up, so the checks below measure only what place()
  // adds.
  const std::size_t before = placed().size();
  const StopPlacement p = place(100);
  if (c.blocks) {
    EXPECT_FALSE(p.order_id);
    EXPECT_THAT(p.detail, StartsWith("SELL ORDERS ALREADY COVER: AAPL holds 100 sh and order "));
    if (!c.bot_reference) {
      EXPECT_THAT(p.detail, HasSubstr("placed by hand in TWS"));
    }
    EXPECT_EQ(placed().size(), before);
  } else {
    EXPECT_TRUE(p.live) << p.detail;
    EXPECT_EQ(placed().size(), before + 1);
  }
}

// A hand-placed limit is the one row that does not block, while a bot limit for the same shares
// does. The lambda turns the row name into the test suffix, so names must be unique and use only
// characters GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(Orders, E2ESellCoverTable,
                         ::testing::Values(CoverCase{"HandStop", "STP", false, true},
                                           CoverCase{"HandTrail", "TRAIL", false, true},
                                           CoverCase{"HandLimit", "LMT", false, false},
                                           CoverCase{"BotLimit", "LMT", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(E2EStopPlacement, IncompleteListingWithoutCoverIsUnknownNeverClear) {
  sim().set_position("DU111", "AAPL", 100, "45.00");
  // Called ahead of the fault so that anything broker() does on first use still sees listings that
  // complete.
  broker();
  // Without its end marker a listing may be missing orders, so finding no sell in it proves
  // nothing. Placement has to refuse instead of risking a second sell for the same shares.
  sim().omit_end(tws_sim::Request::OpenOrders);
  const StopPlacement p = place(100);
  EXPECT_FALSE(p.order_id);
  EXPECT_THAT(p.detail, StartsWith("SELL COVER UNKNOWN: AAPL holds 100 sh; the open-order list did not complete"));
  EXPECT_TRUE(placed().empty());
}

TEST_F(E2EStopPlacement, SuspectStillListedAfterFourListingsCovers) {
  sim().set_position("DU111", "AAPL", 100, "45.00");
  const long long old = place_bot_stop("AAPL", 100);
  sim().set_cancel_outcome("PendingCancel", false);
  // Checks the precondition: the cancel was sent but did not end the order, which is what makes it
  // a suspect for the next call.
  EXPECT_NE(_cancel_stop_confirmed(broker(), json(old)).verdict, "terminal");
  const StopPlacement p = place(100, {old});
  EXPECT_FALSE(p.order_id);
  EXPECT_THAT(p.detail, StartsWith("SELL ORDERS ALREADY COVER: AAPL holds 100 sh and order " + std::to_string(old)));
  EXPECT_THAT(p.detail, HasSubstr(", whose cancel has not taken effect yet, still works"));
  EXPECT_THAT(p.detail, HasSubstr("[orders: " + std::to_string(old) + "]"));
  EXPECT_EQ(placed().size(), 1u);
}

TEST_F(E2EStopPlacement, SuspectNeverProvenGoneOverIncompleteListingsIsUnknown) {
  sim().set_position("DU111", "AAPL", 100, "45.00");
  broker();
  sim().omit_end(tws_sim::Request::OpenOrders);
  // No order 999 was ever created, so it can't be found in the listing. Because the listing is
  // incomplete, its absence does not count as gone, and the detail names the id for follow-up.
  const StopPlacement p = place(100, {999});
  EXPECT_THAT(p.detail, StartsWith("SELL COVER UNKNOWN: AAPL holds 100 sh; order(s) 999 were sent a cancel that IBKR "
                                   "has not confirmed, and the open-order list did not complete -- NO stop placed "
                                   "[orders: 999]"));
  EXPECT_TRUE(placed().empty());
}

TEST_F(E2EStopPlacement, SuspectAbsentFromTwoCompleteListingsIsGone) {
  sim().set_position("DU111", "AAPL", 100, "45.00");
  // The same unknown id as in the incomplete case, but now the listings finish. Absence then
  // counts as proof, and the stop goes out as the only order placed.
  const StopPlacement p = place(100, {999});
  EXPECT_TRUE(p.live) << p.detail;
  EXPECT_EQ(placed().size(), 1u);
}

TEST_F(E2EStopPlacement, QueuedCancelIsASuspectAndAReportedCancelClearsIt) {
  sim().set_position("DU111", "AAPL", 100, "45.00");
  const long long old = place_bot_stop("AAPL", 100);
  // Queued in lower case on purpose: the later placement for "AAPL" must still match this entry.
  _record_pending_cancel(config, clock, "aapl", json(old), say());
  // The queued order still works: no second stop.
  EXPECT_THAT(place(100, {}, &config).detail, StartsWith("SELL ORDERS ALREADY COVER"));
  // Once the broker reports it cancelled, the same call places.
  EXPECT_EQ(_cancel_stop_confirmed(broker(), json(old)), (StopVerdict{"terminal", "cancelled"}));
  // No drain runs in between, so it is the broker's report that clears the suspect, not removal of
  // the queue entry by a drain.
  EXPECT_TRUE(place(100, {}, &config).live);
}

TEST_F(E2EStopPlacement, SuspectThatFilledLeavesOnlyTheRestToCover) {
  sim().set_position("DU111", "AAPL", 150, "45.00");
  const long long old = place_bot_stop("AAPL", 100);
  sim().fill(old, 100, "41.20");
  ASSERT_EQ(sim().position("DU111", "AAPL"), 50);
  // The suspect sold 100 of 150, so the request for 150 is cut to the 50 still held. Using the
  // quantity from before the fill would oversell by 100.
  const StopPlacement p = place(150, {old});
  EXPECT_TRUE(p.live) << p.detail;
  EXPECT_EQ(placed().back().order.total_quantity, Decimal(50));
}

TEST_F(E2EStopPlacement, SuspectThatSoldEverythingMeansNoLongHeld) {
  sim().set_position("DU111", "AAPL", 100, "45.00");
  const long long old = place_bot_stop("AAPL", 100);
  sim().fill(old, 100, "41.20");
  EXPECT_THAT(place(100, {old}).detail, StartsWith("NO LONG HELD"));
  EXPECT_EQ(placed().size(), 1u);
}

TEST_F(E2EStopPlacement, CancelVerdicts) {
  sim().set_position("DU111", "AAPL", 100, "45.00");
  // An id that is not a number is rejected before anything reaches the broker, hence zero cancels
  // sent. A numeric string, as used for the first stop below, is accepted.
  EXPECT_EQ(_cancel_stop_confirmed(broker(), json("abc")), (StopVerdict{"unconfirmed", "bad-id"}));
  EXPECT_EQ(cancels_sent(), 0u);
  const long long a = place_bot_stop("AAPL", 50);
  EXPECT_EQ(_cancel_stop_confirmed(broker(), json(std::to_string(a))), (StopVerdict{"terminal", "cancelled"}));
  // Cancelled again: gone, but this cancel did not take it off the shares.
  EXPECT_EQ(_cancel_stop_confirmed(broker(), json(a)), (StopVerdict{"terminal", "cancelled", true}));
  const long long b = place_bot_stop("AAPL", 50);
  sim().fill(b, 50, "41.20");
  // A filled order also can't be cancelled, but its shares are sold. The helper lets callers tell
  // that apart from a plain cancel.
  EXPECT_TRUE(_stop_report_filled(_cancel_stop_confirmed(broker(), json(b))));
}

TEST_F(E2EStopPlacement, LinkableStopsOfAnyOrigin) {
  sim().set_position("DU111", "AAPL", 100, "45.00");
  sim().add_manual_order("DU111", "AAPL", "SELL", 100, "TRAIL", "");
  // A trailing stop alone is no candidate for linking. Adding a plain stop gives exactly one
  // match, and a further bot stop makes two, which is reported as ambiguous instead of picking
  // one.
  EXPECT_EQ(_find_linkable_broker_stop(broker(), "AAPL").verdict, "none");
  sim().add_manual_order("DU111", "AAPL", "SELL", 100, "STP", "40");
  StopMatch one = _find_linkable_broker_stop(broker(), "aapl");
  ASSERT_EQ(one.verdict, "one");
  EXPECT_EQ(one.rows[0].stop_price, "40");
  place_bot_stop("AAPL", 100);
  EXPECT_EQ(_find_linkable_broker_stop(broker(), "AAPL").verdict, "ambiguous");
}

TEST_F(E2EStopPlacement, PresenceNeedsACompleteListingToBeFalse) {
  sim().set_position("DU111", "AAPL", 100, "45.00");
  const long long a = place_bot_stop("AAPL", 100);
  EXPECT_EQ(_order_in_open_orders(broker(), a), true);
  EXPECT_EQ(_order_in_open_orders(broker(), 4242), false);
  sim().omit_end(tws_sim::Request::OpenOrders);
  // The answer has three states. An empty optional does not compare equal to false, so this check
  // separates "cannot tell" from the "not there" that a complete listing gave above.
  EXPECT_EQ(_order_in_open_orders(broker(), 4242), std::nullopt);
}

// ---- the pending-cancel queue

class E2EPendingCancels : public E2EStopPlacement {
 protected:
  // Loads the saved book, replaces the one symbol and writes it back, so other positions survive.
  // The quantity is independent of the simulator's holding, which lets a test make the two
  // disagree.
  void book(const std::string& symbol, std::int64_t qty, const std::string& stop_id, const std::string& eth = "") {
    ManagedBook b = load_v13_state(config.paths.state_path, clock);
    V13ManagedPosition p;
    p.symbol = symbol;
    p.quantity = qty;
    p.entry_price = "45.00";
    p.structural_stop = "41.20";
    p.stop_order_id = stop_id;
    p.stop_status = "submitted";
    p.eth_exit_state = eth;
    b[symbol] = p;
    save_v13_state(config.paths.state_path, b, clock);
  }
  // Runs one pass over the queue and returns how many entries remain, including any added during
  // the pass.
  std::size_t drain() { return _process_pending_cancels(config, broker(), say(), &settings, clock); }
};

TEST_F(E2EPendingCancels, QueueingIsIdempotentAndIgnoresBadIds) {
  _record_pending_cancel(config, clock, "AAPL", json(17), say());
  _record_pending_cancel(config, clock, "AAPL", json("17"), say());
  _record_pending_cancel(config, clock, "AAPL", json("abc"), say());
  const json q = queue();
  ASSERT_EQ(q.size(), 1u);
  // The number 17 and the string "17" become the same integer id, so one entry remains and "abc"
  // adds none. Comparing the dump also pins the key order and the starting values.
  EXPECT_EQ(q[0].dump(), R"({"symbol":"AAPL","stop_order_id":17,"attempts":0,"kind":"stop"})");
  EXPECT_TRUE(any_event_contains("stop_check", "AAPL: queued leftover stop 17 for re-cancel + verify"));
}

TEST_F(E2EPendingCancels, LeftoverStopIsCancelledAndLeaves) {
  sim().set_position("DU111", "AAPL", 100, "45.00");
  const long long old = place_bot_stop("AAPL", 100);
  _record_pending_cancel(config, clock, "AAPL", json(old), say());
  EXPECT_EQ(drain(), 0u);
  EXPECT_TRUE(queue().empty());
  EXPECT_EQ(sim().order(old)->status, "Cancelled");
  EXPECT_TRUE(any_event_contains("reconcile", "confirmed cancelled/filled (cancelled)"));
}

TEST_F(E2EPendingCancels, ThePositionsOwnStopIsDroppedWithoutACancel) {
  sim().set_position("DU111", "AAPL", 100, "45.00");
  const long long own = place_bot_stop("AAPL", 100);
  book("AAPL", 100, std::to_string(own));
  // Queued with the default kind although the book names this id as the position's stop.
  // Cancelling it would leave 100 shares unprotected, so the entry is dropped instead.
  _record_pending_cancel(config, clock, "AAPL", json(own), say());
  EXPECT_EQ(drain(), 0u);
  EXPECT_EQ(cancels_sent(), 0u);
  EXPECT_TRUE(said("ACTIVE protective stop (state mixup)"));
}

TEST_F(E2EPendingCancels, ExitStopStillListedStaysTheProtection) {
  sim().set_position("DU111", "AAPL", 100, "45.00");
  const long long own = place_bot_stop("AAPL", 100);
  book("AAPL", 100, std::to_string(own));
  // With the exit-stop kind the outcome depends on the listing: the order is still there, so the
  // book keeps its id and no cancel goes out.
  _record_pending_cancel(config, clock, "AAPL", json(own), say(), CANCEL_KIND_EXIT_STOP);
  EXPECT_EQ(drain(), 0u);
  EXPECT_EQ(cancels_sent(), 0u);
  EXPECT_EQ(load_v13_state(config.paths.state_path, clock)["AAPL"].stop_order_id, std::to_string(own));
}

TEST_F(E2EPendingCancels, ExitStopVerifiedAbsentClearsTheRecordedStop) {
  sim().set_position("DU111", "AAPL", 100, "45.00");
  broker();
  // Id 4242 was never placed, so a complete listing shows it absent. The book must then stop
  // claiming protection: the id is blanked and the status becomes "failed".
  book("AAPL", 100, "4242");
  _record_pending_cancel(config, clock, "AAPL", json(4242), say(), CANCEL_KIND_EXIT_STOP);
  EXPECT_EQ(drain(), 0u);
  const auto p = load_v13_state(config.paths.state_path, clock)["AAPL"];
  EXPECT_EQ(p.stop_order_id, "");
  EXPECT_EQ(p.stop_status, "failed");
}

TEST_F(E2EPendingCancels, UnconfirmedDuringRegularHoursAlertsOnTheSecondDrainOnly) {
  sim().set_position("DU111", "AAPL", 100, "45.00");
  const long long old = place_bot_stop("AAPL", 100);
  sim().set_cancel_outcome("PendingCancel", false);
  _record_pending_cancel(config, clock, "AAPL", json(old), say());
  // Counts matching alerts over all events so far, so an unchanged count after another drain means
  // no new alert was raised.
  auto alerts = [&] {
    std::size_t n = 0;
    for (const auto& e : events_of("risk_alert"))
      if (e.message.find("VERIFIED still resting") != std::string::npos) ++n;
    return n;
  };
  // The cancel never takes effect, so the entry stays through three drains. The alert count goes
  // 0, 1, 1: the first pass is tolerated, the second alerts, and the saved "alerted" flag keeps
  // the third quiet.
  EXPECT_EQ(drain(), 1u);
  EXPECT_EQ(alerts(), 0u);
  EXPECT_EQ(drain(), 1u);
  EXPECT_EQ(alerts(), 1u);
  EXPECT_EQ(drain(), 1u);
  EXPECT_EQ(alerts(), 1u);
  EXPECT_EQ(queue()[0]["attempts"], 3);
  EXPECT_EQ(queue()[0]["alerted"], true);
}

TEST_F(E2EPendingCancels, UnconfirmedOutsideRegularHoursNeverCountsAsSeen) {
  sim().set_position("DU111", "AAPL", 100, "45.00");
  const long long old = place_bot_stop("AAPL", 100);
  sim().set_cancel_outcome("PendingCancel", false);
  _record_pending_cancel(config, clock, "AAPL", json(old), say());
  // 17:00 Eastern is past the 16:00 regular close. Two drains that would have raised an alert in
  // regular hours leave rth_seen at 0.
  clock.set(eastern_at(2026, 6, 4, 17, 0));
  drain();
  drain();
  EXPECT_EQ(queue()[0]["rth_seen"], 0);
}

TEST_F(E2EPendingCancels, EntryQueuedDuringTheDrainIsKept) {
  sim().set_position("DU111", "AAPL", 100, "45.00");
  const long long old = place_bot_stop("AAPL", 100);
  _record_pending_cancel(config, clock, "AAPL", json(old), say());
  // Adds a MSFT entry from inside the drain, when it reports on AAPL. If the drain saved only the
  // list it had read at the start, 777 would be lost. Repeated events do no harm because queueing
  // the same id twice keeps one entry.
  set_event_dispatcher([this](std::string_view t, std::string_view, const json&) {
    if (t == "reconcile") _record_pending_cancel(config, clock, "MSFT", json(777), {});
  });
  EXPECT_EQ(drain(), 1u);
  EXPECT_EQ(queue()[0]["stop_order_id"], 777);
}

TEST_F(E2EPendingCancels, EthChildGoneWithFortyOfHundredHeldRunsTheSellFollowUp) {
  // The book says 100 and the broker 40, so 60 were sold. Child 5555 is not at the broker, and the
  // drain takes the shortfall as its fill: it sets the book to 40, cancels the 100-share stop and
  // places one for 40.
  sim().set_position("DU111", "AAPL", 40, "45.00");
  const long long stop = place_bot_stop("AAPL", 100);
  book("AAPL", 100, std::to_string(stop), "pending_eth_exit");
  _record_pending_cancel(config, clock, "AAPL", json(5555), say(), CANCEL_KIND_ETH_CHILD);
  EXPECT_EQ(drain(), 0u);
  const auto p = load_v13_state(config.paths.state_path, clock)["AAPL"];
  EXPECT_EQ(p.quantity, 40);
  EXPECT_EQ(p.eth_exit_state, "");
  EXPECT_EQ(p.stop_status, "submitted");
  EXPECT_EQ(sim().order(stop)->status, "Cancelled");
  EXPECT_EQ(placed().back().order.total_quantity, Decimal(40));
  EXPECT_TRUE(said("orphan child FILLED -> reconciled to broker 40 sh"));
}

TEST_F(E2EPendingCancels, EthChildStaysQueuedWhilePositionsCannotBeRead) {
  sim().set_position("DU111", "AAPL", 40, "45.00");
  broker();
  book("AAPL", 100, "", "pending_eth_exit");
  _record_pending_cancel(config, clock, "AAPL", json(5555), say(), CANCEL_KIND_ETH_CHILD);
  // Without a position reading the drain can't tell whether the missing child sold shares, so it
  // must keep the entry and defer instead of assuming either outcome.
  sim().stall(tws_sim::Request::Positions);
  // positions() waits out its own time-out against the stalled simulator.
  EXPECT_EQ(drain(), 1u);
  sim().release_stalled();
  EXPECT_TRUE(any_event_contains("risk_alert", "ETH guard release DEFERRED"));
}

}  // namespace
}  // namespace orvik::live::testing

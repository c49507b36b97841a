/*
 * Runs the stop repair, the duplicate-stop sweep, the confirmed stop replacement and the
 * zone-based stop level against the simulated broker. The order tests first set the shares held
 * and the resting orders, then make one call and compare its outcome with the orders the simulator
 * really holds. E2EStopRepair fixes the clock at 11:00 and supplies the helpers; the replacement
 * and zone fixtures build on it. Races are staged through hooks that change the broker in the
 * middle of the call, so a hook must be in place before the call starts.
 */
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "live/v1_4/protection/protect_fixture.h"
#include "orvik_trader/live/v1_4/protection/no_stop_alerts.h"
#include "orvik_trader/live/v1_4/protection/stop_repair.h"
#include "orvik_trader/live/v1_4/protection/stops_confirmed.h"
#include "orvik_trader/live/v1_4_base/zone_snapshot.h"

namespace orvik::live::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The repair helper passes this as the level to protect at, the replace helper as the level to
// fall back to when a raise fails.
const Decimal kStop = decimal_from("41.20");

class E2EStopRepair : public ProtectE2E {
 protected:
  void SetUp() override {
    ProtectE2E::SetUp();
    at(11, 0);
  }
  // `qty` is what the caller believes is held; the simulator's position may differ, and the repair
  // goes by the latter. A null `s` stands for the fixture's settings, so a test that wants no
  // settings at all has to call the function directly.
  RepairResult repair(const V13ManagedPosition& p, std::string_view verdict, const Settings* s = nullptr,
                      std::int64_t qty = 100) {
    return _repair_protective_stop(broker(), config, "AAPL", p, qty, kStop, verdict, s ? s : &settings, say(), clock);
  }
  std::size_t no_stop_alerts() {
    std::size_t n = 0;
    for (const auto& e : events_of("risk_alert"))
      if (e.message.find("NO NEW STOP for AAPL") != std::string::npos) ++n;
    return n;
  }
  // Counts by leaving out the three final statuses, so a stop stuck in PendingCancel still counts
  // as live: it may yet fill.
  std::size_t live_stops() {
    std::size_t n = 0;
    for (const auto& o : sim().orders())
      if (o.order.order_type == "STP" && o.status != "Cancelled" && o.status != "Filled" && o.status != "Inactive") ++n;
    return n;
  }
};

// The verdict says "terminal" while the stop still works in the simulator; the repair has to
// cancel it all the same. The one placed order is that old stop.
TEST_F(E2EStopRepair, NothingHeldCancelsTheRecordedStopAndPlacesNothing) {
  sim().set_position("DU111", "AAPL", 0, "45.00");
  const long long old = place_bot_stop("AAPL", 100);
  const RepairResult r = repair(managed("AAPL", 100, "41.20", std::to_string(old)), "terminal");
  EXPECT_EQ(r.outcome, "position_gone");
  EXPECT_FALSE(r.position);
  EXPECT_EQ(sim().order(old)->status, "Cancelled");
  EXPECT_EQ(placed().size(), 1u);
}

// The record and the caller both say 100, the broker 70. A stop for 100 could sell 30 shares that
// are not held.
TEST_F(E2EStopRepair, SeventyOfHundredHeldIsProtectedForSeventy) {
  sim().set_position("DU111", "AAPL", 70, "45.00");
  const RepairResult r = repair(managed("AAPL", 100, "41.20"), "");
  EXPECT_EQ(r.outcome, "repaired");
  ASSERT_TRUE(r.position);
  EXPECT_EQ(r.position->stop_status, "submitted");
  EXPECT_EQ(r.position->stop_order_id, std::to_string(placed().back().order_id));
  EXPECT_EQ(placed().back().order.total_quantity, Decimal(70));
  EXPECT_EQ(placed().back().order.order_ref, "orvik:v1.3-hard-stop");
  EXPECT_TRUE(said("stop repair: AAPL holds 70 sh now (not 100); the replacement covers 70."));
  EXPECT_TRUE(any_event_contains("stop_check", "REPAIRED missing stop for AAPL: order"));
}

// The bot's own working SELL is recognised by the prefix its orders carry, also without
// settings: a second session of the bot that places with the fallback prefix "sivra".
TEST_F(E2EStopRepair, BotSellWorkingPlacesNothingWithOrWithoutSettings) {
  sim().set_position("DU111", "AAPL", 100, "45.00");
  // Without automatic fills the sell stays working, which is the state under test.
  sim().set_auto_fill(false);
  Settings other = broker().settings();
  // The second session needs a client id of its own, as TWS refuses one already in use.
  other.client_id = 8;
  other.order_ref_prefix = "sivra";
  QuickBroker fallback(other, broker::IBKRBrokerOptions{});
  fallback.connect(5);
  const long long sell = fallback.place_signal_order(
      TradeSignal(BotType::SWING_TRADER, "AAPL", OrderSide::SELL, 100, OrderKind::LIMIT, decimal_from("60")), true);
  await_sim_order(sell);
  ASSERT_THAT(sim().order(sell)->order.order_ref, StartsWith("sivra:"));
  // Called directly because the helper would replace null settings with the fixture's.
  const RepairResult r = _repair_protective_stop(broker(), config, "AAPL", managed("AAPL", 100, "41.20"), 100, kStop,
                                                 "", nullptr, say(), clock);
  EXPECT_EQ(r.outcome, "sell_working");
  EXPECT_EQ(no_stop_alerts(), 1u);
  EXPECT_TRUE(any_event_contains("risk_alert", "the bot's own SELL order " + std::to_string(sell) + " is still working"));
  // The shares stay without a stop while the sell works, so an early check must be on request.
  EXPECT_TRUE(early_stop_check_due().has_value());
  EXPECT_EQ(placed().size(), 1u);
  fallback.disconnect();
}

TEST_F(E2EStopRepair, UnconfirmedOldStopThatFillsDuringItsCancel) {
  sim().set_position("DU111", "AAPL", 100, "45.00");
  const long long old = place_bot_stop("AAPL", 100);
  // Fills the old stop just before its cancel goes out. The 100 shares are then sold, and a
  // replacement would have nothing to protect.
  quick().before_cancel = [&](long long id) {
    if (id == old) sim().fill(old, 100, "41.20");
  };
  const RepairResult r = repair(managed("AAPL", 100, "41.20", std::to_string(old)), "unconfirmed");
  EXPECT_EQ(r.outcome, "stop_filled");
  EXPECT_EQ(placed().size(), 1u);
  EXPECT_TRUE(any_event_contains("stop_check", "old stop " + std::to_string(old) + " FILLED during its cancel"));
}

TEST_F(E2EStopRepair, HandStopCoveringEverythingWithAnEpisodeOnRecordStaysQuiet) {
  sim().set_position("DU111", "AAPL", 100, "45.00");
  sim().add_manual_order("DU111", "AAPL", "SELL", 100, "STP", "40.00");
  // Puts an earlier alert on record, so the count is already 1 and the repair must not add a
  // second.
  _alert_no_stop(config, clock, "AAPL", "earlier", "stop check");
  const std::size_t before = no_stop_alerts();
  ASSERT_EQ(before, 1u);
  const RepairResult r = repair(managed("AAPL", 100, "41.20"), "");
  EXPECT_EQ(r.outcome, "covered");
  EXPECT_FALSE(r.position);
  EXPECT_EQ(no_stop_alerts(), before);
  EXPECT_FALSE(early_stop_check_due().has_value());
  EXPECT_EQ(placed().size(), 0u);
}

TEST_F(E2EStopRepair, CoveredWhileTheOldCancelIsUnconfirmedKeepsTheOldStopOfRecord) {
  sim().set_position("DU111", "AAPL", 100, "45.00");
  const long long old = place_bot_stop("AAPL", 100);
  // The cancel leaves the stop in PendingCancel, so it never proves the stop gone. No changed
  // position comes back, which leaves the recorded id as it was, and the cancel waits in the
  // queue.
  sim().set_cancel_outcome("PendingCancel", false);
  const RepairResult r = repair(managed("AAPL", 100, "41.20", std::to_string(old)), "unconfirmed");
  EXPECT_EQ(r.outcome, "covered");
  EXPECT_FALSE(r.position);
  EXPECT_EQ(placed().size(), 1u);
  EXPECT_EQ(queue().size(), 1u);
}

TEST_F(E2EStopRepair, OldStopVerifiedAbsentIsNoLongerKept) {
  sim().set_position("DU111", "AAPL", 100, "45.00");
  // Someone else's partial stop covers; the recorded one is unknown to the broker.
  sim().add_manual_order("DU111", "AAPL", "SELL", 50, "STP", "40.00");
  // No order 4242 was ever placed here, so the listing can show it absent. The returned position
  // drops the id and is marked failed, though nothing new is placed.
  const RepairResult r = repair(managed("AAPL", 100, "41.20", "4242"), "unconfirmed");
  EXPECT_EQ(r.outcome, "covered");
  ASSERT_TRUE(r.position);
  EXPECT_EQ(r.position->stop_order_id, "");
  EXPECT_EQ(r.position->stop_status, "failed");
}

TEST_F(E2EStopRepair, SweepAfterARepairWithTwoLiveStops) {
  sim().set_position("DU111", "AAPL", 100, "45.00");
  const RepairResult r = repair(managed("AAPL", 100, "41.20"), "");
  ASSERT_EQ(r.outcome, "repaired");
  const long long kept = std::stoll(r.position->stop_order_id);
  const long long x = place_bot_stop("AAPL", 100, "40.00");
  const long long y = place_bot_stop("AAPL", 100, "39.00");
  // Sets the outcome before each cancel: x ends Cancelled, y hangs in PendingCancel. Both count as
  // duplicates, but only y is unresolved and queued, and the kept stop is untouched.
  quick().before_cancel = [&](long long id) {
    sim().set_cancel_outcome(id == y ? "PendingCancel" : "Cancelled", id != y);
  };
  const SweepResult s = _sweep_duplicate_stops(broker(), config, "AAPL", kept, say(), clock);
  EXPECT_EQ(s.duplicates, 2u);
  EXPECT_EQ(*s.unresolved, (std::set<long long>{y}));
  EXPECT_EQ(sim().order(x)->status, "Cancelled");
  EXPECT_EQ(sim().order(kept)->status, "Submitted");
  ASSERT_EQ(queue().size(), 1u);
  EXPECT_EQ(queue()[0]["stop_order_id"], y);
}

// ---- confirmed replacement

class E2EStopReplace : public E2EStopRepair {
 protected:
  // Asks for a raise from 41.20 to 44.00 for 100 shares.
  ReplaceResult replace(const std::string& old_id) {
    return _replace_gtc_stop_confirmed(broker(), "AAPL", 100, old_id, decimal_from("44.00"), kStop,
                                       "orvik:v1.4-profit-protect", say(), clock, STOP_PLACE_TIMEOUT_S, &config);
  }
};

TEST_F(E2EStopReplace, NewStopNotConfirmedEndsRestoredAtTheOldPrice) {
  sim().set_position("DU111", "AAPL", 100, "45.00");
  const long long old = place_bot_stop("AAPL", 100);
  // The rejection hits the raised stop only; the restore placed after it is accepted, which leaves
  // one live stop at 41.20.
  sim().reject({201, "Order rejected - reason:price too close", "Inactive", ""});
  const ReplaceResult r = replace(std::to_string(old));
  EXPECT_EQ(r.outcome, "restored");
  ASSERT_TRUE(r.order_id);
  const auto restored = sim().order(*r.order_id);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->order.aux_price, kStop);
  EXPECT_EQ(restored->order.order_ref, "orvik:v1.4-profit-protect-restore");
  EXPECT_EQ(sim().order(old)->status, "Cancelled");
  EXPECT_EQ(live_stops(), 1u);
}

TEST_F(E2EStopReplace, RaisedWhenBothSidesConfirm) {
  sim().set_position("DU111", "AAPL", 100, "45.00");
  const long long old = place_bot_stop("AAPL", 100);
  const ReplaceResult r = replace(std::to_string(old));
  EXPECT_EQ(r.outcome, "raised");
  EXPECT_EQ(sim().order(*r.order_id)->order.aux_price, decimal_from("44.00"));
  EXPECT_EQ(live_stops(), 1u);
}

TEST_F(E2EStopReplace, OldCancelUnconfirmedAndNewRefusedIsSkippedWithTheOldId) {
  sim().set_position("DU111", "AAPL", 100, "45.00");
  const long long old = place_bot_stop("AAPL", 100);
  sim().set_cancel_outcome("PendingCancel", false);
  const ReplaceResult r = replace(std::to_string(old));
  EXPECT_EQ(r.outcome, "skipped");
  // The old id comes back so that the caller can go on naming the stop that still covers the
  // shares.
  EXPECT_EQ(r.order_id, old);
  EXPECT_THAT(r.detail, StartsWith("old stop not proven gone; no raise placed (SELL ORDERS ALREADY COVER"));
  EXPECT_EQ(placed().size(), 1u);
}

// The broker's listing lags: the old stop, whose cancel never confirmed, drops out of two
// listings and then shows again. The restore must not go in beside it.
TEST_F(E2EStopReplace, LaggingListingNeverLetsTheRestoreStandBesideTheOldStop) {
  sim().set_position("DU111", "AAPL", 100, "45.00");
  const long long old = place_bot_stop("AAPL", 100);
  quick().before_cancel = [&](long long id) {
    sim().set_cancel_outcome(id == old ? "PendingCancel" : "Cancelled", id != old);
  };
  int hidden = 0;
  quick().after_snapshot = [&](broker::OpenOrdersSnapshot& snap) {
    // Rows are removed only once the old stop is in PendingCancel, and from at most three
    // snapshots; later ones show it again.
    if (sim().order(old)->status != "PendingCancel" || hidden >= 3) return;
    ++hidden;
    snap.rows.erase(std::remove_if(snap.rows.begin(), snap.rows.end(),
                                   [&](const broker::OpenOrderListRow& r) { return r.order_id == old; }),
                    snap.rows.end());
  };
  sim().reject({201, "Order rejected - reason:price too close", "Inactive", ""});
  const ReplaceResult r = replace(std::to_string(old));
  // The exact outcome is left open. What counts is that one stop is live, the old one in
  // PendingCancel included, and that no order with a restore reference was sent.
  EXPECT_NE(r.outcome, "restored");
  EXPECT_EQ(live_stops(), 1u) << r.outcome << ": " << r.detail;
  for (const auto& o : placed()) EXPECT_THAT(o.order.order_ref, ::testing::Not(HasSubstr("-restore")));
}

class SupportAnchoredStop : public E2EStopRepair {
 protected:
  // Writes the header itself, so `body` holds only the zone rows, each ending in a newline.
  void zones(const std::string& body) {
    const auto p = daily_zones_path(config.paths.zones_dir, "AAPL");
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << "ticker,as_of,zone_id,zone_type,base_type,status,role,low,high,center,"
                                          "strength_score,probability_score,touch_count\n"
                                       << body;
  }
  // Only the symbol, date and close are filled in; the close is the price the zone lows are
  // measured against.
  std::optional<Decimal> stop_at_close(const char* close) {
    DailyCandle candle;
    candle.symbol = "AAPL";
    candle.session_date = date::year{2026} / 6 / 4;
    candle.close = decimal_from(close);
    return _zone_atr_stop_for_symbol(config, "AAPL", candle, clock);
  }
};

TEST_F(SupportAnchoredStop, NoZonesForTodayGiveNone) { EXPECT_FALSE(stop_at_close("45")); }

TEST_F(SupportAnchoredStop, HighestEligibleLowAtOrBelowTheCloseAnchorsIt) {
  // Z1 and Z2 are supports with lows under 45, and the higher low, 43.00, wins. Z3's low of 44.50
  // is nearer but belongs to a resistance. The buffer is 45 x 0.03 x 0.10 = 0.135, and 43.00 -
  // 0.135 = 42.865 becomes 42.87 in whole cents.
  zones("AAPL,2026-06-01,Z1,support,,active,support,43.00,44.00,43.50,0.5,0.5,1\n"
        "AAPL,2026-06-01,Z2,support,,active,support,40.00,41.00,40.50,0.5,0.5,1\n"
        "AAPL,2026-06-01,Z3,resistance,,active,resistance,44.50,44.90,44.70,0.5,0.5,1\n");
  // Without history the ATR is 3 % of the close: 43.00 - 45 x 0.03 x 0.10.
  EXPECT_EQ(stop_at_close("45"), decimal_from("42.87"));
}

TEST_F(SupportAnchoredStop, ALevelAtOrAboveTheCloseGivesNone) {
  // The only support has its low at 46.00, above the close of 45. A sell stop anchored there could
  // lie above the market and trigger at once, so no level is given.
  zones("AAPL,2026-06-01,Z1,support,,active,support,46.00,47.00,46.50,0.5,0.5,1\n");
  EXPECT_FALSE(stop_at_close("45"));
}

}  // namespace
}  // namespace orvik::live::testing

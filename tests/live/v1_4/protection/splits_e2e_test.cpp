/*
 * Runs the split adjustment against a simulated broker and a calendar file written by each test. A
 * pass looks up splits, compares the broker's share count with the managed count times the ratio,
 * replaces the resting stop and then rescales the record, leaving a marker in its notes. When the
 * calendar, the count or the cancel does not bear the split out, the record stays as it was. The
 * calendar is kept in memory between passes, so the fixture clears it before each test.
 */
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "live/v1_4/protection/protect_fixture.h"
#include "orvik_trader/env.h"
#include "orvik_trader/live/v1_4/protection/splits.h"
#include "orvik_trader/live/v1_4/protection/stops_confirmed.h"

namespace orvik::live::testing {
namespace {

using ::testing::HasSubstr;

// AAPL split 2-for-1 on Wednesday 3 June 2026; the pass runs on Thursday 4 June in regular
// hours, with no Financial Modeling Prep key, so the week's bundled calendar serves.
class E2ESplits : public ProtectE2E {
 protected:
  void SetUp() override {
    ProtectE2E::SetUp();
    env_set("FMP_API_KEY", "");
    env_set("FINANCIAL_MODELING_PREP_API_KEY", "");
    // A calendar remembered from an earlier test would otherwise be used instead of the file
    // written below.
    reset_split_memory_for_tests();
    at(11, 0);
    bundle("2026-05-28", "2026-06-05", R"({"AAPL": {"date": "2026-06-03", "ratio": 2}})");
  }
  // Replaces the whole calendar; `splits` is inserted as raw JSON. The stream is a temporary, so
  // the file is closed and complete before the next statement runs.
  void bundle(const std::string& from, const std::string& to, const std::string& splits) {
    std::ofstream(week / "splits_window.json") << R"({"from": ")" << from << R"(", "to": ")" << to
                                               << R"(", "splits": )" << splits << "}";
  }
  // 100 managed at 150.00 with stop 140.00 and zone 138.00-145.00; the old stop rests at the broker.
  long long hold(std::int64_t broker_qty, std::int64_t managed_qty = 100) {
    // The broker shows its own count and a cost of 75.00, while the stop and the record keep the
    // terms from before the split. The old stop's id is returned so tests can follow its fate.
    sim().set_position("DU111", "AAPL", broker_qty, "75.00");
    const long long old = place_bot_stop("AAPL", managed_qty, "140.00");
    V13ManagedPosition p = managed("AAPL", managed_qty, "140.00", std::to_string(old));
    p.entry_price = "150.00";
    p.zone_low = "138.00";
    p.zone_high = "145.00";
    p.zone_center = "141.50";
    store(p);
    return old;
  }
  std::vector<std::string> run(bool transmit = true) {
    return apply_split_adjustments(config, broker(), say(), transmit, clock);
  }
};

struct HeldCase {
  const char* name;
  std::int64_t broker_qty;
  bool rescaled;
};

class E2ESplitHeldTable : public E2ESplits, public ::testing::WithParamInterface<HeldCase> {};

// 100 managed at 2x gives 200 expected. 200 matches and 197 is close enough, but 150 is not, so
// that row keeps its record and old stop. An accepted count is taken from the broker, so the
// second row ends at 197, not 200. Prices are divided by the ratio: 140.00 becomes 70.00 and
// 141.50 becomes 70.75.
TEST_P(E2ESplitHeldTable, RescalesOnlyWhenTheBrokerShowsTheSplitCount) {
  const HeldCase c = GetParam();
  const long long old = hold(c.broker_qty);
  const auto done = run();
  const auto p = book()["AAPL"];
  if (c.rescaled) {
    EXPECT_EQ(done, (std::vector<std::string>{"AAPL"}));
    EXPECT_EQ(p.quantity, c.broker_qty);
    EXPECT_EQ(p.entry_price, "75.00");
    EXPECT_EQ(p.structural_stop, "70.00");
    EXPECT_EQ(p.initial_stop, "70.00");
    EXPECT_EQ(p.zone_low, "69.00");
    EXPECT_EQ(p.zone_high, "72.50");
    EXPECT_EQ(p.zone_center, "70.75");
    // This note is the marker that keeps a later pass from applying the same split twice.
    EXPECT_EQ(p.notes, "split 2026-06-03 2x applied");
    EXPECT_EQ(sim().order(old)->status, "Cancelled");
    // A named copy, because `stop` refers to an element inside it.
    const auto all = placed();
    const auto& stop = all.back();
    EXPECT_EQ(stop.order.total_quantity, Decimal(c.broker_qty));
    EXPECT_EQ(stop.order.aux_price, decimal_from("70.00"));
    EXPECT_EQ(stop.order.order_ref, "split-adjusted stop AAPL");
    EXPECT_EQ(p.stop_order_id, std::to_string(stop.order_id));
    EXPECT_TRUE(any_event_contains("risk_alert", "SPLIT APPLIED AAPL: 2x on 2026-06-03 \xe2\x80\x94 position rescaled to"));
  } else {
    EXPECT_TRUE(done.empty());
    EXPECT_EQ(p.quantity, 100);
    EXPECT_EQ(p.structural_stop, "140.00");
    EXPECT_EQ(sim().order(old)->status, "Submitted");
    // The text contains 150, so another mismatch row with a different count would need its own
    // message.
    EXPECT_TRUE(any_event_contains("risk_alert", "SPLIT AAPL: calendar says 2x on 2026-06-03 but broker qty 150 does "
                                                 "not match managed 100 x ratio (expected ~200)"));
  }
}

INSTANTIATE_TEST_SUITE_P(Held, E2ESplitHeldTable,
                         ::testing::Values(HeldCase{"Exact", 200, true}, HeldCase{"WithinTolerance", 197, true},
                                           HeldCase{"Mismatch", 150, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// 55 x 0.1 is 5.5 shares, which no account can show as a whole count; the broker's 5 is accepted
// and becomes the quantity. Dividing by 0.1 raises the stop from 40.00 to 400.00.
TEST_F(E2ESplits, ReverseSplitRoundsTheExpectedCountToEven) {
  bundle("2026-05-28", "2026-06-05", R"({"AAPL": {"date": "2026-06-03", "ratio": 0.1}})");
  sim().set_position("DU111", "AAPL", 5, "450.00");
  store(managed("AAPL", 55, "40.00"));
  EXPECT_EQ(run(), (std::vector<std::string>{"AAPL"}));
  const auto p = book()["AAPL"];
  EXPECT_EQ(p.quantity, 5);
  EXPECT_EQ(p.structural_stop, "400.00");
  EXPECT_EQ(p.entry_price, "450.00");
}

TEST_F(E2ESplits, ASecondPassFindsTheMarkerAndLeavesTheRecord) {
  hold(200);
  run();
  const std::size_t orders = placed().size();
  // The count moves to 190 so that a pass which copied the broker's quantity again would show up
  // in the record.
  sim().set_position("DU111", "AAPL", 190, "75.00");
  EXPECT_TRUE(run().empty());
  EXPECT_EQ(book()["AAPL"].quantity, 200);
  EXPECT_EQ(placed().size(), orders);
}

// The calendar already lists the split, but the broker has not booked it. Halving the stop now
// would leave unsplit shares with a stop at 70.00.
TEST_F(E2ESplits, BrokerStillShowingTheOldCountChangesNothing) {
  hold(100);
  EXPECT_TRUE(run().empty());
  EXPECT_EQ(book()["AAPL"].structural_stop, "140.00");
}

// A pass that sends nothing must not mark the split applied: the broker still holds the
// 100-share stop at 140.00, and a transmitting pass must still replace it.
TEST_F(E2ESplits, APassWithoutTransmitLeavesTheRecordForTheTransmittingPass) {
  const long long old = hold(200);
  EXPECT_TRUE(run(false).empty());
  EXPECT_EQ(book()["AAPL"].quantity, 100);
  EXPECT_EQ(book()["AAPL"].notes, "");
  EXPECT_EQ(sim().order(old)->status, "Submitted");
  EXPECT_TRUE(said("this pass sends no orders; the record and its stop stay unchanged"));
  EXPECT_EQ(run(true), (std::vector<std::string>{"AAPL"}));
  EXPECT_EQ(sim().order(old)->status, "Cancelled");
  EXPECT_EQ(placed().back().order.aux_price, decimal_from("70.00"));
}

// With the old stop possibly still live, a second one beside it could sell the shares twice. The
// record therefore stays at 100, and the next pass can start over.
TEST_F(E2ESplits, UnconfirmedOldStopCancelDefersAndQueues) {
  hold(200);
  sim().set_cancel_outcome("PendingCancel", false);
  EXPECT_TRUE(run().empty());
  EXPECT_EQ(book()["AAPL"].quantity, 100);
  EXPECT_EQ(queue().size(), 1u);
  EXPECT_TRUE(said("deferring the rescale to the next pass (orphan re-cancel queued; old stop still resting)."));
}

// An empty list says nothing about dates outside its range. This one ends on 29 May while the pass
// needs 30 May to 4 June, so it counts as no calendar, not as no splits.
TEST_F(E2ESplits, CalendarCoveringOtherDatesIsUnavailable) {
  hold(200);
  bundle("2026-05-21", "2026-05-29", "{}");
  EXPECT_TRUE(run().empty());
  EXPECT_TRUE(said("split check: FMP splits-calendar UNAVAILABLE ("));
  EXPECT_TRUE(said("bundled splits_window.json covers 2026-05-21..2026-05-29, not 2026-05-30..2026-06-04"));
}

// Deleting the file makes any new read visible as a failure. One hour on, the remembered calendar
// still serves; seven hours after the first read it has expired, and the missing file is reported.
TEST_F(E2ESplits, TwoPassesWithinSixHoursReadTheCalendarOnce) {
  store(managed("MSFT", 10, "300.00"));
  run();
  std::filesystem::remove(week / "splits_window.json");
  clock.advance(Seconds(3600));
  run();
  EXPECT_FALSE(said("UNAVAILABLE"));
  clock.advance(Seconds(6 * 3600));
  run();
  EXPECT_TRUE(said("UNAVAILABLE"));
}

// No calendar is consulted here: 200 against 100 is suspicious by the count alone, and 200 against
// 200 is not.
TEST_F(E2ESplits, ShareCountThatDiffersIsTheSplitSignature) {
  sim().set_position("DU111", "AAPL", 200, "75.00");
  EXPECT_EQ(corporate_action_suspected(broker(), "AAPL", 100),
            (std::pair<bool, std::string>{true, "broker qty 200 != managed 100 (split signature)"}));
  EXPECT_FALSE(corporate_action_suspected(broker(), "AAPL", 200).first);
}

}  // namespace
}  // namespace orvik::live::testing

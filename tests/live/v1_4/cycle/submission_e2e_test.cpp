// Order submission and follow-up end to end: the real gateway against the loopback
// simulator on the engine's simulated clock, one small scripted paper account per case, at
// the decision time of Thursday 4 June 2026.
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "live/v1_4/protection/protect_fixture.h"
#include "live/v1_4_fixtures.h"
#include "orvik_trader/live/alerts/events.h"
#include "orvik_trader/live/alerts/settings.h"
#include "orvik_trader/live/v1_4/cycle/decision_files.h"
#include "orvik_trader/live/v1_4/cycle/submission.h"
#include "orvik_trader/live/v1_4/protection/pending_cancels.h"
#include "orvik_trader/live/v1_4/protection/safe_sell.h"

namespace orvik::live::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The BUY that pairs with the MSFT record in the planned book. Its limit of 50.10 lies above the
// reference of 50.00, so the scripted fills at 50.05 and 50.08 are prices a buy limit allows. The
// zone center is the midpoint of its edges: (48.00 + 50.50) / 2 = 49.25.
SignalDecision entry(std::int64_t qty = 50) {
  return SignalDecision("MSFT", "BUY", true, "zone entry", qty, decimal_from("50.00"), decimal_from("50.10"), "Z1",
                        decimal_from("48.00"), decimal_from("50.50"), decimal_from("49.25"));
}

// The SELL for the held AAPL shares. The limit of 43.89 lies below the reference of 44.00, so the
// scripted fills at 43.95 respect it. No zone is passed.
SignalDecision exit_of(std::int64_t qty = 100) {
  return SignalDecision("AAPL", "SELL", true, "zone break", qty, decimal_from("44.00"), decimal_from("43.89"));
}

// 100 AAPL held with the bot's stop at 41.20; MSFT is the day's planned entry. Nothing fills
// by itself: each case fills what it scripts.
class E2ESubmission : public ProtectE2E {
 protected:
  // Builds the scene in a fixed order: the AAPL position exists before its sell stop is placed, so
  // the stop is covered by shares, and the stop's id must be known before the managed record can
  // carry it.
  void SetUp() override {
    ProtectE2E::SetUp();
    reset_safe_sell_memory_for_tests();
    gateway_on_engine_clock = true;
    at(15, 55);
    sim().set_auto_fill(false);
    sim().set_position("DU111", "AAPL", 100, "45.00");
    stop_id = place_bot_stop("AAPL", 100, "41.20");
    held["AAPL"] = managed("AAPL", 100, "41.20", std::to_string(stop_id));
    // AAPL alone goes to the saved book. MSFT exists just in the in-memory plan, as nothing has
    // been bought yet.
    store(held["AAPL"]);
    // Copied after AAPL was added and before MSFT is, so the books differ by the planned entry
    // alone. Tests compare the two AAPL records to show that a run left the position unchanged.
    planned = held;
    V13ManagedPosition msft = managed("MSFT", 50, "47.00");
    msft.entry_date = "2026-06-04";
    msft.entry_price = "50.10";
    msft.entry_path = "zone";
    planned["MSFT"] = msft;
    // This value has to come back in the account snapshot of the result rows, which the what-if
    // case checks.
    snapshot["NetLiquidation:USD"] = "100000";
  }
  // Runs the code under test with the fixture's books. It updates `planned` in place, so tests
  // read the outcome there as well as in the returned rows. Rows come back with exits before
  // entries, whatever order the caller listed them in.
  std::vector<json> submit(const std::vector<SignalDecision>& orders, bool transmit = true) {
    return _submit_and_monitor_orders_v1_4(broker(), orders, transmit, held, planned, config, &settings, snapshot, say(),
                                           clock);
  }
  // Fills `qty` of the first BUY the moment it is placed.
  void fill_buy_on_placement(std::int64_t qty) {
    // The hook ignores sells and notes the id of a BUY. With a quantity of 0 it stops there and
    // leaves the order resting, which the never-filled cases use.
    quick().after_signal = [this, qty](const TradeSignal& s, long long id) {
      if (s.side != OrderSide::BUY) return;
      buy_id = id;
      if (qty <= 0) return;
      // The fill needs an order the simulator already knows, so wait for it to arrive there first.
      await_sim_order(id);
      sim().fill(id, qty, "50.05");
    };
  }
  // Counts stops with status Submitted only. A cancelled stop drops out, so a size of 1 after a
  // resize shows that the old stop is gone and one replacement works.
  std::vector<tws_sim::SimOrder> live_stops(const std::string& symbol) {
    std::vector<tws_sim::SimOrder> out;
    for (const auto& o : sim().orders())
      if (o.contract.symbol == symbol && o.order.order_type == "STP" && o.status == "Submitted") out.push_back(o);
    return out;
  }
  // Used to compare the order of two log lines. A line that was never logged gives lines.size(),
  // which is past every real index, so an EXPECT_LT fails when the line expected first is missing.
  std::size_t line_index(const std::string& part) {
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(part) != std::string::npos) return i;
    return lines.size();
  }

  long long stop_id = 0;
  // Stays 0 until the hook of fill_buy_on_placement sees a BUY, so 0 afterwards means no entry was
  // placed.
  long long buy_id = 0;
  // `held` is the book before the orders; `planned` is the book as it should be if they all fill,
  // corrected by the run to what really happened.
  ManagedBook held, planned;
  broker::AccountSnapshot snapshot;
};

// Two fills, 30 + 20 = 50, must end in a single 50-share stop. Leaving the first 30-share stop
// beside another, or never growing it, would fail the size or count checks.
TEST_F(E2ESubmission, EntryPartlyFilledThenCompletedEndsWithEveryShareUnderTheStop) {
  fill_buy_on_placement(30);
  int looks = 0;
  // Counts only the waits on the BUY, and fills the last 20 shares on the fourth one. Waits on
  // other orders, such as stops, do not move the count.
  quick().before_wait = [&](long long id) {
    // The rest fills a few looks into the follow-up, after the first stop went on.
    if (id == buy_id && ++looks == 4) sim().fill(id, 20, "50.08");
  };
  const auto rows = submit({entry()});

  ASSERT_EQ(rows.size(), 1u);
  const auto stops = live_stops("MSFT");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].order.total_quantity, Decimal(50));
  EXPECT_EQ(planned.at("MSFT").quantity, 50);
  EXPECT_EQ(planned.at("MSFT").stop_order_id, std::to_string(stops[0].order_id));
  EXPECT_EQ(planned.at("MSFT").stop_status, "submitted");
  EXPECT_EQ(rows[0]["stop_order_id"], stops[0].order_id);
  EXPECT_EQ(rows[0]["ibkr_position_report"]["filled_delta_by_position"], "50");
  // The first stop, for the 30 shares of the first fill, is gone.
  EXPECT_EQ(events_of("partial_fill").size(), 1u);
  const auto opened = events_of("position_opened");
  ASSERT_EQ(opened.size(), 1u);
  // The opening is announced once, with the 30 shares known at that point. The later 20 raise no
  // second event, and the price shown is the planned 50.10, not the 50.05 of the fill.
  EXPECT_EQ(opened[0].message, "Opened MSFT 30 sh @ 50.10, stop 47.00");
  EXPECT_EQ(opened[0].payload["quantity"], 30);
}

// MSFT's earlier position was sold by hand; its 100-share stop still rests and is queued
// for cancel. A 50-share re-entry must not put a second stop beside it.
TEST_F(E2ESubmission, ReEntryIntoASymbolWithALeftoverStopQueuedForCancelIsNotSent) {
  // The shares are there just long enough to place the leftover stop. Setting the position to 0
  // afterwards leaves that stop resting with nothing behind it.
  sim().set_position("DU111", "MSFT", 100, "50.00");
  const long long leftover = place_bot_stop("MSFT", 100, "47.00");
  sim().set_position("DU111", "MSFT", 0, "0");
  _record_pending_cancel(config, clock, "MSFT", json(leftover), say(), "stop");
  // The baseline is taken after the setup, so the final comparison counts only violations that the
  // submission itself caused.
  const std::size_t violations_before = sim().sell_violations().size();
  // Would fill the entry at once if it were sent, so the untouched buy_id and the missing MSFT
  // record both show that no BUY went out.
  fill_buy_on_placement(50);
  const auto rows = submit({entry(50)});

  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(buy_id, 0);
  EXPECT_EQ(rows[0]["order_id"], "");
  EXPECT_THAT(rows[0].value("submit_error", std::string()),
              StartsWith("entry skipped: order(s) " + std::to_string(leftover) + " of MSFT still queued for cancel"));
  // At most one, not exactly one: the leftover may still rest or may have been cancelled by now. A
  // second stop is what must not appear.
  EXPECT_LE(live_stops("MSFT").size(), 1u);
  EXPECT_EQ(sim().sell_violations().size(), violations_before);
  EXPECT_FALSE(planned.count("MSFT"));
}

TEST_F(E2ESubmission, EntryThatNeverFillsIsCancelledAtTheWindowEndAfterTheExitWasSettled) {
  fill_buy_on_placement(0);
  const auto rows = submit({entry(), exit_of()});

  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["symbol"], "AAPL");
  EXPECT_EQ(rows[1]["symbol"], "MSFT");
  EXPECT_EQ(sim().order(buy_id)->status, "Cancelled");
  // 15:59:59 is the last second of the order window. Reaching it shows that the entry was given
  // the whole window before its cancel.
  EXPECT_GE(clock.utc_now(), eastern_at(2026, 6, 4, 15, 59) + std::chrono::seconds(59));
  // The planned entry never reaches the book; no stop for shares never bought.
  EXPECT_FALSE(planned.count("MSFT"));
  EXPECT_TRUE(live_stops("MSFT").empty());
  EXPECT_EQ(rows[1]["stop_order_id"], "");
  // The unfilled exit was settled before the entry was waited on: its position went back
  // under a stop of its size at the recorded level as soon as the exit's cancel was
  // confirmed, not after the entry's follow-up to the window's end.
  const auto stops = live_stops("AAPL");
  ASSERT_EQ(stops.size(), 1u);
  // A new id shows that the original stop was cancelled for the sell and a fresh one placed,
  // rather than the original simply left in place.
  EXPECT_NE(stops[0].order_id, stop_id);
  EXPECT_EQ(stops[0].order.total_quantity, Decimal(100));
  EXPECT_EQ(stops[0].order.aux_price, decimal_from("41.20"));
  EXPECT_EQ(planned.at("AAPL").stop_status, "submitted");
  EXPECT_EQ(planned.at("AAPL").stop_order_id, std::to_string(stops[0].order_id));
  EXPECT_FALSE(any_event_contains("risk_alert", "AAPL: the exit order did not fill and its protective stop was "
                                                "already cancelled"));
  EXPECT_LT(line_index("AAPL: exit order"), line_index("MSFT: BUY " + std::to_string(buy_id) + " still resting"));
  EXPECT_LT(line_index("AAPL: exit did not fill; the position is back under its stop"),
            line_index("MSFT: BUY " + std::to_string(buy_id) + " still resting"));
}

TEST_F(E2ESubmission, EntryThatFillsAsItIsCancelledIsKeptWithTheBrokersQuantityAndProtected) {
  fill_buy_on_placement(0);
  // Fills 45 of the 50 shares between the decision to cancel and the cancel itself. The run
  // therefore has to take the quantity from the broker after the cancel, or these shares would be
  // dropped from the book and left without a stop.
  quick().before_cancel = [&](long long id) {
    if (id == buy_id) sim().fill(id, 45, "50.05");
  };
  submit({entry()});

  ASSERT_TRUE(planned.count("MSFT"));
  EXPECT_EQ(planned.at("MSFT").quantity, 45);
  const auto stops = live_stops("MSFT");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].order.total_quantity, Decimal(45));
  EXPECT_EQ(planned.at("MSFT").stop_order_id, std::to_string(stops[0].order_id));
}

TEST_F(E2ESubmission, EntryWhoseEndOfWindowCancelIsNotConfirmedIsQueuedForReCancel) {
  fill_buy_on_placement(0);
  // Cancels now stop at PendingCancel and never reach Cancelled, so the BUY could still fill after
  // the run ends.
  sim().set_cancel_outcome("PendingCancel", false);
  submit({entry()});

  ASSERT_EQ(queue().size(), 1u);
  // The queue keeps the id under `stop_order_id` and the kind "stop" even though this order is a
  // BUY.
  EXPECT_EQ(queue()[0]["stop_order_id"], buy_id);
  EXPECT_EQ(queue()[0]["kind"], "stop");
  EXPECT_TRUE(any_event_contains("risk_alert", "could not be confirmed cancelled at the end of the order window"));
  EXPECT_FALSE(planned.count("MSFT"));
}

// While the old stop may still be live, a sell beside it could sell 200 shares of a 100-share
// position. The exit is therefore given up, and the AAPL record stays exactly as it was.
TEST_F(E2ESubmission, ExitWhoseStopCancelIsNotConfirmedSendsNoSell) {
  sim().set_cancel_outcome("PendingCancel", false);
  const auto rows = submit({exit_of()});

  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["order_id"], "");
  EXPECT_THAT(rows[0]["submit_error"].get<std::string>(), StartsWith("safe-sell skipped: cancel unconfirmed"));
  EXPECT_EQ(rows[0]["ibkr_order_report"], nullptr);
  EXPECT_EQ(signal_orders(), 0u);
  EXPECT_TRUE(said("AAPL: exit NOT submitted (cancel unconfirmed"));
  EXPECT_EQ(planned.at("AAPL"), held.at("AAPL"));
}

TEST_F(E2ESubmission, PartialExitKeepsTheRemainderUnderAResizedStop) {
  quick().after_signal = [this](const TradeSignal& s, long long id) {
    if (s.side != OrderSide::SELL) return;
    await_sim_order(id);
    sim().fill(id, 40, "43.95");
  };
  const auto rows = submit({exit_of()});

  ASSERT_EQ(rows.size(), 1u);
  ASSERT_TRUE(planned.count("AAPL"));
  // 100 held less 40 sold leaves 60. The record, the stop and the alert all have to agree on that
  // number, as a stop still sized at 100 could oversell by 40.
  EXPECT_EQ(planned.at("AAPL").quantity, 60);
  const auto stops = live_stops("AAPL");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].order.total_quantity, Decimal(60));
  EXPECT_EQ(rows[0]["stop_order_id"], stops[0].order_id);
  EXPECT_TRUE(any_event_contains("risk_alert", "PARTIAL EXIT AAPL: sold 40 of 100 sh; 60 sh REMAIN."));
  const auto closed = events_of("position_closed");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].message, "Closed AAPL 40 sh (zone break) \xe2\x80\x94 partial");
  EXPECT_EQ(closed[0].payload["partial"], true);
}

// AAPL is on the DoNotManage list and the investor holds 50 more beside the bot's 100: the
// exit sells the bot's 100, is confirmed by them, and puts no stop on the investor's 50.
TEST_F(E2ESubmission, ExitOfAListedNameIsJudgedByTheBotsOwnShares) {
  std::filesystem::create_directories(data() / "config");
  // The stream is a temporary, so the file is written and closed at the end of this statement,
  // before the submission runs. The lower-case name must still match AAPL.
  std::ofstream(data() / "config" / "DoNotManage.txt") << "aapl\n";
  sim().set_position("DU111", "AAPL", 150, "45.00");
  quick().after_signal = [this](const TradeSignal& s, long long id) {
    if (s.side != OrderSide::SELL) return;
    await_sim_order(id);
    sim().fill(id, 100, "43.95");
  };
  const auto rows = submit({exit_of()});

  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(sim().position("DU111", "AAPL"), 50);
  EXPECT_FALSE(planned.count("AAPL"));
  EXPECT_TRUE(live_stops("AAPL").empty());
  // The broker still shows 150 - 100 = 50 shares, but the report counts only the bot's own, so it
  // ends at 0 and the exit is not taken for a partial one.
  EXPECT_EQ(rows[0]["ibkr_position_report"]["final_quantity"], "0");
  EXPECT_FALSE(any_event_contains("risk_alert", "PARTIAL EXIT AAPL"));
}

TEST_F(E2ESubmission, WhatIfRunSendsNothingChangesNoBookAndWritesItsFiles) {
  const std::vector<SignalDecision> decisions{exit_of(), entry()};
  const auto rows = submit(decisions, false);

  ASSERT_EQ(rows.size(), 2u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : rows[0].items()) keys.push_back(k);
  // Compares the names and their order, so adding, removing or moving a field of the order log row
  // breaks this check.
  EXPECT_EQ(keys, (std::vector<std::string>{"symbol", "action", "approved", "reason", "quantity", "reference_price",
                                            "limit_price", "zone_id", "zone_low", "zone_high", "zone_center",
                                            "order_id", "transmit", "ibkr_order_report", "ibkr_position_report",
                                            "stop_order_id", "stop_order_report", "monitor_error",
                                            "ibkr_account_snapshot"}));
  for (const auto& row : rows) {
    EXPECT_EQ(row["transmit"], false);
    // A what-if order is still placed with the broker and gets an id; its what_if flag keeps it
    // from trading.
    EXPECT_NE(row["order_id"], "");
    EXPECT_EQ(row["ibkr_position_report"], nullptr);
    EXPECT_EQ(row["ibkr_account_snapshot"]["NetLiquidation:USD"], "100000");
  }
  for (const auto& o : placed()) {
    // Stops are skipped because the AAPL stop from SetUp is a real order.
    if (o.order.order_type != "STP") {
      EXPECT_TRUE(o.order.what_if) << o.contract.symbol;
    }
  }
  EXPECT_EQ(sim().order(stop_id)->status, "Submitted");
  EXPECT_EQ(cancels_sent(), 0u);
  EXPECT_EQ(planned.at("MSFT").quantity, 50);
  EXPECT_EQ(planned.at("AAPL"), held.at("AAPL"));

  const Date day{date::year{2026}, date::month{6}, date::day{4}};
  const DecisionFilePaths files = write_decision_files_v1_4(config.paths, day, MarketRegimeSnapshot{},
                                                            V13RiskAssessment{}, decisions, rows, {}, false,
                                                            clock.utc_now());
  const json log = parse_json(test_support::read_text(files.order_log));
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["symbol"], "AAPL");
  EXPECT_EQ(log[0]["transmit"], false);
  EXPECT_EQ(log[1]["transmit"], false);
  EXPECT_THAT(test_support::read_text(files.report_html), HasSubstr("WHAT-IF / DRY RUN"));
  EXPECT_EQ(test_support::read_text(files.stop_check_log), "[]");
}

TEST_F(E2ESubmission, WindowClosedAtTheStartDowngradesEveryOrderToWhatIf) {
  // Six seconds past the last allowed second, before the first order is looked at.
  at(16, 0, 5);
  const auto rows = submit({entry(), exit_of()});

  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) EXPECT_EQ(row["transmit"], false);
  for (const auto& o : placed()) {
    if (o.order.order_type != "STP") {
      EXPECT_TRUE(o.order.what_if);
    }
  }
  const auto alerts = events_of("risk_alert");
  // One alert covers the whole batch, not one for each downgraded order.
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_THAT(alerts[0].message, HasSubstr("(ET 16:00:05 > 15:59:59)"));
  EXPECT_EQ(alerts[0].payload["alert_level"], "important");
  EXPECT_EQ(sim().order(stop_id)->status, "Submitted");
}

TEST_F(E2ESubmission, WindowClosingDuringAnExitsPreparationSendsTheLaterOrdersWhatIf) {
  sim().set_position("DU111", "KO", 50, "60.00");
  const long long ko_stop = place_bot_stop("KO", 50, "55.00");
  held["KO"] = managed("KO", 50, "55.00", std::to_string(ko_stop));
  store(held["KO"]);
  planned["KO"] = held["KO"];
  // Moves the clock past the window while KO's stop is being cancelled. KO's own sell still goes
  // out live; the downgrade starts with the next order, the MSFT entry.
  quick().before_cancel = [&](long long id) {
    if (id == ko_stop) at(16, 0, 1);
  };
  const SignalDecision ko("KO", "SELL", true, "zone break", 50, decimal_from("58.00"), decimal_from("57.85"));
  const auto rows = submit({entry(), exit_of(), ko});

  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["symbol"], "AAPL");
  EXPECT_EQ(rows[0]["transmit"], true);
  EXPECT_EQ(rows[1]["symbol"], "KO");
  EXPECT_EQ(rows[1]["transmit"], true);
  EXPECT_EQ(rows[2]["symbol"], "MSFT");
  EXPECT_EQ(rows[2]["transmit"], false);
  EXPECT_TRUE(any_event_contains("risk_alert", "Order window closed MID-SUBMISSION (ET 16:00:01); earlier cancel-confirm "
                                               "retries overran \xe2\x80\x94 remaining orders (from MSFT)"));
  for (const auto& o : placed()) {
    if (o.order.order_type != "STP") {
      EXPECT_EQ(o.order.what_if, o.contract.symbol == "MSFT") << o.contract.symbol;
    }
  }
}

TEST_F(E2ESubmission, FailedMonitoringOfASafeSoldExitClearsAndSavesItsStopRecord) {
  long long sell_id = 0;
  quick().after_signal = [&](const TradeSignal& s, long long id) {
    if (s.side == OrderSide::SELL) sell_id = id;
  };
  // Breaks only the wait on the sell, after AAPL's stop has already been cancelled for it. The
  // record must not go on naming that dead stop, either in memory or on disk.
  quick().before_wait = [&](long long id) {
    if (id == sell_id) throw std::runtime_error("report wait broke");
  };
  const auto rows = submit({exit_of()});

  ASSERT_EQ(rows.size(), 1u);
  EXPECT_THAT(rows[0]["monitor_error"].get<std::string>(), HasSubstr("report wait broke"));
  EXPECT_EQ(rows[0]["ibkr_order_report"]["status"], "unknown");
  EXPECT_EQ(planned.at("AAPL").stop_status, "failed");
  // Read back from the saved book, where the `planned` check above sees only memory.
  const ManagedBook saved = book();
  EXPECT_EQ(saved.at("AAPL").stop_order_id, "");
  EXPECT_EQ(saved.at("AAPL").stop_status, "failed");
  EXPECT_TRUE(any_event_contains("risk_alert", "the state record was cleared and saved."));
  EXPECT_TRUE(said("AAPL: post-submit monitoring failed ("));
}

TEST_F(E2ESubmission, EmptyOrderListReturnsNoRows) { EXPECT_TRUE(submit({}).empty()); }

// One row of the table: the report's status, whether a status was seen, whether an error is
// attached, and the expected answer in `held`.
struct HeldCase {
  const char* status;
  bool status_seen;
  bool with_error;
  bool held;
};
class HeldByTwsTable : public ::testing::TestWithParam<HeldCase> {};

TEST_P(HeldByTwsTable, OnlyAnErrorFreeReportThatNeverWentPastPendingIsHeld) {
  const HeldCase c = GetParam();
  broker::OrderReport r;
  r.status = c.status;
  r.status_seen = c.status_seen;
  // The same PendingSubmit status gives true without this error and false with it: a rejected
  // order is not one that is merely waiting.
  if (c.with_error) r.errors.push_back({1, 201, "Order rejected"});
  EXPECT_EQ(_order_not_accepted_by_tws(r), c.held);
}

INSTANTIATE_TEST_SUITE_P(Reports, HeldByTwsTable,
                         ::testing::Values(HeldCase{"", false, false, true}, HeldCase{"PendingSubmit", true, false, true},
                                           HeldCase{"ApiPending", true, false, true},
                                           HeldCase{"Inactive", true, false, true},
                                           HeldCase{"PendingSubmit", true, true, false},
                                           HeldCase{"Submitted", true, false, false},
                                           HeldCase{"PreSubmitted", true, false, false}));

class DecisionDayStamp : public orvik::test::DataFolderTest {
 protected:
  void TearDown() override {
    // Drops the forced answer so that it cannot leak into later tests in the same process.
    _override_running_under_test(std::nullopt);
    DataFolderTest::TearDown();
  }
};

// The stamp needs both conditions: not running under test, and a transmitting cycle. Each is
// switched off in turn before the case where both hold.
TEST_F(DecisionDayStamp, WrittenOnlyForTransmittingCyclesAndNeverUnderTest) {
  const Date day{date::year{2026}, date::month{6}, date::day{4}};
  _override_running_under_test(true);
  record_transmitted_decision_cycle(day, true);
  EXPECT_FALSE(read_runtime().contains("last_decision_cycle_date"));

  _override_running_under_test(false);
  record_transmitted_decision_cycle(day, false);
  EXPECT_FALSE(read_runtime().contains("last_decision_cycle_date"));
  record_transmitted_decision_cycle(day, true);
  // Writes a second fact to the same runtime file. Both are then read back, so one write must not
  // erase the other.
  _record_decision_day(LAST_DECISION_SUBMIT_DATE, day);
  const json facts = read_runtime();
  EXPECT_EQ(facts.value("last_decision_cycle_date", ""), "2026-06-04");
  EXPECT_EQ(facts.value("last_decision_submit_date", ""), "2026-06-04");
}

}  // namespace
}  // namespace orvik::live::testing

/*
 * Drives reconciliation passes and the buy and sell follow-ups end to end against a simulated
 * broker, then checks the outcome on all sides: the book on disk, the cancel queue, the orders at
 * the simulator and the events raised. A typical case places positions and stops at the simulator,
 * writes a matching book, changes the broker's side behind the bot's back, and then calls run and
 * reads everything back. The book passes between steps through the file at the configured state
 * path, so set-up has to be saved before a pass starts. Cases about unreliable reads alter the
 * simulator from inside the clock's sleep, between the first read and the confirming one. The
 * follow-up cases call their functions directly and inspect the returned position as well.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "orvik_trader/files.h"
#include "orvik_trader/live/v1_4/book/fill_followup.h"
#include "orvik_trader/live/v1_4/sessions/maintenance_paths.h"
#include "orvik_trader/live/v1_4/book/reconcile.h"
#include "orvik_trader/live/v1_4/protection/pending_cancels.h"
#include "orvik_trader/live/v1_4/protection/stops_confirmed.h"
#include "orvik_trader/materials/week_layout.h"
#include "live/stops_fixture.h"

namespace orvik::live::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The fixed session day given to each pass. The entry date used by book() and the 30 bars from
// price_file(), which end on 30 May, all lie before it.
const Date kSession = date::year{2026} / 6 / 4;

class E2EReconcile : public StopsE2E {
 protected:
  // The base set-up comes first because the lines below already use the inherited config and week.
  // The held memory has to start empty: the once-per-episode test expects an alert on its very
  // first held pass, which memory left by an earlier test would swallow.
  void SetUp() override {
    StopsE2E::SetUp();
    reset_short_alert_memory_for_tests();
    reset_reconcile_held_memory_for_tests();
    config.paths.watchlist_path = week / materials::ACTIVE_WATCHLIST_DIR / "paper_trade_symbols_active_STRICT.txt";
    fs::create_directories(config.paths.watchlist_path.parent_path());
    // The temporary stream closes at the end of the statement, so the list is on disk before a
    // test reads it. Starting with two names lets the what-if test see an adopted third one
    // appended.
    std::ofstream(config.paths.watchlist_path) << "AAPL\nMSFT\n";
  }
  // Loads, changes and saves the whole book, so repeated calls build up a book of several symbols,
  // while a second call for the same symbol replaces its record. The status is "submitted" even
  // when stop_id is empty; tests use that for a position with no known stop. The 41.20 level
  // reappears in expected messages.
  void book(const std::string& symbol, std::int64_t qty, const std::string& stop_id) {
    ManagedBook b = load_v13_state(config.paths.state_path, clock);
    V13ManagedPosition p;
    p.symbol = symbol;
    p.quantity = qty;
    p.entry_date = "2026-05-20";
    p.entry_price = "45.00";
    p.structural_stop = "41.20";
    p.initial_stop = "41.20";
    p.stop_order_id = stop_id;
    p.stop_status = "submitted";
    b[symbol] = p;
    save_v13_state(config.paths.state_path, b, clock);
  }
  // Writes 30 consecutive calendar days from 1 May 2026, weekends included, with a flat close and
  // a range of one either side: a close of 45 gives high 46 and low 44. This is the history from
  // which an adopted position without a broker stop can get its level.
  void price_file(const std::string& symbol, double close) {
    std::string text = "timestamp,open,high,low,close,volume\n";
    date::sys_days day = date::sys_days(date::year{2026} / 5 / 1);
    for (int i = 0; i < 30; ++i, day += date::days(1))
      text += fmt::format("{},{},{},{},{},1000000\n", iso_date(Date(day)), close, close + 1, close - 1, close);
    // The path comes from the program's own helper, so the file lands where the adoption code
    // looks for it, whatever the naming rule for the symbol.
    const fs::path p = _source_price_csv_path(config, symbol);
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  ReconcileResult run(bool transmit) { return run(transmit, clock); }
  // Taking the clock as a parameter lets a test pass a SleepHookClock, whose callback changes the
  // broker while the pass waits before its confirming read.
  ReconcileResult run(bool transmit, Clock& with) {
    return reconcile_positions(config, broker(), transmit, say(), kSession, with);
  }
  ManagedBook stored() { return load_v13_state(config.paths.state_path, clock); }
  // Gives the kind from the first matching event and an empty string when the symbol was not
  // closed, so a missing closure fails the comparison instead of passing unnoticed. A second
  // closure of the same symbol would not show here.
  std::string close_kind(const std::string& symbol) {
    for (const auto& e : events_of("position_closed"))
      if (e.payload["symbol"] == symbol) return e.payload["close_kind"];
    return "";
  }
};

// One pass covers three differences: AAPL is in the book but not held, MSFT shrank from 100 to 60,
// and NVDA is held but not in the book. Without transmit the book still follows the broker, while
// orders and cancels are only described.
TEST_F(E2EReconcile, WhatIfSendsNoOrderAndNoCancelButSyncsTheBook) {
  sim().set_position("DU111", "MSFT", 60, "300.00");
  sim().set_position("DU111", "NVDA", 25, "120.00");
  const long long aapl_stop = place_bot_stop("AAPL", 100);
  book("AAPL", 100, std::to_string(aapl_stop));
  book("MSFT", 100, "");
  price_file("NVDA", 120);
  // Counted after set-up, so the stop placed there for AAPL cannot be mistaken for one sent by the
  // pass.
  const std::size_t placed_before = placed().size();
  const ReconcileResult r = run(false);
  EXPECT_EQ(placed().size(), placed_before);
  EXPECT_EQ(cancels_sent(), 0u);
  const ManagedBook b = stored();
  EXPECT_FALSE(b.count("AAPL"));
  EXPECT_EQ(b.at("MSFT").quantity, 60);
  EXPECT_EQ(b.at("NVDA").stop_status, "unknown");
  EXPECT_EQ(b.at("NVDA").stop_order_id, "");
  // No cancel was sent, so nothing tells whether the shares were sold by hand or by the stop. The
  // closure is therefore "unknown", and the stop's id goes to the queue so that it is not
  // forgotten along with the record.
  EXPECT_EQ(close_kind("AAPL"), "unknown");
  ASSERT_EQ(queue().size(), 1u);
  EXPECT_EQ(queue()[0]["stop_order_id"], aapl_stop);
  // "n/a" stands for the empty stop id given to book(), and 41.20 is the level already on record:
  // a resize keeps the level and changes the share count.
  EXPECT_TRUE(said("RECONCILE MSFT (what-if): would cancel stop n/a and place a new 60-share GTC stop at 41.20"));
  EXPECT_EQ(r.adopted_symbols, std::vector<std::string>{"NVDA"});
  EXPECT_EQ(load_watchlist(config.paths.watchlist_path), (std::vector<std::string>{"AAPL", "MSFT", "NVDA"}));
}

// The way a position is said to have closed follows from what happens to its stop: a confirmed
// cancel means "manual", a filled stop means "stopped_out", and a stop that cannot be confirmed
// either way means "unknown" and stays queued.
TEST_F(E2EReconcile, ClosedPositionsByCancelOutcome) {
  sim().set_position("DU111", "AAPL", 100, "45.00");
  sim().set_position("DU111", "MSFT", 100, "45.00");
  sim().set_position("DU111", "NVDA", 100, "45.00");
  // KEEP does not change during the test, so exactly one record has to survive the three closures.
  sim().set_position("DU111", "KEEP", 10, "45.00");
  const long long resting = place_bot_stop("AAPL", 100);
  const long long filled = place_bot_stop("MSFT", 100);
  const long long stuck = 99999;  // a stop of an earlier session the broker cannot confirm
  const long long keep = place_bot_stop("KEEP", 10);
  book("AAPL", 100, std::to_string(resting));
  book("MSFT", 100, std::to_string(filled));
  book("NVDA", 100, std::to_string(stuck));
  book("KEEP", 10, std::to_string(keep));
  sim().set_position("DU111", "AAPL", 0, "45.00");  // sold by hand
  // MSFT gets no set_position to zero: the simulated fill itself takes the 100 shares away.
  sim().fill(filled, 100, "41.20");                 // stopped out
  sim().set_position("DU111", "NVDA", 0, "45.00");
  run(true);
  EXPECT_EQ(close_kind("AAPL"), "manual");
  EXPECT_EQ(sim().order(resting)->status, "Cancelled");
  EXPECT_EQ(close_kind("MSFT"), "stopped_out");
  EXPECT_EQ(close_kind("NVDA"), "unknown");
  ASSERT_EQ(queue().size(), 1u);
  EXPECT_EQ(queue()[0]["stop_order_id"], stuck);
  EXPECT_EQ(stored().size(), 1u);
  // Three closures in one pass also raise the important alert.
  EXPECT_TRUE(any_event_contains("risk_alert", "RECONCILE closed 3 positions in one pass"));
}

TEST_F(E2EReconcile, SoldByHandWhileTheStopsStillWorkCancelsThemAfterTheConfirmingRead) {
  sim().set_position("DU111", "AAPL", 100, "45.00");
  sim().set_position("DU111", "MSFT", 50, "45.00");
  const long long a = place_bot_stop("AAPL", 100);
  const long long m = place_bot_stop("MSFT", 50);
  book("AAPL", 100, std::to_string(a));
  book("MSFT", 50, std::to_string(m));
  // The investor sold both in TWS; the bot's stops still work and would open shorts.
  sim().set_position("DU111", "AAPL", 0, "45.00");
  sim().set_position("DU111", "MSFT", 0, "45.00");
  // The optional separates two outcomes that a plain zero would merge: the pass never waited, or
  // it waited and had sent no cancel by then. Cancelling before the confirming read would strip a
  // position of its stop if the first read was wrong.
  std::optional<std::size_t> cancels_at_wait;
  SleepHookClock hooked(clock, [&] { cancels_at_wait = cancels_sent(); });
  const ReconcileResult r = run(true, hooked);
  ASSERT_TRUE(cancels_at_wait.has_value());
  EXPECT_EQ(*cancels_at_wait, 0u);
  EXPECT_FALSE(r.held);
  EXPECT_EQ(sim().order(a)->status, "Cancelled");
  EXPECT_EQ(sim().order(m)->status, "Cancelled");
  EXPECT_EQ(close_kind("AAPL"), "manual");
  EXPECT_EQ(close_kind("MSFT"), "manual");
  EXPECT_TRUE(stored().empty());
  EXPECT_FALSE(any_event_contains("risk_alert", "RECONCILE HELD"));
}

// The name becomes part of the test's name, so it may hold only letters and digits, as GoogleTest
// requires no spaces or punctuation there.
struct MissingOnceCase {
  const char* name;
  std::vector<std::string> symbols;
  bool stops_at_broker;  // false: TWS lists no open order yet
};

class E2EReconcileMissingOnce : public E2EReconcile, public ::testing::WithParamInterface<MissingOnceCase> {};

// A first read without the positions must not be enough to close them. When the confirming read
// shows them again, the pass changes nothing: no cancel, no queue entry, no closing event and an
// identical book.
TEST_P(E2EReconcileMissingOnce, APositionTheConfirmingReadShowsAgainIsKeptWithItsStop) {
  const auto& c = GetParam();
  // In the case without stops at the broker, the book gets ids from 99990 upward for which no
  // order was placed, so the open-order listing is empty although the book names stops.
  long long next_absent_id = 99990;
  for (const auto& sym : c.symbols) {
    sim().set_position("DU111", sym, 100, "45.00");
    book(sym, 100, std::to_string(c.stops_at_broker ? place_bot_stop(sym, 100) : next_absent_id++));
  }
  // Taken once all symbols are booked; the comparison at the end covers whole records, so a
  // changed status or stop id would fail it as surely as a missing symbol.
  const ManagedBook before = stored();
  // TWS still loading after a restart: the first read is complete and empty.
  for (const auto& sym : c.symbols) sim().set_position("DU111", sym, 0, "45.00");
  // Brings the shares back during the wait, so the first read sees none and the confirming read
  // sees 100 of each.
  SleepHookClock hooked(clock, [&] {
    for (const auto& sym : c.symbols) sim().set_position("DU111", sym, 100, "45.00");
  });
  const ReconcileResult r = run(true, hooked);
  EXPECT_FALSE(r.held);
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(cancels_sent(), 0u);
  EXPECT_TRUE(queue().empty());
  EXPECT_TRUE(events_of("position_closed").empty());
  EXPECT_TRUE(said("shows it again a moment later"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, E2EReconcileMissingOnce,
    ::testing::Values(MissingOnceCase{"OnePositionWithItsStopListed", {"AAPL"}, true},
                      MissingOnceCase{"TwoPositionsAndAnEmptyOpenOrderListing", {"AAPL", "MSFT"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Walks through two episodes of unreliable reads. Each held pass must leave book, stop and queue
// untouched, while the alert count goes to 1, stays there on a repeat, and reaches 2 only after a
// whole pass has ended the first episode.
TEST_F(E2EReconcile, AnIncompleteListingHoldsTheBookAndAlertsOncePerEpisode) {
  sim().set_position("DU111", "AAPL", 100, "45.00");
  const long long a = place_bot_stop("AAPL", 100);
  book("AAPL", 100, std::to_string(a));
  const ManagedBook before = stored();
  // Counts both by text and by level, so the message that the reads are whole again, or a held
  // notice of lower level, would not raise the number.
  auto held_alerts = [&] {
    std::size_t n = 0;
    for (const auto& e : events_of("risk_alert"))
      if (e.message.find("RECONCILE HELD") != std::string::npos && e.payload["alert_level"] == "important") ++n;
    return n;
  };
  sim().set_position("DU111", "AAPL", 0, "45.00");
  // Leaves out the marker that ends the open-order listing, so the pass cannot tell an absent
  // order from one not yet listed.
  sim().omit_end(tws_sim::Request::OpenOrders);
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_TRUE(run(true).held);
    EXPECT_EQ(held_alerts(), 1u) << "pass " << pass;
  }
  EXPECT_TRUE(said("RECONCILE HELD: the broker's open-order listing was incomplete"));
  // The reads are whole again and show the position: the episode ends.
  sim().omit_end(tws_sim::Request::OpenOrders, false);
  // The position is put back before the whole pass; otherwise that pass would find AAPL gone on
  // good reads and close it, and there would be no book left to hold in the second episode.
  sim().set_position("DU111", "AAPL", 100, "45.00");
  EXPECT_FALSE(run(true).held);
  EXPECT_TRUE(any_event_contains("risk_alert", "reads are whole again"));
  // A new episode, this time the confirming listing is the incomplete one: alerted again.
  sim().set_position("DU111", "AAPL", 0, "45.00");
  // The first listing is whole here and breaks only during the wait, which reaches the second
  // check and its separate message.
  SleepHookClock hooked(clock, [&] { sim().omit_end(tws_sim::Request::OpenOrders); });
  EXPECT_TRUE(run(true, hooked).held);
  EXPECT_TRUE(said("RECONCILE HELD: the confirming open-order listing was incomplete"));
  EXPECT_EQ(held_alerts(), 2u);
  // Still the same episode when the confirming positions read fails instead.
  sim().omit_end(tws_sim::Request::OpenOrders, false);
  // Stalls the positions request instead of cutting the order listing short. No whole pass has
  // come in between, so a different cause still belongs to the second episode and the count stays
  // at 2.
  SleepHookClock stalling(clock, [&] { sim().stall(tws_sim::Request::Positions); });
  EXPECT_TRUE(run(true, stalling).held);
  EXPECT_TRUE(said("RECONCILE HELD: the confirming positions read failed"));
  EXPECT_EQ(held_alerts(), 2u);
  sim().release_stalled();
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(cancels_sent(), 0u);
  EXPECT_NE(sim().order(a)->status, "Cancelled");
  EXPECT_TRUE(queue().empty());
  EXPECT_TRUE(events_of("position_closed").empty());
}

// A torn book is set aside; until reconciliation rebuilds it from whole broker reads, the
// orphan-order guard cancels nothing, even the queued id that is the position's only stop.
TEST_F(E2EReconcile, ATornBookIsUnknownToTheDrainUntilReconciliationRebuildsIt) {
  sim().set_position("DU111", "AAPL", 100, "45.00");
  price_file("AAPL", 45);
  const long long own = place_bot_stop("AAPL", 100);
  book("AAPL", 100, std::to_string(own));
  _record_pending_cancel(config, clock, "AAPL", json(own), say());  // a state mix-up queued it
  // Cuts the JSON off in the middle of a string, as an interrupted write would, so the book cannot
  // be parsed.
  std::ofstream(config.paths.state_path, std::ios::trunc) << "[{\"symbol\": \"AAP";
  // The result is 1 while the queued id is left waiting and 0 once it is dealt with. Since
  // cancels_sent() stays 0 throughout, the final 0 means the entry was dropped as the position's
  // own stop, not cancelled.
  auto drain = [&] { return _process_pending_cancels(config, broker(), say(), &settings, clock); };
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(drain(), 1u);  // sets the book aside
  // The two calls take different paths: the first meets the torn file, the second meets no file.
  // If a missing file counted as an empty book, the queued id would look like an orphan and AAPL
  // would lose its stop.
  EXPECT_EQ(drain(), 1u);  // the book is missing now, and still not "no positions"
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(cancels_sent(), 0u);
  EXPECT_TRUE(book_set_aside(config.paths.state_path));
  // A rebuild on an incomplete listing is held; the book stays set aside.
  sim().omit_end(tws_sim::Request::OpenOrders);
  EXPECT_TRUE(run(true).held);
  sim().omit_end(tws_sim::Request::OpenOrders, false);
  EXPECT_TRUE(book_set_aside(config.paths.state_path));
  EXPECT_EQ(drain(), 1u);
  EXPECT_EQ(cancels_sent(), 0u);
  // Whole reads rebuild it, linking the live stop; the drain then knows it as AAPL's own.
  run(true);
  EXPECT_FALSE(book_set_aside(config.paths.state_path));
  EXPECT_EQ(stored().at("AAPL").stop_order_id, std::to_string(own));
  EXPECT_EQ(drain(), 0u);
  EXPECT_EQ(cancels_sent(), 0u);
  EXPECT_NE(sim().order(own)->status, "Cancelled");
  EXPECT_TRUE(said("ACTIVE protective stop (state mixup)"));
}

// AAPL has one stop for its full 100 shares, so its id and its 41.20 level are taken over. MSFT's
// two stops of 40 cover all 80 shares together, but a record holds a single stop id, so the choice
// is refused and marked "failed". Neither gets a new order, which would offer more shares for sale
// than are held.
TEST_F(E2EReconcile, AdoptionLinksTheOneLiveStopAndRefusesWhenTwoAreLive) {
  sim().set_position("DU111", "AAPL", 100, "45.00");
  sim().set_position("DU111", "MSFT", 80, "300.00");
  price_file("AAPL", 45);
  price_file("MSFT", 300);
  sim().add_manual_order("DU111", "AAPL", "SELL", 100, "STP", "41.20");
  sim().add_manual_order("DU111", "MSFT", "SELL", 40, "STP", "280");
  sim().add_manual_order("DU111", "MSFT", "SELL", 40, "STP", "281");
  run(true);
  EXPECT_TRUE(placed().empty());
  const ManagedBook b = stored();
  EXPECT_EQ(b.at("AAPL").stop_status, "linked");
  EXPECT_EQ(b.at("AAPL").structural_stop, "41.20");
  EXPECT_EQ(b.at("MSFT").stop_status, "failed");
  EXPECT_TRUE(said("RECONCILE MSFT: 2 existing broker stops"));
  EXPECT_TRUE(any_event_contains("position_opened", "Adopted AAPL 100 sh @ 45"));
}

// With no stop at the broker the level has to come from the price history, and the new stop covers
// all 30 shares held.
TEST_F(E2EReconcile, AdoptionWithoutAStopPlacesOneForTheWholeLong) {
  sim().set_position("DU111", "NVDA", 30, "120.00");
  price_file("NVDA", 120);
  run(true);
  ASSERT_EQ(placed().size(), 1u);
  EXPECT_EQ(placed()[0].order.total_quantity, Decimal(30));
  EXPECT_EQ(stored().at("NVDA").stop_status, "submitted");
}

// No price file is written and no bars are given to the simulator, so there is nothing to derive a
// level from. The position is still adopted, but with an empty level and status "failed", and an
// alert is raised in place of a guessed stop.
TEST_F(E2EReconcile, AdoptionWithNoHistoryAndNoBarsWithholdsTheLevel) {
  sim().set_position("DU111", "ZZZ", 10, "50.00");
  run(true);
  EXPECT_TRUE(placed().empty());
  const auto p = stored().at("ZZZ");
  EXPECT_EQ(p.structural_stop, "");
  EXPECT_EQ(p.stop_status, "failed");
  EXPECT_TRUE(any_event_contains("risk_alert", "level WITHHELD"));
}

// Without the cancel, the old 100-share stop and the new 40-share one would together offer 140
// shares against 40 held. The differing id shows that the record points to the new order.
TEST_F(E2EReconcile, QuantityChangeResizesTheStopAfterTheOldCancelIsConfirmed) {
  sim().set_position("DU111", "AAPL", 100, "45.00");
  const long long old = place_bot_stop("AAPL", 100);
  book("AAPL", 100, std::to_string(old));
  sim().set_position("DU111", "AAPL", 40, "45.00");
  run(true);
  EXPECT_EQ(sim().order(old)->status, "Cancelled");
  // Looks at the last order because the list may also hold the 100-share stop from set-up.
  EXPECT_EQ(placed().back().order.total_quantity, Decimal(40));
  const auto p = stored().at("AAPL");
  EXPECT_EQ(p.quantity, 40);
  EXPECT_EQ(p.stop_status, "submitted");
  EXPECT_NE(p.stop_order_id, std::to_string(old));
}

TEST_F(E2EReconcile, DoNotManageSymbolsAreNeverAdopted) {
  fs::create_directories(data() / "config");
  std::ofstream(data() / "config" / "DoNotManage.txt") << "tsla\n";
  sim().set_position("DU111", "TSLA", 5, "200.00");
  const ReconcileResult r = run(true);
  EXPECT_FALSE(r.plan.has_changes());
  EXPECT_TRUE(said("RECONCILE TSLA: on the DoNotManage list"));
  // The held symbol is left out of the plan altogether, so a book that did not exist before is not
  // created either.
  EXPECT_FALSE(fs::exists(config.paths.state_path));
}

// The investor writes a class share the way the list's rules allow; the broker reports it
// with a blank. Every form keeps the position out of the bot's hands.
TEST_F(E2EReconcile, DoNotManageEntriesInTheInvestorsFormsMatchTheBrokersSymbol) {
  for (const std::string entry : {"BRK.B", "brk-b", "BRK/B", "BRK B"}) {
    SCOPED_TRACE(entry);
    // Clears the messages of the previous form, so said() has to find one written in this round.
    // The list file is also rewritten each time and therefore holds a single entry.
    lines.clear();
    fs::create_directories(data() / "config");
    std::ofstream(data() / "config" / "DoNotManage.txt") << "# mine\n" << entry << "\n";
    sim().set_position("DU111", "BRK B", 100, "480.00");
    const std::size_t placed_before = placed().size();
    const ReconcileResult r = run(true);
    EXPECT_FALSE(r.plan.has_changes());
    EXPECT_TRUE(said("RECONCILE BRK B: on the DoNotManage list"));
    EXPECT_EQ(placed().size(), placed_before);
    EXPECT_FALSE(stored().count("BRK B"));
  }
}

// A listed name the book already holds: the investor's own extra shares never join the
// bot's record, so no stop is resized onto them.
TEST_F(E2EReconcile, DoNotManageNameInTheBookNeverTakesOverTheInvestorsShares) {
  fs::create_directories(data() / "config");
  std::ofstream(data() / "config" / "DoNotManage.txt") << "AAA\n";
  sim().set_position("DU111", "AAA", 149, "45.00");
  // The stop and the record both stand at 149 before the holding rises to 249, so the extra 100
  // shares can only be the investor's.
  const long long stop = place_bot_stop("AAA", 149);
  book("AAA", 149, std::to_string(stop));
  sim().set_position("DU111", "AAA", 249, "45.00");
  const std::size_t placed_before = placed().size();
  const ReconcileResult r = run(true);
  EXPECT_TRUE(r.plan.quantity_changed.empty());
  EXPECT_EQ(stored().at("AAA").quantity, 149);
  EXPECT_EQ(stored().at("AAA").stop_order_id, std::to_string(stop));
  EXPECT_EQ(placed().size(), placed_before);
  EXPECT_EQ(cancels_sent(), 0u);
  // The escapes are the UTF-8 bytes of an em dash. The space after the last one matters, since a
  // hex digit there would be read as part of the escape.
  EXPECT_TRUE(said("RECONCILE AAA: on the DoNotManage list \xe2\x80\x94 the bot manages only its own 149 sh"));
  // Shares it sold still leave its record.
  sim().set_position("DU111", "AAA", 200, "45.00");
  run(true);
  EXPECT_EQ(stored().at("AAA").quantity, 149);
  // For a listed name the record can shrink but not grow: a holding of 249 or 200 leaves it at
  // 149, and 100, being less than 149, brings it down to 100.
  sim().set_position("DU111", "AAA", 100, "45.00");
  run(true);
  EXPECT_EQ(stored().at("AAA").quantity, 100);
}

// What the stop check and the after-close verification size a stop to: the record's shares
// of a listed name, never the broker's whole holding.
TEST_F(E2EReconcile, BotHeldPositionsOfADoNotManageNameAreTheRecordsShares) {
  fs::create_directories(data() / "config");
  std::ofstream(data() / "config" / "DoNotManage.txt") << "brk.b\n";
  std::vector<PositionSnapshot> rows{{"DU111", "BRK B", Decimal(249), Decimal(45)},
                                     {"DU111", "AAPL", Decimal(80), Decimal(45)},
                                     {"DU111", "MSFT", Decimal(30), Decimal(45)}};
  ManagedBook b;
  b["BRK B"].quantity = 149;
  b["AAPL"].quantity = 60;
  // The listed name is capped at the record, 149 of 249. Names off the list keep the broker's
  // figure, whether the record is smaller, as with AAPL at 60 against 80, or absent, as with MSFT.
  const broker::PositionMap held = _bot_held_positions(broker::ibkr_position_map(rows), b);
  EXPECT_EQ(held.at("BRK B").quantity, Decimal(149));
  EXPECT_EQ(held.at("AAPL").quantity, Decimal(80));
  EXPECT_EQ(held.at("MSFT").quantity, Decimal(30));
}

// The sign decides the kind: -50 is not a smaller long position to resize to but a closure of the
// 100 on record, and the alert gives the short as a plain 50.
TEST_F(E2EReconcile, ABookPositionNowShortGoesShortAndAlerts) {
  sim().set_position("DU111", "AAPL", -50, "45.00");
  book("AAPL", 100, "");
  run(true);
  EXPECT_EQ(close_kind("AAPL"), "went_short");
  EXPECT_TRUE(any_event_contains("risk_alert", "UNEXPECTED SHORT: the account is SHORT 50 AAPL."));
}

TEST_F(E2EReconcile, AdoptionWithoutHistoryBackfillsTheBuildersPriceFileFromBrokerBars) {
  std::vector<broker::tws::Bar> bars;
  date::sys_days day = date::sys_days(date::year{2026} / 5 / 1);
  for (int i = 0; i < 30; ++i, day += date::days(1)) {
    broker::tws::Bar b;
    std::string iso = iso_date(Date(day));
    // Turns 2026-05-01 into 20260501, the form in which TWS dates daily bars; the file expected
    // below has the dashes again.
    iso.erase(std::remove(iso.begin(), iso.end(), '-'), iso.end());
    b.date = iso;
    b.open = b.high = b.low = b.close = decimal_from("50");
    // The broker's 7 has to appear as 700 in the written file, so the backfill scales volume by
    // 100.
    b.volume = Decimal(7);
    b.wap = decimal_from("50");
    b.bar_count = 1;
    bars.push_back(b);
  }
  sim().set_bars("BRK.B", bars);
  sim().set_position("DU111", "BRK.B", 10, "50.00");
  run(true);
  // The file the zone builder itself writes for BRK.B: one name for writers and readers.
  const fs::path file = week / materials::SOURCE_PRICE_DIR / "BRK_B_5y_1d_yahoo.csv";
  EXPECT_EQ(_source_price_csv_path(config, "BRK.B"), file);
  ASSERT_TRUE(fs::exists(file));
  const std::string text = read_file_or_throw(file);
  EXPECT_EQ(text.substr(0, text.find('\n')), "timestamp,open,high,low,close,volume");
  EXPECT_THAT(text, HasSubstr("2026-05-01,50,50,50,50,700"));
  // The level can only have come from the backfilled bars, as no price file was written
  // beforehand.
  EXPECT_EQ(stored().at("BRK.B").stop_status, "submitted");
  ASSERT_EQ(placed().size(), 1u);
}

// ---- fill follow-up

TEST_F(E2EReconcile, APartialBuyOfFortyOfAHundredIsProtectedForForty) {
  sim().set_position("DU111", "AAPL", 40, "45.00");
  V13ManagedPosition planned;
  planned.symbol = "AAPL";
  planned.structural_stop = "41.20";
  const BuyProtection b =
      _protect_filled_buy_v1_4(broker(), "AAPL", planned, 40, 100, config, &settings, say(), clock);
  EXPECT_EQ(b.position.quantity, 40);
  EXPECT_EQ(b.position.stop_status, "submitted");
  ASSERT_EQ(placed().size(), 1u);
  EXPECT_EQ(placed()[0].order.total_quantity, Decimal(40));
  EXPECT_EQ(placed()[0].order.order_ref, "orvik:v1.3-hard-stop");
  EXPECT_TRUE(any_event_contains("partial_fill", "AAPL: filled 40 of 100 intended"));
}

// A leftover 100-share stop of an earlier MSFT position still rests and is queued for
// cancel when 50 shares are bought again: it is cancelled, with confirmation, before the
// new position's first stop, which then covers the 50 alone.
TEST_F(E2EReconcile, TheFirstStopAfterABuyCancelsALeftoverStopQueuedForCancelFirst) {
  sim().set_position("DU111", "MSFT", 100, "45.00");
  const long long leftover = place_bot_stop("MSFT", 100);
  sim().set_position("DU111", "MSFT", 50, "45.00");
  _record_pending_cancel(config, clock, "MSFT", json(leftover), say(), "stop");
  // Set-up already leaves a 100-share stop against 50 held, so the count is taken here and only
  // further violations matter. Placing the new stop before the cancel would put 150 shares up for
  // sale.
  const std::size_t violations_before = sim().sell_violations().size();
  V13ManagedPosition planned;
  planned.symbol = "MSFT";
  planned.structural_stop = "41.20";
  const BuyProtection b = _protect_filled_buy_v1_4(broker(), "MSFT", planned, 50, 50, config, &settings, say(), clock);
  EXPECT_EQ(sim().order(leftover)->status, "Cancelled");
  EXPECT_EQ(b.position.stop_status, "submitted");
  // Stops the test here if the id is empty, because std::stoll throws on an empty string.
  ASSERT_FALSE(b.position.stop_order_id.empty());
  const auto stop = sim().order(std::stoll(b.position.stop_order_id));
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(stop->status, "Submitted");
  EXPECT_EQ(stop->order.total_quantity, Decimal(50));
  // Looks through the orders at the simulator itself, so a second working MSFT sell would be found
  // even if neither record nor queue mentioned it.
  std::size_t working = 0;
  for (const auto& o : sim().orders())
    if (o.contract.symbol == "MSFT" && o.order.action == "SELL" && o.status == "Submitted") ++working;
  EXPECT_EQ(working, 1u);
  EXPECT_EQ(sim().sell_violations().size(), violations_before);
  EXPECT_TRUE(queue().empty());
  EXPECT_FALSE(any_event_contains("risk_alert", "NO NEW STOP for MSFT"));
}

// The same leftover whose cancel the broker does not confirm: the first stop of the new
// 50-share fill would make two sellers of the same shares, so none goes in yet.
TEST_F(E2EReconcile, TheFirstStopAfterABuyWaitsForALeftoverStopQueuedForCancel) {
  sim().set_position("DU111", "MSFT", 100, "45.00");
  const long long leftover = place_bot_stop("MSFT", 100);
  sim().set_position("DU111", "MSFT", 50, "45.00");
  _record_pending_cancel(config, clock, "MSFT", json(leftover), say(), "stop");
  // From here on a cancel stays at PendingCancel without confirmation, so the leftover has to be
  // counted as still able to sell.
  sim().set_cancel_outcome("PendingCancel", false);
  const std::size_t placed_before = placed().size();
  const std::size_t violations_before = sim().sell_violations().size();
  V13ManagedPosition planned;
  planned.symbol = "MSFT";
  planned.structural_stop = "41.20";
  const BuyProtection b = _protect_filled_buy_v1_4(broker(), "MSFT", planned, 50, 50, config, &settings, say(), clock);
  EXPECT_EQ(placed().size(), placed_before);
  EXPECT_EQ(sim().sell_violations().size(), violations_before);
  EXPECT_EQ(b.position.quantity, 50);
  // The new record must not take the leftover's id as its own stop: that order covers 100 shares,
  // not 50, and is still queued for cancel.
  EXPECT_EQ(b.position.stop_order_id, "");
  EXPECT_EQ(b.position.stop_status, "failed");
  EXPECT_TRUE(any_event_contains("risk_alert", "NO NEW STOP for MSFT (after a BUY fill): SELL ORDERS ALREADY COVER"));
  EXPECT_TRUE(early_stop_check_due().has_value());
  ASSERT_EQ(queue().size(), 1u);
  EXPECT_EQ(queue()[0]["stop_order_id"], leftover);
}

// The old stop for 100 may still be working against the 40 shares left, so no second one is added.
// The record keeps the old id, since that order may still exist, but "failed" marks it as not
// proper protection, and an early check is requested.
TEST_F(E2EReconcile, PartialSellWithTheOldCancelUnconfirmedPlacesNothingAndAsksForAnEarlyCheck) {
  sim().set_position("DU111", "AAPL", 100, "45.00");
  const long long old = place_bot_stop("AAPL", 100);
  book("AAPL", 100, std::to_string(old));
  sim().set_position("DU111", "AAPL", 40, "45.00");
  sim().set_cancel_outcome("PendingCancel", false);
  const std::size_t before = placed().size();
  const SellFollowUp f = _handle_filled_sell_v1_4(broker(), "AAPL", stored().at("AAPL"), Decimal(100),
                                                  {{"final_quantity", "40"}}, config, &settings, say(), clock);
  ASSERT_TRUE(f.position);
  EXPECT_EQ(f.position->quantity, 40);
  EXPECT_EQ(f.position->stop_status, "failed");
  EXPECT_EQ(f.position->stop_order_id, std::to_string(old));
  EXPECT_EQ(placed().size(), before);
  EXPECT_TRUE(early_stop_check_due().has_value());
}

// The record has no stop to cancel, yet another sell order already covers all 40 remaining shares;
// a new stop would make it 80 against 40. The alert has to go out although the settings pointer is
// null here.
TEST_F(E2EReconcile, PartialSellWhileAnotherSellWorksSendsTheNoStopAlert) {
  sim().set_position("DU111", "AAPL", 40, "45.00");
  sim().add_manual_order("DU111", "AAPL", "SELL", 40, "STP", "40");
  book("AAPL", 100, "");
  const SellFollowUp f = _handle_filled_sell_v1_4(broker(), "AAPL", stored().at("AAPL"), Decimal(100),
                                                  {{"final_quantity", "40"}}, config, nullptr, say(), clock);
  ASSERT_TRUE(f.position);
  EXPECT_EQ(f.position->stop_status, "failed");
  EXPECT_EQ(f.position->stop_order_id, "");
  EXPECT_TRUE(placed().empty());
  EXPECT_TRUE(any_event_contains("risk_alert", "NO NEW STOP for AAPL (after a partial sell)"));
  EXPECT_TRUE(early_stop_check_due().has_value());
}

// With no shares left, no position comes back to carry the old stop's id, so the queue has to.
// Otherwise a stop that still works could open a short.
TEST_F(E2EReconcile, FullSellWithTheOldCancelUnconfirmedQueuesTheOldStop) {
  sim().set_position("DU111", "AAPL", 100, "45.00");
  const long long old = place_bot_stop("AAPL", 100);
  book("AAPL", 100, std::to_string(old));
  sim().set_position("DU111", "AAPL", 0, "45.00");
  sim().set_cancel_outcome("PendingCancel", false);
  const SellFollowUp f = _handle_filled_sell_v1_4(broker(), "AAPL", stored().at("AAPL"), Decimal(100),
                                                  {{"final_quantity", "0"}}, config, &settings, say(), clock);
  EXPECT_FALSE(f.position);
  ASSERT_EQ(queue().size(), 1u);
  EXPECT_EQ(queue()[0]["stop_order_id"], old);
}

// A reported delta is used as it is, "3.0" giving 3. Without one, 7 left of 10 would be a change
// of -3, which counts as 0 bought. An empty report and the unreadable "x" also give 0 and do not
// throw.
TEST(FilledQuantity, FromThePositionReport) {
  EXPECT_EQ(_actual_filled_quantity({{"filled_delta_by_position", "3.0"}}), 3);
  EXPECT_EQ(_actual_filled_quantity({{"final_quantity", "7"}, {"starting_quantity", "10"}}), 0);
  EXPECT_EQ(_actual_filled_quantity({}), 0);
  EXPECT_EQ(_actual_filled_quantity({{"final_quantity", "x"}, {"starting_quantity", "1"}}), 0);
}

}  // namespace
}  // namespace orvik::live::testing

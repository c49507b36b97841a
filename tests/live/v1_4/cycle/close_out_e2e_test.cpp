// The decision cycle's last stage end to end: hand-built cycle inputs and plan, the real
// gateway against the loopback simulator on the engine's simulated clock, at the decision
// time of Thursday 4 June 2026. The cycle's gateway is its own (the stage disconnects it).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "live/v1_4/protection/protect_fixture.h"
#include "live/v1_4_fixtures.h"
#include "orvik_trader/error.h"
#include "orvik_trader/live/alerts/events.h"
#include "orvik_trader/live/alerts/settings.h"
#include "orvik_trader/live/v1_4/cycle/close_out.h"
#include "orvik_trader/live/v1_4/cycle/decision_files.h"
#include "orvik_trader/live/v1_4/cycle/decision_plan.h"
#include "orvik_trader/live/v1_4/cycle/submission.h"
#include "orvik_trader/live/v1_4/protection/safe_sell.h"
#include "orvik_trader/live/v1_4/sessions/maintenance_paths.h"

namespace orvik::live::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Matches the dates written out as text elsewhere in these tests, such as the 15-minute bar, the
// entry date and the stamp in the runtime file. They have to change together.
const Date DAY{date::year{2026}, date::month{6}, date::day{4}};

// The decision carries 48.00 while the book record made by plan_entry() has its stop at 47.00. The
// difference lets a test tell which of the two a saved stop came from.
SignalDecision entry(std::int64_t qty = 50) {
  return SignalDecision("MSFT", "BUY", true, "zone entry", qty, decimal_from("50.00"), decimal_from("50.10"), "Z1",
                        decimal_from("48.00"), decimal_from("50.50"), decimal_from("49.25"));
}

SignalDecision exit_of(std::int64_t qty = 100) {
  return SignalDecision("AAPL", "SELL", true, "zone break", qty, decimal_from("44.00"), decimal_from("43.89"));
}

// Owns a complete set of cycle inputs and a plan that starts empty. Tests add to them with hold(),
// plan_entry() and plan_exit(), set hooks on the gateway or on the reported lines, and then call
// run() once.
class E2ECloseOut : public ProtectE2E {
 protected:
  void SetUp() override {
    ProtectE2E::SetUp();
    env_set("FMP_API_KEY", "");
    env_set("FINANCIAL_MODELING_PREP_API_KEY", "");
    // These memories live as long as the process, so they are cleared to keep one test's results
    // from reaching the next.
    reset_split_memory_for_tests();
    reset_safe_sell_memory_for_tests();
    reset_margin_breaker_memory_for_tests();
    // The window of 28 May to 5 June covers the test day and lists no splits, so quantities and
    // prices need no adjustment.
    std::ofstream(week / "splits_window.json") << R"({"from": "2026-05-28", "to": "2026-06-05", "splits": {}})";
    at(15, 55);
    // Orders rest until a test fills them, which is what makes partial, late and missing fills
    // possible to arrange.
    sim().set_auto_fill(false);

    settings.profile = IBKRProfile::TWS_PAPER;
    settings.host = "127.0.0.1";
    // The simulator's port is read at run time, so it has to be listening before the settings are
    // built.
    settings.port = sim().port();
    settings.client_id = 7;
    settings.order_ref_prefix = "orvik";
    settings.paper_trial_delayed = false;
    broker::IBKRBrokerOptions options;
    // The gateway waits on the fixture's simulated clock, the same one run() passes to the stage
    // by default. The pointer refers to a fixture member, so the gateway must not be used after
    // the fixture is gone.
    options.clock = &clock;
    auto gateway = std::make_unique<QuickBroker>(settings, options);
    gateway->connect(5);
    // Taken before the move into in.broker, which leaves the local pointer null. It does not own
    // the gateway and is valid for as long as in.broker keeps it.
    gw = gateway.get();

    in.config = config;
    in.config.limits.account_equity = decimal_from("100000");
    in.use_ibkr = true;
    in.transmit = true;
    // The line is stored before the hook runs, so a hook can already find it in lines. on_line is
    // looked up at each call, which lets a test set it after SetUp.
    in.say = [this](std::string_view line) {
      lines.emplace_back(line);
      if (on_line) on_line(std::string(line));
    };
    in.broker = CycleBroker(std::move(gateway), in.say);
    in.settings = settings;
    in.account_snapshot["NetLiquidation:USD"] = "100000";
    in.net_liquidation = decimal_from("100000");
    in.available_funds = decimal_from("40000");
    in.buying_power = decimal_from("80000");
    in.cycle_excess_liquidity = decimal_from("30000");
    in.net_liq_known = true;
    in.active_date = DAY;
    in.market_regime.session_date = DAY;
    in.market_regime.composite_regime_label = "risk_on_uptrend_normal";
    in.market_regime.allowed_for_entries = true;
    // The earlier mark equals today's net liquidation, so equity shows no loss: 100000 against
    // 100000.
    in.prior_equity_marks = {decimal_from("100000")};
  }
  void TearDown() override {
    // Some tests reach this with the connection already closed, by themselves or by the stage. It
    // comes before the base class teardown so that the gateway is disconnected first.
    in.broker.close();
    // Tests that set this override to false do not undo it, so it is dropped here before it can
    // affect another test.
    _override_running_under_test(std::nullopt);
    ProtectE2E::TearDown();
  }

  // One 15-minute bar of today closing at `close`, and daily rows up to yesterday.
  void prices(const std::string& symbol, const char* close) {
    fifteen_minute_bar(symbol, close, "20260604 15:45:00 US/Eastern");
    std::ostringstream csv;
    csv << "date,open,high,low,close,volume\n";
    const date::sys_days last{date::year{2026} / 6 / 3};
    // Counts down so that the dates rise: 26 rows, from 2026-05-09 to 2026-06-03, weekends
    // included. With all four prices equal to the close there is no range within a day.
    for (int i = 25; i >= 0; --i)
      csv << date::format("%F", date::year_month_day{last - date::days{i}}) << "," << close << "," << close << ","
          << close << "," << close << ",1000\n";
    const auto path = _source_price_csv_path(config, symbol);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << csv.str();
  }
  // Held at the broker and in the book; with a stop price, the bot's stop rests for it.
  V13ManagedPosition hold(const std::string& symbol, std::int64_t qty, const std::string& stop, bool with_stop = true,
                          const char* close = "45.00") {
    sim().set_position("DU111", symbol, qty, "45.00");
    prices(symbol, close);
    std::string id;
    if (with_stop) {
      const long long n = gw->place_stock_stop_order(symbol, qty, decimal_from(stop), true, "orvik:v1.3-hard-stop");
      // The order travels to the simulator over a socket, so the test waits until it has arrived
      // before relying on it.
      await_sim_order(n);
      id = std::to_string(n);
    }
    // Without a stop the id is empty, which is how the record shows a position that has nothing
    // resting for it.
    V13ManagedPosition p = managed(symbol, qty, stop, id);
    store(p);
    // The same record goes into all three maps, as for a position the plan leaves alone.
    // plan_exit() does not take it out of the planned ones, so the stage has to find out for
    // itself whether the shares were sold.
    in.open_positions[symbol] = p;
    in.starting_open_positions[symbol] = p;
    plan.planned_positions[symbol] = p;
    return p;
  }
  // Prepares the plan and the prices but no broker position, because nothing has been bought yet.
  // The planned record already claims the full quantity, and the stage must correct it to what was
  // filled.
  void plan_entry(std::int64_t qty = 50) {
    prices("MSFT", "50.05");
    V13ManagedPosition msft = managed("MSFT", qty, "47.00");
    msft.entry_date = "2026-06-04";
    msft.entry_price = "50.10";
    msft.entry_path = "zone";
    plan.planned_positions["MSFT"] = msft;
    plan.orders.push_back(entry(qty));
    plan.decisions.push_back(entry(qty));
  }
  void plan_exit() {
    // Goes to the front so that exits precede entries whichever of the two helpers a test calls
    // first.
    plan.orders.insert(plan.orders.begin(), exit_of());
    plan.decisions.insert(plan.decisions.begin(), exit_of());
  }
  // Fills `qty` of the BUY the moment it is placed.
  void fill_buy_on_placement(std::int64_t qty) {
    gw->after_signal = [this, qty](const TradeSignal& s, long long id) {
      if (s.side != OrderSide::BUY) return;
      buy_id = id;
      // With zero the order keeps resting, but its id is still noted, which the late-fill tests
      // need in order to recognise it.
      if (qty <= 0) return;
      await_sim_order(id);
      sim().fill(id, qty, "50.05");
    };
  }
  // Another clock replaces the one given to the stage and no more: the gateway keeps the fixture's
  // clock it was built with.
  DecisionCycleResult run(Clock* with = nullptr) { return close_out_decision_cycle(in, plan, with ? *with : clock); }

  // Counts stops whose status is "Submitted", so cancelled, filled or still cancelling ones are
  // left out. Tests that expect exactly one therefore catch a duplicate stop as well as a missing
  // one.
  std::vector<tws_sim::SimOrder> live_stops(const std::string& symbol) {
    std::vector<tws_sim::SimOrder> out;
    for (const auto& o : sim().orders())
      if (o.contract.symbol == symbol && o.order.order_type == "STP" && o.status == "Submitted") out.push_back(o);
    return out;
  }
  std::string summary() {
    const auto s = events_of("account_status");
    // With no summary or several, the returned text tells how many there were, so a failed
    // comparison explains itself.
    return s.size() == 1 ? s[0].message : "(" + std::to_string(s.size()) + " summaries)";
  }
  std::optional<SentEvent> important_alert(const std::string& part) {
    // value() falls back to an empty level, so an alert without one is passed over instead of
    // throwing.
    for (const auto& e : events_of("risk_alert"))
      if (e.message.find(part) != std::string::npos && e.payload.value("alert_level", "") == "important") return e;
    return std::nullopt;
  }
  // The book as the state file held it when the step-47 save was announced.
  void capture_saved_book() {
    // Reads the file between the save and the repair pass, since the pass may rewrite it and the
    // final book would not show what was saved. It replaces a hook set earlier.
    on_line = [this](const std::string& line) {
      if (line == "Saved V1.4 managed-position state after IBKR reconciliation.") saved_book = book();
    };
  }
  std::filesystem::path order_log_path() {
    // Directory order is unspecified, so this relies on a run leaving one order log in the folder.
    for (const auto& f : std::filesystem::directory_iterator(config.paths.log_dir))
      if (f.path().filename().string().starts_with(std::string(ORDER_LOG_PREFIX))) return f.path();
    return {};
  }
  std::vector<json> order_log() {
    const auto path = order_log_path();
    if (path.empty()) return {};
    return json::parse(test_support::read_text(path)).get<std::vector<json>>();
  }
  // Compares whole lines, unlike said(), which accepts a part of one.
  std::size_t count_lines(const std::string& text) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), text));
  }

  QuickBroker* gw = nullptr;
  DecisionInputs in;
  DecisionPlan plan;
  long long buy_id = 0;
  std::function<void(const std::string&)> on_line;
  // Stays empty if the awaited line was never reported, so tests assert it before looking inside.
  std::optional<ManagedBook> saved_book;
};

TEST_F(E2ECloseOut, WhatIfCycleSavesNothingRunsNoRepairAndCountsTheApprovedOrders) {
  _override_running_under_test(false);
  hold("AAPL", 100, "41.20");
  hold("BBB", 20, "40.00", false);  // no stop: only a repair pass would place one
  plan_exit();
  plan_entry();
  in.transmit = false;
  // The state file's text is kept so that even a save with the same meaning but other bytes would
  // be noticed.
  const std::string before = test_support::read_text(config.paths.state_path);

  const DecisionCycleResult result = run();

  EXPECT_FALSE(said("Saved V1.4 managed-position state"));
  EXPECT_EQ(test_support::read_text(config.paths.state_path), before);
  EXPECT_TRUE(live_stops("BBB").empty());
  EXPECT_TRUE(live_stops("MSFT").empty());
  EXPECT_EQ(sim().order(std::stoll(book().at("AAPL").stop_order_id))->status, "Submitted");
  // The what-if check reported every position; nothing transmitted anywhere.
  EXPECT_FALSE(in.stop_checks.empty());
  // Stops are left out of this check because hold() itself placed one for AAPL and transmitted it.
  for (const auto& o : placed()) {
    if (o.order.order_type != "STP") {
      EXPECT_FALSE(o.order.transmit);
    }
  }
  EXPECT_EQ(live_stops("AAPL").size(), 1u);
  EXPECT_FALSE(read_runtime().contains(std::string(LAST_DECISION_CYCLE_DATE)));
  // The approved orders were previews: nothing was bought or sold.
  EXPECT_EQ(summary(),
            "Decision cycle: 0 bought, 0 sold, 2 held (what-if: 1 buy(s) and 1 sell(s) previewed, nothing sent); regime "
            "risk_on_uptrend_normal; entries allowed.");
  EXPECT_TRUE(std::filesystem::exists(result.html_report));
  // Being the last line and appearing once shows that the disconnect comes after the work that
  // needs the broker and is not repeated.
  EXPECT_EQ(lines.back(), "Disconnecting from IBKR.");
  EXPECT_EQ(count_lines("Disconnecting from IBKR."), 1u);
}

TEST_F(E2ECloseOut, CycleDowngradedAtTheWindowEndStillSavesRepairsAndStamps) {
  _override_running_under_test(false);
  hold("AAPL", 100, "41.20");
  hold("BBB", 20, "40.00", false);
  plan_exit();
  plan_entry();
  // The window ends at 15:50 and the clock stands at 15:55. in.transmit is still true, so the
  // orders are downgraded at submission while the save, the repair and the stamp go ahead, unlike
  // in a what-if cycle.
  in.config.order_window_end = std::chrono::hours(15) + std::chrono::minutes(50);

  run();

  EXPECT_TRUE(said("V1.4 ORDER WINDOW CLOSED at submission"));
  for (const auto& o : placed()) {
    if (o.order.order_type != "STP") {
      EXPECT_FALSE(o.order.transmit);
    }
  }
  EXPECT_TRUE(said("Saved V1.4 managed-position state after IBKR reconciliation."));
  // The book as it stood: the entry never reached it; the repair pass protected BBB.
  EXPECT_FALSE(book().count("MSFT"));
  ASSERT_EQ(live_stops("BBB").size(), 1u);
  EXPECT_EQ(book().at("BBB").stop_order_id, std::to_string(live_stops("BBB")[0].order_id));
  EXPECT_EQ(read_runtime().value(std::string(LAST_DECISION_CYCLE_DATE), ""), "2026-06-04");
  EXPECT_EQ(summary(),
            "Decision cycle: 0 bought, 0 sold, 2 held (2 approved order(s) not sent \xe2\x80\x94 see the log); regime "
            "risk_on_uptrend_normal; entries allowed.");
}

// Of 50 ordered, 30 are filled, so both the stop and the book must say 30: a stop for 50 could
// sell 20 shares that are not there. The entry price stays at the planned 50.10 although the fill
// was at 50.05.
TEST_F(E2ECloseOut, BuyOfFiftyThatFilledThirtyIsSavedWithThirtyUnderItsStopAndCountedBought) {
  fill_buy_on_placement(30);
  plan_entry(50);

  run();

  const auto stops = live_stops("MSFT");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].order.total_quantity, Decimal(30));
  const V13ManagedPosition msft = book().at("MSFT");
  EXPECT_EQ(msft.quantity, 30);
  EXPECT_EQ(msft.stop_order_id, std::to_string(stops[0].order_id));
  EXPECT_EQ(msft.entry_price, "50.10");
  EXPECT_EQ(summary(), "Decision cycle: 1 bought, 0 sold, 0 held; regime risk_on_uptrend_normal; entries allowed.");
}

// In both cases used below the two amounts add up to the 50 shares ordered.
struct LateFill {
  // Becomes part of the test's name, so it may hold letters and digits but no spaces.
  const char* name;
  std::int64_t in_window;  // filled while the follow-up watched
  std::int64_t late;       // filled after the end-of-window cancel could not be confirmed
};

// Makes the test framework print the case by its name instead of as raw bytes.
std::ostream& operator<<(std::ostream& out, const LateFill& c) { return out << c.name; }

class E2ELateFill : public E2ECloseOut, public ::testing::WithParamInterface<LateFill> {};

// The fill lands after the follow-up ended: the follow-up either dropped the entry as unfilled
// or protected only what it saw. The saved book must carry every share the broker holds, and
// the repair pass must put all of them under one stop.
TEST_P(E2ELateFill, EntryFilledAfterTheFollowUpIsSavedWithTheBrokersQuantityAndProtected) {
  const LateFill& c = GetParam();
  fill_buy_on_placement(c.in_window);
  plan_entry(50);
  // The cancel stays unconfirmed, so the order is still open at the broker and a fill can arrive
  // after the follow-up has stopped watching.
  sim().set_cancel_outcome("PendingCancel", false);
  bool armed = false, filled = false;
  on_line = [&](const std::string& line) {
    // The fill must not come before this line, or the follow-up would still count it as a fill
    // within the window.
    if (line.find("still resting at the end of the order window") != std::string::npos) armed = true;
    if (line == "Saved V1.4 managed-position state after IBKR reconciliation.") saved_book = book();
  };
  gw->before_wait = [&](long long id) {
    // The follow-up's last look at the order, after its last position read.
    if (!armed || filled || id != buy_id) return;
    // Set before the fill, so that a further wait on the same order does not fill it twice.
    filled = true;
    sim().fill(id, c.late, "50.07");
    // Cancels are confirmed again from here on, in case the repair pass has to take away a stop
    // that covers too few shares.
    sim().set_cancel_outcome("Cancelled");
  };

  run();

  // If the hook never fired, the late fill was not tested at all, so the test stops here instead
  // of passing for the wrong reason.
  ASSERT_TRUE(filled);
  ASSERT_TRUE(saved_book);
  ASSERT_TRUE(saved_book->count("MSFT"));
  EXPECT_EQ(saved_book->at("MSFT").quantity, c.in_window + c.late);
  // The saved status marks the position for the repair pass. The stop price of 47.00 comes from
  // the planned record, not from the 48.00 of the decision.
  EXPECT_EQ(saved_book->at("MSFT").stop_status, "failed");
  EXPECT_EQ(saved_book->at("MSFT").structural_stop, "47.00");
  const auto stops = live_stops("MSFT");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].order.total_quantity, Decimal(c.in_window + c.late));
  const V13ManagedPosition msft = book().at("MSFT");
  EXPECT_EQ(msft.quantity, c.in_window + c.late);
  EXPECT_EQ(msft.stop_order_id, std::to_string(stops[0].order_id));
}

INSTANTIATE_TEST_SUITE_P(Fills, E2ELateFill,
                         ::testing::Values(LateFill{"NothingInTheWindow", 0, 50}, LateFill{"PartInTheWindow", 30, 20}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(E2ECloseOut, UnfilledExitIsSavedAlreadyBackUnderItsStop) {
  hold("AAPL", 100, "41.20");
  plan_exit();
  capture_saved_book();

  run();

  // The submission put the stop back as soon as the exit was cancelled: the book saved
  // after it names that stop, and the repair pass finds it live.
  const auto stops = live_stops("AAPL");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].order.total_quantity, Decimal(100));
  ASSERT_TRUE(saved_book);
  const V13ManagedPosition& saved = saved_book->at("AAPL");
  EXPECT_EQ(saved.quantity, 100);
  EXPECT_EQ(saved.stop_status, "submitted");
  EXPECT_EQ(saved.stop_order_id, std::to_string(stops[0].order_id));
  // The id after the whole run equals the one saved before the repair pass, so the pass did not
  // replace the stop.
  EXPECT_EQ(book().at("AAPL").stop_order_id, std::to_string(stops[0].order_id));
  EXPECT_EQ(summary(), "Decision cycle: 0 bought, 1 sold, 1 held; regime risk_on_uptrend_normal; entries allowed.");
}

TEST_F(E2ECloseOut, ExitNotSentKeepsItsStartOfCycleRecord) {
  const V13ManagedPosition aapl = hold("AAPL", 100, "41.20");
  plan_exit();
  // If the exit went out while the stop might still be live, both could fill and sell 200 shares
  // where 100 are held. The exit is therefore held back.
  sim().set_cancel_outcome("PendingCancel", false);  // the exit's stop cannot be proven gone
  capture_saved_book();

  run();

  ASSERT_TRUE(saved_book);
  EXPECT_EQ(saved_book->at("AAPL"), aapl);
  EXPECT_THAT(summary(), HasSubstr("0 bought, 0 sold, 1 held (1 approved order(s) not sent"));
}

TEST_F(E2ECloseOut, SoldOutExitLeavesTheBook) {
  hold("AAPL", 100, "41.20");
  // BBB has no order in the plan. It shows that taking AAPL out of the book leaves the other
  // positions in place.
  hold("BBB", 20, "40.00");
  plan_exit();
  gw->after_signal = [this](const TradeSignal& s, long long id) {
    if (s.side != OrderSide::SELL) return;
    await_sim_order(id);
    sim().fill(id, 100, "43.95");
  };

  run();

  EXPECT_FALSE(book().count("AAPL"));
  EXPECT_TRUE(book().count("BBB"));
  // A sell stop left resting with no shares behind it could open a short position, so none may
  // remain.
  EXPECT_TRUE(live_stops("AAPL").empty());
}

TEST_F(E2ECloseOut, OfflineCycleWritesPlainOrderRowsAndTouchesNoBroker) {
  // Closed before the lines are cleared, so that a disconnect line found later could only have
  // come from the stage.
  in.broker.close();
  lines.clear();
  in.use_ibkr = false;
  in.transmit = false;
  in.settings.reset();
  plan_exit();
  plan_entry();

  const DecisionCycleResult result = run();

  EXPECT_EQ(test_support::read_text(order_log_path()),
            test_support::read_text(fs::path(ORVIK_TEST_DATA_DIR) / "decision_files" / "offline_order_log.json"));
  EXPECT_TRUE(in.stop_checks.empty());
  EXPECT_FALSE(said("profit protection"));
  EXPECT_FALSE(said("stop check"));
  EXPECT_FALSE(said("Trade ledger"));
  EXPECT_FALSE(said("Disconnecting from IBKR."));
  EXPECT_TRUE(sim().placed_orders().empty());
  EXPECT_EQ(summary(),
            "Decision cycle: 0 bought, 0 sold, 0 held (offline: 1 buy(s) and 1 sell(s) previewed, nothing sent); regime "
            "risk_on_uptrend_normal; entries allowed.");
  EXPECT_EQ(result.decisions.size(), 2u);
  EXPECT_TRUE(std::filesystem::exists(result.html_report));
}

TEST_F(E2ECloseOut, UnreadableNetLiquidationSkipsTheRatchetButNotTheRepairPass) {
  // A winner the ratchet would raise (entry 45, stop 41.20, closing at 60), and BBB bare.
  const V13ManagedPosition aapl = hold("AAPL", 100, "41.20", true, "60.00");
  hold("BBB", 20, "40.00", false);
  in.net_liq_known = false;
  // The value is removed together with the flag, so no code can fall back on the 100000 set up
  // earlier.
  in.net_liquidation.reset();

  run();

  const auto alert = important_alert("V1.4 profit protection SKIPPED this cycle: NetLiquidation is unreadable");
  ASSERT_TRUE(alert);
  EXPECT_TRUE(said("V1.4 profit protection SKIPPED (NetLiquidation unreadable"));
  EXPECT_EQ(book().at("AAPL").structural_stop, "41.20");
  EXPECT_EQ(book().at("AAPL").stop_order_id, aapl.stop_order_id);
  EXPECT_EQ(sim().order(std::stoll(aapl.stop_order_id))->status, "Submitted");
  EXPECT_EQ(live_stops("BBB").size(), 1u);
  const auto s = events_of("account_status");
  ASSERT_EQ(s.size(), 1u);
  // An unknown amount is reported as an empty text, not as zero, which would read as an account
  // with nothing in it.
  EXPECT_EQ(s[0].payload["net_liquidation"], "");
  EXPECT_EQ(s[0].payload["buying_power"], "80000");
  EXPECT_EQ(s[0].payload["open_positions"], 2);
}

TEST_F(E2ECloseOut, KnownNetLiquidationLetsTheRatchetRaiseTheWinner) {
  hold("AAPL", 100, "41.20", true, "60.00");
  // A raise is checked against the live market, which stands where the history closes.
  quote("AAPL", "60.00", "60.05");

  run();

  EXPECT_TRUE(said("V1.4 profit protection: ratcheted 1 stop(s) this cycle."));
  // Checks that the stop price changed and not to which value, so the test does not depend on how
  // far below the market the ratchet places it.
  EXPECT_NE(book().at("AAPL").structural_stop, "41.20");
}

TEST_F(E2ECloseOut, SubmissionPassThatFailsAsAWholeLeavesAbortRowsAndTheRepairStillRuns) {
  hold("BBB", 20, "40.00", false);
  // The order is placed but not filled, so the follow-up has something to wait for and reaches the
  // clock that throws.
  fill_buy_on_placement(0);
  plan_entry();
  // The follow-up's first wait on the engine clock breaks the whole pass.
  SleepHookClock breaking(clock, [] { throw Error("the engine clock stopped", "RuntimeError"); });

  // The gateway still runs on the fixture's own clock, so its waits are not broken by this one.
  run(&breaking);

  const auto rows = order_log();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["order_id"], "");
  EXPECT_EQ(rows[0]["transmit"], true);
  EXPECT_EQ(rows[0]["submit_error"], "submit/monitor aborted: RuntimeError: the engine clock stopped");
  ASSERT_TRUE(important_alert(
      "The 15:55 order submit/monitor pass ABORTED (RuntimeError: the engine clock stopped). Any position"));
  EXPECT_TRUE(said("V1.4 order submit/monitor aborted (RuntimeError: the engine clock stopped); continuing to the "
                   "state save + stop repair."));
  // Nothing bought: the planned entry is not saved; the bare position is protected.
  EXPECT_FALSE(book().count("MSFT"));
  EXPECT_EQ(live_stops("BBB").size(), 1u);
  EXPECT_THAT(summary(), HasSubstr("0 bought, 0 sold, 1 held (1 approved order(s) not sent"));
}

TEST_F(E2ECloseOut, FailedPositionReadFallsBackToSavingThePlannedPositions) {
  hold("BBB", 20, "40.00", false);
  V13ManagedPosition extra = managed("CCC", 5, "10.00");
  // CCC is in the plan but not at the broker. Finding it in the saved book shows that the planned
  // positions were written as they were, without being matched to the broker's.
  plan.planned_positions["CCC"] = extra;
  on_line = [this](const std::string& line) {
    if (line.starts_with("V1.4 post-submit reconcile/state save failed")) saved_book = book();
  };
  bool thrown = false;
  gw->before_positions = [&] {
    // exchange() returns the old value: false at the first read, which goes on to throw, and true
    // afterwards. The repair pass can then read positions normally.
    if (std::exchange(thrown, true)) return;
    throw Error("positions read timed out", "TimeoutError");
  };

  run();

  const std::string fallback = "fell back to saving the planned positions";
  ASSERT_TRUE(important_alert("The 15:55 post-submit position reconcile/state save FAILED (positions read timed out); " +
                              fallback + ". The cycle CONTINUES"));
  EXPECT_TRUE(said("V1.4 post-submit reconcile/state save failed (positions read timed out); " + fallback +
                   "; continuing to the stop repair pass."));
  EXPECT_FALSE(said("Saved V1.4 managed-position state"));
  ASSERT_TRUE(saved_book);
  EXPECT_EQ(*saved_book, plan.planned_positions);
  // The repair pass still ran on the saved book.
  EXPECT_EQ(live_stops("BBB").size(), 1u);
}

TEST_F(E2ECloseOut, StateSaveThatFailsTwiceSaysSo) {
  const fs::path state = config.paths.state_path;
  fs::remove(state);
  // A folder with something in it stands where the state file belongs. It can be neither opened as
  // a file nor replaced by one, so the first save and the fallback both fail.
  fs::create_directories(state / "in-the-way");

  run();

  const auto alert = important_alert("The 15:55 post-submit position reconcile/state save FAILED (");
  ASSERT_TRUE(alert);
  EXPECT_THAT(alert->message, HasSubstr("); and the fallback state save ALSO failed ("));
  EXPECT_TRUE(said("V1.4 post-submit reconcile/state save failed ("));
  EXPECT_EQ(count_lines("Disconnecting from IBKR."), 1u);
  EXPECT_EQ(events_of("account_status").size(), 1u);
}

TEST_F(E2ECloseOut, ReportPathIsGivenWhenTheFilesCannotBeWritten) {
  fs::create_directories(config.paths.report_dir.parent_path());
  // A plain file takes the place of the report folder, so nothing can be created inside it. The
  // result must still give the path the report would have had.
  std::ofstream(config.paths.report_dir) << "a file where the folder belongs";

  const DecisionCycleResult result = run();

  EXPECT_EQ(result.html_report.parent_path(), config.paths.report_dir);
  EXPECT_THAT(result.html_report.filename().string(), StartsWith("sivra_v1_4_report_2026-06-04_"));
  EXPECT_TRUE(important_alert("The 15:55 decision report/log write FAILED ("));
  EXPECT_TRUE(said("the cycle continues to profit protection and the pre-disconnect stop repair pass."));
  EXPECT_EQ(events_of("account_status").size(), 1u);
}

// ---- the pieces on their own

V13ManagedPosition rec(std::int64_t qty, const std::string& stop_id, const std::string& status = "submitted") {
  V13ManagedPosition p;
  p.quantity = qty;
  p.structural_stop = "47.00";
  p.stop_order_id = stop_id;
  p.stop_status = status;
  return p;
}

broker::PositionMap held_of(std::initializer_list<std::pair<const char*, int>> rows) {
  std::vector<PositionSnapshot> list;
  for (const auto& [symbol, qty] : rows) {
    PositionSnapshot s;
    s.symbol = symbol;
    s.quantity = Decimal(qty);
    list.push_back(s);
  }
  // Goes through the gateway's own map builder, so the keys take the form that real position reads
  // give them.
  return broker::ibkr_position_map(list);
}

TEST(BookAfterSubmission, EntriesCarryTheBrokersQuantityAndAnUnconfirmedStopIsFlagged) {
  // start is the book before the cycle, planned is what the submission left behind, and entries
  // holds the records as first planned. AMD and TSLA are in entries alone, as names the follow-up
  // gave up.
  const ManagedBook start{{"AAPL", rec(100, "11")}};
  const ManagedBook planned{{"AAPL", rec(100, "11")}, {"MSFT", rec(30, "12")}, {"NVDA", rec(10, "13")}};
  const ManagedBook entries{{"MSFT", rec(50, "", "unknown")}, {"NVDA", rec(10, "", "unknown")},
                            {"AMD", rec(40, "", "unknown")}, {"TSLA", rec(5, "", "unknown")}};
  // The lower-case msft has to find the MSFT records, so orders are matched to the book without
  // regard to case.
  const std::vector<SignalDecision> orders{{"msft", "BUY", true, ""}, {"NVDA", "BUY", true, ""},
                                           {"AMD", "BUY", true, ""}, {"TSLA", "BUY", true, ""}};
  const ManagedBook book = _book_after_submission(start, planned, entries, orders,
                                                  held_of({{"AAPL", 100}, {"MSFT", 50}, {"NVDA", 10}, {"AMD", 40}}));
  // Protected for exactly what is held: kept as it is.
  EXPECT_EQ(book.at("NVDA"), rec(10, "13"));
  // More held than the stop covers: the broker's quantity, the stop kept for resizing, flagged.
  EXPECT_EQ(book.at("MSFT"), rec(50, "12", "failed"));
  // Given up by the follow-up but held now: the plan's record, flagged with no stop.
  EXPECT_EQ(book.at("AMD"), rec(40, "", "failed"));
  // Not held: never saved.
  EXPECT_FALSE(book.count("TSLA"));
  // There was no order for AAPL, so its record passes through unchanged.
  EXPECT_EQ(book.at("AAPL"), rec(100, "11"));
}

// The investor held 100 AAA (and 20 "BRK B") before the cycle, outside the book: an entry
// that bought 149 more is the bot's 149, never the broker's 249.
TEST(BookAfterSubmission, SharesHeldOutsideTheBookBeforeTheEntryStayTheInvestors) {
  const ManagedBook planned{{"AAA", rec(149, "21")}, {"BRK B", rec(10, "22")}};
  const std::vector<SignalDecision> orders{{"AAA", "BUY", true, ""}, {"BRK B", "BUY", true, ""}};
  // The last argument is what was held before the cycle: 249 - 100 = 149 and 30 - 20 = 10. It
  // writes "BRK-B" where the book has "BRK B", so the subtraction has to match the two spellings.
  const ManagedBook book = _book_after_submission({}, planned, {}, orders, held_of({{"AAA", 249}, {"BRK B", 30}}),
                                                  {{"AAA", 100}, {"BRK-B", 20}});
  EXPECT_EQ(book.at("AAA"), rec(149, "21"));
  EXPECT_EQ(book.at("BRK B"), rec(10, "22"));
}

TEST(BookAfterSubmission, ExitsLeaveWhenSoldOutAndOtherwiseTakeTheirWorkingRecord) {
  const ManagedBook start{{"AAPL", rec(100, "11")}, {"BBB", rec(20, "14")}, {"CCC", rec(7, "15")}};
  const ManagedBook planned{{"AAPL", rec(100, "11")}, {"BBB", rec(20, "", "failed")}};
  const std::vector<SignalDecision> orders{
      {"AAPL", "SELL", true, ""}, {"BBB", "SELL", true, ""}, {"CCC", "SELL", true, ""}};
  // AAPL is missing from the broker's positions and so was sold out. BBB is still held and takes
  // its planned record, which has lost its stop. CCC is held but no longer planned, so its record
  // from the start of the cycle comes back.
  const ManagedBook book = _book_after_submission(start, planned, {}, orders, held_of({{"BBB", 20}, {"CCC", 7}}));
  EXPECT_FALSE(book.count("AAPL"));
  EXPECT_EQ(book.at("BBB"), rec(20, "", "failed"));
  EXPECT_EQ(book.at("CCC"), rec(7, "15"));
}

TEST(OrderRowFilled, ConfirmedOrMovedSharesCountAsFilled) {
  // A null report and a missing one both mean that nothing is known to have been filled, and
  // neither may throw.
  EXPECT_FALSE(_order_row_filled(json{{"ibkr_position_report", nullptr}}));
  EXPECT_FALSE(_order_row_filled(json::object()));
  EXPECT_TRUE(_order_row_filled(json{{"ibkr_position_report", {{"position_confirmed", true}}}}));
  // Without confirmation, a position that moved by 30 still counts as a fill. In the last case the
  // field is there but says "0", so its value decides and not its presence.
  EXPECT_TRUE(_order_row_filled(
      json{{"ibkr_position_report", {{"position_confirmed", false}, {"filled_delta_by_position", "30"}}}}));
  EXPECT_FALSE(_order_row_filled(json{{"ibkr_position_report",
                                       {{"position_confirmed", false},
                                        {"starting_quantity", "0"},
                                        {"final_quantity", "0"},
                                        {"filled_delta_by_position", "0"}}}}));
}

}  // namespace
}  // namespace orvik::live::testing

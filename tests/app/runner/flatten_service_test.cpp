// The investor's FLATTEN served by the runner: against the loopback simulator in regular
// hours on the simulated clock, with the service opening its own broker session.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "live/v1_4/protection/protect_fixture.h"
#include "orvik_trader/app/runner/flatten_service.h"
#include "orvik_trader/live/service_clock.h"
#include "orvik_trader/live/user_controls.h"
#include "orvik_trader/live/v1_4/book/reconcile.h"
#include "orvik_trader/live/v1_4/protection/safe_sell.h"
#include "support/test_tls.h"

namespace orvik::app::runner {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace controls = live::user_controls;

// Each expected report below closes with this text, and the mailed alert is compared with it
// character by character, so a change of wording in the report has to be made here too.
constexpr const char* kStopped =
    "New entries are now STOPPED. The bot keeps running and will not buy anything until you press RESUME TRADING in "
    "Orvik Trader.";

// ---- the report text

struct ReportCase {
  const char* name;
  // What the run is said to have done; a default-constructed result stands for a run that found
  // nothing to sell or cancel.
  live::FlattenResult result;
  bool what_if;
  // The expected report, one entry per line; an empty string stands for a blank line.
  std::vector<std::string> lines;
};

// Compares the whole text, so the order of the lines, the separators and the blank line before the
// closing sentence are all pinned, as is the absence of lines for empty lists.
TEST(FlattenReportText, LinesFollowTheRunsOutcome) {
  live::FlattenResult everything;
  everything.sold = {"AAPL 100/100", "NVDA 10/30"};
  everything.closed_already = {"MSFT", "TSLA"};
  // Deferred and failed entries are joined with "; ", while the sold, already flat and unmanaged
  // lists use ", ".
  everything.deferred = {"NVDA (20 sh unfilled after 30s; stop re-placed for the remainder)", "AMD (cancel unconfirmed)"};
  everything.failed = {"META (IBKR 201)", "INTC (timeout)"};
  everything.unmanaged = {"SPY 5 sh", "QQQ -2 sh"};
  everything.buys_cancelled = 2;
  // A cancelled buy is not a closed position: with only buys_cancelled set, the report still says
  // that there were no open positions to close.
  live::FlattenResult buys_only;
  buys_only.buys_cancelled = 1;
  live::FlattenResult preview;
  // The note is repeated word for word on its own line. When it is empty its line stays, which is
  // why the last case expects two empty lines in a row.
  preview.note = "what-if mode: would market-sell 1 managed position(s) (AAPL); nothing sent";
  const std::string what_if_line =
      "FLATTEN ran in WHAT-IF mode (\"SEND orders\" is unchecked in Orvik Trader), so NOTHING was sold.";

  const std::vector<ReportCase> cases = {
      {"every item",
       everything,
       false,
       {"Account U1", "SOLD at market: AAPL 100/100, NVDA 10/30", "Already flat (stop had filled): MSFT, TSLA",
        "NOT sold / partly sold \xe2\x80\x94 the bot could not confirm a stop was cancelled or the sell did not fill: "
        "NVDA (20 sh unfilled after 30s; stop re-placed for the remainder); AMD (cancel unconfirmed). These positions "
        "KEEP a protective stop. Press FLATTEN again during market hours, or close them yourself in TWS.",
        "FAILED: META (IBKR 201); INTC (timeout). Check TWS for these symbols.",
        "Positions the bot does not manage (NOT touched): SPY 5 sh, QQQ -2 sh. Close them yourself in TWS if you "
        "want a fully flat account.",
        "Cancelled 2 pending buy order(s).", "", kStopped}},
      {"nothing held", live::FlattenResult{}, false, {"Account U1", "There were no open positions to close.", "", kStopped}},
      {"only resting buys",
       buys_only,
       false,
       {"Account U1", "Cancelled 1 pending buy order(s).", "There were no open positions to close.", "", kStopped}},
      {"what-if with its note", preview, true, {"Account U1", what_if_line, preview.note, "", kStopped}},
      {"what-if without a note", live::FlattenResult{}, true, {"Account U1", what_if_line, "", "", kStopped}},
  };
  for (const ReportCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string expected;
    // The newline goes before each line but the first, so {"a", "", "b"} becomes "a\n\nb" with no
    // newline at the end.
    for (std::size_t i = 0; i < c.lines.size(); ++i) expected += (i ? "\n" : "") + c.lines[i];
    EXPECT_EQ(_flatten_report_text(c.result, "U1", c.what_if), expected);
  }
}

// ---- the service

// Thursday 4 June 2026 with managed positions under the bot's stops. As in the monitor, the
// session that placed the stops is closed before the service opens its own under the same
// client id (only that id may cancel them).
class E2EFlattenService : public live::testing::ProtectE2E {
 protected:
  // Clears what the services remember between calls before anything is armed, so that the attempt
  // spacing and alerts of an earlier test cannot decide the outcome of this one. Each test starts
  // at 9:00, before the open, with sending switched on.
  void SetUp() override {
    ProtectE2E::SetUp();
    live::reset_safe_sell_memory_for_tests();
    live::reset_reconcile_held_memory_for_tests();
    live::reset_short_alert_memory_for_tests();
    reset_flatten_service_memory_for_tests();
    live::set_service_clock(&clock);  // the request's stamps follow the test's day
    env_set("IBKR_ACCOUNT", "DU111");
    options.send = true;
    at(9, 0);
  }
  // The service clock was given a pointer to the fixture's own clock, so it is unset here before
  // the fixture is destroyed.
  void TearDown() override {
    reset_flatten_service_memory_for_tests();
    live::set_service_clock(nullptr);
    ProtectE2E::TearDown();
  }
  // Sets up one managed position: the shares and a quote in the simulator, then the bot's stop,
  // then the stored record. The stop must come before the record because the record carries its
  // order id.
  void hold(const std::string& symbol, std::int64_t qty) {
    sim().set_position("DU111", symbol, qty, "45.00");
    quote(symbol, "46.00", "46.05");
    const long long id = place_bot_stop(symbol, qty, "41.20");
    store(managed(symbol, qty, "41.20", std::to_string(id)));
  }
  // Runs one pass of the service and returns its answer: true when an attempt was made, even one
  // that sold nothing or failed to connect, and false when none was due.
  bool serve() {
    broker().disconnect();
    // The port is changed on a copy, so a refused connection does not alter the fixture's
    // settings.
    Settings own = settings;
    if (refuse_connections) own.port = test::unused_loopback_port();
    return _service_user_flatten(options, config, own, say(), "RTH monitor", clock);
  }
  // Counts by order type alone, over the whole test and all symbols; neither the side nor the fill
  // is looked at.
  std::size_t market_sells() {
    std::size_t n = 0;
    for (const auto& p : placed())
      if (p.order.order_type == "MKT") ++n;
    return n;
  }
  // Counts attempts by the log line that opens each one. The rfind from position 0 is a
  // starts-with test, and the count grows over the whole test.
  std::size_t attempts() {
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.rfind("V1.4 RTH monitor: user FLATTEN is armed and the market is open", 0) == 0;
    }));
  }
  // Keeps the order of the events, so back() is the latest match.
  std::vector<live::testing::SentEvent> alerts_starting(const std::string& head) {
    std::vector<live::testing::SentEvent> out;
    for (const auto& e : events_of("risk_alert"))
      if (e.message.rfind(head, 0) == 0) out.push_back(e);
    return out;
  }

  RunnerOptions options;
  // Read on each serve(); when true, the session is pointed at a port where nothing listens.
  bool refuse_connections = false;
};

TEST_F(E2EFlattenService, NothingArmedIsNothingDue) {
  hold("AAPL", 100);
  at(11, 0);
  EXPECT_FALSE(serve());
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(market_sells(), 0u);
}

TEST_F(E2EFlattenService, ARequestArmedBeforeTheOpenIsServedAtTheOpenAndDisarmed) {
  hold("AAPL", 100);
  at(8, 0);
  controls::request_flatten();
  EXPECT_FALSE(serve());  // the market is closed: nothing sent, still armed
  EXPECT_TRUE(controls::flatten_requested());
  // 9:30 exactly already counts as open.
  at(9, 30);
  EXPECT_TRUE(serve());
  EXPECT_EQ(market_sells(), 1u);
  EXPECT_EQ(sim().position("DU111", "AAPL"), 0);
  EXPECT_FALSE(controls::flatten_requested());
  EXPECT_TRUE(controls::entries_paused());  // until RESUME TRADING
  EXPECT_EQ(controls::flatten_request_info()["last_result"].value("executed", false), true);
  const auto done = alerts_starting("FLATTEN done \xe2\x80\x94 ");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].message, std::string("FLATTEN done \xe2\x80\x94 Account DU111\nSOLD at market: AAPL 100/100\n\n") + kStopped);
  EXPECT_EQ(done[0].payload.value("alert_level", ""), "important");
  // A new request right after a served one is not held back by the spacing.
  controls::request_flatten();
  // The clock has not moved since the last run, so this passes only because a completed run does
  // not start the 300-second wait.
  EXPECT_TRUE(serve());
  EXPECT_FALSE(controls::flatten_requested());
  EXPECT_EQ(alerts_starting("FLATTEN done \xe2\x80\x94 ").back().message,
            std::string("FLATTEN done \xe2\x80\x94 Account DU111\nThere were no open positions to close.\n\n") + kStopped);
}

TEST_F(E2EFlattenService, ARunThatLeavesSharesStaysArmedAndRetriesAfterFiveMinutes) {
  hold("AAPL", 100);
  hold("MSFT", 50);
  at(11, 0);
  // Set after hold(), so the MSFT stop is already resting and only later MSFT orders are refused.
  sim().reject(tws_sim::Rejection{.symbol = "MSFT"});
  controls::request_flatten();
  EXPECT_TRUE(serve());
  EXPECT_EQ(sim().position("DU111", "AAPL"), 0);
  EXPECT_EQ(sim().position("DU111", "MSFT"), 50);
  EXPECT_TRUE(controls::flatten_requested());
  EXPECT_TRUE(said("V1.4 RTH monitor: FLATTEN not executed (not complete \xe2\x80\x94 still held: MSFT"));
  EXPECT_TRUE(said("); still armed."));
  EXPECT_TRUE(alerts_starting("FLATTEN done").empty());
  // A baseline instead of a fixed number: the next check is only that a held-back pass sends no
  // further market order.
  const std::size_t sells = market_sells();

  step(120);
  EXPECT_FALSE(serve());  // the last attempt is under 300 seconds old
  EXPECT_EQ(attempts(), 1u);
  EXPECT_EQ(market_sells(), sells);
  // Now 120 + 300 = 420 seconds after the first attempt, past the 300-second spacing. MSFT is
  // still refused, so the request stays armed again.
  step(300);
  EXPECT_TRUE(serve());
  EXPECT_EQ(attempts(), 2u);
  EXPECT_TRUE(controls::flatten_requested());
}

TEST_F(E2EFlattenService, AWhatIfRunIsAPreviewAndTheRequestStaysArmed) {
  options.send = false;
  hold("AAPL", 100);
  at(11, 0);
  controls::request_flatten();
  // A preview counts as an attempt although nothing is sent, and so it starts the spacing.
  EXPECT_TRUE(serve());
  EXPECT_EQ(market_sells(), 0u);
  EXPECT_EQ(sim().position("DU111", "AAPL"), 100);
  EXPECT_TRUE(controls::flatten_requested());  // nothing was sold
  EXPECT_TRUE(alerts_starting("FLATTEN done").empty());
  auto previews = alerts_starting("FLATTEN preview only \xe2\x80\x94 NOTHING was sold and FLATTEN stays armed");
  ASSERT_EQ(previews.size(), 1u);
  EXPECT_THAT(previews[0].message, HasSubstr("\nAccount DU111\nFLATTEN ran in WHAT-IF mode"));
  EXPECT_THAT(previews[0].message,
              HasSubstr("what-if mode: would market-sell 1 managed position(s) (AAPL); nothing sent"));
  EXPECT_TRUE(said("V1.4 RTH monitor: FLATTEN ran in WHAT-IF mode (what-if mode: would market-sell"));

  // Later previews of the same request are spaced like any attempt and not mailed again.
  step(60);
  EXPECT_FALSE(serve());
  step(300);
  EXPECT_TRUE(serve());
  EXPECT_EQ(attempts(), 2u);
  EXPECT_EQ(alerts_starting("FLATTEN preview only").size(), 1u);
  // A request armed anew is previewed anew.
  controls::cancel_flatten();
  step(5);
  controls::request_flatten();
  // With the 5 seconds above, 305 have passed since the last attempt, so the result does not
  // depend on whether arming anew resets the spacing.
  step(300);
  EXPECT_TRUE(serve());
  EXPECT_EQ(alerts_starting("FLATTEN preview only").size(), 2u);
  EXPECT_EQ(market_sells(), 0u);
}

TEST_F(E2EFlattenService, ARunThatCannotStartStaysArmedAndSaysWhen) {
  hold("AAPL", 100);
  at(11, 0);
  controls::request_flatten();
  refuse_connections = true;
  // The failed connection is reported as an attempt made; it does not escape as an exception.
  EXPECT_TRUE(serve());
  EXPECT_TRUE(said("V1.4 RTH monitor: FLATTEN attempt failed before it could run ("));
  EXPECT_TRUE(said("); it stays armed and is retried in 5 min. Every position keeps its protective stop."));
  const auto failed = alerts_starting("FLATTEN could not run (");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_THAT(failed[0].message, HasSubstr("Nothing was sold; every open position still has its stop. The bot retries "
                                           "in 5 minutes."));
  EXPECT_EQ(failed[0].payload.value("alert_level", ""), "important");
  EXPECT_TRUE(controls::flatten_requested());
  EXPECT_EQ(sim().position("DU111", "AAPL"), 100);
}

}  // namespace
}  // namespace orvik::app::runner

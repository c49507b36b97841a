// Whether TWS gives live quotes: the probe against the loopback simulator, whose quotes can
// be live, delayed only, or without prices.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "live/v1_4/protection/protect_fixture.h"
#include "orvik_trader/app/runner/live_quote_probe.h"

namespace orvik::app::runner {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The probe's memory of the day and of alerts already sent lives outside this fixture, so it is
// reset before and after each test. Tests store positions in the book, give the simulator quotes,
// call the probe by hand, and read its effect from the simulator's request log, the printed lines
// and the events.
class E2ELiveQuoteProbe : public live::testing::ProtectE2E {
 protected:
  void SetUp() override {
    ProtectE2E::SetUp();
    reset_live_quote_probe_for_tests();
    at(11, 0);
  }
  void TearDown() override {
    reset_live_quote_probe_for_tests();
    ProtectE2E::TearDown();
  }
  void held(const std::string& symbol) { store(managed(symbol, 10, "41.20", "")); }
  void delayed_quote(const std::string& symbol) {
    tws_sim::Quote q;
    q.bid = decimal_from("46.00");
    q.ask = decimal_from("46.05");
    q.last = decimal_from("46.00");
    // Prices are filled in as well, so the verdict must come from the delay and not from a missing
    // bid or ask.
    q.delayed_only = true;
    sim().set_quote(symbol, q);
  }
  void probe() { _probe_live_quotes_once(options, config, broker(), say(), clock); }
  // Snapshot requests the simulator received for the symbol.
  std::size_t requests(const std::string& symbol) {
    // The count runs over the simulator's whole log since the test began, so tests that step
    // through several probes compare it before and after.
    std::size_t n = 0;
    for (const auto& r : sim().received())
      if (const auto* m = std::get_if<broker::tws::ReqMktData>(&r.message); m && m->contract.symbol == symbol) ++n;
    return n;
  }
  std::vector<live::testing::SentEvent> alerts_starting(const std::string& head) {
    std::vector<live::testing::SentEvent> out;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    for (const auto& e : events_of("risk_alert"))
      if (e.message.rfind(head, 0) == 0) out.push_back(e);
    return out;
  }
  RunnerOptions options;
};

TEST_F(E2ELiveQuoteProbe, DelayedDataAlertsOnceAndLiveDataBackIsSaid) {
  held("MSFT");
  held("AAPL");  // the first symbol alphabetically is probed
  delayed_quote("AAPL");
  // MSFT gets live prices on purpose: a probe that took the position stored first would find live
  // data and raise nothing.
  quote("MSFT", "300.00", "300.10");
  probe();
  EXPECT_GE(requests("AAPL"), 1u);
  EXPECT_EQ(requests("MSFT"), 0u);
  EXPECT_TRUE(said("V1.4 market-data probe (AAPL): DELAYED live quotes \xe2\x80\x94 failsafe/ETH monitor cannot act on "
                   "prices."));
  auto alerts = alerts_starting("IBKR is giving this bot DELAYED live market data (checked on AAPL).");
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].payload.value("alert_level", ""), "important");
  EXPECT_THAT(alerts[0].message, HasSubstr("Paper accounts: enable 'share real-time market data' in Client Portal."));

  // Every later connect probes again without a second alert, also on the next day.
  const std::size_t before = requests("AAPL");
  // Emptied here so that the check below covers just the two repeated probes, which must print
  // nothing.
  lines.clear();
  probe();
  step(24 * 3600);
  probe();
  EXPECT_GT(requests("AAPL"), before);
  EXPECT_EQ(alerts_starting("IBKR is giving this bot").size(), 1u);
  EXPECT_TRUE(lines.empty());

  // The first live answer sends the notice; then no more probes that day.
  quote("AAPL", "46.00", "46.05");
  probe();
  auto back = alerts_starting("Live market data from IBKR is back");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].message,
            "Live market data from IBKR is back \xe2\x80\x94 the fast stop failsafe and the extended-hours stop monitor "
            "are working again.");
  EXPECT_EQ(back[0].payload.value("alert_level", ""), "detail");
  const std::size_t after_back = requests("AAPL");
  probe();
  // An unchanged count shows that a live answer settles the day, while the delayed answers above
  // let the next probe ask again.
  EXPECT_EQ(requests("AAPL"), after_back);
  EXPECT_EQ(alerts_starting("Live market data from IBKR is back").size(), 1u);
}

TEST_F(E2ELiveQuoteProbe, LiveDataIsProbedOncePerDayAndSaysNothing) {
  held("AAPL");
  quote("AAPL", "46.00", "46.05");
  probe();
  probe();
  EXPECT_EQ(requests("AAPL"), 1u);
  step(24 * 3600);
  probe();
  // One more request after 24 hours, not two: the second probe on the first day sent none.
  EXPECT_EQ(requests("AAPL"), 2u);
  EXPECT_TRUE(events_of("risk_alert").empty());
  EXPECT_TRUE(lines.empty());
}

TEST_F(E2ELiveQuoteProbe, AQuoteWithoutPricesIsNoLiveData) {
  held("AAPL");
  tws_sim::Quote q;
  q.close = decimal_from("45.00");  // a quote without bid or ask
  sim().set_quote("AAPL", q);
  probe();
  EXPECT_TRUE(said("V1.4 market-data probe (AAPL): NO live quotes"));
  EXPECT_EQ(alerts_starting("IBKR is giving this bot NO live market data (checked on AAPL).").size(), 1u);
}

TEST_F(E2ELiveQuoteProbe, WithoutPositionsNothingIsProbedThatDay) {
  // With an empty book this call still uses up the day, so AAPL, stored right after it, is not
  // asked for although its quote is live.
  probe();
  held("AAPL");
  quote("AAPL", "46.00", "46.05");
  probe();
  EXPECT_EQ(requests("AAPL"), 0u);
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace orvik::app::runner

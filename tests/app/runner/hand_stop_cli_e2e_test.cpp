// `--stop-check-now --send` on the demo account's shape: TRND under a stop typed in TWS at
// 33.00, which the API cannot change. The program's own entry with its own arguments, the
// simulator as the broker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "live/v1_4/protection/protect_fixture.h"
#include "orvik_trader/app/runner/entry.h"
#include "orvik_trader/live/alerts.h"

namespace orvik::app::runner {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class E2ERunnerHandStop : public live::testing::ProtectE2E {
 protected:
  void TearDown() override {
    live::flush_pending(60);
    live::_reset_after_exit_for_tests();
    ProtectE2E::TearDown();
  }
  int stop_check_now() {
    out.str("");
    err.str("");
    testing::internal::CaptureStderr();
    const int code = runner_main({"--stop-check-now", "--send", "--env-file", paper_env_file(settings.port).string(),
                                  "--week-dir", week.string()},
                                 out, err);
    console = out.str() + testing::internal::GetCapturedStderr() + err.str();
    return code;
  }
  // TRND 300 under the stop typed in TWS, linked in the book (id 0); then `held_now`.
  void trnd(std::int64_t held_now) {
    broker();  // the fixture's gateway: the simulator's port is known from here
    sim().set_position("DU111", "TRND", 300, "36.50");
    sim().add_manual_order("DU111", "TRND", "SELL", 300, "STP", "33.00");
    quote("TRND", "35.95", "36.05");
    fifteen_minute_bar("TRND", "36.00");
    live::V13ManagedPosition p = managed("TRND", 300, "33.00", "0");
    p.stop_status = "linked";
    store(p);
    sim().set_position("DU111", "TRND", held_now, "36.50");
  }
  std::size_t cancels_of_the_hand_stop() {
    std::size_t n = 0;
    for (const auto& r : sim().received())
      if (const auto* c = std::get_if<broker::tws::CancelOrder>(&r.message); c && c->order_id == 0) ++n;
    return n;
  }
  std::vector<tws_sim::SimOrder> live_stops() {
    std::vector<tws_sim::SimOrder> out;
    for (const auto& o : sim().orders())
      if (o.contract.symbol == "TRND" && o.order.order_type == "STP" &&
          (o.status == "Submitted" || o.status == "PreSubmitted"))
        out.push_back(o);
    return out;
  }

  std::ostringstream out, err;
  std::string console;
};

// 100 shares bought by hand: the program puts the bot's own stop on them and exits 0; the
// hand stop is never sent a cancel.
TEST_F(E2ERunnerHandStop, SharesBoughtBesideTheHandStopGetTheBotsStopAndTheCheckSucceeds) {
  trnd(400);
  EXPECT_EQ(stop_check_now(), 0) << console;
  const auto stops = live_stops();
  ASSERT_EQ(stops.size(), 2u) << console;
  EXPECT_EQ(stops[1].order.total_quantity, Decimal(100));
  EXPECT_EQ(cancels_of_the_hand_stop(), 0u);
  EXPECT_THAT(console, Not(HasSubstr("NO CONFIRMED STOP")));
  EXPECT_EQ(book()["TRND"].gap_stop_order_id, std::to_string(stops[1].order_id));
}

// 100 shares sold by hand: the 300-share hand stop could sell 100 that are not held. The
// program says so on every run, with the change to make in TWS, and exits 1.
TEST_F(E2ERunnerHandStop, AnOversizedHandStopFailsTheCheckOnEveryRun) {
  trnd(200);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    EXPECT_EQ(stop_check_now(), 1) << console;
    EXPECT_THAT(console, HasSubstr("!!! NO CONFIRMED STOP: TRND (200 sh)"));
    EXPECT_THAT(console, HasSubstr("in TWS, reduce that stop from 300 to 200 sh"));
  }
  EXPECT_EQ(live_stops().size(), 1u);
  EXPECT_EQ(cancels_of_the_hand_stop(), 0u);
  EXPECT_TRUE(placed().empty());
}

}  // namespace
}  // namespace orvik::app::runner

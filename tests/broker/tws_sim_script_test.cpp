// The simulator's line protocol: each command reaches the simulator, bad lines are refused.
#include <gtest/gtest.h>

#include "tws_sim/script.h"

namespace orvik::tws_sim {
namespace {

TEST(TwsSimScript, CommandsSetUpTheSimulator) {
  SimOptions options = options_from_script({"version 190", "port 0", "# comment", ""});
  EXPECT_EQ(options.server_version, 190);
  Simulator sim(options);
  for (const char* line : {"account DU111 CAD", "position DU111 AAPL 100 150.25", "bar SPY 20260302 1 2 0.5 1.5 10 1.2 3",
                           "bar SPY 20260303 1.5 2 1 1.75 10 1.6 3", "bar USD 20260302 1.35 1.36 1.34 1.355 0 0 0 what=MIDPOINT",
                           "manual DU111 AAPL SELL 40 STP 95.10", "time 2026-03-02T22:00:00Z", "fault none",
                           "omit_end positions", "reject 201 Inactive symbol=XYZ Order rejected", "drop_after 3",
                           "drop_after 0", "split AAPL 2 1"}) {
    EXPECT_NO_THROW(run_command(sim, line)) << line;
  }
  EXPECT_EQ(sim.position("DU111", "AAPL"), 200);  // split two for one after the hand-placed stop
  EXPECT_EQ(sim.bars("SPY").size(), 2u);
  EXPECT_EQ(sim.bars("USD", "MIDPOINT").size(), 1u);
  ASSERT_EQ(sim.orders().size(), 1u);
  EXPECT_EQ(sim.orders()[0].order_id, 0);
  EXPECT_EQ(sim.orders()[0].status, "Submitted");  // placed at 10:00 Eastern, the default time
  EXPECT_EQ(sim.orders()[0].order.total_quantity, Decimal(80));
  EXPECT_EQ(sim.orders()[0].order.aux_price, Decimal::from_string("47.55"));
  EXPECT_EQ(sim.now(), std::chrono::sys_seconds{std::chrono::seconds(1772488800)});
}

// The commands of the platform's behaviours reach the simulator; their effects on a
// session are the engine scenarios' to show.
TEST(TwsSimScript, PlatformBehaviourCommands) {
  Simulator sim;
  for (const char* line : {"notices 2104,2106,2158", "notices none", "notice 1100", "notice 2110 broken for a while",
                           "order_warnings on", "order_warnings on gap_ms=0", "order_warnings off",
                           "stops_presubmitted on", "next_id 5", "mute place_order", "unmute place_order",
                           "repeat_executions 2", "reject 201 Inactive accepted Order rejected - reason:test",
                           "reject 201 - symbol=XYZ accepted", "quote AAPL bid=1 ask=1.01 changed=2026-03-02T15:00:00Z"}) {
    EXPECT_NO_THROW(run_command(sim, line)) << line;
  }
  for (const char* line : {"notices 2104,x", "order_warnings sometimes", "order_warnings on gap=5",
                           "order_warnings on gap_ms=-1", "next_id 0", "mute everything", "repeat_executions many",
                           "stops_presubmitted"}) {
    EXPECT_THROW(run_command(sim, line), ScriptError) << line;
  }
}

TEST(TwsSimScript, BarsAreKeptPerBarSize) {
  Simulator sim;
  for (const char* line : {"bar SPY 20260302 1 2 0.5 1.5 10 1.2 3", "bar SPY 20260302_09:30:00_US/Eastern 1 2 0.5 1.5 10 1.2 3 size=1_min",
                           "bar SPY 20260302_09:31:00_US/Eastern 1 2 0.5 1.6 10 1.2 3 size=1_min what=TRADES",
                           "bar SPY 20260302_09:35:00_US/Eastern 1 2 0.5 1.7 10 1.2 3 what=TRADES size=5_mins"}) {
    EXPECT_NO_THROW(run_command(sim, line)) << line;
  }
  EXPECT_EQ(sim.bars("SPY").size(), 1u);  // daily by default
  ASSERT_EQ(sim.bars("SPY", "", "1 min").size(), 1u);
  EXPECT_EQ(sim.bars("SPY", "", "1 min")[0].date, "20260302 09:30:00 US/Eastern");
  EXPECT_EQ(sim.bars("SPY", "TRADES", "1 min").size(), 1u);
  EXPECT_EQ(sim.bars("SPY", "TRADES", "5 mins").size(), 1u);
  EXPECT_TRUE(sim.bars("SPY", "", "5 mins").empty());
}

TEST(TwsSimScript, BadLinesAreRefused) {
  Simulator sim;
  for (const char* line : {"bogus", "position DU111 AAPL ten 1", "quote AAPL bid=abc", "fault sometimes",
                           "stall everything", "time yesterday", "autofill maybe", "value DU111 Tag",
                           "bar SPY 20260302 1 2 0.5 1.5 10 1.2 3 1_min", "bar SPY 20260302 1 2 0.5 1.5 10 1.2 3 sizes=1_min",
                           "drop_after", "drop_after -1", "drop_after many", "split AAPL 2", "split AAPL 0 1",
                           "split AAPL 2 -1", "split AAPL 2 x",
                           "quote AAPL bid=1 ask=1.01 changed=yesterday"}) {
    EXPECT_THROW(run_command(sim, line), ScriptError) << line;
  }
  // A port outside 16 bits would be cut down to another port.
  for (const char* line : {"port 99999", "port 65536", "port -1"}) {
    EXPECT_THROW(options_from_script({line}), ScriptError) << line;
  }
  EXPECT_EQ(options_from_script({"port 65535"}).port, 65535);
  SimOptions wide;
  wide.port = 70000;
  EXPECT_THROW(Simulator(wide).start(), Error);
}

}  // namespace
}  // namespace orvik::tws_sim

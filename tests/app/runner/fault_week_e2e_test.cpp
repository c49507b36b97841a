// A whole trading week through the runner's loop against the scripted paper account, first
// as the market scripts it and then under faults: the connection dropped after the n-th
// message of a day.
//
// ORVIK_DROP_AT=n[,m...] runs the drop test at those points instead of the sample below
// (scripts/fault_week.sh sweeps every message of the day); ORVIK_DROP_AT=0 runs the day
// without a drop and prints how many messages it took. Each run prints its alert mail
// ("alert mail (...): M mails received, E episodes, 1 process"); ORVIK_FAULT_WEEK_MAIL=file
// writes the mails and every event with its alert level there.
#include <cstdio>
#include <fstream>
#include <cstdlib>
#include <sstream>

#include "app/runner/fault_week_fixture.h"

namespace orvik::app::runner {
namespace {

class E2EFaultWeek : public FaultWeekE2E {
 protected:
  void SetUp() override {
    FaultWeekE2E::SetUp();
    after_cycle = [this](const std::string& when) {
      if (when.ends_with("21:00")) faults[when] = evening_faults();
    };
  }
  // The run's alert mail, flushed: no episode mailed twice, and the figure for the script.
  void expect_mail_once(const char* run) {
    std::size_t episodes = 0;
    const std::vector<std::string> repeats = own_mail_faults(&episodes);
    std::printf("alert mail (%s): %zu mails received, %zu episodes, 1 process\n", run, mails().size(), episodes);
    EXPECT_THAT(repeats, ElementsAre());
  }
  std::map<std::string, std::vector<std::string>> faults;
};

std::int64_t whole(const broker::tws::OptDecimal& d) { return d ? d->to_int64().value_or(-1) : -1; }

TEST_F(E2EFaultWeek, TheWeekFromMondaysWakeToFridaysSleepKeepsEveryPromise) {
  ASSERT_EQ(run_loop_until(eastern_at(2026, 11, 28, 21, 0)), 0);

  for (const char* evening : {"Mon 21:00", "Tue 21:00", "Wed 21:00", "Thu 21:00", "Fri 21:00"}) {
    SCOPED_TRACE(evening);
    ASSERT_TRUE(faults.count(evening));
    EXPECT_THAT(faults[evening], ElementsAre());
  }
  std::vector<std::string> decisions;
  for (const Step& s : steps_named("decision_cycle")) decisions.push_back(s.at);
  EXPECT_EQ(decisions, (std::vector<std::string>{"15:55", "15:55", "15:55", "12:55"}));

  // Monday's exit and entry, Friday's entry at the early close.
  EXPECT_EQ(sim().position("DU111", "EXA"), 0);
  EXPECT_GT(sim().position("DU111", "BBB"), 0);
  // Tuesday's split: twice the shares under one stop at half the price.
  EXPECT_EQ(sim().position("DU111", "HLD"), 100);
  const live::ManagedBook end = book();
  ASSERT_TRUE(end.count("HLD"));
  EXPECT_EQ(end.at("HLD").quantity, 100);
  // Wednesday's stop: AAA was bought on Monday and left by its stop at the broker.
  EXPECT_EQ(sim().position("DU111", "AAA"), 0);
  EXPECT_FALSE(end.count("AAA"));
  bool aaa_bought = false, aaa_stopped = false;
  for (const tws_sim::SimOrder& o : sim().orders()) {
    if (o.contract.symbol != "AAA") continue;
    if (o.order.action == "BUY" && o.filled > 0) aaa_bought = true;
    if (o.order.order_type == "STP" && o.triggered && o.status == "Filled") aaa_stopped = true;
  }
  EXPECT_TRUE(aaa_bought);
  EXPECT_TRUE(aaa_stopped);
  // The hand-placed order stayed the investor's: working, untouched.
  bool manual_working = false;
  for (const tws_sim::SimOrder& o : sim().orders())
    if (o.contract.symbol == "MAN") manual_working = o.status == "Submitted" && whole(o.order.total_quantity) == 10;
  EXPECT_TRUE(manual_working);
  EXPECT_TRUE(sim().sell_violations().empty());
  EXPECT_EQ(lines.back(), "V1.4 loop: stopped by user. Exiting cleanly.");
  expect_mail_once("week");
}

// The split the calendar never lists (no key for the data provider, and no bundled calendar
// naming it): the broker resizes HLD's stop itself, and the evenings must still find HLD
// whole, 100 shares under that one stop, nothing sold at Tuesday's open.
TEST_F(E2EFaultWeek, ASplitMissingFromTheCalendarStillLeavesHldWhole) {
  std::ofstream(week / "splits_window.json") << R"({"from": "2026-11-17", "to": "2026-11-27", "splits": {}})";
  ASSERT_EQ(run_loop_until(eastern_at(2026, 11, 25, 9, 0)), 0);
  for (const char* evening : {"Mon 21:00", "Tue 21:00"}) {
    SCOPED_TRACE(evening);
    ASSERT_TRUE(faults.count(evening));
    EXPECT_THAT(faults[evening], ElementsAre());
  }
  EXPECT_EQ(sim().position("DU111", "HLD"), 100);
  for (const tws_sim::SimOrder& o : sim().orders()) {
    if (o.contract.symbol == "HLD" && o.order.order_type == "STP" && o.status == "Submitted") {
      EXPECT_EQ(o.order.aux_price, decimal_from("47.85"));
    }
  }
}

// Monday from its wake to Tuesday's, with every connection dropped right after the n-th
// message the simulator reads from the wake on: whatever was under way then (an order's
// placement, a cancel's confirmation, a book write after a fill), the evening must find
// every promise kept. The sample spreads over the day's messages; the script sweeps them all.
class E2EFaultWeekDrops : public E2EFaultWeek, public ::testing::WithParamInterface<std::size_t> {};

std::vector<std::size_t> drop_points() {
  if (const char* v = std::getenv("ORVIK_DROP_AT"); v && *v) {
    std::vector<std::size_t> out;
    std::stringstream in(v);
    for (std::string item; std::getline(in, item, ',');)
      if (!item.empty()) out.push_back(static_cast<std::size_t>(std::stoull(item)));
    return out;
  }
  return {1, 40, 80, 120, 160, 200, 240, 280, 320, 360, 400, 440};
}

TEST_P(E2EFaultWeekDrops, MondaysPromisesHoldWithTheConnectionDroppedAfterTheNthMessage) {
  const std::size_t n = GetParam();
  const std::size_t before = sim().messages_read();
  if (n > 0) sim().drop_after_messages(n);

  ASSERT_EQ(run_loop_until(eastern_at(2026, 11, 24, 9, 0)), 0);

  const std::size_t read = sim().messages_read() - before;
  const std::vector<std::string> names = sim().received_names();
  if (n == 0) std::printf("Monday from its wake: %zu messages\n", read);
  if (n > 0 && before + n <= names.size())
    std::printf("dropped after message %zu: %s\n", n, names[before + n - 1].c_str());
  EXPECT_GE(read, n) << "the day ended before the drop point";
  ASSERT_TRUE(faults.count("Mon 21:00"));
  EXPECT_THAT(faults["Mon 21:00"], ElementsAre());
  EXPECT_TRUE(sim().sell_violations().empty());
  expect_mail_once(n > 0 ? "drop" : "Monday");
}

INSTANTIATE_TEST_SUITE_P(Sample, E2EFaultWeekDrops, ::testing::ValuesIn(drop_points()));

}  // namespace
}  // namespace orvik::app::runner

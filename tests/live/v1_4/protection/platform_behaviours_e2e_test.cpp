// The stop check against what the real platform does and a test simulator once could not:
// informational warnings on orders placed before the open, a stop refused after it was
// taken, stops left PreSubmitted, an order id already in use, a placement never answered,
// connectivity notices mid-session, a stop partly filled before the link dropped, and
// executions sent twice. After each, every position the broker holds is under exactly one
// working stop of its size, recorded in the book, and no sell went past the shares held.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "live/v1_4/protection/protect_fixture.h"
#include "orvik_trader/live/v1_4/cycle/cash_flow_pass.h"
#include "orvik_trader/live/v1_4/protection/stop_safety_check.h"
#include "orvik_trader/live/v1_4/state/risk_state.h"
#include "tws_sim/script.h"

namespace orvik::live::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class E2EPlatformBehaviours : public ProtectE2E {
 protected:
  // Held at the broker and managed with stop 41.20, today's bar closing at 45.00 a quarter
  // of an hour before `bar_time`.
  void hold(const std::string& symbol, std::int64_t qty, const std::string& stop_id = "",
            const std::string& bar_time = "10:45:00") {
    sim().set_position("DU111", symbol, qty, "45.00");
    broker::tws::Bar b;
    b.date = "20260604 " + bar_time + " US/Eastern";
    b.open = b.high = b.low = b.close = decimal_from("45.00");
    b.volume = Decimal(3);
    b.wap = decimal_from("45.00");
    b.bar_count = 1;
    sim().set_bars(symbol, {b}, "", "15 mins");
    store(managed(symbol, qty, "41.20", stop_id));
  }
  std::vector<V13StopCheck> check(bool premarket = false) {
    StopCheckOptions o;
    o.premarket = premarket;
    return run_stop_safety_check_v1_4(config, true, true, &settings, say(), {}, &broker(), clock, o);
  }
  static std::vector<std::string> actions(const std::vector<V13StopCheck>& rows, const std::string& symbol) {
    std::vector<std::string> out;
    for (const auto& r : rows)
      if (r.symbol == symbol) out.push_back(r.action);
    return out;
  }
  std::vector<tws_sim::SimOrder> working_stops(const std::string& symbol) {
    std::vector<tws_sim::SimOrder> out;
    for (const auto& o : sim().orders())
      if (o.contract.symbol == symbol && o.order.order_type == "STP" &&
          (o.status == "Submitted" || o.status == "PreSubmitted"))
        out.push_back(o);
    return out;
  }
  // The promise: the broker's shares in `symbol` are under exactly one working stop of
  // their size, which the book records; no sell ever went past the shares held.
  void expect_one_recorded_stop(const std::string& symbol) {
    SCOPED_TRACE(symbol);
    const std::int64_t held = sim().position("DU111", symbol);
    ASSERT_GT(held, 0);
    const auto stops = working_stops(symbol);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].order.total_quantity, Decimal(static_cast<long long>(held + stops[0].filled)));
    ASSERT_TRUE(book().count(symbol));
    EXPECT_EQ(book().at(symbol).stop_order_id, std::to_string(stops[0].order_id));
    EXPECT_EQ(book().at(symbol).quantity, held);
    EXPECT_TRUE(tws_sim::sell_violation_lines(sim()).empty()) << tws_sim::sell_violation_lines(sim()).front();
  }
  bool alerted(const std::string& part) { return any_event_contains("risk_alert", part); }
};

// A stop repaired at 08:00 gets the farm notices at connect and 399 ("will not be placed at
// the exchange until 09:30") before its PreSubmitted status: the stop is confirmed, not
// "unconfirmed", and nobody is told the position may be unprotected.
TEST_F(E2EPlatformBehaviours, PreMarketRepairWithTheOpenWarningConfirmsTheStop) {
  sim().set_farm_notices({2104, 2106, 2158});
  sim().set_order_warnings(true);
  quiet_regular_hours_session();
  at(8, 0);
  hold("AAA", 100, "", "07:45:00");
  const auto rows = check(true);
  EXPECT_EQ(actions(rows, "AAA"), (std::vector<std::string>{"ALERT", "REPAIR"}));
  for (const auto& r : rows) EXPECT_THAT(r.reason, Not(HasSubstr("unconfirmed"))) << r.action;
  bool warned = false;
  for (const auto& e : broker().app()->errors()) warned = warned || e.code == 399;
  EXPECT_TRUE(warned);
  expect_one_recorded_stop("AAA");
  EXPECT_EQ(working_stops("AAA")[0].status, "PreSubmitted");
  EXPECT_EQ(book().at("AAA").stop_status, "submitted");
  EXPECT_FALSE(alerted("UNPROTECTED"));
  // The next check finds it in order.
  EXPECT_EQ(actions(check(true), "AAA"), (std::vector<std::string>{"OK"}));
  expect_one_recorded_stop("AAA");
}

// The platform takes the repair's stop and then refuses it (201 with a reason, Inactive):
// the check says so, and the next one puts a stop on.
TEST_F(E2EPlatformBehaviours, StopRefusedAfterItWasTakenIsRepairedNextCheck) {
  quiet_regular_hours_session();
  hold("AAA", 100);
  // The next order placed, the repair's stop, is taken and then refused.
  sim().reject({201, "Order rejected - reason:The order was cancelled by the exchange", "Inactive", "", true});
  check();
  EXPECT_TRUE(working_stops("AAA").empty());
  EXPECT_NE(book().at("AAA").stop_status, "submitted");
  check();
  expect_one_recorded_stop("AAA");
}

// Stops the platform keeps PreSubmitted while they work are live protection: one repair,
// then checks that find it in order.
TEST_F(E2EPlatformBehaviours, StopsLeftPreSubmittedAreLive) {
  sim().set_stops_presubmitted(true);
  quiet_regular_hours_session();
  hold("AAA", 100);
  EXPECT_EQ(actions(check(), "AAA"), (std::vector<std::string>{"ALERT", "REPAIR"}));
  EXPECT_EQ(working_stops("AAA").at(0).status, "PreSubmitted");
  EXPECT_EQ(actions(check(), "AAA"), (std::vector<std::string>{"OK"}));
  expect_one_recorded_stop("AAA");
}

// The platform hands out an order id an ended order already used (error 103 "Duplicate
// order id"): nothing is placed under it, and the position still ends under one stop.
TEST_F(E2EPlatformBehaviours, OrderIdAlreadyInUse) {
  quiet_regular_hours_session();
  hold("AAA", 100);
  const long long old = place_bot_stop("AAA", 100);
  broker().cancel_order(old, 2.0);
  ASSERT_EQ(sim().order(old)->status, "Cancelled");
  sim().set_next_order_id(old);
  broker().disconnect();
  broker().connect(5);
  check();
  bool refused = false;
  for (const auto& e : broker().app()->errors()) refused = refused || e.code == 103;
  EXPECT_TRUE(refused);
  check();
  expect_one_recorded_stop("AAA");
}

// A placement the platform carries out but never answers: the check cannot confirm it, and
// the next check finds the stop that is there instead of placing a second beside it.
TEST_F(E2EPlatformBehaviours, PlacementNeverAnsweredIsNotPlacedTwice) {
  quiet_regular_hours_session();
  hold("AAA", 100);
  sim().mute(tws_sim::Request::PlaceOrder);
  check();
  sim().mute(tws_sim::Request::PlaceOrder, false);
  ASSERT_EQ(working_stops("AAA").size(), 1u);
  check();
  check();
  expect_one_recorded_stop("AAA");
}

// Connectivity notices mid-session (lost, broken, restored with and without data) are
// information: the check repairs and confirms as on a quiet day.
TEST_F(E2EPlatformBehaviours, ConnectivityNoticesMidSessionAreInformation) {
  quiet_regular_hours_session();
  hold("AAA", 100);
  hold("BBB", 50);
  sim().send_notice(1100);
  sim().send_notice(2110);
  int waits = 0;
  quick().before_wait = [&](long long) {
    sim().send_notice(++waits == 1 ? 1102 : 1101);
  };
  const auto rows = check();
  quick().before_wait = nullptr;
  EXPECT_EQ(actions(rows, "AAA"), (std::vector<std::string>{"ALERT", "REPAIR"}));
  EXPECT_EQ(actions(rows, "BBB"), (std::vector<std::string>{"ALERT", "REPAIR"}));
  expect_one_recorded_stop("AAA");
  expect_one_recorded_stop("BBB");
}

// The protective stop fills for 40 of 100 shares and the link drops before anything is
// read: after the reconnect the 60 left are under one stop of 60, recorded.
TEST_F(E2EPlatformBehaviours, PartialStopFillThenDisconnect) {
  quiet_regular_hours_session();
  hold("AAA", 100);
  const long long stop = place_bot_stop("AAA", 100);
  store(managed("AAA", 100, "41.20", std::to_string(stop)));
  sim().fill(stop, 40, "41.20");
  sim().drop_connections();
  broker().disconnect();
  broker().connect(5);
  check();
  expect_one_recorded_stop("AAA");
  EXPECT_EQ(sim().position("DU111", "AAA"), 60);
}

// The platform sends one execution twice (after a reconnect, to a new request): the trade
// cash the cash-flow detector records is the fill's once, not twice.
TEST_F(E2EPlatformBehaviours, RepeatedExecutionsCountOnceInTradeCash) {
  quiet_regular_hours_session();
  quote("AAA", "91.80", "91.806");
  const long long id = broker().place_signal_order(
      TradeSignal(BotType::SWING_TRADER, "AAA", OrderSide::BUY, 100, OrderKind::LIMIT, decimal_from("92.00")), true);
  ASSERT_EQ(broker().wait_for_order_report(id, 5).status, "Filled");
  sim().repeat_executions(2);
  broker().disconnect();
  broker().connect(5);
  const auto cash = record_trade_cash_pass(config, gateway_cash_flow_reads(broker()), clock, say(), "test");
  ASSERT_TRUE(cash.has_value());
  EXPECT_EQ(*cash, decimal_from("-9181.60"));  // 100 x 91.806 and the 1.00 commission
}

}  // namespace
}  // namespace orvik::live::testing

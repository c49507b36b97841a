// A position under a stop typed in TWS (order id 0, client 0), which the API can neither
// cancel nor resize (the platform answers 10147). The hand stop counts for the shares it
// covers: the shares it leaves uncovered get a stop of the bot's own beside it, and a hand
// stop too big for the long or above the market is the investor's to change, said on every
// check. The level of the stop linked is the book's structural stop.
#include <fstream>
#include <map>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "live/v1_4/protection/protect_fixture.h"
#include "orvik_trader/live/v1_4/book/reconcile.h"
#include "orvik_trader/live/v1_4/protection/safe_sell.h"
#include "orvik_trader/live/v1_4/protection/stop_safety_check.h"
#include "orvik_trader/live/v1_4/sessions/flatten.h"
#include "orvik_trader/live/v1_4/sessions/maintenance_paths.h"

namespace orvik::live::testing {
namespace {

using ::testing::HasSubstr;

class E2EHandStop : public ProtectE2E {
 protected:
  void SetUp() override {
    ProtectE2E::SetUp();
    quiet_regular_hours_session();
  }
  std::vector<V13StopCheck> check(bool transmit = true) {
    return run_stop_safety_check_v1_4(config, true, transmit, &settings, say(), {}, &broker(), clock);
  }
  std::size_t sells_other_than_stops() {
    std::size_t n = 0;
    for (const auto& o : placed())
      if (o.order.action == "SELL" && o.order.order_type != "STP") ++n;
    return n;
  }
  std::size_t cancels_of(long long id) {
    std::size_t n = 0;
    for (const auto& r : sim().received())
      if (const auto* c = std::get_if<broker::tws::CancelOrder>(&r.message); c && c->order_id == id) ++n;
    return n;
  }
  std::vector<SentEvent> important_alerts_with(const std::string& part) {
    std::vector<SentEvent> out;
    for (const auto& e : events_of("risk_alert"))
      if (e.message.find(part) != std::string::npos && e.payload.value("alert_level", "") == "important")
        out.push_back(e);
    return out;
  }
  // The demo's TRND: 300 sh under a stop typed in TWS at 33.00, linked in the book (id 0),
  // trading at 36.00; then `held_now` at the broker.
  void under_hand_stop(const std::string& symbol, std::int64_t held_now) {
    sim().set_position("DU111", symbol, 300, "36.50");
    sim().add_manual_order("DU111", symbol, "SELL", 300, "STP", "33.00");
    quote(symbol, "35.95", "36.05");
    fifteen_minute_bar(symbol, "36.00");
    V13ManagedPosition p = managed(symbol, 300, "33.00", "0");
    p.stop_status = "linked";
    store(p);
    sim().set_position("DU111", symbol, held_now, "36.50");
  }
};

// 100 shares bought by hand beside the 300 under the stop typed in TWS: the bot puts its own
// stop on those 100 at the book's level, never tries to cancel the hand stop, and records
// both; the next check finds the two in order and places nothing more. The same holds when
// the book already counts the 400 (the reconcile pass is not the one that sees the change).
TEST_F(E2EHandStop, SharesTheHandStopLeavesUncoveredGetABotStopOfTheirOwn) {
  // TRND: the reconcile pass sees 300 -> 400; GROW: the book already counts the 400.
  under_hand_stop("TRND", 400);
  under_hand_stop("GROW", 400);
  V13ManagedPosition grown = book()["GROW"];
  grown.quantity = 400;
  store(grown);
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    events.clear();
    const auto rows = check();
    for (const std::string symbol : {"TRND", "GROW"}) {
      SCOPED_TRACE(symbol);
      EXPECT_EQ(actions(rows, symbol), (std::vector<std::string>{"OK"}));
      const auto stops = working_stops(symbol);
      ASSERT_EQ(stops.size(), 2u);
      EXPECT_EQ(stops[0].order_id, 0);
      EXPECT_EQ(stops[0].order.total_quantity, Decimal(300));
      EXPECT_EQ(stops[1].order.total_quantity, Decimal(100));
      EXPECT_EQ(stops[1].order.aux_price, decimal_from("33.00"));
      const V13ManagedPosition p = book()[symbol];
      EXPECT_EQ(p.quantity, 400);
      EXPECT_EQ(p.stop_order_id, "0");
      EXPECT_EQ(p.gap_stop_order_id, std::to_string(stops[1].order_id));
      EXPECT_EQ(p.structural_stop, "33.00");
      EXPECT_TRUE(important_alerts_with(symbol).empty());
    }
  }
  EXPECT_EQ(cancels_of(0), 0u);
  EXPECT_FALSE(said("err=10147"));
  EXPECT_EQ(sells_other_than_stops(), 0u);
  EXPECT_TRUE(sim().sell_violations().empty());
}

// A hand stop bigger than the long (300 of 200 held) can sell shares that are not held, and
// one above the market (FLAT's at 99.00 with the market at 28.01) protects nothing: each is
// an important alert naming the change to make in TWS on every check, never an OK, and the
// bot neither cancels it nor adds a stop beside it; the book keeps a level below the market.
TEST_F(E2EHandStop, AHandStopTooBigOrAboveTheMarketIsAnImportantAlertOnEveryCheck) {
  struct Case {
    std::string symbol;
    std::string fix;
    std::string level;  // the book's structural stop afterwards
  };
  const std::vector<Case> cases{
      {"TRND", "ACTION: in TWS, reduce that stop from 300 to 200 sh", "33.00"},
      {"FLAT", "ACTION: in TWS, lower that stop's price to below 28.01 (the bot's level is 26.50)", "26.50"}};
  under_hand_stop("TRND", 200);
  sim().set_position("DU111", "FLAT", 400, "28.40");
  sim().add_manual_order("DU111", "FLAT", "SELL", 400, "STP", "99.00");
  // No quote: one would trigger the stop at once. The day's bars give the market.
  fifteen_minute_bar("FLAT", "28.01");
  store(managed("FLAT", 400, "26.50"));
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    events.clear();
    const auto rows = check();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.symbol);
      EXPECT_EQ(actions(rows, c.symbol), (std::vector<std::string>{"ALERT"}));
      for (const auto& r : rows) {
        if (r.symbol == c.symbol) {
          EXPECT_THAT(r.reason, HasSubstr(c.fix));
        }
      }
      EXPECT_EQ(important_alerts_with(c.fix).size(), 1u);
      EXPECT_EQ(working_stops(c.symbol).size(), 1u);
      EXPECT_EQ(book()[c.symbol].structural_stop, c.level);
      EXPECT_EQ(book()[c.symbol].stop_order_id, "0");
    }
  }
  EXPECT_EQ(cancels_of(0), 0u);
  EXPECT_EQ(sells_other_than_stops(), 0u);
}

// The what-if check (the default) left TRND adopted at the computed level 36.81 while the
// stop typed in TWS rests at 33.00. Linking that stop, in the what-if check or the next
// transmitting one, makes 33.00 the book's level: with the market between the two levels
// nothing is sold, and above both the book still takes 33.00.
TEST_F(E2EHandStop, TheLinkedStopsLevelIsTheBooksStructuralStop) {
  // TRND trades between the two levels, HIGH above both.
  const std::map<std::string, std::string> market{{"TRND", "35.00"}, {"HIGH", "38.00"}};
  for (const auto& [symbol, price] : market) {
    sim().set_position("DU111", symbol, 300, "36.50");
    sim().add_manual_order("DU111", symbol, "SELL", 300, "STP", "33.00");
    quote(symbol, price, price);
    fifteen_minute_bar(symbol, price.c_str());
    store(managed(symbol, 300, "36.81"));
  }
  for (const bool transmit : {false, true}) {
    SCOPED_TRACE(transmit);
    const auto rows = check(transmit);
    for (const auto& [symbol, price] : market) {
      SCOPED_TRACE(symbol);
      EXPECT_EQ(actions(rows, symbol), (std::vector<std::string>{"OK"}));
      EXPECT_EQ(book()[symbol].structural_stop, "33.00");
      EXPECT_EQ(book()[symbol].stop_order_id, "0");
    }
  }
  for (const auto& [symbol, price] : market) {
    EXPECT_EQ(sim().position("DU111", symbol), 300);
    EXPECT_EQ(working_stops(symbol).size(), 1u);
  }
  EXPECT_EQ(sells_other_than_stops(), 0u);
}

// The whole path: the what-if reconcile adopts TRND at the level it computes from the price
// history (above the hand stop's 33.00), the market then trades between the two, and neither
// the what-if check nor the transmitting one after it sells: both link the hand stop and its
// 33.00 becomes the book's level.
TEST_F(E2EHandStop, AWhatIfAdoptionIsNeverSoldAtItsComputedLevel) {
  sim().set_position("DU111", "TRND", 300, "36.50");
  sim().add_manual_order("DU111", "TRND", "SELL", 300, "STP", "33.00");
  std::string csv = "timestamp,open,high,low,close,volume\n";
  date::sys_days day = date::sys_days(date::year{2026} / 5 / 1);
  for (int i = 0; i < 30; ++i, day += date::days(1))
    csv += fmt::format("{},38,39,37,38,1000000\n", iso_date(Date(day)));
  const auto prices = _source_price_csv_path(config, "TRND");
  std::filesystem::create_directories(prices.parent_path());
  std::ofstream(prices) << csv;
  reconcile_positions(config, broker(), false, say(), date::year{2026} / 6 / 4, clock);
  const Decimal computed = decimal_from(book().at("TRND").structural_stop.c_str());
  ASSERT_GT(computed, decimal_from("33.50")) << "the adopted level must lie above the hand stop";
  ASSERT_EQ(book().at("TRND").stop_order_id, "");

  const std::string between = ((computed + decimal_from("33.00")) / Decimal(2)).quantize(decimal_from("0.01")).to_string();
  fifteen_minute_bar("TRND", between.c_str());
  for (const bool transmit : {false, true}) {
    SCOPED_TRACE(transmit);
    EXPECT_EQ(actions(check(transmit), "TRND"), (std::vector<std::string>{"OK"}));
    EXPECT_EQ(book().at("TRND").structural_stop, "33.00");
    EXPECT_EQ(book().at("TRND").stop_order_id, "0");
  }
  EXPECT_EQ(sells_other_than_stops(), 0u);
  EXPECT_EQ(sim().position("DU111", "TRND"), 300);
}

// TRND 400: 300 under the stop typed in TWS, the other 100 under the bot's own stop beside
// it. A sale (FLATTEN, the RTH failsafe's exit) never sends a cancel to the hand stop: it
// cancels the bot's stop, sells those 100, and the 300 the hand stop covers stay the bot's
// record under it, with an important alert saying to cancel that stop in TWS first. With
// every share under the hand stop nothing is cancelled or sold at all.
struct HandStopSale {
  const char* name;
  bool flatten;  // else the RTH failsafe's exit
  std::int64_t held;
};
void PrintTo(const HandStopSale& c, std::ostream* os) { *os << c.name; }

class E2EHandStopSale : public E2EHandStop, public ::testing::WithParamInterface<HandStopSale> {};

TEST_P(E2EHandStopSale, SellsOnlyWhatNoHandStopCovers) {
  const auto& c = GetParam();
  under_hand_stop("TRND", c.held);
  long long gap = 0;
  if (c.held > 300) {
    gap = place_bot_stop("TRND", c.held - 300, "33.00");
    V13ManagedPosition p = book()["TRND"];
    p.quantity = c.held;
    p.gap_stop_order_id = std::to_string(gap);
    store(p);
  }
  if (c.flatten) {
    FlattenOptions o;
    o.settings = settings;
    o.transmit = true;
    o.say = say();
    o.broker = &broker();
    o.clock = &clock;
    const FlattenResult r = flatten_all_positions_v1_4(config, o);
    EXPECT_FALSE(r.executed) << "the shares under the hand stop are still to sell";
    EXPECT_THAT(::testing::PrintToString(r.deferred), HasSubstr("TRND ("));
  } else {
    execute_rth_failsafe_exit(broker(), config, "TRND", book().at("TRND"), c.held, &settings, say(), clock);
  }
  SCOPED_TRACE(::testing::PrintToString(lines));
  EXPECT_EQ(cancels_of(0), 0u);
  EXPECT_FALSE(said("err=10147"));
  Decimal sold(0);
  for (const auto& o : placed())
    if (o.order.action == "SELL" && o.order.order_type != "STP") sold = sold + o.order.total_quantity.value_or(Decimal(0));
  EXPECT_EQ(sold, Decimal(c.held - 300));
  EXPECT_EQ(sim().position("DU111", "TRND"), 300);
  if (gap > 0) {
    EXPECT_EQ(sim().order(gap)->status, "Cancelled");
  }
  const auto stops = working_stops("TRND");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].order_id, 0);
  const V13ManagedPosition p = book().at("TRND");
  EXPECT_EQ(p.quantity, 300);
  EXPECT_EQ(p.stop_order_id, "0");
  EXPECT_EQ(p.gap_stop_order_id, "");
  EXPECT_EQ(important_alerts_with("ACTION: in TWS, cancel that stop; the bot then sells those 300 sh").size(), 1u);
  EXPECT_TRUE(sim().sell_violations().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, E2EHandStopSale,
                         ::testing::Values(HandStopSale{"FlattenBesideTheHandStop", true, 400},
                                           HandStopSale{"RthFailsafeExitBesideTheHandStop", false, 400},
                                           HandStopSale{"FlattenAllUnderTheHandStop", true, 300}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvik::live::testing

// Prices that cannot be true: one bad bar, candle or tick on the protection fixture (AAPL or
// AAA 100 sh under a bot stop) moves no stop and sells nothing, and says so once.
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "live/v1_4/protection/protect_fixture.h"
#include "orvik_trader/live/v1_4/protection/margin_breaker.h"
#include "orvik_trader/live/v1_4/protection/price_checks.h"
#include "orvik_trader/live/v1_4/protection/ratchet.h"
#include "orvik_trader/live/v1_4/protection/safe_sell.h"
#include "orvik_trader/live/v1_4/protection/stop_safety_check.h"
#include "orvik_trader/live/v1_4/sessions/eth_stop_monitor.h"
#include "orvik_trader/live/v1_4/sessions/maintenance_paths.h"

namespace orvik::live::testing {
namespace {

using ::testing::HasSubstr;

class E2EPrices : public ProtectE2E {
 protected:
  void SetUp() override {
    ProtectE2E::SetUp();
    reset_price_check_memory_for_tests();
    reset_eth_monitor_memory_for_tests();
    quiet_regular_hours_session();
  }
  void market(const std::string& symbol, const char* bid, const char* ask, const char* last,
              std::optional<SysTime> changed = std::nullopt) {
    tws_sim::Quote q;
    q.bid = decimal_from(bid);
    q.ask = decimal_from(ask);
    if (last[0]) q.last = decimal_from(last);
    q.changed_at = changed;
    sim().set_quote(symbol, q);
  }
  std::size_t lines_with(const std::string& part) {
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
  }
  std::size_t alerts_with(const std::string& part) {
    std::size_t n = 0;
    for (const auto& e : events_of("risk_alert")) n += e.message.find(part) != std::string::npos;
    return n;
  }
  std::vector<tws_sim::SimOrder> live_stops(const std::string& symbol) {
    std::vector<tws_sim::SimOrder> out;
    for (const auto& o : sim().orders())
      if (o.contract.symbol == symbol && o.order.order_type == "STP" && o.status != "Cancelled" &&
          o.status != "Filled" && o.status != "Inactive")
        out.push_back(o);
    return out;
  }
  std::size_t sells_other_than_stops() {
    std::size_t n = 0;
    for (const auto& o : placed()) n += o.order.action == "SELL" && o.order.order_type != "STP";
    return n;
  }
};

// ---- the ratchet: entry 100, stop 95; the last six sessions' lows are 112

struct RatchetCase {
  const char* name;
  const char* low;
  const char* high;
  const char* close;
  const char* bid;
  const char* ask;
  const char* expected;  // the stop afterwards
};

TEST_F(E2EPrices, TheRatchetRaisesOnlyOnACandleTheMarketShowsAndOnlyUnderTheBid) {
  const RatchetCase cases[] = {
      {"a 100x candle", "10800", "10800", "10800", "108.00", "108.05", "95"},
      {"a closing print outside the candle's own range", "106", "108", "160", "107.00", "107.05", "95"},
      {"a candle of its own that the market does not show", "106", "160", "160", "107.00", "107.05", "95"},
      {"a trailing low at the bid", "112", "121", "120", "111.90", "112.10", "95"},
      {"a sound candle under a sound market", "118", "121", "120", "120.00", "120.05", "112.00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    lines.clear();
    events.clear();
    sim().set_position("DU111", "AAPL", 100, "100.00");
    const long long old = place_bot_stop("AAPL", 100, "95");
    V13ManagedPosition p = managed("AAPL", 100, "95", std::to_string(old));
    p.entry_price = "100";
    store(p);
    std::ostringstream csv;
    csv << "date,open,high,low,close,volume\n";
    for (int d = 8; d <= 29; ++d) csv << fmt::format("2026-05-{:02d},110,110,{},110,1000\n", d, d < 25 ? 104 : 112);
    for (int d = 1; d <= 3; ++d) csv << fmt::format("2026-06-{:02d},110,110,112,110,1000\n", d);
    const auto path = _source_price_csv_path(config, "AAPL");
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << csv.str();
    DailyCandle candle;
    candle.symbol = "AAPL";
    candle.session_date = date::year{2026} / 6 / 4;
    candle.open = candle.close = decimal_from(c.close);
    candle.low = decimal_from(c.low);
    candle.high = decimal_from(c.high);
    const std::map<std::string, DailyCandle> candles{{"AAPL", candle}};
    market("AAPL", c.bid, c.ask, c.bid);

    for (int run = 0; run < 2; ++run)
      apply_conditional_profit_protection_v1_4(config, &broker(), {}, {decimal_from("100000")},
                                               decimal_from("100000"), true, say(), &settings, &candles, clock);

    EXPECT_EQ(sim().position("DU111", "AAPL"), 100);
    EXPECT_EQ(book().at("AAPL").structural_stop, c.expected);
    const auto stops = live_stops("AAPL");
    if (stops.size() != 1u) {
      ADD_FAILURE() << stops.size() << " working stops";
      continue;
    }
    EXPECT_EQ(stops[0].order.aux_price, decimal_from(c.expected));
    EXPECT_EQ(book().at("AAPL").stop_order_id, std::to_string(stops[0].order_id));
    EXPECT_EQ(alerts_with("UNPROTECTED"), 0u);
    if (std::string(c.expected) == "95") {
      EXPECT_EQ(stops[0].order_id, old);
      EXPECT_EQ(lines_with("profit-protect: AAPL stop 95"), 1u);
      EXPECT_EQ(alerts_with("PROFIT PROTECT: AAPL stop 95"), 1u);
    }
  }
}

// ---- the regular-hours failsafe: stop 40.50, and quotes whose parts disagree

struct FailsafeCase {
  const char* name;
  const char* bid;
  const char* ask;
  const char* last;
};

TEST_F(E2EPrices, TheFailsafeSellsOnlyOnAQuoteWhoseBidAskAndLastAgree) {
  const FailsafeCase cases[] = {
      {"a hundredth of the market", "0.4000", "0.4005", "41.50"},
      {"a last trade the bid does not show", "40.00", "40.05", "60.00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    lines.clear();
    events.clear();
    sim().set_position("DU111", "AAPL", 100, "45.00");
    const long long stop = place_bot_stop("AAPL", 100, "40.50");
    store(managed("AAPL", 100, "40.50", std::to_string(stop)));
    market("AAPL", c.bid, c.ask, c.last);
    std::map<std::string, BreachRecord> breaches;
    for (int i = 0; i < 8; ++i) {
      rth_stop_failsafe_pass(broker(), config, true, &settings, say(), breaches, clock);
      step(10);
    }
    EXPECT_EQ(sells_other_than_stops(), 0u);
    EXPECT_EQ(sim().order(stop)->status, "Submitted");
    EXPECT_EQ(sim().position("DU111", "AAPL"), 100);
    EXPECT_EQ(lines_with("RTH failsafe AAPL: quote not acted on ("), 1u);
  }
}

// ---- the extended-hours monitor: a quote that stood still since 07:00 is stale

TEST_F(E2EPrices, TheExtendedHoursMonitorSellsNothingOnAQuoteThatStoodStill) {
  config.risk_rules.eth_stop_monitor_enabled = true;
  config.risk_rules.eth_stop_mode = "controlled";
  for (const bool frozen : {true, false}) {
    SCOPED_TRACE(frozen ? "frozen since 07:00" : "trading on");
    TearDown();
    SetUp();
    lines.clear();
    events.clear();
    config.risk_rules.eth_stop_monitor_enabled = true;
    config.risk_rules.eth_stop_mode = "controlled";
    at(7, 10);
    sim().set_position("DU111", "AAPL", 100, "45.00");
    const long long stop = place_bot_stop("AAPL", 100, "40.50");
    store(managed("AAPL", 100, "40.50", std::to_string(stop)));
    market("AAPL", "40.00", "40.05", "40.00", eastern_at(2026, 6, 4, 7, 0));
    // A market that trades on is stamped afresh before every sample.
    if (!frozen)
      quick().before_positions = [&] { market("AAPL", "40.00", "40.05", "40.00", clock.utc_now()); };
    EthMonitorCall call;
    call.use_ibkr = true;
    call.transmit = true;
    call.settings = settings;
    call.status = say();
    call.until_time = "07:15";
    call.broker = &broker();
    run_eth_stop_monitor_v1_4(config, call, clock);
    quick().before_positions = nullptr;

    if (frozen) {
      EXPECT_EQ(sells_other_than_stops(), 0u);
      EXPECT_EQ(sim().position("DU111", "AAPL"), 100);
      EXPECT_EQ(sim().order(stop)->status, "PreSubmitted");
      EXPECT_EQ(alerts_with("quote UNUSABLE (stale quote ("), 1u);
    } else {
      EXPECT_EQ(sim().position("DU111", "AAPL"), 0);
      EXPECT_TRUE(said("ETH exit AAPL: sold 100/100 sh via 3 child order(s); 0 sh remain."));
    }
  }
}

// ---- the margin breaker: EL 12 % of a NetLiq of 100,000, AAA 100 sh at 45 under its stop

class E2EPricesMargin : public E2EPrices {
 protected:
  void SetUp() override {
    E2EPrices::SetUp();
    reset_margin_breaker_memory_for_tests();
    sim().set_account_value("DU111", "NetLiquidation", "100000", "USD");
    sim().set_account_value("DU111", "ExcessLiquidity", "12000", "USD");
    for (const char* s : {"AAA", "SPY"}) {
      const auto path = _source_price_csv_path(config, s);
      std::filesystem::create_directories(path.parent_path());
      std::ofstream out(path);
      out << "timestamp,open,high,low,close,volume\n";
      for (int d = 1; d <= 29; ++d) out << fmt::format("2026-05-{:02d},45.0,46.0,44.0,45.0,100000.0\n", d);
    }
    sim().set_position("DU111", "AAA", 100, "45.00");
    stop = place_bot_stop("AAA", 100);
    store(managed("AAA", 100, "41.20", std::to_string(stop)));
    market("AAA", "45.00", "45.02", "45.00");
  }
  std::vector<V13StopCheck> check() {
    return run_stop_safety_check_v1_4(config, true, true, &settings, say(), {}, &broker(), clock);
  }
  long long stop = 0;
};

TEST_F(E2EPricesMargin, ABarTheMarketDoesNotShowTrimsNothingAndTheStopStays) {
  for (const char* bar : {"4500.00", "0.45"}) {
    SCOPED_TRACE(bar);
    TearDown();
    SetUp();
    lines.clear();
    events.clear();
    fifteen_minute_bar("AAA", bar);
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE("check " + std::to_string(i + 1));
      check();
      step(300);
      EXPECT_EQ(sells_other_than_stops(), 0u);
      const auto stops = live_stops("AAA");
      ASSERT_EQ(stops.size(), 1u);
      EXPECT_EQ(stops[0].order_id, stop);
      EXPECT_EQ(book().at("AAA").stop_order_id, std::to_string(stop));
    }
    EXPECT_EQ(sim().position("DU111", "AAA"), 100);
    EXPECT_EQ(alerts_with("AAA is not trimmed while its price cannot be trusted"), 1u);
    EXPECT_EQ(alerts_with("(intraday): trimming"), 0u);
  }
}

TEST_F(E2EPricesMargin, ATrimThatDidNotFillPutsTheStopBackAtOnce) {
  fifteen_minute_bar("AAA", "45.00");
  sim().set_auto_fill(false);
  const broker::PositionMap held = broker::ibkr_position_map(broker().positions());
  MarginBreakerInputs in;
  in.transmit = true;
  in.settings = &settings;
  in.managed = book();
  in.held = &held;
  std::vector<V13StopCheck> rows;
  run_intraday_margin_breaker(broker(), config, in, rows, say(), clock);

  EXPECT_EQ(sells_other_than_stops(), 1u);
  EXPECT_EQ(sim().order(stop)->status, "Cancelled");
  EXPECT_EQ(sim().position("DU111", "AAA"), 100);
  const auto stops = live_stops("AAA");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].order.aux_price, decimal_from("41.20"));
  EXPECT_EQ(stops[0].order.total_quantity, Decimal(100));
  const V13ManagedPosition p = book().at("AAA");
  EXPECT_EQ(p.stop_order_id, std::to_string(stops[0].order_id));
  EXPECT_EQ(p.stop_status, "submitted");
  EXPECT_TRUE(said("Intraday HARD DE-RISK trim AAA: nothing sold; the position is back under its stop"));
}

}  // namespace
}  // namespace orvik::live::testing

#pragma once
// Hand-built working values of the decision cycle for its plan stage: a week folder in a
// temporary data folder with zone and daily-history files per symbol, a 20 000 account on
// Thursday 4 June 2026 at the decision time, a calm market and a normal governor. Tests
// add held positions, candidates and the day's conditions, then plan.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "live/v1_4_fixtures.h"
#include "orvik_trader/live/market_calendar.h"
#include "orvik_trader/live/v1_4/cycle/decision_plan.h"
#include "orvik_trader/live/v1_4/cycle/entries.h"
#include "orvik_trader/live/v1_4/sessions/maintenance_paths.h"
#include "orvik_trader/live/v1_4/state/config.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "orvik_trader/live/v1_4_base/zone_snapshot.h"
#include "support/data_folder.h"

namespace orvik::live::testing {

inline const Date PLAN_DAY{date::year{2026}, date::month{6}, date::day{4}};

struct PlanEvent {
  std::string type, message;
  json payload;
};

class PlanTest : public orvik::test::DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    reset_decision_plan_memory_for_tests();
    set_event_dispatcher([this](std::string_view t, std::string_view m, const json& p) {
      events.push_back({std::string(t), std::string(m), p});
    });
    week = data() / "weeks" / "June 1, 2026 week V1.3";
    fs::create_directories(week);
    config = make_v13_config(week, V1Limits{});
    config.limits.account_equity = Decimal(20000);
    config.limits.total_cash_value = Decimal(1000000);
    config.risk_rules.conviction_sizing_enabled = false;  // every name the same notional cap
    clock.set(test_support::eastern(2026, 6, 4, 15, 55));
    for (const char* index : {"SPY", "QQQ"}) candle(index, "100");
  }
  void TearDown() override {
    set_event_dispatcher({});
    DataFolderTest::TearDown();
  }

  // The day's working values as the first stage leaves them for an offline cycle.
  DecisionInputs inputs() {
    DecisionInputs in;
    in.config = config;
    in.say = [this](std::string_view line) { lines.emplace_back(line); };
    in.watchlist = watchlist;
    in.open_positions = held;
    in.starting_open_positions = held;
    in.candles = candles;
    in.active_date = PLAN_DAY;
    in.market_regime.session_date = PLAN_DAY;
    in.market_regime.risk_label = "risk_on";
    in.market_regime.market_trend_label = "uptrend";
    in.risk_assessment.mode = "normal";
    in.risk_assessment.risk_budget_pct = decimal_from("0.0075");
    in.risk_assessment.max_new_entries = 4;
    in.risk_assessment.allow_new_entries = true;
    in.risk_assessment.reasons = {"weekly drawdown 0.00%"};
    return in;
  }

  // A candle of the day whose low touches a support zone 96-98 below the close.
  void candle(const std::string& symbol, const std::string& close, const std::string& low = "97") {
    DailyCandle c;
    c.symbol = symbol;
    c.session_date = PLAN_DAY;
    c.open = c.high = c.close = decimal_from(close);
    c.low = decimal_from(low);
    c.high = std::max(c.high, decimal_from("101"));
    c.volume = Decimal(100000);
    candles[symbol] = c;
  }
  // 60 sessions of flat daily history at `close` before the plan day.
  void history(const std::string& symbol, double close = 100.0) {
    std::vector<Date> days{previous_trading_day(PLAN_DAY)};
    while (days.size() < 60) days.insert(days.begin(), previous_trading_day(days.front()));
    std::string text = "timestamp,open,high,low,close,volume\n";
    for (const Date& d : days) text += fmt::format("{},{},{},{},{},100000\n", iso_date(d), close, close, close, close);
    test_support::write_text(_source_price_csv_path(config, symbol), text);
  }
  void zone(const std::string& symbol, const std::string& low = "96.00", const std::string& high = "98.00") {
    test_support::write_text(
        daily_zones_path(config.paths.zones_dir, symbol),
        "as_of,zone_id,zone_type,status,role,low,high,center,strength_score,probability_score,touch_count\n"
        "2026-06-03,z1,support,active,support," + low + "," + high + ",97.00,0.8,0.7,3\n");
  }
  // A watchlist name that passes every entry rule: candle, zone and history.
  void candidate(const std::string& symbol) {
    watchlist.push_back(symbol);
    candle(symbol, "100");
    zone(symbol);
    history(symbol);
  }
  V13ManagedPosition& hold(const std::string& symbol, std::int64_t quantity, const std::string& entry,
                           const std::string& stop, const std::string& close = "100") {
    V13ManagedPosition p;
    p.symbol = symbol;
    p.quantity = quantity;
    p.entry_date = "2026-06-01";
    p.entry_price = entry;
    p.zone_low = "95.00";
    p.zone_high = "97.00";
    p.zone_center = "96.00";
    p.structural_stop = p.initial_stop = stop;
    candle(symbol, close);
    history(symbol);
    return held[symbol] = p;
  }

  std::vector<PlanEvent> of_type(const std::string& type) const {
    std::vector<PlanEvent> out;
    for (const auto& e : events)
      if (e.type == type) out.push_back(e);
    return out;
  }
  std::vector<PlanEvent> alerts_starting(const std::string& prefix) const {
    std::vector<PlanEvent> out;
    for (const auto& e : events)
      if (e.message.rfind(prefix, 0) == 0) out.push_back(e);
    return out;
  }
  bool said(const std::string& part) const {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  static const SignalDecision* row(const DecisionPlan& plan, const std::string& symbol) {
    for (const auto& d : plan.decisions)
      if (d.symbol == symbol) return &d;
    return nullptr;
  }
  static std::size_t rows_of(const DecisionPlan& plan, const std::string& symbol) {
    return static_cast<std::size_t>(std::count_if(plan.decisions.begin(), plan.decisions.end(),
                                                  [&](const SignalDecision& d) { return d.symbol == symbol; }));
  }

  SimulatedClock clock{test_support::eastern(2026, 6, 4)};
  fs::path week;
  V13Config config;
  std::vector<std::string> watchlist;
  ManagedBook held;
  std::map<std::string, DailyCandle> candles;
  std::vector<PlanEvent> events;
  std::vector<std::string> lines;
};

}  // namespace orvik::live::testing

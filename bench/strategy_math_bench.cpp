// One decision's arithmetic for a full watchlist once the files are read: the QQQ traffic
// light, and per symbol the entry decision (zone thinning, zone choice, stop, sizing, risk
// rule), the exit rule and the trim score, over five-year daily histories. Target: under
// 1 ms per symbol. Baseline: one pass over the same histories summing their closes, the
// least any decision must touch, measured in the same run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "orvik_trader/clock.h"
#include "orvik_trader/live/v1_4/risk/decisions.h"
#include "orvik_trader/live/v1_4/risk/excess_liquidity.h"
#include "orvik_trader/live/v1_4/risk/traffic_light.h"

namespace {

using namespace orvik;
using namespace orvik::live;

constexpr int kSymbols = 15;
constexpr int kSessions = 1260;  // five years of sessions

struct Book {
  std::vector<std::string> symbols;
  std::vector<DailyPriceTable> histories;
  std::vector<DailyCandle> candles;
  std::vector<ZoneTable> zones;
  std::vector<V13ManagedPosition> positions;
  std::vector<materials::PriceBar> qqq;
  DailyPriceTable spy;
};

DailyPriceTable walk(const std::string& symbol, std::mt19937& rng, double start) {
  std::normal_distribution<double> step(0.0003, 0.015);
  DailyPriceTable t;
  t.symbol = symbol;
  const date::sys_days first = date::sys_days{date::year{2021} / 6 / 1};
  double close = start;
  for (int i = 0; i < kSessions; ++i) {
    const double open = close;
    close = std::max(1.0, close * (1.0 + step(rng)));
    const double high = std::max(open, close) * 1.005, low = std::min(open, close) * 0.995;
    t.rows.push_back({std::chrono::sys_seconds{first + date::days{i}}, open, high, low, close, 1e6});
  }
  return t;
}

const Book& book() {
  static const Book b = [] {
    Book out;
    std::mt19937 rng(20260604);
    for (int s = 0; s < kSymbols; ++s) {
      const std::string symbol = fmt::format("S{:02}", s);
      out.symbols.push_back(symbol);
      out.histories.push_back(walk(symbol, rng, 50.0 + 10.0 * s));
      const auto& last = out.histories.back().rows.back();
      DailyCandle c;
      c.symbol = symbol;
      c.session_date = date::year_month_day{date::floor<date::days>(last.date) + date::days{1}};
      c.open = decimal_from(last.close);
      c.close = decimal_from(last.close * 1.002);
      c.high = decimal_from(last.close * 1.01);
      c.low = decimal_from(last.close * 0.97);
      c.volume = Decimal(1000000);
      out.candles.push_back(c);
      ZoneTable z;
      z.columns = {"zone_id", "zone_type", "status", "role", "low", "high", "center", "strength_score",
                   "probability_score", "touch_count", "created_at", "last_touch_at"};
      for (int k = 0; k < 10; ++k) {
        const double low = last.close * (0.80 + 0.02 * k), high = low * 1.01;
        z.rows.push_back({fmt::format("z{}", k), "support", k % 3 ? "active" : "flipped", "support",
                          fmt::format("{:.2f}", low), fmt::format("{:.2f}", high),
                          fmt::format("{:.2f}", (low + high) / 2), fmt::format("{:.2f}", 0.1 * k), "0.5", "3",
                          "2026-01-05", "2026-05-20"});
      }
      out.zones.push_back(z);
      V13ManagedPosition p;
      p.symbol = symbol;
      p.quantity = 40;
      p.entry_date = "2026-03-02";
      p.entry_price = fmt::format("{:.2f}", last.close * 0.95);
      p.zone_low = fmt::format("{:.2f}", last.close * 0.90);
      p.zone_high = fmt::format("{:.2f}", last.close * 0.91);
      p.zone_center = fmt::format("{:.2f}", last.close * 0.905);
      p.structural_stop = fmt::format("{:.2f}", last.close * 0.88);
      p.stop_order_id = "7";
      p.stop_status = "submitted";
      out.positions.push_back(p);
    }
    const DailyPriceTable qqq = walk("QQQ", rng, 300.0);
    for (const auto& r : qqq.rows) out.qqq.push_back({r.date, 0.0, r.high, r.low, r.close, r.volume});
    out.spy = walk("SPY", rng, 400.0);
    return out;
  }();
  return b;
}

V13Config config() {
  V13Config c;
  c.limits.account_equity = Decimal(250000);
  c.limits.total_cash_value = Decimal(250000);
  c.limits.max_open_positions = 14;
  c.risk_rules.max_initial_risk_pct = ADOPTED_MAX_INITIAL_RISK_PCT;
  c.risk_rules.max_initial_risk_pct_if_stop_gt = ADOPTED_MAX_INITIAL_RISK_PCT_IF_STOP_GT;
  c.risk_rules.risk_scale_by_stop_width = ADOPTED_RISK_SCALE_BY_STOP_WIDTH;
  return c;
}

void BM_TouchHistoriesBaseline(benchmark::State& state) {
  const Book& b = book();
  for (auto _ : state) {
    double sum = 0;
    for (const auto& h : b.histories)
      for (const auto& r : h.rows) sum += r.close;
    for (const auto& r : b.qqq) sum += r.close;
    benchmark::DoNotOptimize(sum);
  }
  state.counters["per_symbol"] =
      benchmark::Counter(kSymbols, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_DecisionMath(benchmark::State& state) {
  const Book& b = book();
  const V13Config cfg = config();
  V13RiskAssessment risk;
  risk.mode = "normal";
  risk.risk_budget_pct = decimal_from("0.0075");
  risk.max_new_entries = 4;
  risk.allow_new_entries = true;
  risk.reasons = {"risk mode normal"};
  MarketRegimeSnapshot regime;
  for (auto _ : state) {
    const QqqTrafficLight light = qqq_traffic_light(b.qqq);
    benchmark::DoNotOptimize(light.z);
    ManagedBook planned;
    for (int s = 0; s < kSymbols; ++s) {
      SizingTrace trace;
      const SignalDecision entry =
          build_entry_decision_v1_4(b.symbols[s], b.candles[s], b.zones[s], regime, planned, 0, cfg, risk,
                                    b.histories[s], std::nullopt, s + 1, kSymbols, 0.0, std::nullopt, &trace);
      benchmark::DoNotOptimize(entry.quantity);
      const SignalDecision exit =
          build_exit_decision_v1_4(b.positions[s], b.candles[s], regime, b.histories[s], cfg, risk);
      benchmark::DoNotOptimize(exit.approved);
      const TrimCandidate trim = compute_trim_candidate(b.positions[s], b.candles[s], &b.histories[s], &b.spy,
                                                        Decimal(250000), decimal_from("0.50"));
      benchmark::DoNotOptimize(trim.score);
    }
  }
  state.counters["per_symbol"] =
      benchmark::Counter(kSymbols, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_TouchHistoriesBaseline)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecisionMath)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();

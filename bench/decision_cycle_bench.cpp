// One decision cycle's close-out for a book of 15 symbols (two exits and three entries among
// them) against the simulator, which fills every order at once, on the engine's simulated
// clock. The engine's budget is one second of CPU for the stage. Counters: "engine_cpu_s"
// is the CPU time of the thread running the stage, "process_cpu_s" the whole process's
// (the simulator's threads included, so an upper bound), and "budget_ratio" the latter over
// the one-second budget (at most 1 meets it); "opened" and "closed" the positions the stage
// bought and sold in each cycle (3 and 2 when every order went through).
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orvik_trader/broker/ibkr.h"
#include "orvik_trader/env.h"
#include "orvik_trader/live/v1_4/cycle/decision_plan.h"
#include "orvik_trader/live/v1_4/sessions/maintenance_paths.h"
#include "orvik_trader/live/v1_4/state/config.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "orvik_trader/live/v1_4/state/state_files.h"
#include "tws_sim/sim.h"

namespace {

using namespace orvik;
using namespace orvik::live;

constexpr double CPU_BUDGET_S = 1.0;

double thread_cpu_s() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}
double process_cpu_s() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

SysTime eastern_at(int h, int m) {
  return from_eastern(date::local_days{date::year{2026} / 6 / 4} + std::chrono::hours(h) + std::chrono::minutes(m));
}

// The gateway with its report and listing waits capped: a wait the simulator has already
// answered returns at once, and an empty one must not turn into seconds of idle wall time.
class CappedBroker : public broker::IBKRBroker {
 public:
  using IBKRBroker::IBKRBroker;
  broker::OpenOrdersSnapshot open_orders_snapshot(double w) override {
    return IBKRBroker::open_orders_snapshot(std::min(w, 0.3));
  }
  std::vector<broker::OpenOrderListRow> list_open_orders(double w) override {
    return IBKRBroker::list_open_orders(std::min(w, 0.3));
  }
  broker::OrderReport wait_for_order_report(long long id, double t, bool ignore_warnings) override {
    return IBKRBroker::wait_for_order_report(id, std::min(t, 0.3), ignore_warnings);
  }
  std::vector<PositionSnapshot> positions(double t) override { return IBKRBroker::positions(std::min(t, 1.0)); }
  broker::OrderReport cancel_order(long long id, double t) override {
    return IBKRBroker::cancel_order(id, std::min(t, 0.3));
  }
};

std::string symbol_of(int i) { return std::string("S") + static_cast<char>('A' + i / 26) + static_cast<char>('A' + i % 26); }

void write_history(const V13Config& config, const std::string& symbol, const std::string& close) {
  std::ostringstream csv;
  csv << "date,open,high,low,close,volume\n";
  const date::sys_days last{date::year{2026} / 6 / 3};
  for (int i = 25; i >= 0; --i)
    csv << date::format("%F", date::year_month_day{last - date::days{i}}) << "," << close << "," << close << ","
        << close << "," << close << ",1000\n";
  const auto path = _source_price_csv_path(config, symbol);
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << csv.str();
}

void BM_CloseOutFifteenSymbols(benchmark::State& state) {
  const auto root = std::filesystem::temp_directory_path() / ("orvik-bench-" + std::to_string(std::random_device{}()));
  env_set("BOT_DISABLE_ALERT_EMAIL", "1");
  env_set("FMP_API_KEY", "");
  env_set("FINANCIAL_MODELING_PREP_API_KEY", "");
  // The bought and sold positions, to show the stage did the work it is timed for.
  int opened = 0, closed = 0;
  set_event_dispatcher([&](std::string_view type, std::string_view, const json&) {
    if (type == "position_opened") ++opened;
    if (type == "position_closed") ++closed;
  });
  double engine_s = 0, process_s = 0;
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto data = root / std::to_string(run++);
    env_set("ORVIK_TRADER_DATA", data.string());
    const auto week = data / "weeks" / "June 1, 2026 week V1.3";
    std::filesystem::create_directories(week);
    std::ofstream(week / "splits_window.json") << R"({"from": "2026-05-28", "to": "2026-06-05", "splits": {}})";
    V13Config config = make_v13_config(week, V1Limits{});
    config.limits.account_equity = decimal_from("100000");

    SimulatedClock clock{eastern_at(15, 55)};
    tws_sim::Simulator sim;
    const int port = sim.start();
    sim.add_account("DU111", "USD");
    sim.set_time(eastern_at(15, 55));
    Settings settings;
    settings.profile = IBKRProfile::TWS_PAPER;
    settings.host = "127.0.0.1";
    settings.port = port;
    settings.client_id = 7;
    settings.order_ref_prefix = "orvik";
    settings.paper_trial_delayed = false;
    broker::IBKRBrokerOptions options;
    options.clock = &clock;
    auto gateway = std::make_unique<CappedBroker>(settings, options);
    gateway->connect(5);

    DecisionInputs in;
    DecisionPlan plan;
    in.config = config;
    in.use_ibkr = true;
    in.transmit = true;
    in.say = [](std::string_view) {};
    in.settings = settings;
    in.net_liq_known = true;
    in.net_liquidation = decimal_from("100000");
    in.account_snapshot["NetLiquidation:USD"] = "100000";
    in.active_date = Date{date::year{2026}, date::month{6}, date::day{4}};
    in.market_regime.composite_regime_label = "risk_on_uptrend_normal";
    in.market_regime.allowed_for_entries = true;
    in.prior_equity_marks = {decimal_from("100000")};

    ManagedBook book;
    for (int i = 0; i < 15; ++i) {
      const std::string symbol = symbol_of(i);
      broker::tws::Bar bar;
      bar.date = "20260604 15:45:00 US/Eastern";
      bar.open = bar.high = bar.low = bar.close = decimal_from("45.00");
      bar.volume = Decimal(3);
      bar.wap = decimal_from("45.00");
      bar.bar_count = 1;
      sim.set_bars(symbol, {bar}, "", "15 mins");
      tws_sim::Quote q;
      q.bid = decimal_from("44.98");
      q.ask = decimal_from("45.00");
      q.last = decimal_from("44.99");
      sim.set_quote(symbol, q);
      write_history(config, symbol, "45.00");
      V13ManagedPosition p;
      p.symbol = symbol;
      p.quantity = 100;
      p.entry_date = "2026-05-20";
      p.entry_price = "45.00";
      p.structural_stop = p.initial_stop = "41.20";
      if (i < 12) {
        sim.set_position("DU111", symbol, 100, "45.00");
        const long long id =
            gateway->place_stock_stop_order(symbol, 100, decimal_from("41.20"), true, "orvik:v1.3-hard-stop");
        for (int k = 0; k < 200 && !sim.order(id); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        p.stop_order_id = std::to_string(id);
        p.stop_status = "submitted";
        book[symbol] = p;
        in.open_positions[symbol] = p;
        plan.planned_positions[symbol] = p;
        if (i < 2) {
          SignalDecision exit(symbol, "SELL", true, "zone break", 100, decimal_from("45.00"), decimal_from("44.90"));
          plan.orders.push_back(exit);
          plan.decisions.push_back(exit);
        }
      } else {
        SignalDecision entry(symbol, "BUY", true, "zone entry", 100, decimal_from("45.00"), decimal_from("45.05"), "Z1",
                             decimal_from("43.00"), decimal_from("45.50"), decimal_from("44.25"));
        plan.orders.push_back(entry);
        plan.decisions.push_back(entry);
        p.entry_date = "2026-06-04";
        p.entry_price = "45.05";
        p.entry_path = "zone";
        p.stop_status = "unknown";
        plan.planned_positions[symbol] = p;
      }
    }
    save_v13_state(config.paths.state_path, book, clock);
    in.starting_open_positions = in.open_positions;
    in.broker = CycleBroker(std::move(gateway), in.say);
    state.ResumeTiming();

    const double t0 = thread_cpu_s(), p0 = process_cpu_s();
    benchmark::DoNotOptimize(close_out_decision_cycle(in, plan, clock));
    const double t1 = thread_cpu_s(), p1 = process_cpu_s();
    engine_s += t1 - t0;
    process_s += p1 - p0;
    state.SetIterationTime(t1 - t0);

    state.PauseTiming();
    sim.stop();
    state.ResumeTiming();
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  set_event_dispatcher({});
  const double n = static_cast<double>(state.iterations());
  state.counters["engine_cpu_s"] = engine_s / n;
  state.counters["process_cpu_s"] = process_s / n;
  state.counters["budget_ratio"] = process_s / n / CPU_BUDGET_S;
  state.counters["opened"] = opened / n;
  state.counters["closed"] = closed / n;
}
BENCHMARK(BM_CloseOutFifteenSymbols)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

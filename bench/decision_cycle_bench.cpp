// The decision cycle against the simulator, on simulated time.
//
// BM_CloseOutFifteenSymbols: the close-out stage alone for a book of 15 symbols (two exits
// and three entries among them), the simulator filling every order at once, on the engine's
// simulated clock. The engine's budget is one second of CPU for the stage. Counters:
// "engine_cpu_s" is the CPU time of the thread running the stage, "process_cpu_s" the
// whole process's (the simulator's threads included, so an upper bound), and
// "budget_ratio" the latter over the one-second budget (at most 1 meets it); "opened" and
// "closed" the positions the stage bought and sold in each cycle (3 and 2 when every order
// went through).
//
// BM_WholeCycleFifteenSymbols: the whole daily cycle as the runner calls it, from the
// account read to the summary, over a watchlist of 15 names (three of them held, two of
// those exiting; every other name a zoned candidate, the day's entry cap taking the first
// four), the simulator answering at once. Same CPU counters against the same budget, and
// "bought" / "sold" per cycle (4 and 2).
//
// BM_WholeCycleAtBrokerPace: the same day with the platform's reply times on the
// simulator's clock (which the engine's clock reads): 1.5 s per historical-data request,
// 0.5 s per account summary, 0.8 s per order placement (a what-if preview included) and
// 0.2 s for every other message. Started at 15:55:00. Counters: "entries_in_window" is 1
// when every entry the cycle sent reached the broker by 15:59:59 (and at least one did),
// "last_entry_s" the seconds after 15:55:00 at which the last one arrived, "entries_sent"
// their number.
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
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "orvik_trader/broker/ibkr.h"
#include "orvik_trader/env.h"
#include "orvik_trader/live/market_calendar.h"
#include "orvik_trader/live/v1_4/cycle/decision_plan.h"
#include "orvik_trader/live/v1_4/sessions/maintenance_paths.h"
#include "orvik_trader/live/v1_4/state/config.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "orvik_trader/live/v1_4/state/state_files.h"
#include "orvik_trader/live/v1_4_base/zone_snapshot.h"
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

// ---- the whole cycle

// The engine's clock read off the simulator's: the platform's reply times pass on it.
class SimulatorClock final : public Clock {
 public:
  explicit SimulatorClock(tws_sim::Simulator& sim) : sim_(sim) {}
  SysTime utc_now() override { return sim_.now(); }
  double monotonic() override {
    return std::chrono::duration<double>(sim_.now().time_since_epoch()).count();
  }
  void sleep(Seconds d) override {
    sim_.set_time(sim_.now() + std::chrono::duration_cast<SysTime::duration>(d));
  }

 private:
  tws_sim::Simulator& sim_;
};

void write_text(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::vector<Date> sessions_before(Date day, int n) {
  std::vector<Date> days{previous_trading_day(day)};
  while (static_cast<int>(days.size()) < n) days.insert(days.begin(), previous_trading_day(days.front()));
  return days;
}

broker::tws::Bar minute_bar(const char* hhmm, double low, double close) {
  broker::tws::Bar b;
  b.date = std::string("20260604 ") + hhmm + ":00 US/Eastern";
  b.open = b.close = decimal_from(fmt::format("{:.2f}", close));
  b.low = decimal_from(fmt::format("{:.2f}", low));
  b.high = decimal_from(fmt::format("{:.2f}", close + 1));
  b.volume = Decimal(1000);
  b.wap = b.close;
  b.bar_count = 10;
  return b;
}

// One account and its week folder: 100 000 of equity, a calm rising market, a watchlist of
// 15 names every one of which closes at 100.00 with a quote of 99.95 / 100.05.
struct CycleDay {
  static constexpr int WATCHLIST = 15;
  std::filesystem::path data;
  V13Config config;
  tws_sim::Simulator sim;
  int port = 0;

  explicit CycleDay(const std::filesystem::path& folder) : data(folder) {
    env_set("ORVIK_TRADER_DATA", data.string());
    const auto week = data / "weeks" / "June 1, 2026 week V1.3";
    std::filesystem::create_directories(week);
    std::ofstream(week / "splits_window.json") << R"({"from": "2026-05-28", "to": "2026-06-05", "splits": {}})";
    config = make_v13_config(week, V1Limits{});
    config.risk_rules.conviction_sizing_enabled = false;
    port = sim.start();
    sim.add_account("DU111", "USD");
    sim.set_time(eastern_at(15, 55));
    sim.set_account_value("DU111", "NetLiquidation", "100000", "USD");
    sim.set_account_value("DU111", "TotalCashValue", "100000", "USD");
    sim.set_ledger_value("DU111", "USD", "CashBalance", "100000");
    sim.set_account_value("DU111", "ExcessLiquidity", "60000", "USD");
    const Date day{date::year{2026}, date::month{6}, date::day{4}};
    for (const auto& [symbol, start, step] : {std::tuple{"SPY", 400.0, 0.5}, std::tuple{"QQQ", 300.0, 0.6}}) {
      std::string csv = "timestamp,open,high,low,close,volume\n";
      const auto days = sessions_before(day, 120);
      for (std::size_t i = 0; i < days.size(); ++i) {
        const double c = start + step * static_cast<double>(i);
        csv += fmt::format("{},{},{},{},{},1000000\n", iso_date(days[i]), c, c + 1, c - 1, c);
      }
      write_text(config.paths.data_dir / fmt::format("{}_5y_1d_regular_hours.csv", symbol == std::string("SPY") ? "spy" : "qqq"), csv);
      const double close = start + step * 120;
      sim.set_bars(symbol, {minute_bar("09:30", close - 1, close), minute_bar("15:54", close, close)}, "", "1 min");
    }
    std::string watchlist;
    std::string history = "timestamp,open,high,low,close,volume\n";
    for (const Date& d : sessions_before(day, 60)) history += fmt::format("{},100,100,100,100,100000\n", iso_date(d));
    tws_sim::Quote q;
    q.bid = decimal_from("99.95");
    q.ask = decimal_from("100.05");
    q.last = decimal_from("100.00");
    ManagedBook book;
    auto setup = std::make_unique<CappedBroker>(settings(), broker::IBKRBrokerOptions{});
    setup->connect(5);
    for (int i = 0; i < WATCHLIST; ++i) {
      const std::string symbol = symbol_of(i);
      watchlist += symbol + "\n";
      write_text(_source_price_csv_path(config, symbol), history);
      sim.set_quote(symbol, q);
      const bool held = i < 3;
      sim.set_bars(symbol, {minute_bar("09:30", held ? 99.5 : 97.0, 100.0), minute_bar("15:54", 100.0, 100.0)}, "",
                   "1 min");
      if (!held) {
        write_text(daily_zones_path(config.paths.zones_dir, symbol),
                   "as_of,zone_id,zone_type,status,role,low,high,center,strength_score,probability_score,touch_count\n"
                   "2026-06-03,z1,support,active,support,96.00,98.00,97.00,0.8,0.7,3\n");
        continue;
      }
      sim.set_position("DU111", symbol, 100, "98.00");
      const long long id = setup->place_stock_stop_order(symbol, 100, decimal_from("95.70"), true, "orvik:v1.3-hard-stop");
      for (int k = 0; k < 200 && !sim.order(id); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      V13ManagedPosition p;
      p.symbol = symbol;
      p.quantity = 100;
      p.entry_date = "2026-05-20";
      p.entry_price = "98.00";
      const bool exiting = i < 2;  // the zone low above the close: broken
      p.zone_low = exiting ? "101.00" : "95.00";
      p.zone_high = exiting ? "103.00" : "97.00";
      p.zone_center = exiting ? "102.00" : "96.00";
      p.structural_stop = p.initial_stop = "95.70";
      p.stop_order_id = std::to_string(id);
      p.stop_status = "submitted";
      book[symbol] = p;
    }
    setup.reset();
    write_text(config.paths.watchlist_path, watchlist);
    SimulatedClock at_setup{eastern_at(15, 55)};
    save_v13_state(config.paths.state_path, book, at_setup);
  }
  Settings settings() const {
    Settings s;
    s.profile = IBKRProfile::TWS_PAPER;
    s.host = "127.0.0.1";
    s.port = port;
    s.client_id = 7;
    s.order_ref_prefix = "orvik";
    s.paper_trial_delayed = false;
    return s;
  }
  DecisionCycleCall call() const {
    DecisionCycleCall c;
    c.config = config;
    c.use_ibkr = true;
    c.transmit = true;
    c.refresh_earnings = false;
    c.settings = settings();
    c.status = [](std::string_view) {};
    c.make_broker = [](const Settings& s, Clock& clock) {
      broker::IBKRBrokerOptions o;
      o.clock = &clock;
      return std::make_unique<CappedBroker>(s, o);
    };
    return c;
  }
};

std::filesystem::path bench_root() {
  return std::filesystem::temp_directory_path() / ("orvik-bench-" + std::to_string(std::random_device{}()));
}

void quiet_environment() {
  env_set("BOT_DISABLE_ALERT_EMAIL", "1");
  env_set("FMP_API_KEY", "");
  env_set("FINANCIAL_MODELING_PREP_API_KEY", "");
}

void BM_WholeCycleFifteenSymbols(benchmark::State& state) {
  const auto root = bench_root();
  quiet_environment();
  int bought = 0, sold = 0;
  set_event_dispatcher([&](std::string_view type, std::string_view, const json&) {
    if (type == "position_opened") ++bought;
    if (type == "position_closed") ++sold;
  });
  double engine_s = 0, process_s = 0;
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto day = std::make_unique<CycleDay>(root / std::to_string(run++));
    SimulatedClock clock{eastern_at(15, 55)};
    const DecisionCycleCall call = day->call();
    state.ResumeTiming();

    const double t0 = thread_cpu_s(), p0 = process_cpu_s();
    benchmark::DoNotOptimize(run_decision_cycle_v1_4(call, clock));
    const double t1 = thread_cpu_s(), p1 = process_cpu_s();
    engine_s += t1 - t0;
    process_s += p1 - p0;
    state.SetIterationTime(t1 - t0);

    state.PauseTiming();
    day.reset();
    state.ResumeTiming();
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  set_event_dispatcher({});
  const double n = static_cast<double>(state.iterations());
  state.counters["engine_cpu_s"] = engine_s / n;
  state.counters["process_cpu_s"] = process_s / n;
  state.counters["budget_ratio"] = process_s / n / CPU_BUDGET_S;
  state.counters["bought"] = bought / n;
  state.counters["sold"] = sold / n;
}
BENCHMARK(BM_WholeCycleFifteenSymbols)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_WholeCycleAtBrokerPace(benchmark::State& state) {
  const auto root = bench_root();
  quiet_environment();
  set_event_dispatcher([](std::string_view, std::string_view, const json&) {});
  using std::chrono::milliseconds;
  const SysTime window_end = eastern_at(15, 59) + std::chrono::seconds(59);
  int run = 0;
  double in_window = 0, last_entry_s = 0, entries = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto day = std::make_unique<CycleDay>(root / std::to_string(run++));
    day->sim.set_time(eastern_at(15, 55));
    day->sim.set_reply_delay(milliseconds(200), {{tws_sim::Request::HistoricalData, milliseconds(1500)},
                                                 {tws_sim::Request::AccountSummary, milliseconds(500)},
                                                 {tws_sim::Request::PlaceOrder, milliseconds(800)}});
    SimulatorClock clock(day->sim);
    const DecisionCycleCall call = day->call();
    const std::size_t before = day->sim.received().size();
    state.ResumeTiming();

    const auto w0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(run_decision_cycle_v1_4(call, clock));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count());

    state.PauseTiming();
    const auto received = day->sim.received();
    int sent = 0;
    bool all_in = true;
    SysTime last{};
    for (std::size_t i = before; i < received.size(); ++i) {
      const auto* p = std::get_if<broker::tws::PlaceOrder>(&received[i].message);
      if (!p || p->order.action != "BUY" || p->order.order_type == "STP" || p->order.what_if) continue;
      ++sent;
      last = std::max(last, received[i].at);
      all_in = all_in && received[i].at <= window_end;
    }
    entries += sent;
    in_window += (sent > 0 && all_in) ? 1 : 0;
    last_entry_s += sent > 0 ? std::chrono::duration<double>(last - eastern_at(15, 55)).count() : 0;
    day.reset();
    state.ResumeTiming();
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  set_event_dispatcher({});
  const double n = static_cast<double>(state.iterations());
  state.counters["entries_in_window"] = in_window / n;
  state.counters["last_entry_s"] = last_entry_s / n;
  state.counters["entries_sent"] = entries / n;
}
BENCHMARK(BM_WholeCycleAtBrokerPace)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

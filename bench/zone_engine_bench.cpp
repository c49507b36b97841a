// Zone build speed. One symbol's 1,260 daily bars: parsing its price file is the baseline
// of the engine alone ("x_parse"). The whole build of the symbol (engine, width cap,
// segments, pruning, every output file) is reported against the floor of its output
// ("x_floor"): the zones file's count of numbers written with to_chars into one buffer
// the size of that file, and one atomic write of it, timed just before each build. The
// program run over 15 such symbols reports its wall time, the floor of fifteen such
// files written side by side ("x_floor15"), and its peak memory. On a shared machine,
// compare the ratios, which meet the same load.
#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "orvik_trader/files.h"
#include "orvik_trader/materials/pine_script.h"
#include "orvik_trader/materials/symbol_names.h"
#include "orvik_trader/materials/zone_builder.h"
#include "orvik_trader/materials/zone_engine/engine.h"
#include "orvik_trader/materials/zone_files.h"
#include "orvik_trader/materials/zone_segments.h"
#include "orvik_trader/platform/platform.h"

namespace {

namespace fs = std::filesystem;
using namespace orvik::materials;
using Clock = std::chrono::steady_clock;

// A deterministic random walk with trends, gaps and wicks.
std::vector<PriceBar> walk(std::size_t n, std::uint32_t seed) {
  std::uint32_t s = seed;
  auto uniform = [&] {
    s = s * 1664525u + 1013904223u;
    return static_cast<double>(s >> 8) / 16777216.0 - 0.5;
  };
  std::vector<PriceBar> bars;
  double close = 50.0 + seed % 200;
  const DateTime first = make_date(2021, 12, 1);
  for (std::size_t i = 0; i < n; ++i) {
    const double drift = 0.0015 * std::sin(static_cast<double>(i) / 90.0);
    const double open = close * (1.0 + 0.004 * uniform() + (i % 61 == 0 ? 0.04 * uniform() : 0.0));
    close = open * (1.0 + drift + 0.03 * uniform());
    const double high = std::max(open, close) * (1.0 + 0.01 * (uniform() + 0.5));
    const double low = std::min(open, close) * (1.0 - 0.01 * (uniform() + 0.5));
    const double volume = i % 29 == 0 ? 0.0 : 1e6 * (1.5 + uniform());
    bars.push_back({first + std::chrono::days(static_cast<long>(i)), open, high, low, close, volume});
  }
  return bars;
}

// The numbers of a zones table in file order, as the zones file holds them.
std::vector<double> table_numbers(const ZoneTable& table) {
  std::vector<double> out;
  for (const ZoneHistoryTable::Row& z : table.history.rows) {
    const CappedZone r = table.capped(z);
    for (double v : {z.price_low, z.price_high, z.price_mid(), z.strength_score, z.probability_score,
                     z.wick_rejection_score, z.volume_score, z.age_score, zone_opacity(z.strength_score), r.low,
                     r.high, r.center, r.width})
      out.push_back(v);
    if (r.width_pct) out.push_back(*r.width_pct);
  }
  return out;
}

struct Fixture {
  fs::path dir;
  fs::path price_file;
  std::vector<double> numbers;  // of the symbol's zones file
  std::size_t zones_file_size = 0;
  Fixture() {
    dir = fs::temp_directory_path() / ("orvik-zone-bench-" + orvik::random_hex8());
    fs::create_directories(dir);
    price_file = dir / "BENCH_5y_1d_yahoo.csv";
    write_price_file(price_file, walk(1260, 7));
    const ZoneTable zones = *build_zones("BENCH", price_file);
    numbers = table_numbers(zones);
    zones_file_size = zone_table_csv(zones, platform_eol()).size();
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Seconds per parse of the symbol's price file: the median of 31 timed parses.
double parse_seconds() {
  static const double seconds = [] {
    std::vector<double> t;
    for (int i = 0; i < 31; ++i) {
      const auto a = Clock::now();
      benchmark::DoNotOptimize(load_ohlcv(fixture().price_file));
      t.push_back(std::chrono::duration<double>(Clock::now() - a).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
  }();
  return seconds;
}

// The least a symbol's zones file costs: its numbers in shortest round-trip form, one
// after another in a buffer of the file's size, and one atomic write of that buffer.
void write_floor(const fs::path& file) {
  const Fixture& f = fixture();
  std::string buffer(f.zones_file_size, ' ');
  char* p = buffer.data();
  char* const end = p + buffer.size();
  for (double v : f.numbers) {
    p = std::to_chars(p, end, v).ptr;
    if (p < end) *p++ = ',';
  }
  benchmark::DoNotOptimize(p);
  orvik::write_file_atomic(file, buffer);
}

double seconds_since(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

template <typename Body>
void timed(benchmark::State& state, Body body) {
  const double baseline = parse_seconds();
  double total = 0.0;
  for (auto _ : state) {
    const auto a = Clock::now();
    body();
    total += seconds_since(a);
  }
  state.counters["x_parse"] = total / static_cast<double>(state.iterations()) / baseline;
}

// The body against the floor written just before it, iteration by iteration, so that both
// meet the same load on a shared machine.
template <typename Body>
void against_floor(benchmark::State& state, Body body) {
  const fs::path file = fixture().dir / "floor.csv";
  double total = 0.0;
  double floor = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto f = Clock::now();
    write_floor(file);
    floor += seconds_since(f);
    state.ResumeTiming();
    const auto a = Clock::now();
    body();
    total += seconds_since(a);
  }
  state.counters["x_floor"] = total / floor;
  state.counters["floor_ms"] = floor / static_cast<double>(state.iterations()) * 1e3;
}

void BM_OutputFloor(benchmark::State& state) {
  const fs::path file = fixture().dir / "floor2.csv";
  against_floor(state, [&] { write_floor(file); });
  state.counters["numbers"] = static_cast<double>(fixture().numbers.size());
  state.counters["file_mb"] = static_cast<double>(fixture().zones_file_size) / 1e6;
}
BENCHMARK(BM_OutputFloor)->Unit(benchmark::kMillisecond);

void BM_ParsePriceFile(benchmark::State& state) {
  timed(state, [] { benchmark::DoNotOptimize(load_ohlcv(fixture().price_file)); });
}
BENCHMARK(BM_ParsePriceFile)->Unit(benchmark::kMillisecond);

void BM_EngineAnalysisAndHistory(benchmark::State& state) {
  const Frame bars = load_ohlcv(fixture().price_file);
  timed(state, [&] {
    DynamicZoneEngine engine(balanced_config());
    benchmark::DoNotOptimize(engine.build_zone_table(engine.add_features(bars)));
  });
}
BENCHMARK(BM_EngineAnalysisAndHistory)->Unit(benchmark::kMillisecond);

void BM_WholeSymbolBuild(benchmark::State& state) {
  const fs::path out = fixture().dir / "out";
  fs::create_directories(out);
  against_floor(state, [&] {
    auto zones = build_zones("BENCH", fixture().price_file);
    const auto segments = segment_lifecycle(*zones);
    const auto kept = prune_close_zones(segments, out / "audit.csv");
    write_zone_table(out / "zones.csv", *zones, platform_eol());
    write_csv_file(out / "unpruned.csv", segment_header(false), segment_rows(segments, false));
    write_csv_file(out / "pruned.csv", segment_header(true), segment_rows(kept, true));
    write_pine("BENCH", kept, out / "bench.pine");
  });
}
BENCHMARK(BM_WholeSymbolBuild)->Unit(benchmark::kMillisecond);

// The program itself over 15 symbols of five years, as a child process.
void BM_ProgramOfflineFifteenSymbols(benchmark::State& state) {
  const fs::path week = fixture().dir / "week";
  fs::create_directories(week / "04_source_price_data");
  std::string watchlist;
  for (int i = 0; i < 15; ++i) {
    const std::string ticker = fmt::format("SYM{:02d}", i);
    write_price_file(week / "04_source_price_data" / price_file_name(ticker),
                     walk(1260, static_cast<std::uint32_t>(100 + i)));
    watchlist += ticker + "\n";
  }
  orvik::write_file_atomic(week / "list.txt", watchlist);
  const fs::path program = orvik::platform::own_executable().parent_path().parent_path() / "apps" / "OrvikTraderZones";
  std::vector<std::string> measured{program.string(), "--week-dir", week.string(), "--watchlist",
                                     (week / "list.txt").string(), "--end-date", "2025-05-14", "--offline"};
  // A child started from this process counts this process's own memory as its peak, so
  // the program's peak is taken from a small process that starts it, where there is one.
  constexpr std::string_view kPeakMark = "peak_kb=";
  const bool timed_child = fs::exists("/usr/bin/time");
  if (timed_child) measured.insert(measured.begin(), {"/usr/bin/time", "-f", std::string(kPeakMark) + "%M"});
  double peak_kb = 0.0;
  double total = 0.0;
  double floor = 0.0;
  for (auto _ : state) {
    // The floor of the run: fifteen symbols' zones files written side by side.
    state.PauseTiming();
    const auto f = Clock::now();
    {
      std::vector<std::thread> writers;
      for (int i = 0; i < 15; ++i)
        writers.emplace_back([i] { write_floor(fixture().dir / fmt::format("floor{:02d}.csv", i)); });
      for (std::thread& w : writers) w.join();
    }
    floor += seconds_since(f);
    state.ResumeTiming();
    const auto a = Clock::now();
    const auto r = orvik::platform::run_child(measured);
    total += seconds_since(a);
    if (r.exit_code != 0) state.SkipWithError(("program failed: " + r.stderr_text).c_str());
    if (const auto at = r.stderr_text.rfind(kPeakMark); at != std::string::npos)
      peak_kb = std::max(peak_kb, std::atof(r.stderr_text.c_str() + at + kPeakMark.size()));
  }
  // Against fifteen symbols' floor written side by side in the same run.
  state.counters["x_floor15"] = total / floor;
  state.counters["floor15_ms"] = floor / static_cast<double>(state.iterations()) * 1e3;
  if (!timed_child) {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    peak_kb = static_cast<double>(usage.ru_maxrss);
  }
  state.counters["peak_rss_mb"] = peak_kb / 1024.0;
}
BENCHMARK(BM_ProgramOfflineFifteenSymbols)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

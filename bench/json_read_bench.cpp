// Reading one JSON object of 40,000 keys against reading an array of the same 40,000 key
// texts, measured in the same run. Counter "ratio" is object time over array time: reading
// stays linear in the number of keys while it stays near the cost of the extra values.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "orvik_trader/json_io.h"

namespace {

constexpr int KEYS = 40000;

std::string object_text() {
  std::string text = "{";
  for (int i = 0; i < KEYS; ++i) {
    if (i > 0) text += ", ";
    text += "\"key_" + std::to_string(i) + "\": " + std::to_string(i);
  }
  return text + "}";
}

std::string array_text() {
  std::string text = "[";
  for (int i = 0; i < KEYS; ++i) {
    if (i > 0) text += ", ";
    text += "\"key_" + std::to_string(i) + "\"";
  }
  return text + "]";
}

void BM_ObjectOf40000KeysVsArrayOf40000(benchmark::State& state) {
  const std::string object = object_text();
  const std::string array = array_text();
  using clock = std::chrono::steady_clock;
  double object_s = 0, array_s = 0;
  for (auto _ : state) {
    auto t0 = clock::now();
    benchmark::DoNotOptimize(orvik::parse_json(array));
    auto t1 = clock::now();
    benchmark::DoNotOptimize(orvik::parse_json(object));
    auto t2 = clock::now();
    array_s += std::chrono::duration<double>(t1 - t0).count();
    object_s += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["array_ms"] = array_s / n * 1e3;
  state.counters["object_ms"] = object_s / n * 1e3;
  state.counters["ratio"] = array_s > 0 ? object_s / array_s : 0;
}
BENCHMARK(BM_ObjectOf40000KeysVsArrayOf40000)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

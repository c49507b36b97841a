// The event log is appended by every step of a trading day: one event must cost one
// append, never a read of the growing file. Baseline: the same line appended with a bare
// open/write/close, measured in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "orvik_trader/env.h"
#include "orvik_trader/json_io.h"
#include "orvik_trader/live/v1_4/state/events.h"

namespace {

namespace fs = std::filesystem;

fs::path fresh_dir(const char* stem) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

void BM_RawAppendBaseline(benchmark::State& state) {
  const fs::path dir = fresh_dir("orvik-bench-raw");
  const fs::path log = dir / "gui_events.jsonl";
  const std::string line =
      "{\"timestamp\": \"2026-06-04T15:55:00-04:00\", \"event_type\": \"stop_check\", \"message\": \"AAPL: stop "
      "verified\", \"symbol\": \"AAPL\", \"order_id\": \"1234\"}\n";
  for (auto _ : state) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
    ::close(fd);
  }
  fs::remove_all(dir);
}

// The log append alone: alert dispatch is the operator services' cost, and a benchmark
// must not reach the investor's alert settings or mail.
void BM_EmitEvent(benchmark::State& state) {
  const fs::path dir = fresh_dir("orvik-bench-emit");
  orvik::env_set("ORVIK_TRADER_DATA", (dir / "data").string());
  orvik::live::set_event_dispatcher({});
  orvik::live::V13Config config;
  config.paths.gui_events_path = dir / "logs" / "gui_events.jsonl";
  orvik::SimulatedClock clock(std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 20608));
  const orvik::json payload = {{"symbol", "AAPL"}, {"order_id", "1234"}};
  for (auto _ : state) {
    orvik::live::emit_event(config, clock, "stop_check", "AAPL: stop verified", payload);
    clock.advance(orvik::Seconds(0.001));
  }
  fs::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_RawAppendBaseline)->Iterations(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EmitEvent)->Iterations(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();

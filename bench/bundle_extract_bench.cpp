// Peak memory of verifying and extracting a signed bundle whose one member unpacks to
// 128 MiB (of zeros, so the archive itself stays small), against that member's size in the
// same run. Counter "peak_over_member" is the growth of the process's peak resident size
// during verify + extract divided by the member's size: members stream to disk, so it stays
// near 0 where holding a member whole would make it 1 or more.
// The archive is built in a child process, whose own memory does not count here.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "orvik_trader/files.h"
#include "orvik_trader/materials/bundle.h"

namespace {

namespace fs = std::filesystem;
using namespace orvik;
using namespace orvik::materials;
using namespace date::literals;

constexpr std::uint64_t MEMBER_BYTES = 128ull * 1024 * 1024;
constexpr date::year_month_day MONDAY = 2026_y / date::March / 2;

double peak_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// Writes bundle.zip, bundle.zip.sig and key.pub into `dir` from a child process.
void build_in_child(const fs::path& dir) {
  const pid_t pid = fork();
  if (pid == 0) {
    int rc = 0;
    try {
      const fs::path week = dir / "week";
      fs::create_directories(week / "07_regime_data");
      {
        std::ofstream big(week / "07_regime_data" / "big.csv", std::ios::binary);
        const std::string block(1 << 20, '0');
        for (std::uint64_t i = 0; i < MEMBER_BYTES / block.size(); ++i) big << block;
      }
      std::ofstream(week / "Tickers.txt") << "AAPL\n";
      const auto [priv, pub] = generate_keypair();
      const std::string archive = build_bundle(week, MONDAY, 2026_y / date::February / 27, "bench");
      write_file_atomic(dir / "bundle.zip", archive);
      write_file_atomic(dir / "bundle.zip.sig", sign_bytes(priv, archive));
      write_file_atomic(dir / "key.pub", pub);
      fs::remove_all(week);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "building the bundle failed: %s\n", e.what());
      rc = 1;
    }
    _exit(rc);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("bundle not built");
}

void BM_VerifyAndExtractLargeMemberPeakMemory(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("orvik-bundle-bench-" + random_hex8());
  fs::create_directories(dir);
  build_in_child(dir);
  const std::string archive = read_file_or_throw(dir / "bundle.zip");
  const std::string signature = read_file_or_throw(dir / "bundle.zip.sig");
  const std::string key = read_file_or_throw(dir / "key.pub");

  const double before = peak_mib();
  for (auto _ : state) {
    const fs::path out = dir / ("out-" + random_hex8());
    benchmark::DoNotOptimize(verify_bundle(archive, signature, key, MONDAY));
    benchmark::DoNotOptimize(extract_bundle(archive, out));
    state.PauseTiming();
    if (fs::file_size(out / "07_regime_data" / "big.csv") != MEMBER_BYTES) {
      state.SkipWithError("member not extracted whole");
    }
    fs::remove_all(out);
    state.ResumeTiming();
  }
  const double growth = peak_mib() - before;
  const double member_mib = static_cast<double>(MEMBER_BYTES) / (1024.0 * 1024.0);
  state.counters["archive_kib"] = static_cast<double>(archive.size()) / 1024.0;
  state.counters["member_mib"] = member_mib;
  state.counters["peak_growth_mib"] = growth;
  state.counters["peak_over_member"] = growth / member_mib;
  fs::remove_all(dir);
}
BENCHMARK(BM_VerifyAndExtractLargeMemberPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

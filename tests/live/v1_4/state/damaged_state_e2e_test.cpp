// A state file damaged on disk (bytes that are not UTF-8, as a failing disk or a copy tool
// leaves them) under the stop check against the simulator: set aside and rebuilt as a torn
// file is, so a stop the broker lost is repaired at the first pass, not never.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "live/v1_4/protection/protect_fixture.h"
#include "orvik_trader/files.h"
#include "orvik_trader/live/v1_4/protection/stop_safety_check.h"
#include "orvik_trader/live/v1_4/sessions/maintenance_paths.h"

namespace orvik::live::testing {
namespace {

using ::testing::HasSubstr;

class E2EDamagedState : public ProtectE2E {
 protected:
  void SetUp() override {
    ProtectE2E::SetUp();
    quiet_regular_hours_session();
  }
  void bars(const std::string& symbol, const char* close) {
    fifteen_minute_bar(symbol, close);
  }
  // A month of daily closes: what a re-adopted position's stop is priced from.
  void price_file(const std::string& symbol, double close) {
    std::string text = "timestamp,open,high,low,close,volume\n";
    date::sys_days day = date::sys_days(date::year{2026} / 5 / 1);
    for (int i = 0; i < 30; ++i, day += date::days(1))
      text += fmt::format("{},{},{},{},{},1000000\n", iso_date(Date(day)), close, close + 1, close - 1, close);
    const fs::path p = _source_price_csv_path(config, symbol);
    fs::create_directories(p.parent_path());
    write_file_atomic(p, text);
  }
  std::vector<V13StopCheck> run() {
    return run_stop_safety_check_v1_4(config, true, true, &settings, say(), {}, &broker(), clock, {});
  }
  std::int64_t live_stop_shares(const std::string& symbol) {
    std::int64_t n = 0;
    for (const auto& o : sim().orders())
      if (o.contract.symbol == symbol && o.order.order_type == "STP" && o.status != "Cancelled" &&
          o.status != "Filled" && o.status != "Inactive" && o.order.total_quantity)
        n += o.order.total_quantity->to_int64().value_or(0);
    return n;
  }
  std::size_t events_containing(const std::string& part) {
    std::size_t n = 0;
    for (const auto& e : events)
      if (e.message.find(part) != std::string::npos) ++n;
    return n;
  }
};

struct DamageCase {
  const char* name;
  bool book;  // else the risk state
  const char* title;
};

class E2EDamagedStateFile : public E2EDamagedState, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(E2EDamagedStateFile, NotUtf8IsSetAsideOnceAndTheLostStopIsRepaired) {
  const DamageCase& c = GetParam();
  sim().set_position("DU111", "AAPL", 100, "45.00");
  bars("AAPL", "45.00");
  price_file("AAPL", 45);
  quote("AAPL", "45.00", "45.02");
  // The stop the broker lost: the book still names it, nothing rests.
  store(managed("AAPL", 100, "41.20", "9999"));
  save_risk_state(config.paths.risk_state_path, V13RiskState{}, clock);
  const fs::path damaged = c.book ? config.paths.state_path : config.paths.risk_state_path;
  std::string bytes = read_file_or_throw(damaged);
  bytes.insert(bytes.find('"') + 1, "\xff\xfe");
  write_file_atomic(damaged, bytes);

  ::testing::internal::CaptureStdout();
  for (int pass = 0; pass < 3; ++pass) {
    EXPECT_NO_THROW(run()) << "pass " << pass;
    step(60);
  }
  ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(live_stop_shares("AAPL"), 100);

  EXPECT_EQ(book().at("AAPL").quantity, 100);
  EXPECT_EQ(events_containing(c.title), 1u);
  // One failure of the episode is told once; later passes have nothing to tell.
  EXPECT_LE(events_containing("split screen failed"), 1u);
  bool set_aside_copy = false;
  for (const auto& e : fs::directory_iterator(damaged.parent_path()))
    set_aside_copy |= e.path().filename().string().find(".corrupt-") != std::string::npos;
  EXPECT_TRUE(set_aside_copy);
}

INSTANTIATE_TEST_SUITE_P(Files, E2EDamagedStateFile,
                         ::testing::Values(DamageCase{"Book", true, "MANAGED-POSITION STATE UNREADABLE"},
                                           DamageCase{"RiskState", false, "RISK STATE UNREADABLE"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvik::live::testing

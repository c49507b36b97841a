/*
 * Runs the periodic stop check once per test and checks where its outcome is reported. A check
 * that ran goes to the ok notice, a broker that cannot be reached goes to the lost notice, and
 * another failure becomes a risk alert. Each test also checks that the other routes stayed silent,
 * so one failure does not alarm the operator twice.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvik_trader/app/runner/interval_stop_check.h"
#include "orvik_trader/files.h"
#include "orvik_trader/live/v1_4/state/config.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "support/data_folder.h"
#include "support/test_tls.h"

namespace orvik::app::runner {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class IntervalStopCheck : public test::DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    // Only risk alerts are kept; other event types are dropped so that the emptiness checks speak
    // of alarms alone.
    live::set_event_dispatcher([this](std::string_view t, std::string_view m, const json&) {
      if (t == "risk_alert") alerts.emplace_back(m);
    });
    week = data() / "weeks" / "June 1, 2026 week V1.3";
    fs::create_directories(week);
    config = live::make_v13_config(week, live::V1Limits{});
    notices.ok = [this](std::string_view context) { oks.emplace_back(context); };
    notices.lost = [this](std::string_view context, const std::exception& e) {
      losses.emplace_back(std::string(context) + ": " + e.what());
    };
  }
  void TearDown() override {
    live::set_event_dispatcher({});
    DataFolderTest::TearDown();
  }
  // Without settings the check has no broker to call, which suits the tests that switch IBKR off.
  void run(const std::optional<Settings>& settings = std::nullopt) {
    _run_full_stop_check(options, config, {}, settings, status, clock, notices);
  }

  fs::path week;
  live::V13Config config;
  RunnerOptions options;
  ConnectionNotices notices;
  std::vector<std::string> oks, losses, alerts, lines;
  SimulatedClock clock{from_eastern(date::local_days{date::year{2026} / 6 / 4} + std::chrono::hours(11))};
  Status status = [this](std::string_view l) { lines.emplace_back(l); };
};

constexpr const char* kWarning = "WARNING: stop check failed this interval (";
constexpr const char* kStillProtected =
    "); retrying next interval \xe2\x80\x94 open positions remain protected by their GTC stops.";

TEST_F(IntervalStopCheck, ACheckThatRanTellsTheConnectionBookkeeping) {
  options.use_ibkr = false;
  run();
  EXPECT_THAT(oks, ::testing::ElementsAre("periodic stop check"));
  EXPECT_TRUE(losses.empty());
  EXPECT_TRUE(alerts.empty());
}

TEST_F(IntervalStopCheck, AnUnreachableBrokerGoesToTheConnectionAlertOnly) {
  Settings s;
  s.profile = IBKRProfile::TWS_PAPER;
  s.host = "127.0.0.1";
  // Nothing listens on this loopback port, so the connection fails without leaving the machine.
  s.port = test::unused_loopback_port();
  s.client_id = 7;
  run(s);
  ASSERT_FALSE(lines.empty());
  // The failure's own text stands between the two constants, so the line is matched by its start
  // and by the part that follows.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind(kWarning, 0) == 0 && l.find(kStillProtected) != std::string::npos;
  }));
  ASSERT_EQ(losses.size(), 1u);
  EXPECT_THAT(losses[0], StartsWith("periodic stop check: "));
  EXPECT_TRUE(oks.empty());
  EXPECT_TRUE(alerts.empty());
}

TEST_F(IntervalStopCheck, AnyOtherFailureIsACrashAlert) {
  // With the broker off, the unreadable book is the only thing left to fail, so this cannot pass
  // as a lost connection.
  options.use_ibkr = false;
  write_file_atomic(config.paths.state_path, "[{\"symbol\": \"AAPL\", ");  // a torn book
  run();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind(kWarning, 0) == 0; }));
  EXPECT_TRUE(losses.empty());
  EXPECT_TRUE(oks.empty());
  ASSERT_FALSE(alerts.empty());
  EXPECT_THAT(alerts.back(), StartsWith("Stop check crashed ("));
  EXPECT_THAT(alerts.back(), HasSubstr("); retrying next interval \xe2\x80\x94 GTC stops still protect open positions."));
}

}  // namespace
}  // namespace orvik::app::runner

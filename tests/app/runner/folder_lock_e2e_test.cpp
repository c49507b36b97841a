// One run at a time sends orders for a data folder: the runner program started twice on one
// folder, the second time through another spelling of its path, another runtime folder or as
// a one-shot that transmits, refuses the second run in one line that names the first.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvik_trader/app/runner/exit_codes.h"
#include "orvik_trader/files.h"
#include "orvik_trader/platform/platform.h"
#include "orvik_trader/text.h"
#include "support/temp_dir.h"
#include "tws_sim/sim.h"

#ifdef ORVIK_RUNNER_PROGRAM
namespace orvik::app::runner {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Nothing listens on port 1: a run that got past the guard would fail to reach TWS.
constexpr const char* kSettings = "IBKR_PORT=1\nIBKR_CLIENT_ID=1001\n";

class E2EFolderLock : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data / "config");
    write_file_atomic(data / "config" / "orvik.env", kSettings);
    base.env = {{"ORVIK_TRADER_DATA", data.string()}, {"TWS_STARTUP_GRACE_SECONDS", "0"}};
    base.unset_env = {"ORVIK_TRADER_ENV", "SIVRA_ENV_FILE", "SIVRA_STATE_SUBDIR", "SIVRA_BOT_CONTROL",
                      "SIVRA_ALERT_RUNTIME", "LOCALAPPDATA"};
    base.working_dir = tmp.path();
  }

  // The first run: a loop in what-if mode that waits for TWS between its attempts.
  void start_loop() {
    loop_ = std::make_unique<platform::ChildProcess>(
        std::vector<std::string>{ORVIK_RUNNER_PROGRAM, "--what-if", "--no-eth-stop-monitor", "--loop"}, base,
        [this](const std::string& line, bool) {
          std::lock_guard lock(mutex_);
          loop_lines_.push_back(line);
        });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mutex_);
        for (const auto& l : loop_lines_)
          if (l.find("CONTINUOUS LOOP started") != std::string::npos) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "the first loop did not start";
  }
  void TearDown() override {
    if (loop_) loop_->terminate(std::chrono::seconds(10));
  }

  test::TempDir tmp{"orvik-folder-lock"};
  fs::path data = tmp / "data";
  platform::ChildOptions base;
  std::unique_ptr<platform::ChildProcess> loop_;
  std::mutex mutex_;
  std::vector<std::string> loop_lines_;
};

TEST_F(E2EFolderLock, ASecondRunOnTheSameFolderIsRefusedHoweverItIsReached) {
  fs::create_directory_symlink(data, tmp / "link");
  fs::create_directories(tmp / "other-runtime");
  // A copied settings file with another client id: the platform would not refuse it.
  write_file_atomic(tmp / "copy.env", "IBKR_PORT=1\nIBKR_CLIENT_ID=1002\n");
  start_loop();
  ASSERT_TRUE(loop_->running());
  const std::string holder = "(process " + std::to_string(loop_->pid()) + ")";

  struct Case {
    std::string name;
    std::string folder;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  };
  const std::vector<Case> cases = {
      {"trailing slash", data.string() + "/", {"--what-if", "--no-eth-stop-monitor", "--loop"}, {}},
      {"dot segment", (data.parent_path() / "." / "data").string(), {"--what-if", "--no-eth-stop-monitor", "--loop"}, {}},
      {"symbolic link", (tmp / "link").string(), {"--what-if", "--no-eth-stop-monitor", "--loop"}, {}},
      {"another runtime folder",
       data.string(),
       {"--what-if", "--no-eth-stop-monitor", "--loop"},
       {{"XDG_RUNTIME_DIR", (tmp / "other-runtime").string()}}},
      {"stop check that sends", data.string(), {"--stop-check-now", "--send"},
       {{"ORVIK_TRADER_ENV", (tmp / "copy.env").string()}}},
      {"flatten that sends", (tmp / "link").string(), {"--flatten-now", "--send"}, {}},
      {"run now that sends", data.string() + "/", {"--run-now", "--send"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::ChildOptions options = base;
    options.env["ORVIK_TRADER_DATA"] = c.folder;
    for (const auto& [k, v] : c.env) options.env[k] = v;
    options.timeout = std::chrono::seconds(30);
    std::vector<std::string> argv{ORVIK_RUNNER_PROGRAM};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const platform::ChildResult r = platform::run_child(argv, options);
    EXPECT_FALSE(r.timed_out) << "the second run ran beside the first";
    EXPECT_EQ(r.exit_code, EXIT_LOOP_ALREADY_RUNNING) << r.stdout_text << r.stderr_text;
    const std::string said = trim(r.stderr_text);
    EXPECT_EQ(said.find('\n'), std::string::npos) << "more than one line: " << r.stderr_text;
    EXPECT_THAT(said, HasSubstr("is held by another run " + holder));
    EXPECT_THAT(r.stdout_text, Not(HasSubstr("cycle #1")));
  }
  // The first loop runs on, untouched.
  EXPECT_TRUE(loop_->running());
}

// Two stop checks that send, started together with two client ids (a copied settings file):
// the first holds the folder while it waits on the platform, the second is refused.
TEST_F(E2EFolderLock, ASecondStopCheckThatSendsIsRefusedWhileTheFirstRuns) {
  tws_sim::Simulator sim;
  sim.add_account("DU111");
  sim.set_connect_fault(tws_sim::ConnectFault::SilentAccept);  // the first waits for its greeting
  const int port = sim.start();
  write_file_atomic(data / "config" / "orvik.env",
                    "IBKR_PORT=" + std::to_string(port) + "\nIBKR_CLIENT_ID=1001\nIBKR_ACCOUNT=DU111\n");
  write_file_atomic(tmp / "copy.env",
                    "IBKR_PORT=" + std::to_string(port) + "\nIBKR_CLIENT_ID=1002\nIBKR_ACCOUNT=DU111\n");
  const fs::path week = data / "weeks" / "December 21, 2026 week V1.3";
  fs::create_directories(week);
  const std::vector<std::string> stop_check{ORVIK_RUNNER_PROGRAM, "--stop-check-now", "--send", "--week-dir",
                                            week.string()};
  platform::ChildProcess first(stop_check, base, [](const std::string&, bool) {});
  const platform::LockFile lock{fs::weakly_canonical(data) / "state" / "runner_05_live_paper_trader_v1_3.lock"};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (platform::instance_holder(lock) != std::optional<long>(first.pid()) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(platform::instance_holder(lock), std::optional<long>(first.pid()));

  platform::ChildOptions options = base;
  options.env["ORVIK_TRADER_ENV"] = (tmp / "copy.env").string();
  options.timeout = std::chrono::seconds(30);
  const platform::ChildResult r = platform::run_child(stop_check, options);
  EXPECT_EQ(r.exit_code, EXIT_LOOP_ALREADY_RUNNING) << r.stdout_text << r.stderr_text;
  EXPECT_EQ(trim(r.stderr_text),
            "OrvikTraderRun: V1.4 one-shot: the data folder " + fs::weakly_canonical(data).string() +
                " is held by another run (process " + std::to_string(first.pid()) +
                "); this run exits without sending any order.");
  first.terminate(std::chrono::seconds(10));
}

// Runs that cannot send an order take no lock: a preview beside the loop still runs.
TEST_F(E2EFolderLock, APreviewOneShotRunsBesideTheLoop) {
  start_loop();
  platform::ChildOptions options = base;
  options.timeout = std::chrono::seconds(60);
  const platform::ChildResult r =
      platform::run_child({ORVIK_RUNNER_PROGRAM, "--stop-check-now", "--what-if"}, options);
  EXPECT_FALSE(r.timed_out);
  EXPECT_NE(r.exit_code, EXIT_LOOP_ALREADY_RUNNING) << r.stderr_text;
  EXPECT_THAT(r.stderr_text + r.stdout_text, Not(HasSubstr("is held by another run")));
}

}  // namespace
}  // namespace orvik::app::runner
#endif

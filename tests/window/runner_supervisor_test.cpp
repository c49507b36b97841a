#include "orvik_trader/app/window/runner_supervisor.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include <sstream>
#include <variant>

#include "orvik_trader/app/runner/exit_codes.h"
#include "orvik_trader/app/runner/options.h"
#include "orvik_trader/live/market_calendar.h"
#include "support/data_folder.h"

namespace orvik::app::window {
namespace {

using namespace std::chrono_literals;

TEST(RunnerOptions, EveryOptionListTheWindowPassesIsTheRunnersOwn) {
  test::TempDir data("orvik-data");
  env_reset_overlay();
  env_set("ORVIK_TRADER_DATA", data.path().string());
  const std::vector<std::vector<std::string>> lists{
      loop_options(true, true, "controlled"), loop_options(false, false, "alert_only"),
      run_now_options(false),                 stop_check_options(true),
      sync_watchlist_options(false),          flatten_options(true)};
  for (const auto& list : lists) {
    std::ostringstream out, err;
    auto parsed = runner::parse_args(list, out, err);
    EXPECT_TRUE(std::holds_alternative<runner::RunnerOptions>(parsed)) << err.str();
  }
  auto loop = std::get<runner::RunnerOptions>([] {
    std::ostringstream out, err;
    return runner::parse_args(loop_options(true, true, "emergency"), out, err);
  }());
  EXPECT_TRUE(loop.loop);
  EXPECT_TRUE(loop.send);
  EXPECT_TRUE(loop.eth_stop_monitor);
  EXPECT_EQ(loop.eth_stop_mode, "emergency");
  env_reset_overlay();
}

TEST(RunnerOptions, ExtraWordsSplitLikeAShellWithoutOne) {
  struct Case {
    const char* text;
    std::optional<std::vector<std::string>> words;
  };
  const std::vector<Case> cases{
      {"--heartbeat-seconds 30", std::vector<std::string>{"--heartbeat-seconds", "30"}},
      {"--logs 'C:/My Logs'  --diag", std::vector<std::string>{"--logs", "C:/My Logs", "--diag"}},
      {R"(--x "a \"b\" c\d" e\ f)", std::vector<std::string>{"--x", R"(a "b" c\d)", "e f"}},
      {"''", std::vector<std::string>{""}},
      {"--logs 'unclosed", std::nullopt},
      {"trailing\\", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_EQ(split_shell_words(c.text, &why), c.words) << c.text;
    if (!c.words) {
      EXPECT_FALSE(why.empty()) << c.text;
    }
  }
}

// The supervisor over the stand-in runner, a simulated clock and a scheduler the test runs.
class RunnerSupervisorTest : public test::DataFolderTest {
 protected:
  struct Pending {
    std::chrono::milliseconds delay;
    std::function<void()> fn;
  };

  void make(std::vector<std::string> stub_args) {
    std::vector<std::string> program{ORVIK_STUB_RUNNER};
    program.insert(program.end(), stub_args.begin(), stub_args.end());
    sup_ = std::make_unique<RunnerSupervisor>(
        program, clock_, [this](const QString& line) { lines_.push_back(line.toStdString()); },
        [this](const RunnerSupervisor::Notice& n) {
          mails_.push_back({n.message, n.subject_content});
          important_.push_back(n.important);
        });
    sup_->set_scheduler([this](std::chrono::milliseconds d, std::function<void()> fn) {
      pending_.push_back({d, std::move(fn)});
    });
    RunnerSupervisor::Hooks hooks;
    hooks.info_box = [this](const QString& title, const QString&) { boxes_.push_back(title.toStdString()); };
    hooks.error_box = hooks.info_box;
    sup_->set_hooks(hooks);
    exited_ = std::make_unique<QSignalSpy>(sup_.get(), &RunnerSupervisor::runner_exited);
  }
  void TearDown() override {
    exited_.reset();
    sup_.reset();
    DataFolderTest::TearDown();
  }
  // Waits for the next child to end and the supervisor to have taken it.
  void wait_exit() { ASSERT_TRUE(exited_->wait(20000)) << "the child did not end"; }
  bool logged(const std::string& part) const {
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // Runs the one pending restart after its delay has passed on the clock.
  void run_pending_restart() {
    ASSERT_EQ(pending_.size(), 1u);
    EXPECT_EQ(pending_[0].delay, 60000ms);
    auto fn = std::move(pending_[0].fn);
    pending_.clear();
    clock_.advance(60s);
    fn();
  }

  SimulatedClock clock_{from_eastern(date::local_days{date::year{2026} / 3 / 2} + 10h + 15min)};
  std::unique_ptr<RunnerSupervisor> sup_;
  std::unique_ptr<QSignalSpy> exited_;
  std::vector<std::string> lines_;
  std::vector<std::pair<std::string, std::string>> mails_;
  std::vector<bool> important_;
  std::vector<std::string> boxes_;
  std::vector<Pending> pending_;
};

TEST_F(RunnerSupervisorTest, TheChildsLinesReachTheLogAndAOneShotIsNotRestarted) {
  make({});
  sup_->set_extra_args("--extra 'two words'");
  ASSERT_TRUE(sup_->start(stop_check_options(false)));
  EXPECT_EQ(sup_->runner_send(), false);
  wait_exit();
  EXPECT_EQ(lines_.front(), std::string("Starting: ") + ORVIK_STUB_RUNNER +
                                " --stop-check-now --what-if --extra two words");
  EXPECT_TRUE(logged("arg: two words"));
  // Trailing blanks go; both streams reach the log.
  EXPECT_NE(std::find(lines_.begin(), lines_.end(), "stub runner on stdout"), lines_.end());
  EXPECT_TRUE(logged("stub runner on stderr"));
  EXPECT_EQ(lines_.back(), "Runner finished with exit code 0.");
  EXPECT_TRUE(pending_.empty());
  EXPECT_TRUE(mails_.empty());
  EXPECT_FALSE(sup_->alive());
}

TEST_F(RunnerSupervisorTest, ALoopThatKeepsDyingIsRestartedFiveTimesInAnHourThenLeftStopped) {
  make({"--exit-code", "1"});
  ASSERT_TRUE(sup_->start(loop_options(true, true, "controlled")));
  for (int restart = 1; restart <= 5; ++restart) {
    wait_exit();
    ASSERT_EQ(mails_.size(), static_cast<std::size_t>(restart));
    EXPECT_EQ(mails_.back().second, "Bot stopped unexpectedly — restarting in 60 s");
    EXPECT_NE(mails_.back().first.find("STOPPED unexpectedly at 10:"), std::string::npos) << mails_.back().first;
    EXPECT_NE(mails_.back().first.find("(exit code 1)"), std::string::npos);
    run_pending_restart();
  }
  wait_exit();
  ASSERT_EQ(mails_.size(), 6u);
  EXPECT_EQ(mails_.back().second, "Bot stopped unexpectedly — NOT restarting");
  EXPECT_NE(mails_.back().first.find("has already been restarted 5 times in the last hour"), std::string::npos);
  EXPECT_TRUE(pending_.empty());
  EXPECT_TRUE(logged("SUPERVISOR: restarting the bot after the unexpected stop"));
  EXPECT_TRUE(logged("Checking for administrator STOP/START commands"));
  // Each restart ran the same loop options.
  EXPECT_TRUE(logged("--send --eth-stop-monitor --eth-stop-mode controlled --loop"));
}

TEST_F(RunnerSupervisorTest, ARestartAnHourOldNoLongerCounts) {
  make({"--exit-code", "1"});
  ASSERT_TRUE(sup_->start(loop_options(false, false, "alert_only")));
  for (int restart = 1; restart <= 5; ++restart) {
    wait_exit();
    run_pending_restart();
  }
  // The first restart was at 10:15 + 0 s; this end comes exactly 3600 s later.
  clock_.advance(3600s - 5 * 60s);
  wait_exit();
  EXPECT_EQ(mails_.back().second, "Bot stopped unexpectedly — restarting in 60 s");
  EXPECT_EQ(sup_->restart_times().size(), 5u);
  ASSERT_EQ(pending_.size(), 1u);
}

TEST_F(RunnerSupervisorTest, ALoopThatFindsAnotherLoopRunningIsNotRestarted) {
  make({"--exit-code", std::to_string(runner::EXIT_LOOP_ALREADY_RUNNING)});
  ASSERT_TRUE(sup_->start(loop_options(true, true, "controlled")));
  wait_exit();
  EXPECT_TRUE(pending_.empty());
  EXPECT_TRUE(mails_.empty());
  EXPECT_TRUE(logged("another copy of it is already running"));
  EXPECT_TRUE(sup_->restart_times().empty());
}

TEST_F(RunnerSupervisorTest, ALoopTheInvestorStoppedIsLeftAloneWithAStopNotice) {
  make({"--wait"});
  ASSERT_TRUE(sup_->start(loop_options(true, true, "controlled")));
  EXPECT_TRUE(sup_->alive());
  // A second start while one runs is refused; a one-shot also says so in a box.
  EXPECT_FALSE(sup_->start(run_now_options(true)));
  EXPECT_EQ(boxes_, std::vector<std::string>{"The bot is already running"});
  EXPECT_TRUE(logged("Runner is already active."));
  sup_->stop_by_user("you pressed Stop Bot");
  wait_exit();
  EXPECT_TRUE(pending_.empty());
  // Only the stop notice, at detail level.
  ASSERT_EQ(mails_.size(), 1u);
  EXPECT_EQ(mails_[0].second, "Bot stopped (by you)");
  EXPECT_NE(mails_[0].first.find("was stopped at 10:15 ET because you pressed Stop Bot."), std::string::npos)
      << mails_[0].first;
  EXPECT_FALSE(important_[0]);
  EXPECT_TRUE(logged("Runner stopped."));
  EXPECT_TRUE(sup_->user_stopped());
  EXPECT_FALSE(sup_->alive());
}

// A loop asked to stop gets the time its clean exit takes (its closing status lines, the
// e-mail flush) before the window kills it: 10 s for Stop Bot, 15 s when FLATTEN makes way
// for its one-shot.
TEST_F(RunnerSupervisorTest, AStoppedLoopGetsTheTimeForItsCleanExit) {
  struct Case {
    const char* how;
    const char* takes;
    std::function<void(RunnerSupervisor&)> stop;
  };
  const Case cases[] = {
      {"Stop Bot", "7", [](RunnerSupervisor& s) { s.stop_by_user("you pressed Stop Bot"); }},
      {"FLATTEN", "12", [](RunnerSupervisor& s) { s.stop(false, FLATTEN_STOP_GRACE); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    make({"--wait", "--term-takes", c.takes});
    ASSERT_TRUE(sup_->start(loop_options(true, true, "controlled")));
    ASSERT_TRUE(QTest::qWaitFor([this] { return logged("stub runner on stdout"); }, 10000));
    c.stop(*sup_);
    wait_exit();
    EXPECT_EQ(exited_->takeFirst().at(0).toInt(), 0);
    EXPECT_TRUE(logged("stub runner stopped cleanly"));
    EXPECT_TRUE(logged("Runner finished with exit code 0."));
    EXPECT_TRUE(pending_.empty());
    lines_.clear();
  }
}

TEST_F(RunnerSupervisorTest, APendingRestartYieldsToTheUser) {
  make({});
  ASSERT_TRUE(sup_->start({"--loop", "--exit-code", "1"}));
  wait_exit();
  ASSERT_EQ(pending_.size(), 1u);
  // The investor presses Start Bot during the wait: the restart finds a live child.
  ASSERT_TRUE(sup_->start({"--loop", "--wait"}));
  const std::size_t before = lines_.size();
  run_pending_restart();
  EXPECT_EQ(lines_.size(), before);
  sup_->stop();
  wait_exit();
  EXPECT_EQ(mails_.size(), 1u);
  EXPECT_TRUE(pending_.empty());
}

TEST_F(RunnerSupervisorTest, IdleNoticeOncePerTradingDayAfterHalfAnHour) {
  struct Case {
    const char* name;
    date::year_month_day day;
    std::chrono::minutes since;  // ET time of day the bot was first seen stopped
    bool autostart;
    bool mailed;
  };
  using date::year;
  const std::vector<Case> cases{
      {"trading day morning", year{2026} / 3 / 2, 10h + 0min, true, true},
      {"auto-start off", year{2026} / 3 / 2, 10h + 0min, false, false},
      {"holiday", year{2026} / 1 / 1, 10h + 0min, true, false},
      {"before 04:00", year{2026} / 3 / 2, 3h + 0min, true, false},
      {"from 16:00", year{2026} / 3 / 2, 15h + 45min, true, false},
  };
  for (const auto& c : cases) {
    clock_.set(from_eastern(date::local_days{c.day} + c.since));
    mails_.clear();
    lines_.clear();
    make({});
    RunnerSupervisor::Hooks hooks;
    hooks.is_trading_day = [](const date::year_month_day& d) { return live::is_trading_day(d); };
    bool autostart = c.autostart;
    hooks.autostart_enabled = [autostart] { return autostart; };
    sup_->set_hooks(hooks);
    sup_->idle_tick();
    clock_.advance(1799s);
    sup_->idle_tick();
    EXPECT_TRUE(mails_.empty()) << c.name;
    clock_.advance(1s);
    sup_->idle_tick();
    clock_.advance(600s);
    sup_->idle_tick();
    EXPECT_EQ(mails_.size(), c.mailed ? 1u : 0u) << c.name;
    if (c.mailed) {
      EXPECT_EQ(mails_[0].second, "Bot is not running") << c.name;
      EXPECT_TRUE(logged("SUPERVISOR: Orvik Trader is open but the bot is NOT running")) << c.name;
    }
  }
}

TEST_F(RunnerSupervisorTest, AutomaticStartOnlyWhenSwitchedOnAndNothingRuns) {
  make({});
  RunnerSupervisor::Hooks hooks;
  bool on = false;
  hooks.autostart_enabled = [&on] { return on; };
  hooks.command_check = [](const std::function<void(const std::string&)>& line) {
    line("checked the administrator's mailbox");
  };
  sup_->set_hooks(hooks);
  EXPECT_FALSE(sup_->autostart_if_configured({"--loop", "--wait"}));
  on = true;
  ASSERT_TRUE(sup_->autostart_if_configured({"--loop", "--wait"}));
  QSignalSpy started(sup_.get(), &RunnerSupervisor::runner_started);
  ASSERT_TRUE(started.wait(10000));
  EXPECT_TRUE(logged("Auto-start: starting the bot (unattended mode)."));
  EXPECT_TRUE(logged("checked the administrator's mailbox"));
  EXPECT_FALSE(sup_->autostart_if_configured({"--loop", "--wait"}));
  sup_->stop(false);
  wait_exit();
  EXPECT_TRUE(pending_.empty());
  EXPECT_FALSE(sup_->user_stopped());
}

TEST_F(RunnerSupervisorTest, AProgramThatCannotStartIsReportedAndMailed) {
  sup_ = std::make_unique<RunnerSupervisor>(
      std::vector<std::string>{(scratch() / "no-such-runner").string()}, clock_,
      [this](const QString& line) { lines_.push_back(line.toStdString()); },
      [this](const RunnerSupervisor::Notice& n) {
          mails_.push_back({n.message, n.subject_content});
          important_.push_back(n.important);
        });
  RunnerSupervisor::Hooks hooks;
  hooks.error_box = [this](const QString& title, const QString&) { boxes_.push_back(title.toStdString()); };
  sup_->set_hooks(hooks);
  EXPECT_FALSE(sup_->start(loop_options(true, true, "controlled")));
  EXPECT_TRUE(logged("Runner FAILED to start: "));
  ASSERT_EQ(mails_.size(), 1u);
  EXPECT_EQ(mails_[0].second, "Trading engine could not start");
  EXPECT_NE(mails_[0].first.find("could NOT start (OSError: "), std::string::npos) << mails_[0].first;
  EXPECT_EQ(boxes_, std::vector<std::string>{"Could not start the bot"});
  EXPECT_FALSE(sup_->starting());
  EXPECT_FALSE(sup_->alive());
}

TEST_F(RunnerSupervisorTest, MalformedExtraWordsRefuseTheStart) {
  make({});
  sup_->set_extra_args("--logs 'C:/x");
  EXPECT_FALSE(sup_->start(loop_options(true, true, "controlled")));
  EXPECT_TRUE(logged("REFUSING to start: SIVRA_EXTRA_RUNNER_ARGS is malformed (No closing quotation)."));
  EXPECT_TRUE(mails_.empty());
  EXPECT_FALSE(sup_->starting());
}

}  // namespace
}  // namespace orvik::app::window

// The runner's command line on a data folder it cannot fully use: a state folder that takes
// no write, a broker that is not up yet at start. The broker is the simulator; the program
// is OrvikTraderRun's own entry with its own arguments.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "live/v1_4/protection/protect_fixture.h"
#include "orvik_trader/app/runner/entry.h"
#include "orvik_trader/files.h"
#include "orvik_trader/live/alerts.h"

namespace orvik::app::runner {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class E2ERunnerStateFiles : public live::testing::ProtectE2E {
 protected:
  void TearDown() override {
    live::flush_pending(60);
    live::set_mail_send_function(nullptr);
    live::set_startup_grace_probe(nullptr);
    live::_reset_after_exit_for_tests();
    live::_override_running_under_test(std::nullopt);
    ProtectE2E::TearDown();
  }
  int run(std::vector<std::string> args) {
    out.str("");
    err.str("");
    testing::internal::CaptureStderr();
    const int code = runner_main(args, out, err);
    console_err = testing::internal::GetCapturedStderr() + err.str();
    return code;
  }
  // Alert mail as the investor would get it, through the real dispatch.
  void mail_ready() {
    live::set_event_dispatcher([this](std::string_view t, std::string_view m, const json& p) {
      events.push_back({std::string(t), std::string(m), p});
      live::dispatch_event(t, m, p);
    });
    env_set("SMTP_HOST", "127.0.0.1");
    env_set("SMTP_USER", "bot@example.invalid");
    env_set("SMTP_PASSWORD", "not-a-real-password");
    live::save_alert_settings("important", "investor@example.invalid");
    live::_override_running_under_test(false);
    live::set_mail_send_function([this](const live::AlertConfig&, const std::string& subject, const std::string&,
                                        const std::string&, const std::string&, bool) {
      std::lock_guard lock(mail_mutex);
      mails.push_back(subject);
    });
  }
  std::vector<std::string> sent_mails() {
    live::flush_pending(60);
    std::lock_guard lock(mail_mutex);
    return mails;
  }

  std::ostringstream out, err;
  std::string console_err;
  std::mutex mail_mutex;
  std::vector<std::string> mails;
};

// The data folder turned read-only under a running bot: a stop placed and then not recorded
// is placed again at the next pass. A link to nowhere stands where the week's state folder
// goes, so the book reads as missing (a new week) and no write gets through, as root too.
TEST_F(E2ERunnerStateFiles, StopCheckOnAStateFolderThatTakesNoWritePlacesNothingAndFails) {
  sim().set_position("DU111", "AAPL", 400, "45.00");
  quote("AAPL", "50.00", "50.02");
  broker();  // the fixture's gateway: the simulator's port is known from here
  const fs::path state = config.paths.state_path.parent_path();
  fs::create_directories(state.parent_path());
  fs::create_directory_symlink(scratch() / "unmounted" / "state", state);

  const int code = run({"--stop-check-now", "--send", "--env-file", paper_env_file(settings.port).string(), "--week-dir",
                        week.string()});
  EXPECT_NE(code, 0) << out.str();
  EXPECT_TRUE(placed().empty());
  EXPECT_THAT(console_err, HasSubstr("!!! STATE FOLDER NOT WRITABLE: " + state.string() + " ("));
  EXPECT_THAT(console_err, HasSubstr("File exists"));
  EXPECT_THAT(out.str(), Not(HasSubstr("stop check complete")));
  ASSERT_TRUE(any_event_contains("risk_alert", "STATE FOLDER NOT WRITABLE: " + state.string()));
  EXPECT_EQ(events_of("risk_alert").at(0).payload.value("alert_level", ""), "important");
}

// The disk fills during the stop check, once the missing stop is out: the stop works at the
// broker and the book cannot record it. The check fails and its line says so, naming the
// stop, instead of only that no stop is confirmed.
TEST_F(E2ERunnerStateFiles, AStopPlacedAndNotRecordedIsNamedAsWorkingWithoutARecord) {
  sim().set_position("DU111", "AAPL", 400, "45.00");
  quote("AAPL", "50.00", "50.02");
  store(managed("AAPL", 400, "41.20"));
  broker().disconnect();
  const fs::path state = config.paths.state_path.parent_path();
  std::thread disk_fills([&] {
    sim().wait_until(
        [&](const std::vector<tws_sim::Received>& seen) {
          for (const auto& r : seen)
            if (const auto* p = std::get_if<broker::tws::PlaceOrder>(&r.message); p && p->order.order_type == "STP") {
              fs::rename(state, scratch() / "state-before-the-disk-filled");
              fs::create_directory_symlink(scratch() / "unmounted" / "state", state);
              return true;
            }
          return false;
        },
        60);
  });
  const int code = run({"--stop-check-now", "--send", "--env-file", paper_env_file(settings.port).string(), "--week-dir",
                        week.string()});
  disk_fills.join();
  ASSERT_EQ(placed().size(), 1u);
  const long long stop = placed()[0].order_id;
  EXPECT_EQ(code, 1) << out.str();
  EXPECT_THAT(console_err, HasSubstr("AAPL"));
  EXPECT_THAT(console_err, HasSubstr(fmt::format("stop order {} is working at the broker without a record", stop)))
      << console_err << out.str();
}

// SIGTERM (the window, a shutdown) reaches a one-shot right after its stop went out: the
// one-shot finishes the step, records the stop in the book, says one line and fails, where
// it used to die at once with the book unwritten. The program runs in a child process; the
// simulator stays here.
TEST_F(E2ERunnerStateFiles, ASignalRightAfterTheStopWentOutLetsTheOneShotRecordItAndSaySo) {
  sim().set_position("DU111", "AAPL", 400, "45.00");
  quote("AAPL", "50.00", "50.02");
  store(managed("AAPL", 400, "41.20"));
  broker().disconnect();
  const fs::path said_on_stderr = scratch() / "child_stderr.txt";
  const std::vector<std::string> args = {"--stop-check-now", "--send", "--env-file", paper_env_file(settings.port).string(),
                                         "--week-dir", week.string()};
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open(said_on_stderr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 2);
    std::ofstream lines_out(scratch() / "child_stdout.txt");
    const int code = runner_main(args, lines_out, std::cerr);
    lines_out.flush();
    std::cerr.flush();
    ::_exit(code);
  }
  const bool stop_out = sim().wait_until(
      [](const std::vector<tws_sim::Received>& seen) {
        return std::any_of(seen.begin(), seen.end(), [](const tws_sim::Received& r) {
          const auto* p = std::get_if<broker::tws::PlaceOrder>(&r.message);
          return p && p->order.order_type == "STP";
        });
      },
      120);
  ::kill(child, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(stop_out);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string err_text = read_file_or_throw(said_on_stderr);
  EXPECT_THAT(err_text, HasSubstr("STOPPED by a signal after the stop check"))
      << err_text << read_file_or_throw(scratch() / "child_stdout.txt");
  ASSERT_EQ(placed().size(), 1u);
  EXPECT_EQ(book().at("AAPL").stop_order_id, std::to_string(placed()[0].order_id));
}

// Nothing listens where the settings point: the run fails in one line on standard error
// that says each sentence once, though the gateway's failure quotes its cause's words.
TEST_F(E2ERunnerStateFiles, AConnectionFailureIsSaidOnceOnStandardError) {
  int closed_port = 0;
  {
    tws_sim::Simulator gone;
    closed_port = gone.start();
    gone.stop();
  }
  const int code =
      run({"--stop-check-now", "--env-file", paper_env_file(closed_port).string(), "--week-dir", week.string()});
  EXPECT_EQ(code, 1) << out.str();
  const std::string line = err.str();
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  const std::string sentence = "Could not reach TWS or IB Gateway at 127.0.0.1:" + std::to_string(closed_port);
  std::size_t said = 0;
  for (std::size_t at = line.find(sentence); at != std::string::npos; at = line.find(sentence, at + 1)) ++said;
  EXPECT_EQ(said, 1u) << line;
  EXPECT_THAT(line, HasSubstr("Connection refused")) << line;
}

// A loop started at 04:00 comes up before TWS: the extended-hours monitor's failed connection
// of its first minutes is TWS still starting, not an outage to mail about. The program wires
// the grace at its start; once the grace is over the same failure is mailed.
TEST_F(E2ERunnerStateFiles, ConnectionFailureBeforeTwsIsUpIsNotMailedWithinTheStartupGrace) {
  mail_ready();
  ASSERT_EQ(run({"--diag"}), 0);  // the program's own start, nothing of the broker
  const std::string failed = "IBKR connection failed during V1.4 ETH stop monitor. No paper orders were placed.";
  auto connection_mails = [&] {
    std::size_t n = 0;
    for (const auto& s : sent_mails())
      if (s.find("IBKR connection failed") != std::string::npos) ++n;
    return n;
  };

  env_set("TWS_STARTUP_GRACE_SECONDS", "86400");
  broker::reset_connect_stamps_for_tests();
  EXPECT_FALSE(live::dispatch_event("eth_monitor", failed));
  EXPECT_EQ(connection_mails(), 0u);

  env_set("TWS_STARTUP_GRACE_SECONDS", "0");
  EXPECT_TRUE(live::dispatch_event("eth_monitor", failed));
  EXPECT_EQ(connection_mails(), 1u);
}

}  // namespace
}  // namespace orvik::app::runner

#include <csignal>
#include <unistd.h>

#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvik_trader/error.h"
#include "orvik_trader/platform/platform.h"
#include "support/temp_dir.h"

namespace orvik::platform {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

TEST(RunChild, LargeOutputOnBothStreamsAtOnce) {
  // Each stream alone is far larger than a pipe's buffer, and both are written together:
  // a reader that drains one stream first would deadlock.
  ChildResult r = run_child({"/bin/sh", "-c",
                             "(yes out | head -c 3000000) & (yes err | head -c 2000000 >&2) & wait"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.stdout_text.size(), 3000000u);
  EXPECT_EQ(r.stderr_text.size(), 2000000u);
  EXPECT_EQ(r.stdout_text.substr(0, 8), "out\nout\n");
  EXPECT_EQ(r.stderr_text.substr(0, 8), "err\nerr\n");
}

TEST(RunChild, ArgumentsReachTheProgramVerbatim) {
  Strings args{"a b", "q\"uo'te", "$HOME", "*", "", "; rm -rf /", "tab\there"};
  Strings argv{"/usr/bin/printf", "[%s]\\n"};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildResult r = run_child(argv);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_text, "[a b]\n[q\"uo'te]\n[$HOME]\n[*]\n[]\n[; rm -rf /]\n[tab\there]\n");
}

TEST(RunChild, ExitCodesAndSignals) {
  EXPECT_EQ(run_child({"/bin/sh", "-c", "exit 7"}).exit_code, 7);
  EXPECT_EQ(run_child({"/bin/sh", "-c", "kill -TERM $$"}).exit_code, -SIGTERM);
  EXPECT_EQ(run_child({"true"}).exit_code, 0);  // found on PATH
  try {
    run_child({"/nonexistent/program"});
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "OSError");
    EXPECT_THAT(e.what(), ::testing::HasSubstr("/nonexistent/program"));
  }
}

TEST(RunChild, TimeoutKillsTheWholeGroup) {
  // The background sleep keeps the output pipes open: only a group kill ends it.
  ChildOptions o;
  o.timeout = 300ms;
  ChildResult r = run_child({"/bin/sh", "-c", "echo started; sleep 30 & sleep 30"}, o);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -SIGKILL);
  EXPECT_EQ(r.stdout_text, "started\n");

  // Closing its output does not take a child past the deadline.
  ChildResult quiet = run_child({"/bin/sh", "-c", "exec >&- 2>&-; sleep 30"}, o);
  EXPECT_TRUE(quiet.timed_out);
  EXPECT_EQ(quiet.exit_code, -SIGKILL);
}

TEST(RunChild, StdinEnvironmentAndWorkingFolder) {
  ChildOptions o;
  o.stdin_text = std::string(1000000, 'x') + "end";
  ChildResult cat = run_child({"cat"}, o);
  EXPECT_EQ(cat.stdout_text, *o.stdin_text);

  ::setenv("ORVIK_TEST_DROP", "parent", 1);
  ::setenv("ORVIK_TEST_KEEP", "kept", 1);
  ChildOptions e;
  e.env = {{"ORVIK_TEST_NEW", "v=1 2"}, {"ORVIK_TEST_KEEP", "replaced"}};
  e.unset_env = {"ORVIK_TEST_DROP"};
  e.working_dir = "/usr";
  ChildResult env = run_child(
      {"/bin/sh", "-c", "echo \"$ORVIK_TEST_NEW|$ORVIK_TEST_KEEP|${ORVIK_TEST_DROP-unset}|$(pwd)\""}, e);
  EXPECT_EQ(env.stdout_text, "v=1 2|replaced|unset|/usr\n");
  ::unsetenv("ORVIK_TEST_DROP");
  ::unsetenv("ORVIK_TEST_KEEP");

  // A child that ignores its input does not hurt the parent (no SIGPIPE).
  ChildOptions early;
  early.stdin_text = std::string(4000000, 'y');
  EXPECT_EQ(run_child({"/bin/sh", "-c", "exit 3"}, early).exit_code, 3);
}

class Lines {
 public:
  ChildProcess::LineSink sink() {
    return [this](const std::string& line, bool is_err) {
      std::lock_guard lock(m_);
      lines_.push_back((is_err ? "err:" : "out:") + line);
    };
  }
  Strings get() {
    std::lock_guard lock(m_);
    return lines_;
  }

 private:
  std::mutex m_;
  Strings lines_;
};

TEST(ChildProcess, DeliversLinesOfBothStreamsAndTheExitCode) {
  Lines lines;
  ChildProcess child({"/bin/sh", "-c", "echo one; sleep 0.05; echo two >&2; sleep 0.05; printf 'three\\r\\nfour'; exit 4"},
                     {}, lines.sink());
  EXPECT_GT(child.pid(), 0);
  EXPECT_EQ(child.wait_for(10s), 4);
  EXPECT_FALSE(child.running());
  EXPECT_EQ(lines.get(), (Strings{"out:one", "err:two", "out:three", "out:four"}));
}

TEST(ChildProcess, TerminateStopsAPoliteChild) {
  Lines lines;
  ChildProcess child({"/bin/sh", "-c", "echo up; exec sleep 30"}, {}, lines.sink());
  EXPECT_EQ(child.wait_for(200ms), std::nullopt);
  EXPECT_TRUE(child.running());
  child.terminate();
  EXPECT_EQ(child.wait_for(0ms), -SIGTERM);
}

TEST(ChildProcess, DestructorKillsARunningChild) {
  int pid = 0;
  {
    ChildProcess child({"/bin/sh", "-c", "trap '' TERM; sleep 30 & wait"}, {}, {});
    pid = child.pid();
    EXPECT_TRUE(child.running());
  }
  EXPECT_EQ(::kill(pid, 0), -1);  // gone and reaped
  EXPECT_EQ(errno, ESRCH);
}

TEST(SpawnDetached, RunsOnWithoutTheCaller) {
  test::TempDir temp("orvik-detached");
  fs::path dir = temp.path();
  ChildOptions o;
  o.working_dir = dir;
  o.env = {{"ORVIK_TEST_MARK", "done"}};
  spawn_detached({"/bin/sh", "-c", "echo \"$ORVIK_TEST_MARK\" > mark.tmp && mv mark.tmp mark"}, o);
  for (int i = 0; i < 500 && !fs::exists(dir / "mark"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fs::exists(dir / "mark"));
  EXPECT_THROW(spawn_detached({"/nonexistent/installer"}), Error);
}

}  // namespace
}  // namespace orvik::platform

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <functional>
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

// The delivered lines as "out:" / "err:" and the text; `seen` (when given) is called after
// each line is recorded.
class Lines {
 public:
  ChildProcess::LineSink sink(std::function<void(const std::string&)> seen = {}) {
    return [this, seen](const std::string& line, bool is_err) {
      const std::string tagged = (is_err ? "err:" : "out:") + line;
      {
        std::lock_guard lock(m_);
        lines_.push_back(tagged);
      }
      cv_.notify_all();
      if (seen) seen(tagged);
    };
  }
  Strings get() {
    std::lock_guard lock(m_);
    return lines_;
  }
  bool wait_for(const std::string& tagged, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return std::find(lines_.begin(), lines_.end(), tagged) != lines_.end(); });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  Strings lines_;
};

TEST(ChildProcess, DeliversLinesOfBothStreamsAndTheExitCode) {
  // The child writes each next line only after the parent got the one before (a newline on
  // the fifo "seen"), so the order across the two streams is the order of writing.
  test::TempDir temp("orvik-lines");
  ASSERT_EQ(::mkfifo((temp / "seen").c_str(), 0600), 0);
  // Held open for reading and writing, the fifo never blocks the parent and keeps what it
  // was given until the child reads it.
  const int seen = ::open((temp / "seen").c_str(), O_RDWR);
  ASSERT_GE(seen, 0);
  Lines lines;
  ChildOptions o;
  o.working_dir = temp.path();
  ChildProcess child({"/bin/sh", "-c", "echo one; read _ < seen; echo two >&2; read _ < seen; printf 'three\\r\\nfour'; exit 4"},
                     o, lines.sink([&](const std::string& line) {
                       if (line == "out:one" || line == "err:two") {
                         EXPECT_EQ(::write(seen, "\n", 1), 1);
                       }
                     }));
  EXPECT_GT(child.pid(), 0);
  EXPECT_EQ(child.wait_for(10s), 4);
  EXPECT_FALSE(child.running());
  EXPECT_EQ(lines.get(), (Strings{"out:one", "err:two", "out:three", "out:four"}));
  ::close(seen);
}

TEST(ChildProcess, TerminateStopsAPoliteChild) {
  Lines lines;
  ChildProcess child({"/bin/sh", "-c", "echo up; exec sleep 30"}, {}, lines.sink());
  ASSERT_TRUE(lines.wait_for("out:up", 10s));
  EXPECT_EQ(child.wait_for(200ms), std::nullopt);
  EXPECT_TRUE(child.running());
  child.terminate();
  EXPECT_EQ(child.wait_for(0ms), -SIGTERM);
}

TEST(ChildProcess, DestructorKillsARunningChild) {
  int pid = 0;
  {
    // Once "deaf" is out, the child ignores the polite signal: only a kill ends it.
    Lines lines;
    ChildProcess child({"/bin/sh", "-c", "trap '' TERM; echo deaf; sleep 30 & wait"}, {}, lines.sink());
    pid = child.pid();
    ASSERT_TRUE(lines.wait_for("out:deaf", 10s));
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
  // The detached child writes into a fifo the test reads: no handle on it is needed.
  ASSERT_EQ(::mkfifo((dir / "mark").c_str(), 0600), 0);
  const int mark = ::open((dir / "mark").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(mark, 0);
  spawn_detached({"/bin/sh", "-c", "echo \"$ORVIK_TEST_MARK\" > mark"}, o);
  pollfd ready{mark, POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 10000), 1);
  char text[16] = {};
  const ssize_t got = ::read(mark, text, sizeof text);
  EXPECT_EQ(std::string(text, got > 0 ? static_cast<std::size_t>(got) : 0), "done\n");
  ::close(mark);
  EXPECT_THROW(spawn_detached({"/nonexistent/installer"}), Error);
}

}  // namespace
}  // namespace orvik::platform

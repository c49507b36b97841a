/*
 * Checks the support logs and crash records by producing them in the test's data folder and
 * reading the files back. The fixture installs a simulated clock as the service clock, so the day
 * in a file name and the time in a line are known in advance, and it resets the log state, because
 * error counts and the trace budget build up within a process. Ordinary lines, error blocks and
 * guarded thread errors are tested in this process; a fault or an uncaught error needs a child
 * process, whose files the parent reads after it has died.
 */
#include <sys/mman.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "orvik_trader/app/support_logs.h"
#include "orvik_trader/clock.h"
#include "orvik_trader/env.h"
#include "orvik_trader/error.h"
#include <thread>
#include "orvik_trader/live/service_clock.h"
#include "orvik_trader/live/thread_guard.h"
#include "orvik_trader/paths.h"
#include "support/data_folder.h"

namespace orvik::test {
namespace {

using namespace orvik::app;
namespace fs = std::filesystem;

SysTime eastern(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  return from_eastern(date::local_days{date::year{y} / m / d} + std::chrono::hours(hh) +
                      std::chrono::minutes(mm) + std::chrono::seconds(ss));
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Drops the line feeds, so a test that cares about line endings uses slurp instead.
std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class LogsTest : public DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    live::set_service_clock(&clock_);
    _reset_log_state_for_tests();
  }
  void TearDown() override {
    // clock_ dies with the fixture, so the global pointer to it has to be cleared first.
    live::set_service_clock(nullptr);
    DataFolderTest::TearDown();
  }
  fs::path log_file(const std::string& name, const std::string& day) {
    return logs_dir() / (name + "-" + day + ".log");
  }
  // Two seconds before midnight Eastern, so a small step of time crosses into the next day's file.
  SimulatedClock clock_{eastern(2026, 10, 8, 23, 59, 58)};
};

TEST_F(LogsTest, LinesGoToTheEasternDaysFileWithOneLineFeed) {
  // The trailing CR LF is replaced by a single line feed, while a line feed inside the text stays.
  EXPECT_TRUE(append_log_line("runner", "[23:59:58 ET +0001s] first\r\n"));
  EXPECT_TRUE(append_log_line("runner", "two\nlines"));
  // An explicit time decides the file, although the clock still says 8 October.
  EXPECT_TRUE(append_log_line("runner", "next day", eastern(2026, 10, 9, 0, 0, 1)));
  EXPECT_EQ(slurp(log_file("runner", "2026-10-08")), "[23:59:58 ET +0001s] first\ntwo\nlines\n");
  EXPECT_EQ(slurp(log_file("runner", "2026-10-09")), "next day\n");
  window_log_line("Runtime log line");
  EXPECT_EQ(slurp(log_file("window", "2026-10-08")), "23:59:58 | Runtime log line\n");
}

TEST_F(LogsTest, FirstLineOfTheDayPrunesOnlyThatNamesOldFiles) {
  fs::create_directories(logs_dir());
  auto age = [&](const fs::path& p, int days) {
    // The temporary stream closes at the end of this statement; a later flush would replace the
    // write time set below.
    std::ofstream(p) << "old\n";
    auto when = clock_.utc_now() - std::chrono::hours(24 * days);
    fs::last_write_time(p, std::chrono::file_clock::from_sys(when));
  };
  // Of the runner files, 31 days goes and 29 stays, so the limit lies between them. The window and
  // setup files survive at 40 days because the line written below is runner's.
  age(log_file("runner", "2026-08-01"), 31);
  age(log_file("runner", "2026-09-10"), 29);
  age(log_file("window", "2026-08-01"), 40);
  age(logs_dir() / "setup-2026-08-01.log", 40);
  EXPECT_TRUE(append_log_line("runner", "hello"));
  EXPECT_FALSE(fs::exists(log_file("runner", "2026-08-01")));
  EXPECT_TRUE(fs::exists(log_file("runner", "2026-09-10")));
  EXPECT_TRUE(fs::exists(log_file("window", "2026-08-01")));
  EXPECT_TRUE(fs::exists(logs_dir() / "setup-2026-08-01.log"));
}

TEST_F(LogsTest, AWriteThatCannotHappenReturnsFalse) {
  fs::create_directories(data());
  // A plain file takes the folder's name, so no log can be created beneath it.
  std::ofstream(data() / "logs") << "a file where the folder should be";
  EXPECT_FALSE(append_log_line("runner", "lost"));
  // There is no result to check; an exception from here would fail the test.
  window_log_line("also lost, quietly");
}

std::exception_ptr make_error(const std::string& text) {
  return std::make_exception_ptr(std::runtime_error(text));
}

// Counts matching lines, not matches: a line holding the text twice adds one.
int count_containing(const std::vector<std::string>& lines, const std::string& part) {
  int n = 0;
  for (const auto& l : lines) n += l.find(part) != std::string::npos ? 1 : 0;
  return n;
}

TEST_F(LogsTest, ErrorBlockForm) {
  std::exception_ptr e;
  try {
    try {
      throw std::runtime_error("disk full");
    } catch (...) {
      // The disk error is still being handled here, so throw_with_nested attaches it as the cause.
      // The log then has to follow the chain from the outer error inwards.
      std::throw_with_nested(Error("state write failed", "OSError"));
    }
  } catch (...) {
    e = std::current_exception();
  }
  EXPECT_TRUE(log_exception("runner", e, "the bot process stopped on an unhandled error", true));
  auto lines = lines_of(log_file("runner", "2026-10-08"));
  // Header, error, cause and end marker make four. More lines may stand before the end marker,
  // which is why it is read with back().
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "[23:59:58 ET] ===== UNHANDLED ERROR - the bot process stopped on an unhandled error (v" +
                          program_version() + ", pid " + std::to_string(::getpid()) + ") =====");
  EXPECT_EQ(lines[1], "[23:59:58 ET] OSError: state write failed");
  EXPECT_EQ(lines[2], "[23:59:58 ET] caused by RuntimeError: disk full");
  EXPECT_EQ(lines.back(), "[23:59:58 ET] ===== end of error =====");
  EXPECT_FALSE(log_exception("runner", e, "again", true));  // the same object: written once
  EXPECT_EQ(lines_of(log_file("runner", "2026-10-08")).size(), lines.size());
}

TEST_F(LogsTest, RepeatedErrorWritesThreeBlocksThenANoteAMinute) {
  int blocks = 0;
  // Each round makes a new exception object, so the once-per-object rule does not apply. Rounds 1
  // to 3 write blocks, round 4 writes the note with its count of 4, and round 5 writes nothing. A
  // note returns false, so the sum is 3.
  for (int i = 0; i < 5; ++i) blocks += log_exception("runner", make_error("boom")) ? 1 : 0;
  EXPECT_EQ(blocks, 3);
  auto lines = lines_of(log_file("runner", "2026-10-08"));
  EXPECT_EQ(count_containing(lines, "===== UNHANDLED ERROR (v"), 3);
  EXPECT_EQ(count_containing(lines, "same error again (4 times since this process started): RuntimeError: boom"), 1);
  EXPECT_EQ(count_containing(lines, "same error again"), 1);
  // 23:59:58 plus 61 s is 00:00:59 on 9 October, so the next note is due and lands in the new
  // day's file. It says 6 because the silent fifth error was counted too.
  clock_.advance(Seconds(61));
  log_exception("runner", make_error("boom"));
  lines = lines_of(log_file("runner", "2026-10-09"));
  EXPECT_EQ(count_containing(lines, "same error again (6 times"), 1);
}

TEST_F(LogsTest, TraceBudgetLeavesFatalErrorsWhole) {
  // Distinct texts keep the repeat rule out of the way, so each error uses up one trace.
  for (int i = 0; i < MAX_TRACES_PER_PROCESS; ++i) {
    ASSERT_TRUE(log_exception("budget", make_error("distinct " + std::to_string(i))));
  }
  // The first error over the budget leaves a one-line note and the second leaves nothing; both
  // return false.
  EXPECT_FALSE(log_exception("budget", make_error("one more")));
  EXPECT_FALSE(log_exception("budget", make_error("and another")));
  EXPECT_TRUE(log_exception("budget", make_error("fatal one"), "the process stopped", true));
  auto lines = lines_of(log_file("budget", "2026-10-08"));
  EXPECT_EQ(count_containing(lines, "another error (over 200 traces already written by this process): RuntimeError: one more"), 1);
  EXPECT_EQ(count_containing(lines, "another error"), 1);
  EXPECT_EQ(count_containing(lines, "fatal one"), 1);
}

TEST_F(LogsTest, ThreadErrorsReachTheLogOnceTheHooksAreInstalled) {
  install_crash_hooks("window");
  auto handler = std::get_terminate();
  install_crash_hooks("window");
  // A second install must leave the same terminate handler in place.
  EXPECT_EQ(std::get_terminate(), handler);
  live::run_guarded("worker-7", [] { throw std::logic_error("bad state"); });
  auto lines = lines_of(log_file("window", "2026-10-08"));
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("===== UNHANDLED ERROR - in background thread worker-7 (v"), std::string::npos);
  EXPECT_EQ(count_containing(lines, "Exception: bad state"), 1);
}

TEST_F(LogsTest, OversizeCrashRecordIsCutAtStart) {
  fs::create_directories(logs_dir());
  fs::path crash = logs_dir() / "crash-runner.log";
  {
    std::ofstream out(crash, std::ios::binary);
    std::string line(99, 'x');
    // Each line is 100 bytes with its line feed, and 3145728 / 100 gives 31457 of them, about 3
    // MB.
    for (int i = 0; i < 3 * 1024 * 1024 / 100; ++i) out << line << "\n";
    out << "last old line\n";
  }
  arm_hard_crash_dump("runner");
  std::string text = slurp(crash);
  EXPECT_LT(text.size(), CRASH_FILE_KEEP_BYTES + 2000);
  EXPECT_GT(text.size(), CRASH_FILE_KEEP_BYTES - 2000);
  // Searching backwards from position 0 can only match there, so this is a prefix test. A full
  // line of 99 characters after the notice shows that the cut fell on a line boundary.
  EXPECT_EQ(text.rfind("[older entries were removed to keep this file small]\n" + std::string(99, 'x') + "\n", 0), 0u);
  EXPECT_NE(text.find("last old line\n--- runner v" + program_version() + " started 2026-10-08 23:59:58 ET, pid "),
            std::string::npos);
  EXPECT_FALSE(fs::exists(logs_dir() / "crash-runner.log.part"));
}

// The child re-runs the test from its start (threadsafe style) and finds the parent's
// folder here: it does not overwrite the value it inherited.
constexpr const char* kChildDataVar = "ORVIK_LOGS_TEST_CHILD_DATA";

TEST_F(LogsTest, AFaultingChildLeavesItsCrashRecord) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::setenv(kChildDataVar, data().c_str(), 0);
  // The page has no access rights, so the write raises SIGSEGV; volatile keeps the compiler from
  // dropping the store.
  EXPECT_DEATH(
      {
        env_set("ORVIK_TRADER_DATA", std::getenv(kChildDataVar));
        arm_hard_crash_dump("runner");
        void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        *static_cast<volatile int*>(page) = 1;
      },
      "");
  ::unsetenv(kChildDataVar);
  std::string text = slurp(logs_dir() / "crash-runner.log");
  EXPECT_NE(text.find("--- runner v"), std::string::npos) << text;
  EXPECT_NE(text.find("SIGSEGV"), std::string::npos) << text;
}

TEST_F(LogsTest, AnUncaughtErrorIsWrittenBeforeTheProcessEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::setenv(kChildDataVar, data().c_str(), 0);
  // An exception that leaves a std::thread function calls std::terminate, so the installed handler
  // is the last chance to write it.
  EXPECT_DEATH(
      {
        env_set("ORVIK_TRADER_DATA", std::getenv(kChildDataVar));
        install_crash_hooks("runner");
        std::thread([] { throw std::runtime_error("escaped the thread"); }).join();
      },
      "");
  ::unsetenv(kChildDataVar);
  bool found = false;
  for (const auto& entry : fs::directory_iterator(logs_dir())) {
    std::string text = slurp(entry.path());
    // Both texts have to be in the same file, whichever file that is.
    found = found || (text.find("UNHANDLED ERROR - the process stopped") != std::string::npos &&
                      text.find("RuntimeError: escaped the thread") != std::string::npos);
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace orvik::test

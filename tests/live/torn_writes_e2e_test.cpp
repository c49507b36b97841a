// A process writing state files killed at random points: a forked child writes version
// after version and acknowledges each one through a pipe; the parent kills it with SIGKILL
// after a random short delay and then reads what is on disk. Whatever the moment, the
// replaced-whole files hold the last acknowledged version or the next, never part of one
// and never nothing, and their readers take them so; the appended logs keep every complete
// line, and a torn last line is skipped by the reader and does not swallow the next append.
//
// ORVIK_TORN_TRIALS sets the trials of each writer (default 1,000 in all); a script run asks
// for more.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "orvik_trader/clock.h"
#include "orvik_trader/files.h"
#include "orvik_trader/json_io.h"
#include "orvik_trader/live/alerts/summary.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "orvik_trader/live/v1_4/state/risk_state.h"
#include "support/data_folder.h"

namespace orvik::live {
namespace {

namespace fs = std::filesystem;

int trials_of_each(int default_count) {
  if (const char* n = std::getenv("ORVIK_TORN_TRIALS")) {
    const int v = std::atoi(n);
    if (v > 0) return v;
  }
  return default_count;
}

// What one killed child left: the last step it acknowledged (0: none finished) and whether
// the kill came before it ran out of steps.
struct Killed {
  std::uint32_t acknowledged = 0;
  bool killed = false;
};

// Forks a child that runs step(1), step(2), ... and acknowledges each through a pipe; kills
// it after a random delay counted from its first step, then reads the acknowledgements.
template <typename Step>
Killed run_and_kill(std::mt19937& rng, int max_delay_us, const Step& step) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(fds[0]);
    int code = 0;
    try {
      const char ready = 'r';
      if (::write(fds[1], &ready, 1) != 1) ::_exit(4);
      for (std::uint32_t i = 1; i <= 100000; ++i) {
        step(i);
        if (::write(fds[1], &i, sizeof i) != static_cast<ssize_t>(sizeof i)) ::_exit(4);
      }
    } catch (const std::exception& e) {
      std::cerr << "torn-write child failed: " << e.what() << std::endl;
      code = 3;
    }
    ::_exit(code);
  }
  ::close(fds[1]);
  char ready = 0;
  if (::read(fds[0], &ready, 1) != 1) throw std::runtime_error("the child never started");
  std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, max_delay_us)(rng)));
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  Killed out;
  out.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  if (!out.killed && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    ::close(fds[0]);
    throw std::runtime_error("the child failed on its own (status " + std::to_string(status) + ")");
  }
  std::uint32_t ack = 0;
  while (::read(fds[0], &ack, sizeof ack) == static_cast<ssize_t>(sizeof ack)) out.acknowledged = ack;
  ::close(fds[0]);
  return out;
}

// The lines of a log: the complete ones, and the torn remainder after the last line end.
struct LogLines {
  std::vector<std::string> complete;
  std::string torn;
};
LogLines split_log(const std::string& text) {
  LogLines out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.complete.push_back(text.substr(start, nl - start));
  out.torn = text.substr(start);
  return out;
}

std::string text_or_empty(const fs::path& p) {
  const ReadResult r = read_file(p);
  if (r.outcome == ReadOutcome::Unreadable) throw std::runtime_error("unreadable: " + r.error);
  return r.text;
}

// The content of version i of a replaced-whole file: its number first, then filler of a
// length that changes with i, so a torn copy of one cannot pass for another.
std::string version_text(std::uint32_t i) {
  std::string text = "version " + std::to_string(i) + "\n";
  text.append(4096 + (i * 7919) % 200000, static_cast<char>('a' + i % 26));
  return text + "end " + std::to_string(i) + "\n";
}

class E2ETornWrites : public test::DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    set_event_dispatcher({});
  }
  void TearDown() override {
    set_event_dispatcher({});
    DataFolderTest::TearDown();
  }
  std::mt19937 rng{std::random_device{}()};
  SimulatedClock clock{SysTime{std::chrono::seconds(1772460000)}};
};

TEST_F(E2ETornWrites, AtomicWriteLeavesTheOldOrTheNewContentNeverPartOrNothing) {
  const fs::path target = scratch() / "state" / "zones.csv";
  const int trials = trials_of_each(300);
  int mid_write = 0;  // kills that came while a write was under way and left the old version
  for (int t = 0; t < trials; ++t) {
    write_file_atomic(target, version_text(0));
    const Killed k = run_and_kill(rng, 20000, [&](std::uint32_t i) { write_file_atomic(target, version_text(i)); });
    const ReadResult r = read_file(target);
    ASSERT_EQ(r.outcome, ReadOutcome::Ok) << "trial " << t;
    const bool old = r.text == version_text(k.acknowledged);
    const bool next = r.text == version_text(k.acknowledged + 1);
    ASSERT_TRUE(old || next) << "trial " << t << ": " << r.text.size() << " bytes, neither version "
                             << k.acknowledged << " nor the next";
    if (k.killed && old) ++mid_write;
  }
  // Temporary files of killed writers stay behind (named as such); the target never is one.
  std::cout << "atomic write: " << trials << " trials, " << mid_write << " killed with the old version still in place\n";
  EXPECT_GT(mid_write, 0) << "no kill landed during a write: the delays are too short to test anything";
}

TEST_F(E2ETornWrites, RiskStateReadsAsTheOldOrTheNewStateNeverAsDefaults) {
  const fs::path path = scratch() / "state" / "risk_state.json";
  auto state_of = [](std::uint32_t i) {
    V13RiskState s;
    s.day_start_equity = std::to_string(100000 + i);
    s.week_key = "2026-03-02";
    s.recent_equity = "[[\"2026-02-27\", \"" + std::to_string(100000 + i) + "\"]]";
    return s;
  };
  const StateAlert no_alert = [](const std::string& m) { FAIL() << "the reader set the file aside: " << m; };
  const int trials = trials_of_each(200);
  for (int t = 0; t < trials; ++t) {
    save_risk_state(path, state_of(0), clock);
    const Killed k = run_and_kill(rng, 15000, [&](std::uint32_t i) { save_risk_state(path, state_of(i), clock); });
    const V13RiskState read = load_risk_state(path, clock, no_alert);
    ASSERT_TRUE(read.day_start_equity == state_of(k.acknowledged).day_start_equity ||
                read.day_start_equity == state_of(k.acknowledged + 1).day_start_equity)
        << "trial " << t << ": read day_start_equity " << read.day_start_equity << " after version "
        << k.acknowledged;
  }
  for (const auto& e : fs::directory_iterator(path.parent_path()))
    EXPECT_EQ(e.path().filename().string().find(".corrupt-"), std::string::npos) << e.path();
}

TEST_F(E2ETornWrites, EventLogKeepsEveryCompleteLineAndTheNextAppendStandsOnItsOwn) {
  const fs::path log = scratch() / "logs" / "gui_events.jsonl";
  // Lines of up to some 60 kB, so that a kill can come inside the write of one.
  auto payload_of = [](std::uint32_t i) { return json{{"seq", i}, {"pad", std::string((i * 2654435761u) % 60000, 'p')}}; };
  const int trials = trials_of_each(250);
  int torn = 0;
  for (int t = 0; t < trials; ++t) {
    fs::remove(log);
    const Killed k = run_and_kill(rng, 3000, [&](std::uint32_t i) {
      emit_event_to(log, clock, "heartbeat", "beat", payload_of(i));
    });
    const std::string left = text_or_empty(log);
    const bool cut = !left.empty() && left.back() != '\n';
    torn += cut;
    emit_event_to(log, clock, "heartbeat", "after the kill", json{{"seq", 0}});
    const LogLines lines = split_log(text_or_empty(log));
    ASSERT_TRUE(lines.torn.empty()) << "trial " << t;
    ASSERT_GE(lines.complete.size(), k.acknowledged + 1) << "trial " << t << ": an acknowledged event is gone";
    std::uint32_t seq = 0;
    // Every line the child finished reads; the one it was cut off in, if any, stays broken
    // just before the line appended after the kill.
    const std::size_t whole = lines.complete.size() - 1 - (cut ? 1 : 0);
    for (std::size_t n = 0; n < whole; ++n) {
      const json row = parse_json(lines.complete[n]);
      ASSERT_EQ(row.at("seq").get<std::uint32_t>(), ++seq) << "trial " << t;
    }
    ASSERT_GE(seq, k.acknowledged) << "trial " << t;
    // A line the kill cut off ends the log without a line end; the next append must still
    // stand on a line of its own, or a reader loses it with the torn one.
    std::optional<json> last;
    try {
      last = parse_json(lines.complete.back());
    } catch (const Error&) {
    }
    ASSERT_TRUE(last && last->value("message", "") == "after the kill")
        << "trial " << t << ": the append after a torn line is glued to it: " << lines.complete.back().substr(0, 80);
  }
  std::cout << "event log: " << trials << " trials, " << torn << " torn last lines\n";
}

TEST_F(E2ETornWrites, FillLedgerKeepsEveryRecordedFillAndItsReaderSkipsATornLastLine) {
  const fs::path ledger = trade_ledger_path();
  const std::string day = "2026-03-02";
  auto exec_of = [](std::uint32_t i, std::string commission) {
    return json{{"exec_id", "E" + std::to_string(i)}, {"symbol", "AAPL"}, {"side", "BOT"}, {"shares", 1},
                {"price", 187.25}, {"commission", std::move(commission)}, {"order_id", i},
                {"time", "20260302 10:00:0" + std::to_string(i % 10) + std::string((i * 2654435761u) % 60000, ' ')}};
  };
  // Odd steps append a fill without its commission; even steps append one and complete the
  // one before, which rewrites the ledger whole. Lines of up to some 60 kB (a padded time)
  // let a kill come inside the write of one.
  auto step = [&](std::uint32_t i) {
    json execs = json::array({exec_of(i, i % 2 ? "" : "0.35")});
    if (i % 2 == 0) execs.push_back(exec_of(i - 1, "0.35"));
    if (record_fills(execs, day) != 1) throw std::runtime_error("fill " + std::to_string(i) + " not recorded");
  };
  const int trials = trials_of_each(250);
  int torn = 0;
  for (int t = 0; t < trials; ++t) {
    fs::remove(ledger);
    const Killed k = run_and_kill(rng, 8000, step);
    const LogLines before = split_log(text_or_empty(ledger));
    std::uint32_t fills = 0;
    for (const std::string& line : before.complete) {
      const json row = parse_json(line);
      ASSERT_EQ(row.at("exec_id"), "E" + std::to_string(++fills)) << "trial " << t;
      if (fills % 2 == 1 && fills + 1 <= k.acknowledged) {
        EXPECT_EQ(row.at("commission"), "0.35") << "trial " << t << ": a completed commission is gone";
      }
    }
    ASSERT_GE(fills, k.acknowledged) << "trial " << t << ": an acknowledged fill is gone";
    ASSERT_LE(fills, k.acknowledged + 1) << "trial " << t;
    if (!before.torn.empty()) ++torn;
    EXPECT_EQ(ledger_day(day).fills, static_cast<int>(fills)) << "trial " << t << ": the reader miscounts";
    // The next fill after the kill is recorded and counted, a torn line or not.
    ASSERT_EQ(record_fills(json::array({exec_of(99999, "0.35")}), day), 1) << "trial " << t;
    EXPECT_EQ(ledger_day(day).fills, static_cast<int>(fills) + 1) << "trial " << t;
  }
  std::cout << "fill ledger: " << trials << " trials, " << torn << " torn last lines\n";
}

}  // namespace
}  // namespace orvik::live

/*
 * Exercises the background senders: their retry schedule, what they record, and how they end when
 * the process exits. A test installs a fake send function, starts a sender with _send_async and
 * drains it with flush_pending or flush_pending_at_exit, whose waits pass on a simulated clock.
 * The fake counts attempts, while the error log and the runtime file show what was recorded. The
 * exit tests hold a sender either in its retry wait or inside the send itself, then check which
 * side writes the final record.
 */
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "live/alerts_fixture.h"
#include "orvik_trader/env.h"
#include "orvik_trader/error.h"

namespace orvik::test {
namespace {

using namespace orvik::live;

// A simulated clock that, once armed, holds a background thread's sleep past `hold_after`
// seconds until the exit drain has begun: the test then exits while a sender waits for
// its retry.
class HoldingClock final : public Clock {
 public:
  explicit HoldingClock(SysTime start) : inner_(start) {}
  SysTime utc_now() override { return inner_.utc_now(); }
  double monotonic() override { return inner_.monotonic(); }
  // Holds only threads other than the one that built the clock, since the test thread must stay
  // free to start the exit drain. The time is checked as each sleep begins, so a sleep that starts
  // before hold_after_ runs normally. After the hold the inner clock still moves on by the full
  // amount.
  void sleep(Seconds d) override {
    if (armed_ && std::this_thread::get_id() != owner_ && inner_.monotonic() >= hold_after_) {
      std::unique_lock lock(mutex_);
      held_ = true;
      // Wakes wait_held. The loop that follows polls every millisecond because the start of the
      // exit drain does not signal this condition variable.
      cv_.notify_all();
      while (!sending_stopped_for_exit()) cv_.wait_for(lock, std::chrono::milliseconds(1));
    }
    inner_.sleep(d);
  }
  void arm(double hold_after) {
    // Stored before the atomic flag: hold_after_ is a plain double, and a sender that sees armed_
    // set is then sure to see this value too.
    hold_after_ = hold_after;
    armed_ = true;
  }
  void wait_held() {
    std::unique_lock lock(mutex_);
    // The predicate covers both orders: if the sender was held before this call, held_ is already
    // true and the wait returns at once.
    cv_.wait(lock, [&] { return held_; });
  }
  void release() { cv_.notify_all(); }

 private:
  SimulatedClock inner_;
  std::thread::id owner_ = std::this_thread::get_id();
  std::atomic<bool> armed_{false};
  double hold_after_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool held_ = false;
};

class SendersTest : public AlertsTest {
 protected:
  void SetUp() override {
    AlertsTest::SetUp();
    // Filled in by hand without a transport; the replaced send function takes the place of one.
    cfg_.level = "detail";
    cfg_.email = "ann@example.test";
  }
  // Every attempt fails with `kind` until `successes_after` attempts were made.
  void fail_with(const std::string& kind, int succeed_on_attempt = 0) {
    // Runs on the sender's thread, hence the atomic counter and the lock around the set. With
    // succeed_on_attempt = 2 the first call throws and the second returns; with 0 no call
    // succeeds. The second argument of Error is the kind on which the retry decision rests.
    set_mail_send_function([this, kind, succeed_on_attempt](const AlertConfig&, const std::string&,
                                                             const std::string&, const std::string&,
                                                             const std::string& key, bool) {
      int n = ++attempts_;
      {
        std::lock_guard lock(mutex_);
        keys_.insert(key);
      }
      if (succeed_on_attempt != 0 && n >= succeed_on_attempt) return;
      throw Error("simulated " + kind, kind);
    });
  }
  int lines_with(const std::string& part) {
    int n = 0;
    for (const auto& l : error_log_lines()) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  AlertConfig cfg_;
  std::atomic<int> attempts_{0};
  std::mutex mutex_;
  std::set<std::string> keys_;
};

TEST_F(SendersTest, ATimeoutFourTimesIsRetriedOnScheduleAndRecordedOnce) {
  fail_with("TimeoutError");
  double start = clock_.monotonic();
  auto sender = _send_async(cfg_, "IBKR DU1: x", "<p>x</p>", "x");
  EXPECT_TRUE(sender->started());
  // The result is the number of senders still at work, so 0 means that the whole schedule fitted
  // into the 1000 s.
  EXPECT_EQ(flush_pending(1000), 0u);
  EXPECT_EQ(attempts_, 4);
  // Four attempts have three waits between them: 30 s and 120 s leave 300 s for the third.
  EXPECT_GE(clock_.monotonic() - start, 450.0);
  for (int n = 1; n <= 4; ++n) {
    EXPECT_EQ(lines_with("send failed (attempt " + std::to_string(n) +
                         "): TimeoutError: simulated TimeoutError | subject='IBKR DU1: x'"),
              1);
  }
  json facts = read_runtime();
  EXPECT_EQ(facts["last_send_ok"], false);
  // Failures are counted per message, not per attempt, so four failed tries add 1.
  EXPECT_EQ(facts["consecutive_send_failures"], 1);
  EXPECT_EQ(facts["last_send_error"], "TimeoutError: simulated TimeoutError");
  // keys_ is a set, so four attempts with the same key leave one entry; a new key for each try
  // would leave four.
  EXPECT_EQ(keys_.size(), 1u);  // one key for every attempt
  EXPECT_EQ(keys_.begin()->size(), 32u);
}

TEST_F(SendersTest, ARefusedLoginEndsAfterOneAttempt) {
  // Starting from 2 shows that a failure adds to the stored count, 2 + 1 = 3, rather than setting
  // it to 1.
  _write_runtime(json{{"consecutive_send_failures", 2}});
  fail_with("SMTPAuthenticationError");
  _send_async(cfg_, "s", "h", "t");
  flush_pending(1000);
  EXPECT_EQ(attempts_, 1);
  EXPECT_EQ(read_runtime()["consecutive_send_failures"], 3);
  EXPECT_LT(clock_.monotonic(), 1.0);  // no retry wait
}

TEST_F(SendersTest, SuccessAfterARetryClearsTheFailureCount) {
  _write_runtime(json{{"consecutive_send_failures", 2}});
  fail_with("ConnectionError", 2);
  _send_async(cfg_, "s", "h", "t");
  flush_pending(1000);
  EXPECT_EQ(attempts_, 2);
  json facts = read_runtime();
  EXPECT_EQ(facts["last_send_ok"], true);
  EXPECT_EQ(facts["last_send_error"], "");
  EXPECT_EQ(facts["consecutive_send_failures"], 0);
  // 13:35:28 plus 30 s is 13:35:58; leaving the last digit open lets the wait run over by a
  // second.
  EXPECT_EQ(facts["last_send_at"].get<std::string>().rfind("2026-10-08 13:35:5", 0), 0u);  // after the 30 s wait
}

TEST_F(SendersTest, MinimalNoticeIsMadeOncePerMessage) {
  // Still counts as minimal, so the value is trimmed and compared without regard to case.
  env_set("ORVIK_EMAIL_DETAIL", " Minimal ");
  std::vector<std::string> subjects;
  set_mail_send_function([&](const AlertConfig&, const std::string& subject, const std::string&,
                             const std::string& text, const std::string&, bool preminimalized) {
    // Tells the send step that the text is already the short notice. Without it, each retry would
    // shorten the notice again and leave another local copy.
    EXPECT_TRUE(preminimalized);
    // The clock moves on between the attempts, yet all three must name the file stamped 13:35:28,
    // which shows that the notice was built once, before the first try.
    EXPECT_NE(text.find("mail_local folder as 20261008_133528_000000_important-alert.txt"), std::string::npos)
        << text;
    {
      std::lock_guard lock(mutex_);
      subjects.push_back(subject);
    }
    if (++attempts_ < 3) throw Error("try again", "ConnectionError");
  });
  _send_async(cfg_, "IMPORTANT \u2014 IBKR DU1: AAPL unprotected", "<p>full</p>", "AAPL unprotected at 10:02");
  flush_pending(1000);
  EXPECT_EQ(attempts_, 3);
  EXPECT_EQ(subjects, std::vector<std::string>(3, "Orvik Trader - Important alert"));
  std::vector<std::filesystem::path> copies;
  for (const auto& e : std::filesystem::directory_iterator(mail_local_dir())) copies.push_back(e.path());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(slurp(copies[0]), "IMPORTANT \u2014 IBKR DU1: AAPL unprotected\n\nAAPL unprotected at 10:02");
}

TEST_F(SendersTest, ExitWhileWaitingForARetryGivesUpAtOnce) {
  HoldingClock clock(start_time());
  set_service_clock(&clock);
  clock.arm(31.0);  // past the first 30 s wait: the sender is in its 120 s wait
  fail_with("ConnectionError");
  _send_async(cfg_, "IBKR DU1: waiting", "h", "t");
  // Without this, the exit could begin during the first wait and the sender would end after one
  // attempt instead of two.
  clock.wait_held();
  flush_pending_at_exit();
  clock.release();
  EXPECT_EQ(attempts_, 2);
  // A third attempt would be due at 150 s, so a smaller reading shows that the wait was cut short.
  EXPECT_LT(clock.monotonic(), 30.0 + 120.0);
  EXPECT_EQ(lines_with("send not retried: process exiting | subject='IBKR DU1: waiting'"), 1);
  EXPECT_EQ(read_runtime()["last_send_error"], "not retried: process exiting");
  // The sender gave up by itself within the exit wait, so it does not count as still sending.
  EXPECT_EQ(lines_with("were still sending"), 0);
  // The local clock is destroyed when this test returns, while TearDown still flushes on the
  // installed clock.
  set_service_clock(&clock_);
}

// Imitates a send that hangs: each call waits until open() and then returns as a success. A
// waiting sender uses this object's mutex, so a test has to open it and flush before the object
// goes out of scope.
class BlockingSend {
 public:
  MailSendFn fn() {
    return [this](const AlertConfig&, const std::string&, const std::string&, const std::string&,
                  const std::string&, bool) {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return open_; });
    };
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST_F(SendersTest, ASenderStillSendingAtExitIsCutOffAfterTheExitWait) {
  BlockingSend blocking;
  set_mail_send_function(blocking.fn());
  _send_async(cfg_, "s", "h", "t");
  double start = clock_.monotonic();
  flush_pending_at_exit();
  // The small margin allows for rounding in the floating-point clock.
  EXPECT_GE(clock_.monotonic() - start, EXIT_FLUSH_TIMEOUT_S - 1e-6);
  EXPECT_EQ(lines_with("1 alert e-mail(s) were still sending when the process exited (exit wait 45 s); "
                       "they may not have been delivered."),
            1);
  EXPECT_EQ(read_runtime()["last_send_error"], "process exited while the e-mail was still sending");
  // From here the send returns normally; a sender that did not check for the exit would now record
  // a success over the drain's entry.
  blocking.open();
  flush_pending(10);
  // The cut-off sender recorded nothing once the process had begun to exit.
  EXPECT_EQ(read_runtime()["last_send_error"], "process exited while the e-mail was still sending");
  EXPECT_EQ(lines_with("send failed"), 0);
}

TEST_F(SendersTest, FlushThenExitWaitsFortyFiveSecondsInAll) {
  BlockingSend blocking;
  set_mail_send_function(blocking.fn());
  _send_async(cfg_, "s", "h", "t");
  double start = clock_.monotonic();
  // Uses up the whole exit allowance. The drain that follows takes this time into account, so the
  // two waits together stay near 45 s instead of reaching 90 s.
  EXPECT_EQ(flush_pending(45), 1u);
  double after_flush = clock_.monotonic();
  EXPECT_GE(after_flush - start, 45.0 - 1e-6);
  flush_pending_at_exit();
  EXPECT_LT(clock_.monotonic() - after_flush, 1.0);
  // Logged once, although both calls gave up on the same sender.
  EXPECT_EQ(lines_with("1 alert e-mail(s) were still sending"), 1);
  blocking.open();
  flush_pending(10);
}

TEST_F(SendersTest, FlushWithoutTimeWaitsForNothingAndLeavesTheExitWait) {
  BlockingSend blocking;
  set_mail_send_function(blocking.fn());
  _send_async(cfg_, "s", "h", "t");
  EXPECT_EQ(flush_pending(0), 1u);
  // An exact comparison works because the simulated clock starts at 0 and a flush without time
  // must not sleep at all.
  EXPECT_EQ(clock_.monotonic(), 0.0);
  double start = clock_.monotonic();
  flush_pending_at_exit();  // still gives the sender its 45 s
  EXPECT_GE(clock_.monotonic() - start, EXIT_FLUSH_TIMEOUT_S - 1e-6);
  blocking.open();
  flush_pending(10);
}

TEST_F(SendersTest, NoNewSenderStartsOnceTheProcessIsExiting) {
  fail_with("TimeoutError");
  // Even with nothing pending, the drain marks the process as exiting; the mark stays until
  // TearDown resets it.
  flush_pending_at_exit();
  auto sender = _send_async(cfg_, "late", "h", "t");
  EXPECT_FALSE(sender->started());
  EXPECT_EQ(attempts_, 0);
}

TEST_F(SendersTest, HealthText) {
  auto health = email_health();
  EXPECT_FALSE(health.first);
  EXPECT_EQ(health.second.rfind("E-mail alerts are NOT configured", 0), 0u);
  EXPECT_NE(health.second.find("\u2014 you will receive NO e-mails from the bot."), std::string::npos);
  env_set("SMTP_HOST", "smtp.example.test");
  env_set("SMTP_USER", "bot@example.test");
  env_set("SMTP_PASSWORD", "pw");
  // A configured transport with no send yet counts as healthy. After that the last recorded result
  // decides, so a failure turns the answer to false and a later success turns it back.
  EXPECT_EQ(email_health(),
            std::make_pair(true, std::string("E-mail alerts configured (no e-mail sent yet \u2014 use "
                                             "'Send Test Email' to confirm).")));
  _record_send_result(false, "SMTPAuthenticationError: refused");
  EXPECT_EQ(email_health(),
            std::make_pair(false, std::string("E-mail alerts are NOT working \u2014 the last send failed at "
                                              "2026-10-08 13:35:28 ET (SMTPAuthenticationError: refused). "
                                              "Use 'Send Test Email' to re-check.")));
  _record_send_result(true);
  EXPECT_EQ(email_health(), std::make_pair(true, std::string("E-mail alerts OK (last sent 2026-10-08 13:35:28 ET).")));
}

}  // namespace
}  // namespace orvik::test

namespace orvik::test {
namespace {

// The child re-runs the test from its start (threadsafe style) and finds the parent's data
// folder here: it does not overwrite the value it inherited.
constexpr const char* kChildDataVar = "ORVIK_SENDERS_TEST_CHILD_DATA";

TEST_F(SendersTest, AProcessExitsCleanlyWhileASenderIsStillSending) {
  // This style starts the binary afresh for the child instead of carrying on after a bare fork,
  // which suits a test that uses threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::setenv(kChildDataVar, data().c_str(), 0);
  // The child's fixture has a data folder of its own, so the child switches to the parent's, where
  // the checks after the exit look. std::exit does not unwind the stack or run TearDown, so the
  // fixture's clock is still there for the exit handlers.
  EXPECT_EXIT(
      {
        env_set("ORVIK_TRADER_DATA", std::getenv(kChildDataVar));
        // Lives past the exit on purpose: the stuck sender still waits on it.
        auto* stuck = new BlockingSend;
        set_mail_send_function(stuck->fn());
        _send_async(cfg_, "IBKR DU1: stuck", "h", "t");
        std::exit(0);  // the exit drain runs from the process's exit handlers
      },
      ::testing::ExitedWithCode(0), "");
  ::unsetenv(kChildDataVar);
  EXPECT_EQ(lines_with("1 alert e-mail(s) were still sending when the process exited (exit wait 45 s)"), 1);
  EXPECT_EQ(read_runtime()["last_send_error"], "process exited while the e-mail was still sending");
}

}  // namespace
}  // namespace orvik::test

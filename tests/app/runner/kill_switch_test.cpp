// The administrator's STOP during regular hours: the mailbox poll (against a real IMAP
// server on loopback) and the once-a-day entries-blocked notice.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "live/dovecot_fixture.h"
#include "live/mail_fixture.h"
#include "orvik_trader/app/runner/kill_switch.h"
#include "orvik_trader/live/alerts/remote_control.h"

namespace orvik::app::runner {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Both the configured super user and the sender of the STOP mail; the two must agree for the
// command to be obeyed.
const std::string kAdmin = "admin@example.org";
constexpr const char* kToday = "2026-10-08";  // the alert fixture's Thursday

struct SentMail {
  std::string to, subject, text;
};

// Replaces the mail send function with one that records, so the alert path runs up to the point of
// delivery. Subclasses and tests choose whether a transport is configured and read the results
// through sent().
class KillSwitchTest : public test::MailFixture {
 protected:
  void SetUp() override {
    MailFixture::SetUp();
    env_set("ORVIK_SUPER_USER_EMAIL", kAdmin);
    env_set("ORVIK_COMMAND_EMAIL", "bot@example.test");
    live::_reset_remote_control_for_tests();
    live::set_mail_send_function([this](const live::AlertConfig& cfg, const std::string& subject, const std::string&,
                                        const std::string& text, const std::string&, bool) {
      // The queue may deliver from another thread, so the list is guarded by a mutex.
      std::lock_guard lock(sent_mutex_);
      sent_.push_back({cfg.email, subject, text});
    });
  }
  // The IMAP port override and the remote-control state are process-wide, so they are put back
  // before the base fixture goes.
  void TearDown() override {
    live::_set_imap_port(std::nullopt);
    live::_reset_remote_control_for_tests();
    MailFixture::TearDown();
  }
  // A mail transport the alert path takes (the send function above stands for it).
  void transport(bool on) {
    if (on) {
      // Nothing listens on this port. The settings only have to look complete, since the recording
      // function takes the mail instead.
      use_smtp_at(test::unused_loopback_port(), "bot@example.test", "s3cret-pass");
    } else {
      env_set("SMTP_HOST", "");
    }
  }
  // Waits for queued mail before taking the lock. Flushing while holding it would block the send
  // function, which needs the same lock. The list is returned as a copy and is not cleared, so
  // later calls include earlier mails.
  std::vector<SentMail> sent() {
    live::flush_pending(60);
    std::lock_guard lock(sent_mutex_);
    return sent_;
  }
  void forget_sent() {
    live::flush_pending(60);
    std::lock_guard lock(sent_mutex_);
    sent_.clear();
  }
  // Reads the stamp from the runtime record; a missing key or a value that is not a string counts
  // as not stamped.
  std::string stamped() {
    const json facts = live::read_runtime();
    const auto it = facts.find(live::ENTRIES_BLOCKED_DATE_KEY);
    return it != facts.end() && it->is_string() ? it->get<std::string>() : "";
  }

  std::vector<std::string> lines;
  Status status = [this](std::string_view l) { lines.emplace_back(l); };

 private:
  std::mutex sent_mutex_;
  std::vector<SentMail> sent_;
};

// One row for the entries-blocked notice: the state before the call, then the expected return
// value, stamp, recipient and account in the subject.
struct NoticeCase {
  const char* name;
  bool transport;
  const char* alert_email;  // the investor's saved address
  const char* stamped_before;
  std::optional<std::string> account;
  bool result;
  const char* stamped_after;
  const char* to;  // "" when nothing goes out
  const char* subject_account;
};

// The return value means that today's notice is taken care of, not that this call sent it: the
// "already sent today" row returns true without a mail. A stamp of 2026-10-07 does not count for
// October 8. The given account is trimmed, so "  U777 " appears as "U777".
TEST_F(KillSwitchTest, EntriesBlockedNoticeIsStampedOnlyWhenQueued) {
  const std::vector<NoticeCase> cases = {
      // Nothing took it: not stamped, so the next wake tries again.
      {"no transport", false, "ann@example.test", "", "U777", false, "", "", ""},
      {"sent for the given account", true, "ann@example.test", "", "  U777 ", true, kToday, "ann@example.test", "U777"},
      {"already sent today", true, "ann@example.test", kToday, "U777", true, kToday, "", ""},
      {"sent yesterday", true, "ann@example.test", "2026-10-07", "U777", true, kToday, "ann@example.test", "U777"},
      {"no account given: the resolved one", true, "ann@example.test", "", std::nullopt, true, kToday,
       "ann@example.test", "DU1234567"},
      {"no investor address: the administrator", true, "", "", "U777", true, kToday, "admin@example.org", "U777"},
  };
  for (const NoticeCase& c : cases) {
    SCOPED_TRACE(c.name);
    transport(c.transport);
    save_alerts("detail", c.alert_email);
    live::stamp_entries_blocked(c.stamped_before);
    // The rows share one fixture, so mail left from the row before must be dropped or the count
    // below would be wrong.
    forget_sent();
    SimulatedClock clock(start_time());
    EXPECT_EQ(_alert_entries_blocked(status, c.account, clock), c.result);
    EXPECT_EQ(stamped(), c.stamped_after);
    const std::vector<SentMail> mails = sent();
    if (std::string(c.to).empty()) {
      EXPECT_TRUE(mails.empty());
      continue;
    }
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].to, c.to);
    // A detail mail: no IMPORTANT in front.
    EXPECT_THAT(mails[0].subject,
                StartsWith(std::string("IBKR ") + c.subject_account + ": A STOP command was received DURING"));
    EXPECT_THAT(mails[0].text, HasSubstr(std::string("(account ") + c.subject_account + ")"));
  }
}

// The first call fails and leaves no stamp, so the second, with a transport, sends and stamps. The
// third finds the stamp and returns true without sending, which leaves one mail for three calls.
TEST_F(KillSwitchTest, ANoticeNoTransportTookGoesOutAtTheNextCall) {
  SimulatedClock clock(start_time());
  transport(false);
  EXPECT_FALSE(_alert_entries_blocked(status, "U777", clock));
  EXPECT_FALSE(live::entries_blocked_today(kToday));
  transport(true);
  EXPECT_TRUE(_alert_entries_blocked(status, "U777", clock));
  EXPECT_TRUE(live::entries_blocked_today(kToday));
  EXPECT_TRUE(_alert_entries_blocked(status, "U777", clock));
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(KillSwitchTest, PollWithoutAMailboxReportsTheFreezeAsItStands) {
  SimulatedClock clock(start_time());
  env_set("IMAP_HOST", "");  // no mailbox to read: the poll is skipped quietly
  EXPECT_FALSE(_poll_kill_switch(status, "RTH monitor", clock));
  // The freeze is set directly, without a mail. The poll's answer therefore comes from the stored
  // state, not from having read a command, and it stays true for callers when the mailbox cannot
  // be used.
  live::set_control(true, "DU1234567", "STOP e-mail from admin@example.org");
  EXPECT_TRUE(_poll_kill_switch(status, "RTH monitor", clock));
  EXPECT_TRUE(lines.empty());
}

// Builds a complete message with CRLF line ends. The first header carries the receiving server's
// verdict, and its name, mx.example.test, must match the IMAP_AUTHSERV_ID set by the fixture
// below. The signing domain matches the sender's domain.
std::string raw_stop(const std::string& subject) {
  return "Authentication-Results: mx.example.test; dkim=pass header.d=example.org; dmarc=pass "
         "header.from=example.org\r\nFrom: " +
         kAdmin + "\r\nTo: bot@example.test\r\nSubject: " + subject +
         "\r\nDate: Thu, 8 Oct 2026 12:00:00 -0400\r\nMessage-ID: <stop-1@example.org>\r\n\r\nstop\r\n";
}

class E2EKillSwitchPoll : public KillSwitchTest {
 protected:
  void SetUp() override {
    KillSwitchTest::SetUp();
    // The skip returns from SetUp at once, so the server pointer stays null. TearDown still runs,
    // and resetting a null pointer does nothing.
    if (auto missing = test::dovecot_missing()) GTEST_SKIP() << "no real IMAP server here: " << *missing;
    server_ = std::make_unique<test::DovecotServer>(ca_);
    env_set("IMAP_HOST", "127.0.0.1");
    // The receiving server's verdict in the mail is under its own name, not its host's.
    env_set("IMAP_AUTHSERV_ID", "mx.example.test");
    // The port is known only once the server has been constructed, so the override has to come
    // after it.
    live::_set_imap_port(server_->port());
    transport(true);
  }
  // The server stops first, while the rest of the fixture is still in place; the base then clears
  // the port override.
  void TearDown() override {
    server_.reset();
    KillSwitchTest::TearDown();
  }
  std::unique_ptr<test::DovecotServer> server_;
};

TEST_F(E2EKillSwitchPoll, AStopInRegularHoursFreezesAndBlocksOnlyTodaysEntries) {
  SimulatedClock clock(start_time());
  // Polling the empty mailbox first shows that the freeze seen later comes from the delivered
  // mail.
  EXPECT_FALSE(_poll_kill_switch(status, "RTH monitor", clock));
  EXPECT_FALSE(live::entries_blocked_today(kToday));

  // The mail is dated three minutes before the simulated now, so it counts as a recent command.
  // The returned handle is used to check that the poll marked it as seen.
  const std::string stop = server_->deliver(raw_stop("STOP DU1234567"), start_time() - std::chrono::minutes(3));
  EXPECT_TRUE(_poll_kill_switch(status, "RTH monitor", clock));
  EXPECT_TRUE(server_->seen(stop));
  EXPECT_TRUE(live::is_frozen());
  // The rest of today holds back only new entries; the full freeze comes at the nightly check.
  EXPECT_TRUE(live::stop_limited_to_entries(kToday));
  EXPECT_TRUE(live::entries_blocked_today(kToday));
  std::size_t notices = 0;
  // The poll itself sent the notice; other mails may go out as well, so only those with this
  // subject are counted.
  for (const SentMail& m : sent())
    if (m.subject.find("A STOP command was received DURING") != std::string::npos) ++notices;
  EXPECT_EQ(notices, 1u);
  // The monitor's own notice finds it sent already.
  EXPECT_TRUE(_alert_entries_blocked(status, std::nullopt, clock));
  // Starts again from zero because sent() returns the whole list, the first notice included. A
  // total of one therefore means that the call above added none.
  notices = 0;
  for (const SentMail& m : sent())
    if (m.subject.find("A STOP command was received DURING") != std::string::npos) ++notices;
  EXPECT_EQ(notices, 1u);
  // Later polls keep reporting the freeze.
  EXPECT_TRUE(_poll_kill_switch(status, "RTH monitor", clock));
}

}  // namespace
}  // namespace orvik::app::runner

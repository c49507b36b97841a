// Remote STOP and START against a real IMAP server (dovecot) on loopback: which mails are
// obeyed, which stay unseen, and that nothing logs in to a server that fails verification.
#include <filesystem>
#include <mutex>

#include <date/date.h>

#include "live/aiosmtpd_fixture.h"
#include "live/dovecot_fixture.h"
#include "live/mail_fixture.h"
#include "orvik_trader/live/alerts/remote_control.h"

namespace orvik::test {
namespace {

using namespace orvik::live;

const std::string kAdmin = "admin@example.org";
// The first word names the server that gave the verdict. It has to equal IMAP_AUTHSERV_ID, set in
// SetUp, for the verdict to count.
const std::string kPassing = "mx.example.test; spf=pass smtp.mailfrom=example.org; dkim=pass header.d=example.org; "
                             "dmarc=pass header.from=example.org";

// Builds a complete mail whose Authentication-Results fields stand on top in the order given, so
// the first one is the uppermost. An empty list gives a mail without any verdict. The Message-ID
// is derived from sender and subject, so two mails that share both also share the ID.
std::string raw_mail(const std::string& from, const std::string& subject,
                     const std::vector<std::string>& auth_results = {kPassing}) {
  std::string m;
  for (const auto& ar : auth_results) m += "Authentication-Results: " + ar + "\r\n";
  m += "From: " + from + "\r\nTo: bot@example.test\r\nSubject: " + subject +
       "\r\nDate: Thu, 8 Oct 2026 12:00:00 -0400\r\nMessage-ID: <" + std::to_string(std::hash<std::string>{}(from + subject)) +
       "@example.org>\r\n\r\nsent from the admin console\r\n";
  return m;
}

// Has to equal the Date line in raw_mail character for character. Otherwise with_date finds
// nothing to replace and the mail keeps its old date.
const std::string kFixedDate = "Date: Thu, 8 Oct 2026 12:00:00 -0400\r\n";

// The mail with its Date field set to `sent`.
std::string with_date(std::string raw, SysTime sent) {
  // Cut to whole seconds, because %S would otherwise print the fraction as well.
  const std::string date =
      "Date: " + date::format("%a, %d %b %Y %H:%M:%S +0000", date::floor<std::chrono::seconds>(sent)) + "\r\n";
  const auto at = raw.find(kFixedDate);
  if (at != std::string::npos) raw.replace(at, kFixedDate.size(), date);
  return raw;
}

// One notification as the mail hook received it; nothing is really sent.
struct SentMail {
  std::string to;
  std::string subject;
  std::string text;
};

// Runs each test against its own dovecot process, with the administrator, the mailbox and the port
// set through the same settings the bot reads. Notifications to the investor are caught by a hook,
// while confirmations to the administrator go through SMTP. Tests deliver mails with chosen
// arrival times, call check() and then look at the log lines, the seen flags and the freeze state.
class E2ERemoteControl : public MailFixture {
 protected:
  void SetUp() override {
    MailFixture::SetUp();
    // The skip leaves SetUp at once, but TearDown still runs, so it has to cope with a server_
    // that was never made.
    if (auto missing = dovecot_missing()) GTEST_SKIP() << "no real IMAP server here: " << *missing;
    env_set("ORVIK_SUPER_USER_EMAIL", kAdmin);
    env_set("ORVIK_COMMAND_EMAIL", "bot@example.test");
    _reset_remote_control_for_tests();
    server_ = std::make_unique<DovecotServer>(ca_);
    env_set("IMAP_HOST", "127.0.0.1");
    // The receiving server's verdicts in these mails are under its own name, not its host's.
    env_set("IMAP_AUTHSERV_ID", "mx.example.test");
    _set_imap_port(server_->port());
    // Confirmations go out over SMTP at once; with nothing listening they fail and say so.
    use_smtp_at(unused_loopback_port(), "bot@example.test", "s3cret-pass");
    // Keeps recipient, subject and plain text only. The list is locked here and in
    // notifications().
    set_mail_send_function([this](const AlertConfig& cfg, const std::string& subject, const std::string&,
                                  const std::string& text, const std::string&, bool) {
      std::lock_guard lock(sent_mutex_);
      sent_.push_back({cfg.email, subject, text});
    });
  }
  void TearDown() override {
    _set_imap_port(std::nullopt);
    _reset_remote_control_for_tests();
    server_.reset();
    MailFixture::TearDown();
  }

  // Delivered at `arrival`, written by its sender a minute before.
  std::string deliver(const std::string& raw, SysTime arrival) {
    return server_->deliver(with_date(raw, arrival - std::chrono::minutes(1)), arrival);
  }
  // The lines are cleared first, so has_line() speaks only of the latest check.
  std::string check(bool session_open = false, const std::string& session_date = "") {
    lines_.clear();
    return check_email_commands("U123", [this](std::string_view l) { lines_.emplace_back(l); }, session_open,
                                session_date);
  }
  SysTime minutes_ago(int m) const { return start_time() - std::chrono::minutes(m); }
  // Whole seconds, the precision of a mail's Date, as a double to compare with the numbers in the
  // control file.
  static double epoch_of(SysTime t) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  }
  std::vector<SentMail> notifications() {
    // Pending mails are pushed out first; otherwise one still queued would be missing from the
    // copy.
    flush_pending(60);
    std::lock_guard lock(sent_mutex_);
    return sent_;
  }
  bool has_line(const std::string& part) const {
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

  // Held by pointer so that a test can replace the server, and with it the mailbox, in mid-run.
  std::unique_ptr<DovecotServer> server_;
  std::vector<std::string> lines_;
  std::mutex sent_mutex_;
  std::vector<SentMail> sent_;
};

TEST_F(E2ERemoteControl, StopThenStartFromTheAdministratorAreObeyedAndConfirmed) {
  // With aiosmtpd installed the confirmations are really delivered and examined. Without it the
  // SMTP port stays dead, and the test expects the line that reports the failure.
  std::optional<AiosmtpdServer> smtp;
  if (!aiosmtpd_missing()) {
    smtp.emplace(ca_, AiosmtpdOptions{});
    use_smtp_at(smtp->port(), "bot@example.test", "s3cret-pass");
  }
  // The comma inside the quoted display name must not split the address.
  auto stop = deliver(raw_mail("\"Admin, The\" <admin@example.org>", "STOP U123"), minutes_ago(30));
  std::string summary = check();
  EXPECT_EQ(summary, "STOP U123 -> trading DEACTIVATED (no trading AND no position management)");
  EXPECT_TRUE(has_line("remote-control: STOP U123 -> trading DEACTIVATED (no trading AND no position management)."));
  EXPECT_TRUE(server_->seen(stop));
  EXPECT_TRUE(live::is_frozen());
  EXPECT_EQ(frozen_account(), "U123");
  EXPECT_EQ(read_control()["reason"], "STOP e-mail from admin@example.org");
  // This is the arrival time. The Date in the mail is a minute earlier, 31 minutes ago.
  EXPECT_EQ(last_command_epoch(), epoch_of(minutes_ago(30)));
  // The check ran with no session open, so the stop is a full freeze and names no session.
  EXPECT_FALSE(read_control().contains(ENTRIES_ONLY_SESSION_KEY));
  // Set by the alert about the freeze, and back to 0 once START is obeyed, as checked below.
  EXPECT_GT(last_frozen_alert_epoch(), 0.0);
  auto sent = notifications();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, "ann@example.test");  // the investor's alert address first
  // rfind with position 0 matches only at the very start, so this tests for a prefix.
  EXPECT_EQ(sent[0].subject.rfind("IMPORTANT", 0), 0u);
  EXPECT_NE(sent[0].text.find(std::string(DEACTIVATED_MESSAGE) + " (account U123)"), std::string::npos);

  // Command and account are accepted in lower case.
  auto start = deliver(raw_mail("Admin <admin@example.org>", "start u123"), minutes_ago(10));
  EXPECT_EQ(check(), "START U123 -> trading re-enabled");
  EXPECT_TRUE(server_->seen(start));
  EXPECT_FALSE(live::is_frozen());
  EXPECT_EQ(last_command_epoch(), epoch_of(minutes_ago(10)));
  EXPECT_EQ(last_frozen_alert_epoch(), 0.0);

  if (smtp) {
    auto messages = smtp->messages();
    // One confirmation for the STOP and one for the START. The investor's alert goes to the hook
    // and is not among them.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].rcpt_tos, std::vector<std::string>{kAdmin});
    EXPECT_NE(messages[0].content.find("Subject: Trading bot U123 STOPPED\r\n"), std::string::npos);
    EXPECT_NE(messages[1].content.find("Subject: Trading bot U123 STARTED\r\n"), std::string::npos);
  } else {
    EXPECT_TRUE(has_line("remote-control: could not send confirmation 'Trading bot U123 STARTED'"));
  }
  // Both mails are marked seen, so a further check does not apply them again.
  EXPECT_EQ(check(), "remote-control: no new super-user commands.");
}

TEST_F(E2ERemoteControl, StopDuringTheSessionKeepsItsSessionApartFromTheFreeze) {
  auto stop = deliver(raw_mail(kAdmin, "STOP U123"), minutes_ago(5));
  // With a session open the same STOP blocks new entries only, though the freeze itself is already
  // set. The date says which session that limit belongs to.
  EXPECT_EQ(check(true, "2026-10-08"),
            "STOP U123 -> NEW ENTRIES BLOCKED for the rest of today (full freeze at the nightly check)");
  EXPECT_TRUE(server_->seen(stop));
  EXPECT_TRUE(live::is_frozen());
  EXPECT_TRUE(has_line("could not send confirmation 'Trading bot U123 STOPPED'"));  // nothing listens for SMTP
  auto sent = notifications();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].subject.rfind("IBKR U123: A STOP command was received DURING", 0), 0u);  // a detail mail
  EXPECT_TRUE(entries_blocked_today("2026-10-08"));
  // A runner restarted in this session reads the freeze as entries-only from the file alone,
  // also when the alert marker is gone.
  stamp_entries_blocked("");
  EXPECT_TRUE(stop_limited_to_entries("2026-10-08"));
  EXPECT_FALSE(stop_limited_to_entries("2026-10-09"));
}

TEST_F(E2ERemoteControl, CommandsNotProvablyFromTheAdministratorStayUnseen) {
  struct Case {
    const char* name;
    std::string from;
    std::vector<std::string> auth_results;
    const char* reason;
  };
  // Each case breaks one link of the proof. In the second, a passing verdict under the right
  // server name stands below the failing one, so the upper one must decide. In the fourth the
  // verdict passes but names another server. The last two put the administrator's address where a
  // plain text search would find it, inside a longer address and in a display name.
  const std::vector<Case> cases = {
      {"forged From, DMARC fails", kAdmin, {"mx.example.test; dkim=none; dmarc=fail header.from=example.org"},
       "shows neither DMARC nor a DKIM signature of example.org passing"},
      {"the sender's own verdict below the server's",
       "The Admin <admin@example.org>",
       {"mx.example.test; dmarc=fail header.from=example.org", kPassing},
       "shows neither DMARC nor a DKIM signature"},
      {"no verdict at all", kAdmin, {}, "added no Authentication-Results"},
      {"the mail's own verdict, the receiving server adding none", kAdmin,
       {"attacker.invalid; dkim=pass header.d=example.org; dmarc=pass header.from=example.org"},
       "the receiving server (mx.example.test) added no Authentication-Results"},
      {"the address only contains the administrator's", "evil-admin@example.org", {kPassing},
       "it is from evil-admin@example.org, not from the administrator"},
      {"the administrator's address as display name", "\"admin@example.org\" <mallory@example.net>", {kPassing},
       "it is from mallory@example.net"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = deliver(raw_mail(c.from, "STOP U123", c.auth_results), minutes_ago(5));
    EXPECT_EQ(check(), "remote-control: no new super-user commands.");
    // A refused command stays unseen, unlike a stale one, so it remains visible in the mailbox as
    // unread.
    EXPECT_FALSE(server_->seen(id));
    EXPECT_FALSE(live::is_frozen());
    EXPECT_TRUE(has_line(std::string("remote-control: left a STOP U123 unseen and did not obey it: ")));
    EXPECT_TRUE(has_line(c.reason)) << (lines_.empty() ? "" : lines_.back());
    // A fresh mailbox, so that the next case's lines are its own.
    server_.reset();
    server_ = std::make_unique<DovecotServer>(ca_);
    // The new server listens on its own port, so the override has to follow it.
    _set_imap_port(server_->port());
  }
  EXPECT_TRUE(notifications().empty());
}

TEST_F(E2ERemoteControl, TheReceivingServerIsTheMailboxHostUnlessTheSettingNamesIt) {
  env_unset("IMAP_AUTHSERV_ID");
  auto named_otherwise = deliver(raw_mail(kAdmin, "STOP U123"), minutes_ago(6));
  auto by_the_host = deliver(
      raw_mail(kAdmin, "STOP U123", {"127.0.0.1; dkim=pass header.d=example.org; dmarc=pass header.from=example.org"}),
      minutes_ago(5));
  EXPECT_EQ(check(), "STOP U123 -> trading DEACTIVATED (no trading AND no position management)");
  EXPECT_FALSE(server_->seen(named_otherwise));
  EXPECT_TRUE(has_line("the receiving server (127.0.0.1) added no Authentication-Results"));
  EXPECT_TRUE(server_->seen(by_the_host));
}

// A genuine signed command sent again later arrives anew, but its own Date stays the one
// its sender wrote: after a newer command it is not obeyed, also where the freeze file was
// written before the Date was kept.
TEST_F(E2ERemoteControl, AGenuineStopSentAgainAfterANewerStartIsNotObeyed) {
  // The second round starts from a control file without the last command's Date, so the stale Date
  // must be caught by other means.
  for (const bool date_kept : {true, false}) {
    SCOPED_TRACE(date_kept ? "the last command's Date kept" : "a freeze file from before");
    // Kept as one string, so the second delivery is the same mail to the byte and only its arrival
    // differs.
    const std::string stop = with_date(raw_mail(kAdmin, "STOP U123"), minutes_ago(31));
    if (date_kept) {
      server_->deliver(stop, minutes_ago(30));
      EXPECT_EQ(check(), "STOP U123 -> trading DEACTIVATED (no trading AND no position management)");
      deliver(raw_mail(kAdmin, "START U123"), minutes_ago(10));
      EXPECT_EQ(check(), "START U123 -> trading re-enabled");
      // The START arrived 10 minutes ago and was dated a minute earlier; the Date is what this key
      // holds.
      EXPECT_EQ(read_control()[std::string(LAST_COMMAND_DATE_KEY)], epoch_of(minutes_ago(11)));
    } else {
      // Called without a Date, which leaves the key out. The STOP, dated 31 minutes ago, is still
      // older than this command of 10 minutes ago.
      set_control(false, "U123", "START e-mail from admin@example.org", epoch_of(minutes_ago(10)));
      ASSERT_FALSE(read_control().contains(std::string(LAST_COMMAND_DATE_KEY)));
    }
    ASSERT_FALSE(live::is_frozen());
    // Sent again now: a new arrival time, the old Date.
    auto again = server_->deliver(stop, start_time());
    EXPECT_EQ(check(), "remote-control: no new super-user commands.");
    EXPECT_FALSE(live::is_frozen());
    // A stale command is marked seen and done with. The mail with two Dates below is refused as
    // unproven and stays unseen.
    EXPECT_TRUE(server_->seen(again));
    EXPECT_TRUE(
        has_line("remote-control: ignored a stale STOP U123 (its Date is not later than the last applied command's)."));
    // A second Date put above the signed one is no way round it.
    auto redated = server_->deliver(
        "Date: " + date::format("%a, %d %b %Y %H:%M:%S +0000", date::floor<std::chrono::seconds>(start_time())) +
            "\r\n" + stop,
        start_time());
    EXPECT_EQ(check(), "remote-control: no new super-user commands.");
    EXPECT_FALSE(live::is_frozen());
    EXPECT_FALSE(server_->seen(redated));
    EXPECT_TRUE(has_line("did not obey it: it has more than one Date field"));
    // A fresh mailbox and freeze file for the next case.
    server_.reset();
    server_ = std::make_unique<DovecotServer>(ca_);
    _set_imap_port(server_->port());
    // Otherwise the first round's Date would still be in the file and the second round would not
    // test its absence.
    std::filesystem::remove(bot_control_path());
  }
}

TEST_F(E2ERemoteControl, AnotherAccountsCommandStaysUnseenAndUnreported) {
  auto other = deliver(raw_mail(kAdmin, "STOP U999"), minutes_ago(5));
  auto chatter = deliver(raw_mail(kAdmin, "Re: STOP U123"), minutes_ago(4));
  EXPECT_EQ(check(), "remote-control: no new super-user commands.");
  // A command for another account is not this bot's to mark as read, and it leaves no log line
  // either.
  EXPECT_FALSE(server_->seen(other));
  EXPECT_TRUE(server_->seen(chatter));  // the administrator's non-command is done with
  EXPECT_FALSE(live::is_frozen());
  EXPECT_TRUE(lines_.empty());
}

TEST_F(E2ERemoteControl, StaleCommandsAreIgnoredAndAFutureArrivalCountsAsNow) {
  set_control(false, "U123", "START e-mail from admin@example.org", epoch_of(minutes_ago(20)));
  // Arrives at exactly the time of the last command. Equal counts as stale; a command must be
  // strictly later.
  auto equal = deliver(raw_mail(kAdmin, "STOP U123"), minutes_ago(20));
  EXPECT_EQ(check(), "remote-control: no new super-user commands.");
  EXPECT_TRUE(server_->seen(equal));
  EXPECT_FALSE(live::is_frozen());
  EXPECT_TRUE(has_line("remote-control: ignored a stale STOP U123 (older than the last applied command)."));

  // A mail stamped a day ahead is applied as of now, so it cannot shadow later commands.
  server_->deliver(with_date(raw_mail(kAdmin, "STOP U123"), start_time() - std::chrono::minutes(1)),
                   start_time() + std::chrono::hours(24));
  check();
  EXPECT_TRUE(live::is_frozen());
  // The recorded time is the present one, not the arrival a day ahead. Had that been stored, the
  // START below would count as older and be ignored.
  EXPECT_EQ(last_command_epoch(), epoch_of(start_time()));
  clock_.advance(std::chrono::minutes(5));
  // Arrives after the time recorded for the STOP, and its Date is later than the STOP's, so
  // neither test for staleness drops it.
  deliver(raw_mail(kAdmin, "START U123"), start_time() + std::chrono::minutes(1));
  EXPECT_EQ(check(), "START U123 -> trading re-enabled");
  EXPECT_FALSE(live::is_frozen());
}

TEST_F(E2ERemoteControl, OnlyTheNewestFiftyUnseenMailsAreLookedAt) {
  std::vector<std::string> ids;
  // The ten oldest are commands; the fifty newest are not.
  for (int i = 0; i < 60; ++i) {
    // Arrivals run from 120 minutes ago for mail 0 to 61 minutes ago for mail 59, so a higher
    // index is a newer mail.
    ids.push_back(deliver(raw_mail(kAdmin, i < 10 ? "STOP U123" : "note " + std::to_string(i)),
                                   minutes_ago(120 - i)));
  }
  EXPECT_EQ(check(), "remote-control: no new super-user commands.");
  // The fifty notes were looked at and marked seen. The ten commands lay beyond the limit and were
  // not touched.
  for (int i = 0; i < 60; ++i) EXPECT_EQ(server_->seen(ids[i]), i >= 10) << i;
  EXPECT_FALSE(live::is_frozen());
  EXPECT_NE(check().find("STOP U123 -> trading DEACTIVATED"), std::string::npos);  // the ten are next
}

TEST_F(E2ERemoteControl, NoLoginToAServerThatFailsVerification) {
  // An authority the fixture does not trust. The server made from it presents a certificate that
  // cannot be verified.
  TestCa stranger;
  server_.reset();
  server_ = std::make_unique<DovecotServer>(stranger);
  _set_imap_port(server_->port());
  auto id = deliver(raw_mail(kAdmin, "STOP U123"), minutes_ago(5));
  std::string summary = check();
  EXPECT_EQ(summary.rfind("remote-control: inbox check failed (SSLCertVerificationError: certificate verify failed", 0), 0u)
      << summary;
  EXPECT_EQ(summary.find("s3cret-pass"), std::string::npos);
  auto closed = server_->wait_for_log({"imap-login", "Disconnected"});
  ASSERT_TRUE(closed) << server_->log_text();
  // The server's own log shows that the connection ended before any login, which the bot's summary
  // alone could not prove.
  EXPECT_NE(closed->find("no auth attempts"), std::string::npos) << *closed;
  EXPECT_FALSE(server_->seen(id));
  EXPECT_FALSE(live::is_frozen());
}

TEST_F(E2ERemoteControl, AWrongPasswordFailsTheCheckWithoutShowingIt) {
  // Only the password changes, and the mailbox login takes it from this SMTP setting.
  env_set("SMTP_PASSWORD", "wrong-pass-42");
  std::string summary = check();
  EXPECT_EQ(summary.rfind("remote-control: inbox check failed (IMAPLoginError:", 0), 0u) << summary;
  EXPECT_EQ(summary.find("wrong-pass-42"), std::string::npos);
  // Confirms that the password reached the server and was refused there, so the failure is not one
  // of connection or certificate.
  EXPECT_TRUE(server_->wait_for_log({"auth failed", "user=<bot@example.test>"}));
}

}  // namespace
}  // namespace orvik::test

/*
 * Checks how one alert message leaves the program: over SMTP with STARTTLS, through an HTTP mail
 * relay, or as a short notice with the full text kept on disk. The usual path is to start a
 * loopback server, point the settings at it, load the configuration, send, and then read what the
 * server recorded. The order matters, because the port and the address come from the running
 * server. Failures are compared by their kind, a string that also decides whether a background
 * sender tries again.
 */
#include "live/fake_smtp.h"
#include "live/mail_fixture.h"
#include "orvik_trader/env.h"
#include "orvik_trader/error.h"
#include "orvik_trader/net.h"
#include "support/test_tls.h"

namespace orvik::test {
namespace {

using namespace orvik::live;

class MailTest : public MailFixture {
 protected:
  // Takes the port from the running server, so the server must be built first. The default
  // password is the one the fake server accepts; another value, such as "wrong", makes the login
  // fail.
  void use_smtp(const test::FakeSmtpServer& server, const std::string& password = "s3cret-pass") {
    use_smtp_at(server.port(), "bot@example.test", password);
  }
};

TEST_F(MailTest, MailGoesOutOverStartTlsAfterTheLogin) {
  test::FakeSmtpServer server(&ca_, {});
  use_smtp(server);
  AlertConfig cfg = load_alert_config();
  send_email(cfg, "IMPORTANT \u2014 IBKR DU1234567: AAPL unprotected", "<p>AAPL</p>", "AAPL unprotected");
  auto messages = server.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].over_tls);
  EXPECT_TRUE(messages[0].authenticated);
  EXPECT_EQ(messages[0].recipients, std::vector<std::string>{"ann@example.test"});
  const std::string& data = messages[0].data;
  EXPECT_NE(data.find("From: Sivra Trading Bot <bot@example.test>\r\n"), std::string::npos);
  EXPECT_NE(data.find("To: ann@example.test\r\n"), std::string::npos);
  // The em dash is not ASCII, so the subject has to travel as a base64 encoded word. A plain ASCII
  // subject is left readable, as TestEmailMasksTheAccountInTheSubject shows.
  EXPECT_NE(data.find("Subject: =?utf-8?b?"), std::string::npos);
  EXPECT_NE(data.find("multipart/alternative"), std::string::npos);
  EXPECT_NE(data.find("text/html"), std::string::npos);
  // Goes through all logins, not just the last, since a single one before the TLS upgrade would
  // already have sent the password in clear text.
  for (const auto& login : server.logins()) EXPECT_TRUE(login.over_tls);
}

TEST_F(MailTest, SelfCopyOfTheSameAddressIsOneMessage) {
  test::FakeSmtpServer server(&ca_, {});
  use_smtp(server);
  // Differs from the recipient only in case, so the duplicate check must ignore case and send one
  // message. The distinct address further down adds two more, 1 + 2 = 3, with the copy last at
  // index 2.
  env_set("ALERT_SELF_COPY", "Ann@Example.TEST");
  send_email(load_alert_config(), "s", "h", "t");
  EXPECT_EQ(server.messages().size(), 1u);
  env_set("ALERT_SELF_COPY", "me@example.test");
  send_email(load_alert_config(), "s", "h", "t");
  auto messages = server.messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[2].recipients, std::vector<std::string>{"me@example.test"});
}

TEST_F(MailTest, NoLoginWithoutStartTls) {
  test::FakeSmtpOptions options;
  // Going on without encryption would expose the password, so the send has to stop before the
  // login instead of falling back to plain text.
  options.offer_starttls = false;
  test::FakeSmtpServer server(&ca_, options);
  use_smtp(server);
  EXPECT_EQ(failure_kind([&] { send_email(load_alert_config(), "s", "h", "t"); }), "SMTPNotSupportedError");
  EXPECT_TRUE(server.logins().empty());
  EXPECT_TRUE(server.messages().empty());
}

TEST_F(MailTest, NoLoginToAServerWhoseCertificateIsNotTrusted) {
  test::FakeSmtpServer server(&ca_, {});
  use_smtp(server);
  env_set("ORVIK_CA_BUNDLE", "");
  EXPECT_EQ(failure_kind([&] { send_email(load_alert_config(), "s", "h", "t"); }), "SSLCertVerificationError");
  // The certificate is checked during the handshake, which comes before the login, so the server
  // must not have seen a user name or password.
  EXPECT_TRUE(server.logins().empty());
}

TEST_F(MailTest, NoLoginWhenTheCertificateNamesAnotherHost) {
  test::FakeSmtpOptions options;
  options.address = "127.0.0.2";  // the certificate names 127.0.0.1 and localhost
  test::FakeSmtpServer server(&ca_, options);
  use_smtp(server);
  env_set("SMTP_HOST", "127.0.0.2");
  EXPECT_EQ(failure_kind([&] { send_email(load_alert_config(), "s", "h", "t"); }), "SSLCertVerificationError");
  // One connection shows that the client reached the server and turned back at the certificate.
  // Without this check, an empty login list could just as well mean that the connect had failed.
  EXPECT_EQ(server.connections(), 1);
  EXPECT_TRUE(server.logins().empty());
}

TEST_F(MailTest, RefusalsAreFinal) {
  test::FakeSmtpOptions options;
  // The recipient is refused for both sends, but the login comes earlier in the dialogue. The
  // first send therefore fails on its password, and only the second gets as far as the recipient.
  options.refused_recipients = {"ann@example.test"};
  test::FakeSmtpServer server(&ca_, options);
  use_smtp(server, "wrong");
  EXPECT_EQ(failure_kind([&] { send_email(load_alert_config(), "s", "h", "t"); }), kSmtpAuthRefused);
  use_smtp(server);
  EXPECT_EQ(failure_kind([&] { send_email(load_alert_config(), "s", "h", "t"); }), kSmtpRecipientsRefused);
  // A terminal kind ends the message without another try; a time-out is not terminal, so it may be
  // retried.
  EXPECT_TRUE(is_terminal_send_failure(kSmtpAuthRefused));
  EXPECT_FALSE(is_terminal_send_failure("TimeoutError"));
}

TEST_F(MailTest, ARejectedPasswordEndsTheMessageAfterOneAttempt) {
  test::FakeSmtpServer server(&ca_, {});
  use_smtp(server, "wrong");
  _send_async(load_alert_config(), "IBKR DU1234567: x", "h", "t");
  // The wait is in simulated seconds and is longer than the whole retry schedule, so a wrongly
  // made second attempt would show up as a second login.
  flush_pending(1000);
  EXPECT_EQ(server.logins().size(), 1u);
  json facts = read_runtime();
  EXPECT_EQ(facts["last_send_ok"], false);
  EXPECT_EQ(facts["consecutive_send_failures"], 1);
  // A search with rfind from position 0 can match only at the very front, which makes this a
  // prefix test.
  EXPECT_EQ(facts["last_send_error"].get<std::string>().rfind("SMTPAuthenticationError: ", 0), 0u);
  // The password used here is the word "wrong" itself, so finding it in the log would mean that
  // the password had leaked into the error text.
  for (const auto& line : error_log_lines()) EXPECT_EQ(line.find("wrong"), std::string::npos) << line;
}

TEST_F(MailTest, TestEmailGoesOutWhateverTheLevelAndIsRecorded) {
  test::FakeSmtpServer server(&ca_, {});
  use_smtp(server);
  // Level "off" makes enabled() false for ordinary alerts; the test message does not pass through
  // that gate.
  save_alerts("off", "ann@example.test");
  auto [ok, text] = send_test_email();
  EXPECT_TRUE(ok) << text;
  EXPECT_EQ(text, "Test e-mail sent to ann@example.test.");
  ASSERT_EQ(server.messages().size(), 1u);
  EXPECT_EQ(read_runtime()["last_send_ok"], true);
}

TEST_F(MailTest, TestEmailWithoutAddressOrTransport) {
  // Neither an address nor a transport is present, and the missing address is reported first. Once
  // an address is saved, the same call gets as far as the transport check.
  save_alerts("detail", "");
  EXPECT_EQ(send_test_email(),
            std::make_pair(false, std::string("No recipient e-mail saved yet \u2014 enter your e-mail and Save first.")));
  save_alerts("detail", "ann@example.test");
  auto [ok, text] = send_test_email();
  EXPECT_FALSE(ok);
  EXPECT_EQ(text.rfind("No e-mail transport:", 0), 0u);
}

TEST_F(MailTest, TestEmailMasksTheAccountInTheSubject) {
  std::vector<std::string> subjects;
  test::FakeSmtpServer server(&ca_, {});
  use_smtp(server);
  // Too short to mask, so it appears whole, while DU123456 is cut to its last four characters,
  // "...3456".
  env_set("IBKR_ACCOUNT", "DU");
  send_test_email();
  env_set("IBKR_ACCOUNT", "DU123456");
  send_test_email();
  auto messages = server.messages();
  ASSERT_EQ(messages.size(), 2u);
  auto subject_of = [](const std::string& data) {
    auto at = data.find("Subject: ");
    return data.substr(at, data.find("\r\n", at) - at);
  };
  // Plain ASCII subjects go out as they stand.
  EXPECT_EQ(subject_of(messages[0].data), "Subject: IBKR DU: Email alerts are configured correctly (test message)");
  EXPECT_EQ(subject_of(messages[1].data), "Subject: IBKR ...3456: Email alerts are configured correctly (test message)");
}

TEST_F(MailTest, MinimalModeSendsTheNoticeAndKeepsTheFullTextHere) {
  test::FakeSmtpServer server(&ca_, {});
  use_smtp(server);
  json s = read_alert_settings();
  s["detail_mode"] = "minimal";
  // Written straight to the file because save_alert_settings takes only a level and an address,
  // and a save drops this key.
  put(alert_settings_file(), dump_json(s));
  EXPECT_EQ(email_detail_mode(), "minimal");
  send_email(load_alert_config(), "IBKR DU1234567: Daily summary for 2026-10-08", "<p>NLV 100</p>", "NLV 100");
  auto messages = server.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].data.find("Subject: Orvik Trader - Daily summary\r\n"), std::string::npos);
  EXPECT_EQ(messages[0].data.find("NLV"), std::string::npos);
  // The name is built from the simulated time and the category: 8 October at 13:35:28 gives
  // 20261008_133528, and "Daily summary" becomes daily-summary. It can be predicted only because
  // the clock has not moved.
  auto copy = mail_local_dir() / "20261008_133528_000000_daily-summary.txt";
  EXPECT_EQ(slurp(copy), "IBKR DU1234567: Daily summary for 2026-10-08\n\nNLV 100");
  // The subject "status" fits none of the special categories and takes the fallback, "Status
  // update". The notice gives the time to the minute, while the file name goes down to the second.
  MailContent notice = _minimalize("status", "", "t");
  EXPECT_EQ(notice.subject, "Orvik Trader - Status update");
  EXPECT_NE(notice.text.find("Status update generated at 2026-10-08 13:35 ET.\n\nDetailed account information is not "
                             "sent by e-mail."),
            std::string::npos);
  EXPECT_NE(notice.html.find("<code>20261008_133528_000000_status-update.txt</code>"), std::string::npos);
  // The settings file still says "minimal", so this shows that the environment value wins over the
  // file.
  env_set("ORVIK_EMAIL_DETAIL", "full");
  EXPECT_EQ(email_detail_mode(), "full");
}

TEST(MailCategory, FromTheSubject) {
  // The match ignores case: this "Daily Summary" and the "Daily summary" sent in the minimal mode
  // test get the same category.
  EXPECT_EQ(_email_category("IBKR x: Daily Summary"), "Daily summary");
  EXPECT_EQ(_email_category("Monthly statement for 2026-09"), "Monthly statement");
  EXPECT_EQ(_email_category("IMPORTANT \u2014 IBKR x: y"), "Important alert");
  EXPECT_EQ(_email_category("IBKR x: bought"), "Status update");
}

TEST(MailCompose, HeadersStayOneLine) {
  std::string msg = compose_mime_message("Sivra Trading Bot", "bot@example.test", "ann@example.test",
                                         "line one\r\nBcc: evil@example.test", "", "<p>x</p>");
  // The headers end at the first blank line, so the body is left out of the check. CR and LF each
  // turn into a space, hence the two spaces before "Bcc:"; a line break left in place would make
  // the rest a header of its own.
  std::string head = msg.substr(0, msg.find("\r\n\r\n"));
  EXPECT_EQ(head.find("\r\nBcc:"), std::string::npos);
  EXPECT_NE(head.find("Subject: line one  Bcc: evil@example.test\r\n"), std::string::npos);
}

// ---- the maker's mail relay

class RelayTest : public MailTest {
 protected:
  void SetUp() override {
    MailTest::SetUp();
    server_.http().Post("/v1/mail/send", [this](const httplib::Request& req, httplib::Response& res) {
      // Stored before the reply goes out, so a test can read it as soon as send_email returns. The
      // handler looks up status_ and reply_ on each request, which lets a test change the answer
      // after SetUp.
      bodies_.push_back(req.body);
      res.status = status_;
      res.set_content(reply_, "application/json");
    });
    server_.start();
    env_set("ORVIK_SERVICE_URL", server_.base_url());
    set_service_credentials_source([] {
      return std::optional<ServiceCredentials>(ServiceCredentials{"act-123", "tok-SECRET-456"});
    });
  }
  test::LoopbackServer server_{&ca_};
  std::vector<std::string> bodies_;
  // The one status these tests show being taken as acceptance; even 200 sends the message on to
  // SMTP.
  int status_ = 202;
  std::string reply_ = "{}";
};

TEST_F(RelayTest, RelayTakesTheMailWhenItAccepts) {
  AlertConfig cfg = load_alert_config();
  EXPECT_TRUE(cfg.relay_ready());
  EXPECT_TRUE(cfg.enabled());
  send_email(cfg, "IBKR DU1234567: hello", "<p>hi</p>", "hi", "alert", "k123");
  ASSERT_EQ(bodies_.size(), 1u);
  json body = parse_json(bodies_[0]);
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  // This order is not alphabetical, so the check also relies on the json type keeping keys in the
  // order they were added.
  EXPECT_EQ(keys, (std::vector<std::string>{"activation_id", "session_token", "kind", "subject", "text", "html",
                                            "to", "idempotency_key"}));
  EXPECT_EQ(body["to"], json::array({"ann@example.test"}));
  EXPECT_EQ(body["idempotency_key"], "k123");
  // No key is passed this time, so send_email derives one of 40 characters instead of using the
  // caller's own, such as "k123".
  send_email(cfg, "IBKR DU1234567: hello", "<p>hi</p>", "hi", "test");
  json derived = parse_json(bodies_[1]);
  EXPECT_EQ(derived["kind"], "test");
  EXPECT_EQ(derived["idempotency_key"].get<std::string>().size(), 40u);
}

TEST_F(RelayTest, AReplyOtherThan202FallsBackToSmtp) {
  test::FakeSmtpServer smtp(&ca_, {});
  use_smtp(smtp);
  status_ = 200;
  send_email(load_alert_config(), "s", "h", "t");
  EXPECT_EQ(bodies_.size(), 1u);
  EXPECT_EQ(smtp.messages().size(), 1u);
}

TEST_F(RelayTest, ARefusalWithoutSmtpFailsWithTheRelaysReasonAndNoCredentials) {
  status_ = 403;
  reply_ = R"({"error": "session_expired", "hint": "sign in again"})";
  try {
    send_email(load_alert_config(), "s", "h", "t");
    ADD_FAILURE() << "no failure";
  } catch (const std::exception& e) {
    // The message joins the "error" and "hint" fields of the reply with a space.
    EXPECT_STREQ(e.what(), "mail relay refused: session_expired sign in again");
  }
  _send_async(load_alert_config(), "s", "h", "t");
  flush_pending(1000);
  auto lines = error_log_lines();
  // Matches the four attempts of a sender whose failure is not terminal: a refusal by the relay is
  // retried, unlike a rejected SMTP password.
  EXPECT_EQ(lines.size(), 4u);
  for (const auto& l : lines) EXPECT_EQ(l.find("tok-SECRET-456"), std::string::npos) << l;
  // The runtime file keeps the text of the last error, so it needs the same check as the log.
  EXPECT_EQ(slurp(alert_runtime_file()).find("tok-SECRET-456"), std::string::npos);
}

// A server that accepts and never speaks: the send fails as a time-out once the wait for
// its greeting runs out, not earlier and not much later.
TEST_F(MailTest, SilentSmtpServerFailsAsATimeOut) {
  test::FakeSmtpOptions options;
  options.silent = true;
  test::FakeSmtpServer server(&ca_, options);
  use_smtp(server);
  const AlertConfig cfg = load_alert_config();
  // Measured on the real clock, because the socket wait does not follow the simulated one. With a
  // limit of 1.0 s, 900 ms allows for timer rounding and 20 s for a slow machine.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(failure_kind([&] { smtp_send(cfg, mail_recipients(cfg), "s", "h", "t", 1.0); }), "TimeoutError");
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::seconds(20));
  EXPECT_TRUE(server.messages().empty());
}

}  // namespace
}  // namespace orvik::test

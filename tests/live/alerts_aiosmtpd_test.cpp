// Mail delivery against a real SMTP server (aiosmtpd) on loopback: STARTTLS with the test
// CA's certificate, a checked login, and what arrived read back from the server's own log.
#include "live/aiosmtpd_fixture.h"
#include "live/mail_fixture.h"

namespace orvik::test {
namespace {

using namespace orvik::live;

class E2EAiosmtpd : public MailFixture {
 protected:
  void SetUp() override {
    MailFixture::SetUp();
    if (auto missing = aiosmtpd_missing()) GTEST_SKIP() << "no real SMTP server here: " << *missing;
  }
  std::unique_ptr<AiosmtpdServer> start(const AiosmtpdOptions& options = {}, const std::string& password = "s3cret-pass") {
    auto server = std::make_unique<AiosmtpdServer>(ca_, options);
    use_smtp_at(server->port(), options.user, password);
    return server;
  }
};

TEST_F(E2EAiosmtpd, AlertArrivesOverTlsFromTheLoggedInUser) {
  // Both mechanisms the server offers; with both on offer the client picks one itself.
  for (std::optional<std::string> mechanism : {std::optional<std::string>(), std::optional<std::string>("LOGIN"),
                                               std::optional<std::string>("PLAIN")}) {
    SCOPED_TRACE(mechanism.value_or("PLAIN or LOGIN"));
    AiosmtpdOptions options;
    options.only_mechanism = mechanism;
    auto server = start(options);
    _send_async(load_alert_config(), "IBKR DU1234567: AAPL unprotected", "<p>AAPL</p>", "AAPL unprotected");
    EXPECT_EQ(flush_pending(30), 0u);

    auto messages = server->messages();
    ASSERT_EQ(messages.size(), 1u);
    const AiosmtpdMessage& m = messages[0];
    EXPECT_TRUE(m.over_tls);
    EXPECT_EQ(m.login, "bot@example.test");
    EXPECT_EQ(m.mail_from, "bot@example.test");
    EXPECT_EQ(m.rcpt_tos, std::vector<std::string>{"ann@example.test"});
    EXPECT_NE(m.content.find("Subject: IBKR DU1234567: AAPL unprotected\r\n"), std::string::npos);
    EXPECT_NE(m.content.find("To: ann@example.test\r\n"), std::string::npos);
    EXPECT_NE(m.content.find("From: Sivra Trading Bot <bot@example.test>\r\n"), std::string::npos);
    EXPECT_NE(m.content.find("text/html"), std::string::npos);

    auto logins = server->auth_attempts();
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_TRUE(logins[0].success);
    EXPECT_TRUE(logins[0].over_tls);
    EXPECT_EQ(logins[0].mechanism, mechanism.value_or("PLAIN"));  // the client prefers PLAIN
    EXPECT_EQ(read_runtime()["last_send_ok"], true);
  }
}

TEST_F(E2EAiosmtpd, TestEmailArrives) {
  auto server = start();
  auto [ok, text] = send_test_email();
  EXPECT_TRUE(ok) << text;
  auto messages = server->messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].over_tls);
  EXPECT_EQ(messages[0].login, "bot@example.test");
  EXPECT_NE(messages[0].content.find("Subject: IBKR ...4567: Email alerts are configured correctly (test message)\r\n"),
            std::string::npos);
}

TEST_F(E2EAiosmtpd, WrongPasswordIsRefusedAfterOneAttemptAndRecorded) {
  auto server = start({}, "not-the-password");
  EXPECT_EQ(failure_kind([&] { send_email(load_alert_config(), "s", "h", "t"); }), kSmtpAuthRefused);
  ASSERT_EQ(server->auth_attempts().size(), 1u);

  _send_async(load_alert_config(), "IBKR DU1234567: x", "h", "t");
  flush_pending(30);
  auto logins = server->auth_attempts();
  ASSERT_EQ(logins.size(), 2u);  // the sender thread tried once and gave up
  EXPECT_FALSE(logins[1].success);
  EXPECT_TRUE(logins[1].over_tls);
  EXPECT_EQ(logins[1].login, "bot@example.test");
  EXPECT_TRUE(server->messages().empty());

  json facts = read_runtime();
  EXPECT_EQ(facts["last_send_ok"], false);
  EXPECT_EQ(facts["consecutive_send_failures"], 1);
  EXPECT_EQ(facts["last_send_error"].get<std::string>().rfind(std::string(kSmtpAuthRefused) + ": ", 0), 0u);
  EXPECT_EQ(facts.dump().find("not-the-password"), std::string::npos);
  for (const auto& line : error_log_lines()) EXPECT_EQ(line.find("not-the-password"), std::string::npos) << line;
}

TEST_F(E2EAiosmtpd, NoLoginWhenTheServerOffersNoStartTls) {
  AiosmtpdOptions options;
  options.offer_starttls = false;
  auto server = start(options);
  EXPECT_EQ(failure_kind([&] { send_email(load_alert_config(), "s", "h", "t"); }), "SMTPNotSupportedError");
  EXPECT_TRUE(server->auth_attempts().empty());
  EXPECT_TRUE(server->messages().empty());
}

}  // namespace
}  // namespace orvik::test

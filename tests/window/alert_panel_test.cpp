#include "orvik_trader/app/window/alert_panel.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <atomic>

#include "live/aiosmtpd_fixture.h"
#include "live/mail_fixture.h"
#include "orvik_trader/files.h"
#include "orvik_trader/live/alerts/settings.h"
#include "orvik_trader/paths.h"
#include "support/data_folder.h"

namespace orvik::app::window {
namespace {

const std::string kVerifiedNote = " (test e-mail already verified — no need to re-test)";

struct PanelDriver {
  AlertPanel& panel;
  void level(const char* label) { panel.findChild<QComboBox*>("alert_level")->setCurrentText(QString::fromUtf8(label)); }
  void email(const std::string& text) { panel.findChild<QLineEdit*>("alert_email")->setText(QString::fromStdString(text)); }
  void click(const char* name) { QTest::mouseClick(panel.findChild<QPushButton*>(name), Qt::LeftButton); }
  std::string status() { return panel.status_text().toStdString(); }
};

class AlertPanelTest : public test::DataFolderTest {
 protected:
  AlertPanelServices services() {
    AlertPanelServices s = default_alert_panel_services();
    s.health = [this] { return health_; };
    s.account = [this] { return account_; };
    s.send_test = [this] {
      ++sends_;
      return std::pair<bool, std::string>{true, "Test e-mail sent."};
    };
    return s;
  }
  static void saved(const json& settings) { write_file_atomic(alert_settings_file(), settings.dump()); }

  std::pair<bool, std::string> health_{true, "E-mail alerts OK."};
  std::string account_ = "U7654321";
  std::atomic<int> sends_{0};
};

TEST_F(AlertPanelTest, StatusLineFromTheSavedSettings) {
  struct Case {
    const char* name;
    json settings;
    std::string account;
    std::string expected;
  };
  const std::string acct = "  ·  IBKR acct U7654321";
  const std::string hint = "  ·  IBKR acct: shown after the bot's first IBKR connect";
  const std::vector<Case> cases{
      {"nothing saved", json::object(), "U7654321", "Alerts are OFF. Pick a level, enter your e-mail, then Save." + acct},
      {"off with an address, verified", {{"level", "off"}, {"email", "a@b.co"}, {"verified_email", "a@b.co"}, {"verified_at", "x"}},
       "unknown", "Alerts are OFF. Saved e-mail: a@b.co" + kVerifiedNote + "." + hint},
      {"important, verified for another address",
       {{"level", " Important "}, {"email", "a@b.co"}, {"verified_email", "old@b.co"}, {"verified_at", "x"}},
       "U7654321", "Alerts ON — 'Important only (act-now alerts + daily summary)' to a@b.co." + acct},
      {"verified without a time", {{"level", "detail"}, {"email", "a@b.co"}, {"verified_email", "a@b.co"}},
       "", "Alerts ON — 'Detail (every action)' to a@b.co." + hint},
      {"a level the menu does not know", {{"level", "loud"}, {"email", "a@b.co"}}, "U7654321",
       "Alerts ON — 'loud' to a@b.co." + acct},
  };
  for (const auto& c : cases) {
    saved(c.settings);
    account_ = c.account;
    AlertPanel panel(nullptr, services());
    EXPECT_EQ(panel.status_text().toStdString(), c.expected) << c.name;
    EXPECT_FALSE(panel.status_is_bad()) << c.name;
  }
  // An unknown level shows "Off" in the menu; the field holds the saved address.
  AlertPanel panel(nullptr, services());
  EXPECT_EQ(panel.findChild<QComboBox*>("alert_level")->currentText(), "Off");
  EXPECT_EQ(panel.findChild<QLineEdit*>("alert_email")->text(), "a@b.co");

  // A broken mail path replaces the line, in the bad colour.
  health_ = {false, "E-mail alerts are NOT working."};
  AlertPanel unhealthy(nullptr, services());
  EXPECT_EQ(unhealthy.status_text().toStdString(), "⚠ E-mail alerts are NOT working.");
  EXPECT_TRUE(unhealthy.status_is_bad());
}

// A damaged file would read as "Alerts are OFF": the investor's choice. It is not; the panel
// says that nothing can be sent until it is mended, and a Save mends it.
TEST_F(AlertPanelTest, ADamagedSettingsFileSaysNoAlertCanBeSent) {
  write_file_atomic(alert_settings_file(), "{\"level\": \"detail\", \"em");
  AlertPanel panel(nullptr, services());
  EXPECT_EQ(panel.status_text().toStdString(),
            "⚠ ALERT SETTINGS UNREADABLE: " + alert_settings_file().string() +
                " is damaged (not a JSON object) — alert e-mails CANNOT be sent until it is mended. Open Email Alerts "
                "in Orvik Trader, choose the level and your address and press Save (the damaged file is kept until "
                "then).");
  EXPECT_TRUE(panel.status_is_bad());
  PanelDriver d{panel};
  d.level("Detail (every action)");
  d.email("a@b.co");
  d.click("alert_save");
  EXPECT_EQ(d.status().rfind("Saved. Alerts ON — 'Detail (every action)' to a@b.co.", 0), 0u) << d.status();
  EXPECT_FALSE(panel.status_is_bad());
}

TEST_F(AlertPanelTest, SaveRefusalsWriteNothing) {
  AlertPanel panel(nullptr, services());
  PanelDriver d{panel};
  struct Case {
    const char* level;
    std::string email;
    std::string status;
  };
  const std::vector<Case> refused{
      {"Important only (act-now alerts + daily summary)", "  ", "Enter your e-mail address before turning alerts on."},
      {"Detail (every action)", "me@localhost", "'me@localhost' does not look like a valid e-mail address."},
      {"Off", "me.example.com", "'me.example.com' does not look like a valid e-mail address."},
  };
  for (const auto& c : refused) {
    d.level(c.level);
    d.email(c.email);
    d.click("alert_save");
    EXPECT_EQ(d.status(), c.status);
    EXPECT_TRUE(panel.status_is_bad());
    EXPECT_EQ(read_file(alert_settings_file()).outcome, ReadOutcome::Missing) << c.status;
  }
  // Only the part after the last "@" is tested.
  d.level("Detail (every action)");
  d.email(" a@b@mail.example.com ");
  d.click("alert_save");
  EXPECT_EQ(d.status(), "Saved. Alerts ON — 'Detail (every action)' to a@b@mail.example.com. Use Send Test Email to "
                        "confirm delivery.");
  EXPECT_EQ(live::read_alert_settings()["email"], "a@b@mail.example.com");
}

TEST_F(AlertPanelTest, SendTestAfterOffWithoutAddressSavesAndSendsNothing) {
  AlertPanel panel(nullptr, services());
  PanelDriver d{panel};
  d.click("alert_send_test");
  EXPECT_EQ(d.status(), "Saved. Alerts are OFF.");
  EXPECT_EQ(live::read_alert_settings()["level"], "off");
  EXPECT_EQ(sends_, 0);

  // Off with an address still sends the test.
  d.email("me@example.com");
  QSignalSpy done(&panel, &AlertPanel::test_finished);
  d.click("alert_send_test");
  ASSERT_TRUE(done.wait(10000));
  EXPECT_EQ(sends_, 1);
  EXPECT_EQ(d.status(), "Test e-mail sent. You won't be asked to re-test this address.");
  EXPECT_TRUE(live::email_is_verified("me@example.com"));
}

TEST_F(AlertPanelTest, RefusedOrFailedSaveSendsNoTestAndVerifiesNothing) {
  saved({{"level", "important"}, {"email", "old@example.com"}});
  AlertPanelServices s = services();
  bool fail_save = false;
  s.save = [&](const std::string& level, const std::string& email) {
    if (fail_save) throw Error("disk full", "OSError");
    live::save_alert_settings(level, email);
  };
  AlertPanel panel(nullptr, s);
  PanelDriver d{panel};
  d.email("not-an-address");
  d.click("alert_send_test");
  EXPECT_EQ(d.status(), "'not-an-address' does not look like a valid e-mail address.");
  fail_save = true;
  d.email("new@example.com");
  d.click("alert_send_test");
  EXPECT_EQ(d.status(), "Could not save: OSError: disk full");
  EXPECT_TRUE(panel.status_is_bad());
  // The refusal stays on the line: no test was started after it.
  EXPECT_EQ(sends_, 0);
  const json after = live::read_alert_settings();
  EXPECT_EQ(after["email"], "old@example.com");
  EXPECT_FALSE(after.contains("verified_email"));
}

// ---- through a real SMTP server on loopback

class E2EAlertPanelMail : public test::MailFixture {
 protected:
  void SetUp() override {
    MailFixture::SetUp();
    if (auto missing = test::aiosmtpd_missing()) GTEST_SKIP() << "no real SMTP server here: " << *missing;
    server_ = std::make_unique<test::AiosmtpdServer>(ca_, test::AiosmtpdOptions{});
    use_smtp_at(server_->port(), "bot@example.test", "s3cret-pass");
  }
  std::unique_ptr<test::AiosmtpdServer> server_;
};

TEST_F(E2EAlertPanelMail, SaveAndTestEmailVerifiesTheSavedAddress) {
  auto panel = std::make_unique<AlertPanel>();
  PanelDriver d{*panel};
  d.level("Important only (act-now alerts + daily summary)");
  d.email(" bob@example.test ");
  QSignalSpy done(panel.get(), &AlertPanel::test_finished);
  d.click("alert_send_test");
  ASSERT_TRUE(done.wait(60000));
  EXPECT_EQ(d.status(), "Test e-mail sent to bob@example.test. You won't be asked to re-test this address.");
  EXPECT_FALSE(panel->status_is_bad());
  auto messages = server_->messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].rcpt_tos, std::vector<std::string>{"bob@example.test"});
  EXPECT_TRUE(live::email_is_verified("bob@example.test"));

  // The next window start shows the verified note.
  panel = std::make_unique<AlertPanel>();
  EXPECT_EQ(panel->status_text().toStdString().find("Alerts ON — 'Important only (act-now alerts + daily summary)' "
                                                    "to bob@example.test" + kVerifiedNote),
            0u)
      << panel->status_text().toStdString();

  // A malformed address typed over it: no mail, and the typed text is never verified.
  PanelDriver again{*panel};
  again.email("bob-at-example");
  again.click("alert_send_test");
  EXPECT_EQ(again.status(), "'bob-at-example' does not look like a valid e-mail address.");
  EXPECT_EQ(server_->messages().size(), 1u);
  const json settings = live::read_alert_settings();
  EXPECT_EQ(settings["verified_email"], "bob@example.test");
  EXPECT_EQ(settings["email"], "bob@example.test");
}

TEST_F(E2EAlertPanelMail, FailedSendIsShownInRedAndNotVerified) {
  server_.reset();  // nothing listens any more
  AlertPanel panel;
  PanelDriver d{panel};
  d.level("Detail (every action)");
  d.email("carol@example.test");
  QSignalSpy done(&panel, &AlertPanel::test_finished);
  d.click("alert_send_test");
  ASSERT_TRUE(done.wait(60000));
  EXPECT_EQ(d.status().rfind("Send failed: ", 0), 0u) << d.status();
  EXPECT_TRUE(panel.status_is_bad());
  EXPECT_FALSE(live::email_is_verified("carol@example.test"));
}

}  // namespace
}  // namespace orvik::app::window

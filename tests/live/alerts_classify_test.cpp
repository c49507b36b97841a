#include "live/alerts_fixture.h"
#include "orvik_trader/env.h"
#include "orvik_trader/live/alerts/text_util.h"

#include <mutex>
#include <set>

namespace orvik::test {
namespace {

using namespace orvik::live;

TEST(AlertClassify, Table) {
  struct Case {
    const char* type;
    const char* message;
    json payload;
    const char* level;  // "" = not mailed
  } cases[] = {
      {"risk_alert", "AAPL stop placement will retry at the next wake", nullptr, "detail"},
      {"risk_alert", "AAPL has NO PROTECTIVE STOP", nullptr, "important"},
      {"risk_alert", "drawdown gate reached", nullptr, "important"},
      {"partial_fill", "filled 3 of 10", nullptr, "important"},
      {"broker_status", "TWS Connection LOST at 10:02", nullptr, "important"},
      {"broker_status", "connected to TWS", nullptr, ""},
      {"heartbeat", "unprotected position", nullptr, ""},
      {" Decision ", "order rejected", nullptr, ""},
      {"stop_check", "all stops confirmed", nullptr, ""},
      {"stop_check", "the model sees a level breach", nullptr, "important"},  // "el breach"
      {"position_opened", "bought 5 MSFT", nullptr, "detail"},
      {"something_new", "hello", nullptr, "detail"},
      {"something_new", "hello", json{{"alert_level", "skip"}}, ""},
      {"something_new", "hello", json{{"alert_level", " IMPORTANT "}}, "important"},
      {"heartbeat", "hello", json{{"alert_level", "detail"}}, "detail"},
      {"stop_check", "hello", json{{"alert_level", "loud"}}, ""},
  };
  for (const auto& c : cases) {
    auto level = classify_event(c.type, c.message, c.payload);
    EXPECT_EQ(level.value_or(""), c.level) << c.type << " | " << c.message;
  }
}

TEST(AlertText, TruncateCollapsesBlanksAndCountsCharacters) {
  EXPECT_EQ(_truncate("  a \t\n b  "), "a b");
  std::string long_text(200, 'x');
  long_text[158] = ' ';
  std::string cut = _truncate(long_text);
  EXPECT_EQ(cut, std::string(158, 'x') + "\u2026");  // the blank at the cut is dropped
  std::string accents;
  for (int i = 0; i < 160; ++i) accents += "\u00e9";
  EXPECT_EQ(_truncate(accents), accents);  // 160 characters, 320 bytes
  EXPECT_EQ(_truncate(accents + "e"), alerts_text::utf8_prefix(accents, 159) + "\u2026");
}

TEST(AlertText, SubjectPrefixesAndNeverCarriesALineBreak) {
  EXPECT_EQ(format_subject("detail", "DU1", "bought 5 MSFT"), "IBKR DU1: bought 5 MSFT");
  std::string content(200, 'y');
  std::string important = format_subject("important", "DU1", content);
  EXPECT_EQ(important, "IMPORTANT \u2014 IBKR DU1: " + std::string(159, 'y') + "\u2026");
  std::string injected = format_subject("detail", "DU1", "x\r\nBcc: evil@example.test");
  EXPECT_EQ(injected.find('\r'), std::string::npos);
  EXPECT_EQ(injected.find('\n'), std::string::npos);
}

TEST(AlertText, BodyEscapesAndSkipsEmptyAndControlFields) {
  json payload = json::object();
  payload["symbol"] = "<AAPL>";
  payload["qty"] = 0;
  payload["note"] = "";
  payload["gone"] = nullptr;
  payload["alert_level"] = "important";
  payload["ok"] = true;
  std::string html = format_body_html("important", "DU1", "risk_alert", "a & b", payload,
                                      "2026-10-08T13:35:28-04:00");
  EXPECT_NE(html.find("\u26a0 IMPORTANT \u2014 action may be required"), std::string::npos);
  EXPECT_NE(html.find("a &amp; b"), std::string::npos);
  EXPECT_NE(html.find("&lt;AAPL&gt;"), std::string::npos);
  EXPECT_NE(html.find(">qty</td><td style=\"color:#222\">0<"), std::string::npos);
  EXPECT_NE(html.find(">ok</td>"), std::string::npos);
  EXPECT_EQ(html.find(">note<"), std::string::npos);
  EXPECT_EQ(html.find(">gone<"), std::string::npos);
  EXPECT_EQ(html.find("alert_level"), std::string::npos);
  EXPECT_NE(html.find("IBKR account DU1 \u00b7 risk_alert \u00b7 2026-10-08T13:35:28-04:00"),
            std::string::npos);
  EXPECT_NE(html.find("Sivra V1.4 automated alert"), std::string::npos);
  EXPECT_EQ(format_body_html("detail", "DU1", "t", "m", json::object(), "ts").find("IMPORTANT"),
            std::string::npos);
  EXPECT_EQ(format_body_text("important", "m"), "IMPORTANT \u2014 action may be required\n\nm");
  EXPECT_EQ(format_body_text("detail", "m"), "m");
}

TEST(AlertAddress, OneAddressOnly) {
  EXPECT_TRUE(is_single_address("ann@example.test"));
  for (const char* bad : {"", "ann", "@example.test", "ann@", "a@b@c", "ann@example.test\r\nRCPT TO:<x@y>",
                          "ann@example.test, bob@example.test", "ann@example.test;bob@x.test",
                          "Ann <ann@example.test>", "ann @example.test"}) {
    EXPECT_FALSE(is_single_address(bad)) << bad;
  }
}

// ---- dispatch and the direct path, with a stand-in for the network send

struct Sent {
  std::string to;
  std::string subject;
  std::string html;
  std::string text;
};

class DispatchTest : public AlertsTest {
 protected:
  void SetUp() override {
    AlertsTest::SetUp();
    env_set("SMTP_HOST", "smtp.example.test");
    env_set("SMTP_USER", "bot@example.test");
    env_set("SMTP_PASSWORD", "pw");
    env_set("IBKR_ACCOUNT", "DU1234567");
    set_mail_send_function([this](const AlertConfig& cfg, const std::string& subject,
                                  const std::string& html, const std::string& text,
                                  const std::string&, bool) {
      std::lock_guard lock(mutex_);
      sent_.push_back({cfg.email, subject, html, text});
    });
  }
  std::vector<Sent> sent() {
    flush_pending(60);
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::mutex mutex_;
  std::vector<Sent> sent_;
};

TEST_F(DispatchTest, ImportantLevelMailsOnlyImportantEventsUnlessAlways) {
  save_alerts("important", "ann@example.test");
  EXPECT_FALSE(dispatch_event("position_opened", "bought 5 MSFT"));
  EXPECT_TRUE(dispatch_event("position_opened", "bought 5 MSFT", json{{"alert_always", true}}));
  EXPECT_TRUE(dispatch_event("risk_alert", "AAPL unprotected"));
  auto s = sent();
  ASSERT_EQ(s.size(), 2u);
  std::set<std::string> subjects{s[0].subject, s[1].subject};
  EXPECT_TRUE(subjects.count("IBKR DU1234567: bought 5 MSFT"));
  EXPECT_TRUE(subjects.count("IMPORTANT \u2014 IBKR DU1234567: AAPL unprotected"));
}

TEST_F(DispatchTest, PayloadStampSubjectAndRows) {
  save_alerts("detail", "ann@example.test");
  json payload = json::object();
  payload["timestamp"] = "2026-10-08T10:00:00-04:00";
  payload["symbol"] = "MSFT";
  payload["alert_subject"] = "  MSFT bought  ";
  json before = payload;
  EXPECT_TRUE(dispatch_event("position_opened", "bought 5 MSFT at 410.5", payload));
  EXPECT_EQ(payload, before);
  auto s = sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].subject, "IBKR DU1234567: MSFT bought");
  EXPECT_NE(s[0].html.find("2026-10-08T10:00:00-04:00"), std::string::npos);
  EXPECT_NE(s[0].html.find(">symbol<"), std::string::npos);
  EXPECT_EQ(s[0].html.find(">timestamp<"), std::string::npos);
  EXPECT_EQ(s[0].text, "bought 5 MSFT at 410.5");
}

TEST_F(DispatchTest, NothingGoesOutWhenOffOrWithoutTransport) {
  EXPECT_FALSE(dispatch_event("risk_alert", "unprotected"));  // no settings: off
  save_alerts("detail", "ann@example.test");
  env_set("SMTP_PASSWORD", "");
  EXPECT_FALSE(dispatch_event("risk_alert", "unprotected"));
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(error_log_lines().empty());
}

TEST_F(DispatchTest, StartupGraceHoldsBackConnectionFailures) {
  save_alerts("detail", "ann@example.test");
  bool grace = true;
  set_startup_grace_probe([&] { return grace; });
  EXPECT_FALSE(dispatch_event("broker_status", "IBKR connection failed: refused"));
  EXPECT_TRUE(dispatch_event("risk_alert", "AAPL unprotected"));
  grace = false;
  EXPECT_TRUE(dispatch_event("broker_status", "IBKR connection failed: refused"));
  set_startup_grace_probe([]() -> bool { throw std::runtime_error("gateway gone"); });
  EXPECT_TRUE(dispatch_event("broker_status", "IBKR connection failed: refused"));
  EXPECT_EQ(sent().size(), 3u);
}

// A damaged settings file is not the investor's "off": the alert is lost and the console says
// why and how to mend it, once while it stays damaged; the file is left for the investor.
TEST_F(DispatchTest, ADamagedSettingsFileIsToldNotTakenAsAlertsOff) {
  EXPECT_EQ(warn_if_alert_settings_damaged(), "");  // no file: nothing to tell, and a fresh episode
  const std::string damaged = "{\"level\": \"important\", \"email\": \"ann@exa";
  put(alert_settings_file(), damaged);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(dispatch_event("risk_alert", "AAPL unprotected", json{{"alert_level", "important"}}));
  EXPECT_FALSE(dispatch_event("risk_alert", "MSFT unprotected", json{{"alert_level", "important"}}));
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string line = "!!! ALERT SETTINGS UNREADABLE: " + alert_settings_file().string() +
                           " is damaged (not a JSON object) — alert e-mails CANNOT be sent until it is mended.";
  EXPECT_NE(err.find(line), std::string::npos) << err;
  EXPECT_EQ(err.find(line), err.rfind(line)) << "told once";
  EXPECT_EQ(slurp(alert_settings_file()), damaged);
  EXPECT_TRUE(sent().empty());

  // Mended by a Save: mail flows; damaged again: told again.
  save_alerts("important", "ann@example.test");
  EXPECT_EQ(alert_settings_problem(), "");
  EXPECT_TRUE(dispatch_event("risk_alert", "AAPL unprotected", json{{"alert_level", "important"}}));
  put(alert_settings_file(), "[]");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(dispatch_event("risk_alert", "AAPL unprotected", json{{"alert_level", "important"}}));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("!!! ALERT SETTINGS UNREADABLE: "), std::string::npos);
}

TEST_F(DispatchTest, AnAddressWithALineBreakIsRefusedAndLogged) {
  save_alerts("detail", "ann@example.test");
  json s = read_alert_settings();
  s["email"] = "ann@example.test\r\nRCPT TO:<evil@example.test>";
  put(alert_settings_file(), dump_json(s));
  EXPECT_FALSE(dispatch_event("risk_alert", "unprotected"));
  EXPECT_TRUE(sent().empty());
  auto lines = error_log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("dispatch failed: InvalidAddress"), std::string::npos);
}

TEST_F(DispatchTest, ABadSmtpPortIsLoggedNotThrown) {
  save_alerts("detail", "ann@example.test");
  env_set("SMTP_PORT", "abc");
  EXPECT_FALSE(dispatch_event("risk_alert", "unprotected"));
  auto lines = error_log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("2026-10-08T13:35:28-04:00  dispatch failed: ValueError: ", 0), 0u) << lines[0];
}

TEST_F(DispatchTest, NotificationBypassesTheLevelAndUsesTheFallback) {
  save_alerts("off", "");
  NotificationOptions none;
  EXPECT_FALSE(send_notification("runner restarted", none));
  NotificationOptions opts;
  opts.fallback_email = "owner@example.test";
  opts.important = false;
  opts.account = "U42";
  opts.subject_content = "Runner restarted";
  EXPECT_TRUE(send_notification("runner restarted after a crash", opts));
  auto s = sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].to, "owner@example.test");
  EXPECT_EQ(s[0].subject, "IBKR U42: Runner restarted");
  EXPECT_NE(s[0].html.find("risk_alert"), std::string::npos);
}

TEST_F(DispatchTest, SuppressedRunQueuesNothingAndSaysSoOnce) {
  _override_running_under_test(std::nullopt);
  env_set("BOT_DISABLE_ALERT_EMAIL", "1");
  save_alerts("detail", "ann@example.test");
  EXPECT_TRUE(dispatch_event("risk_alert", "unprotected"));
  EXPECT_TRUE(dispatch_event("risk_alert", "unprotected again"));
  EXPECT_TRUE(sent().empty());
  auto lines = error_log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ALERT E-MAILS SUPPRESSED this run (test-guard: BOT_DISABLE_ALERT_EMAIL=1)"),
            std::string::npos);
}

TEST(AlertSuppression, ATestProgramIsSuppressedByItsName) {
  env_reset_overlay();
  _override_running_under_test(std::nullopt);
  EXPECT_TRUE(_running_under_test());  // this program is test_live
  EXPECT_EQ(_suppression_reason(), "argv0='test_live'");
}

}  // namespace
}  // namespace orvik::test

/*
 * Checks the settings a user saves, the runtime facts written while the program works, and the
 * configuration built from the settings, the environment and the env file. Tests write through the
 * alert functions and read back through them too, or straight from the file where key order and
 * layout matter. The two stores follow different rules: a save builds the settings anew and
 * carries over little, while a runtime write merges into what is there.
 */
#include <thread>

#include "live/alerts_fixture.h"
#include "orvik_trader/env.h"

namespace orvik::test {
namespace {

using namespace orvik::live;

using AlertSettingsTest = AlertsTest;

TEST_F(AlertSettingsTest, SaveNormalisesTheLevel) {
  struct Case {
    const char* given;
    // An unknown level such as "loud" is stored as "off" rather than rejected, so no later reader
    // meets a level it does not know.
    const char* stored;
  } cases[] = {{"Detail ", "detail"}, {" IMPORTANT", "important"}, {"off", "off"},
               {"loud", "off"},       {"", "off"}};
  for (const auto& c : cases) {
    save_alert_settings(c.given, "a@b.test");
    EXPECT_EQ(read_alert_settings()["level"], c.stored) << c.given;
  }
}

TEST_F(AlertSettingsTest, SaveWritesItsKeysWithTheEasternTime) {
  env_set("IBKR_ACCOUNT", "DU1234567");
  save_alert_settings("important", "  ann@example.test ");
  json s = read_json(alert_settings_file());
  EXPECT_EQ(s["email"], "ann@example.test");
  // The simulated time written with its offset: 8 October falls in daylight time, hence -04:00 and
  // not -05:00.
  EXPECT_EQ(s["updated_at"], "2026-10-08T13:35:28-04:00");
  EXPECT_EQ(s["account"], "DU1234567");
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"level", "email", "updated_at", "account"}));
  // Looks at the raw text, because parsing would hide the line breaks and the two-space indent.
  EXPECT_NE(slurp(alert_settings_file()).find("\n  \"level\": \"important\""), std::string::npos);
}

TEST_F(AlertSettingsTest, VerificationSurvivesOnlyASaveOfTheSameAddress) {
  save_alert_settings("detail", "ann@example.test");
  mark_email_verified("ann@example.test");
  EXPECT_TRUE(email_is_verified("ann@example.test"));

  save_alert_settings("important", "ann@example.test");
  EXPECT_TRUE(email_is_verified("ann@example.test"));

  // The mark belongs to one address, so saving another removes it; the save before this one
  // changed only the level and kept it.
  save_alert_settings("important", "bob@example.test");
  EXPECT_FALSE(read_alert_settings().contains("verified_email"));

  mark_email_verified("bob@example.test");
  save_alert_settings("important", "");
  json s = read_alert_settings();
  EXPECT_FALSE(s.contains("verified_email"));
  EXPECT_FALSE(s.contains("verified_at"));
  EXPECT_FALSE(s.contains("account"));
}

TEST_F(AlertSettingsTest, HandAddedDetailModeSurvivesVerificationAndAccountButNotASave) {
  save_alert_settings("detail", "ann@example.test");
  json s = read_alert_settings();
  s["detail_mode"] = "minimal";
  // Marking an address and setting the account both change their own keys in the existing record,
  // so this added key survives them. A save starts a new record and loses it.
  put(alert_settings_file(), dump_json(s));
  mark_email_verified("ann@example.test");
  set_account("U7654321");
  s = read_alert_settings();
  EXPECT_EQ(s["detail_mode"], "minimal");
  EXPECT_EQ(s["account"], "U7654321");
  save_alert_settings("detail", "ann@example.test");
  EXPECT_FALSE(read_alert_settings().contains("detail_mode"));
}

TEST_F(AlertSettingsTest, LoadReadsTheSmtpSettingsAndDefaults) {
  save_alert_settings("important", "ann@example.test");
  env_set("SMTP_HOST", " smtp.example.test ");
  env_set("SMTP_USER", "bot@example.test");
  env_set("SMTP_PASSWORD", "pw");
  env_set("SMTP_PORT", "");
  env_set("ALERT_SELF_COPY", "");
  env_set("ALERT_BCC", "copy@example.test");
  AlertConfig cfg = load_alert_config();
  EXPECT_EQ(cfg.level, "important");
  EXPECT_EQ(cfg.smtp_host, "smtp.example.test");
  EXPECT_EQ(cfg.smtp_port, 587);
  EXPECT_EQ(cfg.self_copy, "copy@example.test");
  EXPECT_EQ(cfg.account, "unknown");
  EXPECT_EQ(cfg.from_name, "Sivra Trading Bot");
  EXPECT_TRUE(cfg.smtp_ready());
  EXPECT_TRUE(cfg.enabled());

  // Begins with digits, but the whole value must be a number; reading just the front would quietly
  // give port 25.
  env_set("SMTP_PORT", "25x");
  EXPECT_THROW(load_alert_config(), ValueError);
}

TEST_F(AlertSettingsTest, SettingsFileKeysReachTheConfigAndALenientPassReadsABrokenFile) {
  save_alert_settings("detail", "ann@example.test");
  // The line without an equals sign sits in the middle, so the reader must skip it and still reach
  // SMTP_USER, whose quotes are not part of the value.
  put(env_file(), "SMTP_HOST=mail.example.test\nthis line has no equals sign\nSMTP_USER='bot@example.test'\n");
  AlertConfig cfg = load_alert_config();
  EXPECT_EQ(cfg.smtp_host, "mail.example.test");
  EXPECT_EQ(cfg.smtp_user, "bot@example.test");
}

TEST_F(AlertSettingsTest, EnabledNeedsLevelAddressAndTransport) {
  // Level, address and transport are taken away one at a time, so each false result has a single
  // cause; the one true case has all three.
  AlertConfig cfg;
  cfg.level = "important";
  cfg.email = "ann@example.test";
  EXPECT_FALSE(cfg.enabled());  // no transport
  cfg.level = "detail";
  cfg.email = "";
  cfg.smtp_host = "h";
  cfg.smtp_user = "u@x.test";
  cfg.smtp_password = "p";
  EXPECT_FALSE(cfg.enabled());  // no address
  cfg.email = "ann@example.test";
  EXPECT_TRUE(cfg.enabled());
  cfg.level = "off";
  EXPECT_FALSE(cfg.enabled());
}

TEST_F(AlertSettingsTest, RuntimeWritesMergeKeysAndStampTheTime) {
  _write_runtime(json{{"last_nlv", 1000.5}});
  // Moves the time from 13:35:28 to 13:35:30, so updated_at shows the second write while last_nlv
  // still comes from the first.
  clock_.advance(Seconds(2));
  _write_runtime(json{{"last_summary_date", "2026-10-08"}});
  json r = read_runtime();
  EXPECT_EQ(r["last_nlv"], 1000.5);
  EXPECT_EQ(r["last_summary_date"], "2026-10-08");
  EXPECT_EQ(r["updated_at"], "2026-10-08T13:35:30-04:00");
  EXPECT_TRUE(daily_summary_already_sent("2026-10-08"));
  EXPECT_FALSE(daily_summary_already_sent("2026-10-07"));
}

TEST_F(AlertSettingsTest, TornOrListRuntimeFileReadsEmptyAndIsReplaced) {
  // One text is valid JSON of the wrong type, the other is cut off in the middle. Both read as
  // empty instead of throwing, so the next write replaces the file and leaves two keys:
  // first_live_day and updated_at.
  for (const char* bad : {"[1, 2]", "{\"account\": \"DU1"}) {
    put(alert_runtime_file(), bad);
    EXPECT_TRUE(read_runtime().empty()) << bad;
    _write_runtime(json{{"first_live_day", "2026-10-01"}});
    json r = read_json(alert_runtime_file());
    EXPECT_EQ(r.size(), 2u) << bad;
    EXPECT_EQ(r["first_live_day"], "2026-10-01");
  }
}

TEST_F(AlertSettingsTest, RuntimeOverrideMovesTheFile) {
  // The test does not create the "elsewhere" folder, so the write has to.
  auto custom = scratch() / "elsewhere" / "facts.json";
  env_set("SIVRA_ALERT_RUNTIME", custom.string());
  _write_runtime(json{{"last_nlv", 1}});
  EXPECT_TRUE(std::filesystem::exists(custom));
}

TEST_F(AlertSettingsTest, ConcurrentWritersKeepEachOthersKeys) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      // Each write reads the file, merges and writes it back. Unless those steps are locked as
      // one, a thread could put back an old copy and lose another's key. Every key is distinct, so
      // 8 × 10 plus updated_at makes 81.
      for (int i = 0; i < 10; ++i) _write_runtime(json{{"key_" + std::to_string(t) + "_" + std::to_string(i), i}});
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(read_runtime().size(), 8u * 10u + 1u);
}

TEST_F(AlertSettingsTest, AccountComesFromTheSettingThenTheRuntimeFacts) {
  EXPECT_EQ(resolve_account(), "unknown");
  set_account("  DU999  ");
  EXPECT_EQ(read_runtime()["account"], "DU999");
  EXPECT_EQ(resolve_account(), "DU999");
  // DU999 is still stored in the runtime facts, so this shows that the environment setting comes
  // first.
  env_set("IBKR_ACCOUNT", " U111 ");
  EXPECT_EQ(resolve_account(), "U111");
}

TEST_F(AlertSettingsTest, SetAccountTouchesTheAlertSettingsOnlyWithAnAddress) {
  save_alert_settings("detail", "");
  set_account("DU1");
  EXPECT_FALSE(read_alert_settings().contains("account"));
  save_alert_settings("detail", "ann@example.test");
  set_account("DU2");
  EXPECT_EQ(read_alert_settings()["account"], "DU2");
  // Written whole: no temporary file stays beside it.
  for (const auto& entry : std::filesystem::directory_iterator(config_dir())) {
    EXPECT_EQ(entry.path().extension() == ".tmp", false) << entry.path();
  }
}

}  // namespace
}  // namespace orvik::test

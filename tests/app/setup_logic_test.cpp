/*
 * Checks how the app's settings file is written, read back and turned into answers such as the
 * trading mode, autostart and the support line. Tests put raw text in the file or call the writer,
 * then compare the exact text, the parsed map or the process overlay. The file and the overlay are
 * separate: writing and lenient reading leave the overlay alone, while loading and syncing fill
 * it. Secrets pass through a store backed by a key file in the scratch folder.
 */
#include "orvik_trader/app/setup_logic.h"

#include <gtest/gtest.h>

#include <fstream>

#include "orvik_trader/config.h"
#include "orvik_trader/env.h"
#include "orvik_trader/files.h"
#include "orvik_trader/paths.h"
#include "orvik_trader/platform/platform.h"
#include "support/data_folder.h"

namespace orvik::app {
namespace {

class SetupLogic : public orvik::test::DataFolderTest {
 protected:
  fs::path file() { return env_file(); }
  void put(const std::string& text) {
    fs::create_directories(file().parent_path());
    // Binary mode keeps line ends and control bytes exactly as the test spells them on every
    // platform.
    std::ofstream(file(), std::ios::binary) << text;
  }
  std::string text() { return read_file(file()).text; }
  // Lists every name in the settings folder, so a temporary file left by the writer shows up as an
  // extra entry.
  std::vector<fs::path> config_files() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(file().parent_path())) out.push_back(e.path().filename());
    return out;
  }
  void SetUp() override {
    DataFolderTest::SetUp();
    key_file = scratch() / "keys" / "user.key";
    store = platform::file_secret_store(key_file);
  }
  fs::path key_file;
  std::unique_ptr<platform::SecretStore> store;
};

TEST_F(SetupLogic, WriterOrdersKnownKeysWithCommentsThenOthers) {
  put("FOO=1\nIBKR_PROFILE=tws-live\n");
  // The writer merges: IBKR_PROFILE and FOO are not passed here, yet both survive from the old
  // file. Known keys get their comment and fixed place; unknown ones move below the "other"
  // heading.
  EXPECT_EQ(write_env({{"ALLOW_LIVE_TRADING", "true"}}), file());
  EXPECT_EQ(text(),
            "# Orvik Trader settings - written by the app (Setup / Go Live). Do not hand-edit "
            "while the bot runs.\n"
            "\n"
            "# broker profile: tws-paper (7497) / tws-live (7496)\n"
            "IBKR_PROFILE=tws-live\n"
            "# true ONLY after Go Live in the app\n"
            "ALLOW_LIVE_TRADING=true\n"
            "\n"
            "# --- other ---\n"
            "FOO=1\n");
  EXPECT_EQ(config_files(), std::vector<fs::path>{"orvik.env"});
}

TEST_F(SetupLogic, NewInstallationRoundTripsThroughTheStrictLoader) {
  PaperSettingsOptions o;
  o.account = "DU1234567";
  // Port 0 stands for "not chosen" and comes out as 7497 below.
  o.port = 0;
  // The rails are not all taken as given: the share limit of 10 passes through, but a cash buffer
  // of 9 comes out as 500.
  o.rails = EnvMap{{"MAX_ORDER_SHARES", "10"}, {"MAX_ORDER_NOTIONAL_USD", "1000"},
                   {"MIN_CASH_BUFFER_USD", "9"}};
  EnvMap s = paper_settings(o);
  EXPECT_EQ(s["IBKR_PORT"], "7497");
  EXPECT_EQ(s["MAX_ORDER_SHARES"], "10");
  EXPECT_EQ(s["MIN_CASH_BUFFER_USD"], "500");
  // Building the settings map writes nothing; the first run ends only once write_env() has made
  // the file.
  EXPECT_TRUE(is_first_run());
  write_env(s);
  EXPECT_FALSE(is_first_run());
  EXPECT_EQ(read_env(), s);
  Settings loaded = Settings::from_env();
  EXPECT_EQ(loaded.account, "DU1234567");
  EXPECT_EQ(loaded.order_ref_prefix, "orvik");
  EXPECT_EQ(loaded.risk.max_order_shares, 10);
  EXPECT_EQ(current_mode(), "paper");
}

TEST_F(SetupLogic, LenientReaderSkipsWhatTheLoaderRefuses) {
  put("A=1\nnot a setting\nA=2\nB='x' # note\n");
  EnvMap m = read_env();
  // The later A wins, so 1 becomes 2, and B loses its quotes and trailing note.
  EXPECT_EQ(m, (EnvMap{{"A", "2"}, {"B", "x"}}));
  EXPECT_THROW(load_env_file(file()), ConfigError);
  // A rewrite starts from what the lenient reader understood, so the malformed line is dropped for
  // good.
  write_env({{"C", "3"}});
  EXPECT_EQ(text().find("not a setting"), std::string::npos);
  EXPECT_FALSE(env_get("C").has_value());  // the reader and writer put nothing in the overlay
}

TEST_F(SetupLogic, RefusesValuesTheFileCannotHoldAndWritesNothing) {
  put("IBKR_PROFILE=tws-live\nALLOW_LIVE_TRADING=false\n");
  const std::string before = text();
  // A line break inside a value would start a second setting, here one that turns on live trading.
  // Other control characters, a # after a space and an opening double quote would not read back as
  // written, and a key may not be empty or contain a space or an equals sign.
  const std::pair<const char*, const char*> bad[] = {
      {"IBKR_ACCOUNT", "U1\nALLOW_LIVE_TRADING=true"},
      {"IBKR_ACCOUNT", "U1\rALLOW_LIVE_TRADING=true"},
      {"SMTP_PASSWORD", "pass\x01word"},
      {"ALERT_EMAIL", "a@b.c\t"},
      {"ORVIK_SUPPORT_CONTACT", "call us #2"},
      {"ORVIK_SUPPORT_CONTACT", "\"quoted\""},
      {"BAD KEY", "1"},
      {"X=Y", "1"},
      {"", "1"},
  };
  for (const auto& [key, value] : bad) {
    try {
      // A good key travels with each bad one, so a partial write would show up in the file
      // comparison below.
      write_env({{"ORVIK_AUTOSTART_BOT", "false"}, {key, value}}, std::nullopt, store.get());
      ADD_FAILURE() << key;
    } catch (const ConfigError& e) {
      std::string msg = e.what();
      if (*key) {
        EXPECT_NE(msg.find(key), std::string::npos) << msg;
      }
      // The message names the key but must not repeat the refused value.
      EXPECT_EQ(msg.find("ALLOW_LIVE_TRADING=true"), std::string::npos) << msg;
    }
    EXPECT_EQ(text(), before);
    EXPECT_EQ(config_files(), std::vector<fs::path>{"orvik.env"});
  }
  EXPECT_EQ(current_mode(), "paper");
}

TEST_F(SetupLogic, ValueProblemTellsBeforehandWhatTheWriterRefuses) {
  // The position of a character decides: "a#b" is fine while " #lab" would start a comment, and an
  // apostrophe inside a word is fine while an opening double quote is not. An empty value is
  // allowed.
  const std::pair<const char*, bool> cases[] = {
      {"DU111", true},        {"127.0.0.1 #lab", false}, {"a#b", true},  {"\"quoted\"", false},
      {"one\ntwo", false},    {"tab\tinside", false},    {"", true},     {"it's fine", true},
  };
  for (const auto& [value, ok] : cases) {
    auto problem = env_value_problem(value);
    EXPECT_EQ(!problem.has_value(), ok) << value;
    bool written = true;
    try {
      write_env({{"IBKR_ACCOUNT", value}}, std::nullopt, store.get());
    } catch (const ConfigError& e) {
      written = false;
      ASSERT_TRUE(problem.has_value()) << value;
      // The writer reports the same text as the check made beforehand, with the key in front, so a
      // form can show either one.
      EXPECT_EQ(std::string(e.what()), "IBKR_ACCOUNT: " + *problem);
    }
    EXPECT_EQ(written, ok) << value;
  }
}

TEST_F(SetupLogic, UnusableTargetLeavesNothingBehind) {
  // A folder standing where the settings file belongs.
  fs::create_directories(file() / "keep");
  // The error type is left open; what counts is that the call fails, the folder keeps its content
  // and no temporary file stays beside it.
  EXPECT_ANY_THROW(write_env({{"IBKR_HOST", "h"}}, file().parent_path() / "orvik.env"));
  EXPECT_TRUE(fs::is_directory(file() / "keep"));
  EXPECT_EQ(config_files(), std::vector<fs::path>{"orvik.env"});
}

TEST_F(SetupLogic, SecretsAreStoredProtectedAndReadBackPlain) {
  put("FMP_API_KEY=typed-in-plain\n");
  // The password contains " #", which is refused in a plain setting, but it is accepted here
  // because only its sealed form reaches the file. FMP_API_KEY is not passed, yet the rewrite
  // seals it too.
  write_env({{"SMTP_PASSWORD", "s3cret #1"}, {"SMTP_USER", "me"}}, std::nullopt, store.get());
  const std::string t = text();
  EXPECT_EQ(t.find("s3cret"), std::string::npos);
  EXPECT_EQ(t.find("typed-in-plain"), std::string::npos);
  EXPECT_NE(t.find("SMTP_PASSWORD=orvik-protected:v1:"), std::string::npos);
  EXPECT_NE(t.find("FMP_API_KEY=orvik-protected:v1:"), std::string::npos);
  EnvMap m = read_env(std::nullopt, store.get());
  EXPECT_EQ(m["SMTP_PASSWORD"], "s3cret #1");
  EXPECT_EQ(m["FMP_API_KEY"], "typed-in-plain");
  // Unlike read_env(), the loader puts the opened values in the overlay, where env_get() finds
  // them.
  load_env_file(file(), store.get());
  EXPECT_EQ(env_get("SMTP_PASSWORD"), "s3cret #1");
  EXPECT_EQ(env_get("SMTP_USER"), "me");
}

TEST_F(SetupLogic, SecretOfAnotherUserIsKeptAsStoredOnRewrite) {
  // Sealed with a different key file, so the fixture's store cannot open it.
  const std::string sealed =
      platform::file_secret_store(scratch() / "keys" / "other.key")->protect("theirs");
  put("SMTP_PASSWORD=" + sealed + "\n");
  // A value that cannot be opened is returned in its sealed form instead of failing the read. The
  // rewrite must then keep that text as it is; sealing it again would leave its owner with a
  // wrapped value.
  EXPECT_EQ(read_env(std::nullopt, store.get())["SMTP_PASSWORD"], sealed);
  write_env({{"ALERT_EMAIL", "a@b.c"}}, std::nullopt, store.get());
  EXPECT_NE(text().find("SMTP_PASSWORD=" + sealed + "\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(key_file));  // nothing needed protecting
}

TEST_F(SetupLogic, CurrentModeUsesTheSettingsYesNoRule) {
  // Live needs both a live profile and a clear yes, each in any letter case. An unclear word such
  // as "maybe" or a missing line gives paper.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"gateway-live", "yes", "live"},
      {"TWS-LIVE", "TRUE", "live"},
      {"tws-live", "1", "live"},
      {"tws-live", "false", "paper"},
      {"tws-live", "maybe", "paper"},
      {"tws-paper", "true", "paper"},
      {"tws-live", nullptr, "paper"},
  };
  for (const auto& [profile, allow, mode] : cases) {
    std::string t = std::string("IBKR_PROFILE=") + profile + "\n";
    if (allow) t += std::string("ALLOW_LIVE_TRADING=") + allow + "\n";
    put(t);
    EXPECT_EQ(current_mode(), mode) << t;
  }
  env_set("ALLOW_LIVE_TRADING", "false");  // only the file counts
  put("IBKR_PROFILE=tws-live\nALLOW_LIVE_TRADING=true\n");
  EXPECT_EQ(current_mode(), "live");
}

TEST_F(SetupLogic, AutostartSwitch) {
  EXPECT_TRUE(autostart_enabled());
  put("IBKR_HOST=h\n");
  EXPECT_TRUE(autostart_enabled());
  // Once the key is present, a word not recognised as yes switches autostart off, even "y"; only a
  // missing key or file leaves it on.
  for (const char* off : {"off", "0", "y", "nope"}) {
    put(std::string("ORVIK_AUTOSTART_BOT=") + off + "\n");
    EXPECT_FALSE(autostart_enabled()) << off;
  }
  set_autostart(true);
  EXPECT_TRUE(autostart_enabled());
  set_autostart(false);
  EXPECT_FALSE(autostart_enabled());
  // The readable 0 on the first line does not count either, since the file as a whole cannot be
  // decoded.
  put("ORVIK_AUTOSTART_BOT=0\n\xff\n");  // undecodable: counts as on
  EXPECT_TRUE(autostart_enabled());
}

TEST_F(SetupLogic, SupportContact) {
  EXPECT_EQ(support_line(), "Contact Orvik Trader support (see your welcome e-mail).");
  put("ORVIK_SUPPORT_CONTACT= help@orvik.example \n");
  EXPECT_EQ(support_line(), "Contact Orvik Trader support: help@orvik.example");
  // Here the overlay wins over the file, the reverse of current_mode().
  env_set("ORVIK_SUPPORT_CONTACT", "555-0100");
  EXPECT_EQ(support_contact(), "555-0100");
}

TEST_F(SetupLogic, SyncTakesUpTheModeKeysOfTheFile) {
  // Old values in the overlay: the port must be replaced and the account removed, because the file
  // holds an empty account.
  env_set("IBKR_ACCOUNT", "DU999");
  env_set("IBKR_PORT", "7497");
  put("IBKR_PROFILE= tws-live \nIBKR_PORT=7496\nIBKR_ACCOUNT=\nALLOW_LIVE_TRADING=true\nFOO=1\n");
  sync_process_env();
  EXPECT_EQ(env_get("IBKR_PROFILE"), "tws-live");
  EXPECT_EQ(env_get("IBKR_PORT"), "7496");
  EXPECT_EQ(env_get("ALLOW_LIVE_TRADING"), "true");
  EXPECT_FALSE(env_get("IBKR_ACCOUNT").has_value());
  // The host is absent from the file and stays unset, and FOO is not copied because it is not one
  // of the mode keys.
  EXPECT_FALSE(env_get("IBKR_HOST").has_value());
  EXPECT_FALSE(env_get("FOO").has_value());
}

}  // namespace
}  // namespace orvik::app

/*
 * Follows settings from an env file to the decision whether orders may be sent. parse_env_line
 * classifies one line, load_env_file puts the entries into an overlay inside the process, Settings
 * reads its values from there, and validate_for_order_transmission applies the live trading gate.
 * Values that are already set win over the file, so the order of env_set and load_env_file matters
 * in a test. Many failures are checked by message text, since the message has to tell the user
 * which key or line to correct.
 */
#include "orvik_trader/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "orvik_trader/env.h"
#include "orvik_trader/live_acknowledgment.h"
#include "orvik_trader/paths.h"
#include "orvik_trader/platform/platform.h"
#include "support/data_folder.h"

namespace orvik {
namespace {

class ConfigTest : public test::DataFolderTest {
 protected:
  fs::path write(const std::string& text, const std::string& name = "orvik.env") {
    fs::path p = scratch() / name;
    // Binary mode keeps \r\n and invalid bytes as the test wrote them. The stream is a temporary,
    // so the text is flushed and the file closed before the path is returned.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  // The message of the ConfigError that fn throws.
  template <typename Fn>
  std::string config_error(Fn fn) {
    // Only ConfigError is caught; any other exception leaves the helper and fails the test by
    // itself.
    try {
      fn();
    } catch (const ConfigError& e) {
      return e.what();
    }
    // A fatal assertion cannot be used in a function that returns a value, so the failure is
    // recorded and the caller goes on with an empty message.
    ADD_FAILURE() << "no ConfigError";
    return {};
  }
};

TEST_F(ConfigTest, BadLineNamesItsNumberAndEarlierLinesStayApplied) {
  fs::path p = write("# settings\nK1=1\n\nK3=3\r\nK4=4\nK5=5\nWORD\nK8=8\n");
  EXPECT_EQ(config_error([&] { load_env_file(p); }), "Invalid .env line 7: expected KEY=value");
  EXPECT_EQ(env_get("K1"), "1");
  EXPECT_EQ(env_get("K5"), "5");
  EXPECT_FALSE(env_get("K8").has_value());
}

TEST_F(ConfigTest, LineValues) {
  // A # starts a comment only after a space, so a#b stays whole and "a #b" is cut to a. One outer
  // pair of quotes is removed, and the inner pair in "'x'" remains. The value begins after the
  // first =, so later ones belong to it.
  const std::pair<const char*, const char*> cases[] = {
      {"  IBKR_HOST = \"127.0.0.1\"  # the host", "127.0.0.1"},
      {"A=a#b", "a#b"},
      {"A=a #b", "a"},
      {"A='x'", "x"},
      {"A=\"'x'\"", "x"},
      {"A= x=y ", "x=y"},
      {"A=", ""},
  };
  for (const auto& [line, value] : cases) {
    EnvLine l = parse_env_line(line);
    // This holds for "A=" as well: an empty value is still an entry that sets the key, not a line
    // to skip.
    EXPECT_EQ(l.kind, EnvLine::Kind::Entry) << line;
    EXPECT_EQ(l.value, value) << line;
  }
  EXPECT_EQ(parse_env_line("  # A=1").kind, EnvLine::Kind::Skip);
  // A line with an equals sign but no key is skipped silently; only text without an equals sign is
  // malformed.
  EXPECT_EQ(parse_env_line(" = 1").kind, EnvLine::Kind::Skip);
  EXPECT_EQ(parse_env_line("A 1").kind, EnvLine::Kind::Malformed);
}

TEST_F(ConfigTest, TheEnvironmentWinsAndNothingReachesTheRealEnvironment) {
  env_set("IBKR_PORT", "4002");
  // Being set is what counts, not having text: the empty account must survive the load and not
  // become DU1.
  env_set("IBKR_ACCOUNT", "");
  fs::path p = write("IBKR_PORT=7497\nIBKR_ACCOUNT=DU1\nORVIK_CFG_TEST_KEY=v\n");
  load_env_file(p);
  EXPECT_EQ(env_get("IBKR_PORT"), "4002");
  EXPECT_EQ(env_get("IBKR_ACCOUNT"), "");
  EXPECT_EQ(env_get("ORVIK_CFG_TEST_KEY"), "v");
  // std::getenv reads the real process environment, so this shows that the loaded entry stayed in
  // the overlay.
  EXPECT_EQ(std::getenv("ORVIK_CFG_TEST_KEY"), nullptr);
  // A later edit of the file does not reach this process.
  load_env_file(write("ORVIK_CFG_TEST_KEY=w\n"));
  // The v from the first load now counts as already set, so w loses by the same rule as the file
  // did above.
  EXPECT_EQ(env_get("ORVIK_CFG_TEST_KEY"), "v");
  // from_env loads the file again, and its 7497 still loses to the 4002 set at the start.
  EXPECT_EQ(Settings::from_env(p).port, 4002);
}

TEST_F(ConfigTest, MissingFileIsNoFailureAndGivesTheDefaults) {
  Settings s = Settings::from_env(scratch() / "absent.env");
  // A lost file must land on the paper profile with live trading off, while the order limits still
  // get their default values.
  EXPECT_EQ(s.profile, IBKRProfile::TWS_PAPER);
  EXPECT_EQ(s.host, "127.0.0.1");
  EXPECT_EQ(s.port, 7497);
  EXPECT_EQ(s.client_id, 1001);
  // With no account key at all the setting is absent, which differs from a key that is set to
  // empty text.
  EXPECT_EQ(s.account, std::nullopt);
  EXPECT_FALSE(s.allow_live_trading);
  EXPECT_TRUE(s.paper_trial_delayed);
  EXPECT_EQ(s.order_ref_prefix, "trading-bot");
  EXPECT_EQ(s.risk.max_order_pct_of_account, Decimal(50));
  EXPECT_EQ(s.risk.max_daily_orders, 5);
  EXPECT_EQ(s.risk.min_cash_buffer_usd, Decimal(500));
  EXPECT_FALSE(s.is_live());
  EXPECT_FALSE(s.paper_stale_entries_enabled());
}

TEST_F(ConfigTest, UnreadableOrUndecodableFileIsAConfigErrorNamingIt) {
  // A folder with the file's name exists but cannot be read as a file, which produces a read
  // failure without touching permissions.
  fs::create_directories(scratch() / "dir.env");
  EXPECT_NE(config_error([&] { load_env_file(scratch() / "dir.env"); }).find("dir.env"),
            std::string::npos);
  // The bytes 0xFF and 0xFE never occur in valid UTF-8, so the second line cannot be decoded and
  // the message has to name it.
  fs::path bad = write("A=1\nB=\xff\xfe\n", "bad.env");
  EXPECT_NE(config_error([&] { load_env_file(bad); }).find("line 2"), std::string::npos);
}

TEST_F(ConfigTest, ProfilesAndPorts) {
  for (IBKRProfile p : ALL_PROFILES) EXPECT_EQ(profile_from_text(to_string(p)), p);
  EXPECT_EQ(default_port(IBKRProfile::GATEWAY_PAPER), 4002);
  EXPECT_TRUE(is_live(IBKRProfile::TWS_LIVE));
  // Profile names are matched in exact case. This function raises ValueError, while the same text
  // read through the settings becomes a ConfigError that names IBKR_PROFILE.
  EXPECT_THROW(profile_from_text("TWS-PAPER"), ValueError);

  env_set("IBKR_PROFILE", "gateway-live");
  Settings s = Settings::from_loaded_env();
  // No port is set yet, so it comes from the profile; the explicit port set below then wins, with
  // its outer spaces trimmed.
  EXPECT_EQ(s.port, 4001);
  EXPECT_TRUE(s.is_live());
  env_set("IBKR_PORT", " 4999 ");
  EXPECT_EQ(Settings::from_loaded_env().port, 4999);

  env_set("IBKR_PROFILE", "TWS-PAPER");
  EXPECT_NE(config_error([] { Settings::from_loaded_env(); }).find("IBKR_PROFILE"),
            std::string::npos);
  env_set("IBKR_PROFILE", "tws-paper");
  env_set("IBKR_PORT", "74x97");
  EXPECT_NE(config_error([] { Settings::from_loaded_env(); }).find("IBKR_PORT"),
            std::string::npos);
  // Out of the 16-bit range a port must be refused, not wrapped onto another port.
  for (const char* bad : {"99999", "65536", "0", "-1", "4294971393"}) {
    // Cut to 16 bits, 99999 would become 34463 and -1 would become 65535. 4294971393 is 2^32 +
    // 4097, so it would pass as 4097 if it were first cut to 32 bits.
    env_set("IBKR_PORT", bad);
    const std::string text = config_error([] { Settings::from_loaded_env(); });
    EXPECT_NE(text.find("IBKR_PORT must be a port from 1 to 65535"), std::string::npos) << bad << ": " << text;
  }
  for (const char* good : {"1", "65535"}) {
    env_set("IBKR_PORT", good);
    EXPECT_EQ(Settings::from_loaded_env().port, std::stoi(good));
  }
}

TEST_F(ConfigTest, ValueRules) {
  struct Case {
    const char* key;
    const char* value;
    const char* error;  // empty: accepted
  };
  // Booleans ignore case and outer spaces. NaN is refused as an amount although Decimal can hold
  // it, because no comparison with a limit would mean anything. The percentage may be negative,
  // unlike the other numeric limits here.
  const Case cases[] = {
      {"ALLOW_LIVE_TRADING", "Yes", ""},
      {"ALLOW_LIVE_TRADING", " off ", ""},
      {"ALLOW_LIVE_TRADING", "maybe", "ALLOW_LIVE_TRADING must be true or false."},
      {"ORVIK_PAPER_TRIAL_DELAYED", "2", "ORVIK_PAPER_TRIAL_DELAYED must be true or false."},
      {"IBKR_CLIENT_ID", "-1", "IBKR_CLIENT_ID must be zero or greater."},
      {"IBKR_CLIENT_ID", "+7", ""},
      {"IBKR_CLIENT_ID", "1.5", "IBKR_CLIENT_ID must be an integer."},
      {"IBKR_CLIENT_ID", "99999999999", "IBKR_CLIENT_ID must be an integer."},
      {"MAX_DAILY_ORDERS", "five", "MAX_DAILY_ORDERS must be an integer."},
      {"MAX_ORDER_SHARES", "-3", "MAX_ORDER_SHARES must be zero or greater."},
      {"MIN_CASH_BUFFER_USD", "abc", "MIN_CASH_BUFFER_USD must be a decimal number."},
      {"MIN_CASH_BUFFER_USD", "NaN", "MIN_CASH_BUFFER_USD must be a decimal number."},
      {"MIN_CASH_BUFFER_USD", "-0.01", "MIN_CASH_BUFFER_USD must be zero or greater."},
      {"MAX_ORDER_NOTIONAL_USD", "1.5E+3", ""},
      {"MAX_ORDER_PCT_OF_ACCOUNT", "-5", ""},
      {"MAX_ORDER_PCT_OF_ACCOUNT", "lots",
       "MAX_ORDER_PCT_OF_ACCOUNT must be a number (percent of the account value)."},
  };
  for (const auto& c : cases) {
    // Empties the overlay so that each row is judged alone; a bad value left from the row before
    // could raise its own error instead.
    env_reset_overlay();
    env_set(c.key, c.value);
    if (*c.error == '\0') {
      EXPECT_NO_THROW(Settings::from_loaded_env()) << c.key << "=" << c.value;
    } else {
      EXPECT_EQ(config_error([] { Settings::from_loaded_env(); }), c.error);
    }
  }
  // The accepted rows above only show that nothing is thrown. Here two of them are read back, and
  // -5 must arrive as it is, not raised to zero.
  env_reset_overlay();
  env_set("ALLOW_LIVE_TRADING", "Yes");
  env_set("MAX_ORDER_PCT_OF_ACCOUNT", "-5");
  Settings s = Settings::from_loaded_env();
  EXPECT_TRUE(s.allow_live_trading);
  EXPECT_EQ(s.risk.max_order_pct_of_account, Decimal(-5));
}

TEST_F(ConfigTest, LegacyRailsGiveWayToThePercentBackstop) {
  env_set("MAX_ORDER_SHARES", "10");
  env_set("MAX_ORDER_NOTIONAL_USD", "1000.00");
  Settings s = Settings::from_loaded_env();
  // Both older limits are set but read as zero, because no percentage was given and the default of
  // 50 applies in their place.
  EXPECT_EQ(s.risk.max_order_shares, 0);
  EXPECT_EQ(s.risk.max_order_notional_usd, Decimal(0));
  EXPECT_EQ(s.risk.max_order_pct_of_account, Decimal(50));
  // Sets the same 50 as the default, yet now the older limits count. What matters is that the key
  // is present, not its value.
  env_set("MAX_ORDER_PCT_OF_ACCOUNT", "50");
  s = Settings::from_loaded_env();
  EXPECT_EQ(s.risk.max_order_shares, 10);
  EXPECT_EQ(s.risk.max_order_notional_usd, Decimal(1000));
}

TEST_F(ConfigTest, ProtectedSecretsAreUnprotectedOnLoad) {
  // Two stores with separate key files play two users: text protected by one must not open with
  // the other.
  auto mine = platform::file_secret_store(scratch() / "keys" / "mine.key");
  auto other = platform::file_secret_store(scratch() / "keys" / "other.key");
  fs::path p = write("FMP_API_KEY=" + mine->protect("k3y #1") + "\nSMTP_PASSWORD=" +
                     other->protect("theirs") + "\n");
  // The store is lent as a raw pointer; the test keeps ownership, so it outlives the load.
  load_env_file(p, mine.get());
  // In plain text the " #1" would have been cut off as a comment. It arrives whole because the
  // secret is unprotected after the line has been split.
  EXPECT_EQ(env_get("FMP_API_KEY"), "k3y #1");
  // Protected for someone else: left out, never used as the password.
  EXPECT_FALSE(env_get("SMTP_PASSWORD").has_value());
  EXPECT_EQ(std::getenv("FMP_API_KEY"), nullptr);
}

// Builds Settings directly instead of from the environment, so that the tests cover the
// transmission check alone. live() grants the permission but writes no acknowledgment record,
// which leaves that step to each test.
class OrderGate : public ConfigTest {
 protected:
  Settings live() {
    Settings s;
    s.profile = IBKRProfile::TWS_LIVE;
    s.allow_live_trading = true;
    return s;
  }
};

TEST_F(OrderGate, LiveNeedsPermissionAndAnAcknowledgment) {
  Settings s = live();
  // Permission is checked before the record: both are missing here, and the message is the one
  // about ALLOW_LIVE_TRADING.
  s.allow_live_trading = false;
  EXPECT_EQ(config_error([&] { s.validate_for_order_transmission(); }),
            "Live IBKR trading is blocked. Set ALLOW_LIVE_TRADING=true only after you have "
            "tested the bot in paper trading.");
  s = live();
  EXPECT_EQ(config_error([&] { s.validate_for_order_transmission(); }),
            "Live trading requires the Live Trading Risk Acknowledgment. Run OrvikTraderRun "
            "--acknowledge-live-risk and complete every item first.");
  // A default Settings has the paper profile, so it needs no acknowledgment even with the live
  // permission switched on.
  Settings paper;
  paper.allow_live_trading = true;
  EXPECT_NO_THROW(paper.validate_for_order_transmission());
}

TEST_F(OrderGate, UnusableRecordIsNamedAndARecordPasses) {
  // An ofstream does not create folders, so without this the record would silently not be written.
  fs::create_directories(config_dir());
  std::ofstream(ack_path()) << "{not json";
  std::string msg = config_error([&] { live().validate_for_order_transmission(); });
  // A broken record must give its own message, not the one for a missing record, and still name
  // the command that makes a new one.
  EXPECT_NE(msg.find("cannot be used"), std::string::npos) << msg;
  EXPECT_NE(msg.find("--acknowledge-live-risk"), std::string::npos) << msg;
  // Opening the stream truncates the file, so the broken text is replaced, not appended to.
  std::ofstream(ack_path()) << "{\"version\": \"x\"}";
  EXPECT_NO_THROW(live().validate_for_order_transmission());
}

}  // namespace
}  // namespace orvik

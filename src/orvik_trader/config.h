#pragma once
// Broker and order settings from the settings file and the environment.
//
// Settings never enter the real process environment (a child process would inherit
// them, secrets included): load_env_file adds the file's keys to the in-process overlay
// (env.h) without replacing a key that is already visible, and from_env and every
// accessor read that overlay. A variable of the real environment, or one the process set
// itself, wins over the file.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvik_trader/decimal.h"
#include "orvik_trader/error.h"

namespace orvik::platform {
class SecretStore;
}

namespace orvik {

namespace fs = std::filesystem;

// ---- Broker profiles.
enum class IBKRProfile { TWS_PAPER, TWS_LIVE, GATEWAY_PAPER, GATEWAY_LIVE };
inline constexpr std::array<IBKRProfile, 4> ALL_PROFILES{
    IBKRProfile::TWS_PAPER, IBKRProfile::TWS_LIVE, IBKRProfile::GATEWAY_PAPER,
    IBKRProfile::GATEWAY_LIVE};
// "tws-paper", "tws-live", "gateway-paper", "gateway-live".
std::string_view to_string(IBKRProfile p) noexcept;
// 7497, 7496, 4002, 4001.
int default_port(IBKRProfile p) noexcept;
bool is_live(IBKRProfile p) noexcept;
// The profile of its exact text (letter case counts); throws ValueError otherwise.
IBKRProfile profile_from_text(std::string_view text);

inline constexpr int DEFAULT_MAX_ORDER_PCT_OF_ACCOUNT = 50;
// The fixed order rails an earlier setup wrote: 10 shares and 1000 USD.
struct LegacyRails {
  std::int64_t shares;
  int notional_usd;
};
inline constexpr LegacyRails LEGACY_WIZARD_RAILS{10, 1000};

// Per-order limits. The three BUY backstops (shares, notional, percent of account) are
// applied to every transmitted buy; the rest is read, validated and stored only.
struct RiskLimits {
  std::int64_t max_order_shares = 0;       // 0 = no cap
  Decimal max_order_notional_usd;          // 0 = no cap
  std::int64_t max_daily_orders = 0;       // stored only
  bool allow_short_selling = false;        // stored only
  Decimal min_cash_buffer_usd;             // stored only
  Decimal max_order_pct_of_account;        // 0 or less = off
  bool operator==(const RiskLimits&) const = default;
};

struct Settings {
  IBKRProfile profile = IBKRProfile::TWS_PAPER;
  std::string host = "127.0.0.1";
  int port = 7497;
  int client_id = 1001;
  std::optional<std::string> account;
  bool allow_live_trading = false;
  bool allow_stale_entries = false;  // stored only
  bool paper_trial_delayed = true;
  std::string order_ref_prefix = "trading-bot";
  RiskLimits risk;

  // Loads the settings file (env_file() when none is given) into the overlay, then builds
  // the record from the overlay. Throws ConfigError naming the key or the file line.
  static Settings from_env(const std::optional<fs::path>& env_path = std::nullopt);
  // Builds the record from the overlay as it stands, without loading a file.
  static Settings from_loaded_env();

  // The last gate before an order or stop is transmitted: a live profile needs
  // ALLOW_LIVE_TRADING and an acknowledgment record. Throws ConfigError.
  void validate_for_order_transmission() const;

  bool is_live() const noexcept { return orvik::is_live(profile); }
  bool paper_stale_entries_enabled() const noexcept { return false; }
  bool operator==(const Settings&) const = default;
};

// Adds the file's keys to the settings overlay without replacing a visible key; a missing
// file does nothing. A bad line throws ConfigError "Invalid .env line {n}: expected
// KEY=value" (earlier lines stay applied); an unreadable or undecodable file throws
// ConfigError naming it. A protected secret is unprotected through `store` (the user's
// store when null); one this user cannot unprotect is left out rather than used as is.
void load_env_file(const fs::path& path, platform::SecretStore* store = nullptr);

// ---- The settings-file format, shared with the settings writer.
// The yes/no rule: "1", "y", "on", "yes", "true" / "0", "n", "no", "off", "false"
// (trimmed, any case); none for anything else.
std::optional<bool> parse_yes_no(std::string_view text);

// Secrets the writer stores protected: SMTP_PASSWORD and FMP_API_KEY.
bool is_secret_key(std::string_view key);
// A protected value stands in the file in the store's marked form
// ("orvik-protected:v1:..."); anything else is a plain value.
bool is_protected_value(std::string_view value);
// The plain value of a protected one; a plain value as it stands. Throws orvik::Error
// "SecretError" when the store cannot unprotect it.
std::string unprotect_value(std::string_view value, platform::SecretStore& store);

struct EnvLine {
  enum class Kind { Skip, Entry, Malformed };  // Skip: blank, comment or empty key
  Kind kind = Kind::Skip;
  std::string key;
  std::string value;
};
// One line of the file: trimmed; "#" starts a comment line; split at the first "=";
// the value is cut at a blank followed by "#", trimmed, then stripped of double quotes
// and after that of single quotes at either end.
EnvLine parse_env_line(std::string_view line);
// The value as a reader takes it from the right side of "=".
std::string env_value_text(std::string_view raw_value);
// The file's lines (LF, CRLF or CR; a leading byte-order mark dropped); none when the
// file does not exist. Throws ConfigError naming the file when it cannot be read or is no
// UTF-8 text.
std::optional<std::vector<std::string>> read_env_lines(const fs::path& path);

// ---- Keys the programs do not know: a misspelt key is silently ignored otherwise.
// Every key the programs read from the settings file or the environment.
bool is_known_settings_key(std::string_view key);
struct UnknownSettingsKey {
  std::string key;
  std::size_t line = 0;     // 1-based
  std::string closest;      // the known key it most likely means; empty when none is close
};
// The file's keys that no program reads, in file order (each key once); none for a missing
// file. Throws ConfigError as read_env_lines does.
std::vector<UnknownSettingsKey> unknown_settings_keys(const fs::path& path);
// "WARNING: the settings file {path} has the key {key} (line {n}), which Orvik Trader does
// not know, so it is ignored -- did you mean {closest}?"
std::string unknown_settings_key_warning(const fs::path& path, const UnknownSettingsKey& unknown);

}  // namespace orvik

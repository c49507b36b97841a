#pragma once
// The settings file orvik.env as the programs write it: the writer (known keys in a fixed
// order with their comments, other keys after them), a lenient reader that never fails on
// a hand-edited line, the defaults of a new installation and the small questions the
// window and the runner ask of the file (first run, auto-start, mode, support contact).
// The strict loader the trading code uses is load_env_file (config.h); both read the
// same KEY=value format.
//
// Secrets (SMTP_PASSWORD, FMP_API_KEY) are stored protected by the user's secret store,
// in its marked form ("orvik-protected:v1:..."); readers turn them back and still take a
// plain value a person typed in.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/ordered_map.hpp>

namespace orvik::platform {
class SecretStore;
}

namespace orvik::app {

namespace fs = std::filesystem;

// Key to value text, in file order (a later value for a key keeps the first position).
using EnvMap = nlohmann::ordered_map<std::string, std::string>;

struct EnvKey {
  std::string_view key;
  std::string_view comment;  // empty: no comment line
};
// The known keys in the order the writer writes them.
extern const std::array<EnvKey, 27> ENV_ORDER;
// Defaults of a new installation.
extern const EnvMap DEFAULTS;
inline constexpr std::string_view PAPER_PROFILE = "tws-paper";
inline constexpr std::string_view PAPER_PORT = "7497";
// The keys Go Live and Back to paper change and a running window takes up.
inline constexpr std::array<std::string_view, 5> MODE_KEYS{
    "IBKR_PROFILE", "IBKR_PORT", "IBKR_HOST", "IBKR_ACCOUNT", "ALLOW_LIVE_TRADING"};
inline constexpr std::string_view ENV_HEADER =
    "# Orvik Trader settings - written by the app (Setup / Go Live). Do not hand-edit while "
    "the bot runs.";

// Every operation takes the settings file path; none means env_file(). A null store means
// the user's secret store, asked only when a secret must be protected or unprotected.

// The file's keys and values (secrets unprotected; one this user cannot unprotect keeps
// its stored text). Empty when the file does not exist. Lines that are blank, comments or
// lack "=" are skipped. Throws ConfigError when the file exists but cannot be read or is
// no UTF-8 text. Puts nothing into the settings overlay.
EnvMap read_env(const std::optional<fs::path>& path = std::nullopt,
                platform::SecretStore* store = nullptr);

// Merges `values` into the file's keys and rewrites the file through "<name>.tmp" beside
// it, replaced in one rename. A key or value the file cannot hold (a line break or other
// control character, a value that would not read back as written) throws ConfigError
// naming the key before anything is written; a failed write leaves the old file as it
// was. Returns the path written.
fs::path write_env(const EnvMap& values, const std::optional<fs::path>& path = std::nullopt,
                   platform::SecretStore* store = nullptr);

// Why write_env would refuse `value` for a key that is not a secret (the reason without the
// key, for a message beside the field it came from); none when the file can hold it.
std::optional<std::string> env_value_problem(const std::string& value);

struct PaperSettingsOptions {
  std::string account;
  std::string client_id = "1001";
  std::string host = "127.0.0.1";
  std::optional<int> port;      // none or 0: 7497
  std::string alert_email;
  std::optional<EnvMap> rails;  // MAX_ORDER_SHARES, MAX_ORDER_NOTIONAL_USD, MAX_DAILY_ORDERS
  std::string materials_url;
};
// The full settings of a new paper installation.
EnvMap paper_settings(const PaperSettingsOptions& options = {});

// True when the settings file does not exist.
bool is_first_run(const std::optional<fs::path>& path = std::nullopt);
// ORVIK_AUTOSTART_BOT ("true" when absent) is 1, on, yes or true; an unreadable file counts as on.
bool autostart_enabled(const std::optional<fs::path>& path = std::nullopt);
fs::path set_autostart(bool on, const std::optional<fs::path>& path = std::nullopt);
// ORVIK_SUPPORT_CONTACT from the settings overlay, else from the file; "" on any failure.
std::string support_contact(const std::optional<fs::path>& path = std::nullopt);
std::string support_line(const std::optional<fs::path>& path = std::nullopt);
// Sets each mode key of the file in the settings overlay, replacing any earlier value; an
// empty or missing one hides the variable.
void sync_process_env(const std::optional<fs::path>& path = std::nullopt);
// "live" when the file's profile ends in "live" (any case) and its ALLOW_LIVE_TRADING is
// true by the settings yes/no rule; "paper" otherwise. Only the file is read.
std::string current_mode(const std::optional<fs::path>& path = std::nullopt);

}  // namespace orvik::app

#pragma once
// Who receives alert mail, at which level and through which transport; the investor's
// alert choices (alert_settings.json); and the runtime-facts file (alert_runtime.json) in
// which the programs remember small facts between runs and between processes.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "orvik_trader/json_io.h"

namespace orvik::live {

inline constexpr std::string_view LEVEL_OFF = "off";
inline constexpr std::string_view LEVEL_IMPORTANT = "important";
inline constexpr std::string_view LEVEL_DETAIL = "detail";

// The installation's credentials for the maker's service (the mail relay sends them).
struct ServiceCredentials {
  std::string activation_id;
  std::string session_token;
};
using CredentialsSource = std::function<std::optional<ServiceCredentials>()>;
// By default the credentials are the settings ORVIK_ACTIVATION_ID and ORVIK_SESSION_TOKEN;
// the program may hand another source (nullptr restores the default).
void set_service_credentials_source(CredentialsSource source);
std::optional<ServiceCredentials> service_credentials();

// The service transport is enabled and both credentials are present. Never throws.
bool relay_available();

struct AlertConfig {
  std::string level = std::string(LEVEL_OFF);
  std::string email;
  std::string smtp_host;
  int smtp_port = 587;
  std::string smtp_user;
  std::string smtp_password;
  std::string self_copy;
  std::string account = "unknown";
  std::string from_name = "Sivra Trading Bot";

  bool smtp_ready() const;
  bool relay_ready() const;
  bool transport_ready() const;
  bool enabled() const;
};

// "off", "important" or "detail" from any text (trimmed, any case; anything else is off).
std::string normalise_level(std::string_view level);

// Throws ValueError when SMTP_PORT is not a whole number.
AlertConfig load_alert_config();
// Loads the settings file into the settings overlay; a file the strict reader refuses is
// read leniently. Never throws.
void _load_env();

json read_alert_settings();
// What is wrong with alert_settings.json, or "" when it is missing or reads as an object. A
// damaged file is never taken as the investor's "alerts off": no mail can go out (neither
// level nor address is known) and the investor must be told; the file is kept as it is.
std::string alert_settings_problem();
// The investor's line for a damaged file ("" when it is fine).
std::string alert_settings_notice();
// Prints the notice on standard error once while the file stays damaged (again after it was
// mended and damaged anew); returns the notice ("" when the file is fine). Never throws.
std::string warn_if_alert_settings_damaged() noexcept;
void save_alert_settings(std::string_view level, std::string_view email);
void mark_email_verified(std::string_view email);
bool email_is_verified(std::string_view email);

json read_runtime();
// Merges `updates` into the runtime facts and stamps updated_at. Never throws.
void _write_runtime(const json& updates);
// Read-change-write of the runtime facts under the file's lock (for a value computed from
// the stored one); stamps updated_at. Never throws.
void _update_runtime(const std::function<void(json& facts)>& change);
// Never throws.
void set_account(std::string_view account);
bool daily_summary_already_sent(std::string_view day);
void mark_daily_summary_sent(std::string_view day);
std::string resolve_account();

// The object as two-space-indented JSON, replaced whole (the file's own lock is the caller's).
void _atomic_json_write(const std::filesystem::path& target, const json& object);

}  // namespace orvik::live

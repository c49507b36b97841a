#include "orvik_trader/live/alerts/settings.h"

#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

#include "orvik_trader/config.h"
#include "orvik_trader/env.h"
#include "orvik_trader/error.h"
#include "orvik_trader/files.h"
#include "orvik_trader/live/alerts/text_util.h"
#include "orvik_trader/text.h"
#include "orvik_trader/live/alerts/transport.h"
#include "orvik_trader/live/json_state_file.h"
#include "orvik_trader/live/service_clock.h"
#include "orvik_trader/paths.h"
#include "orvik_trader/platform/platform.h"

namespace orvik::live {


namespace {

struct CredentialsSlot {
  std::mutex mutex;
  CredentialsSource source;
};
CredentialsSlot& credentials_slot() {
  static auto* slot = new CredentialsSlot;
  return *slot;
}

std::string text_of(const json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

void lenient_env_pass(const fs::path& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return;
    std::string line;
    while (std::getline(in, line)) {
      std::string t = trim(line);
      if (t.empty() || t[0] == '#') continue;
      auto eq = t.find('=');
      if (eq == std::string::npos) continue;
      std::string key = trim(t.substr(0, eq));
      std::string value = trim(t.substr(eq + 1));
      auto strip = [&](char q) {
        std::size_t b = 0, e = value.size();
        while (b < e && value[b] == q) ++b;
        while (e > b && value[e - 1] == q) --e;
        value = value.substr(b, e - b);
      };
      strip('"');
      strip('\'');
      if (key.empty()) continue;
      env_set_default(key, value);
    }
  } catch (...) {
  }
}

bool parse_whole_number(std::string_view text, long long& out) {
  if (text.empty()) return false;
  std::size_t i = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
  }
  if (i >= text.size()) return false;
  long long value = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    if (value > 100000000000LL) return false;
    value = value * 10 + (c - '0');
  }
  out = negative ? -value : value;
  return true;
}

}  // namespace

void set_service_credentials_source(CredentialsSource source) {
  auto& slot = credentials_slot();
  std::lock_guard lock(slot.mutex);
  slot.source = std::move(source);
}

std::optional<ServiceCredentials> service_credentials() {
  CredentialsSource source;
  {
    auto& slot = credentials_slot();
    std::lock_guard lock(slot.mutex);
    source = slot.source;
  }
  if (source) return source();
  auto id = env_get_trimmed("ORVIK_ACTIVATION_ID");
  auto token = env_get_trimmed("ORVIK_SESSION_TOKEN");
  if (!id || !token) return std::nullopt;
  return ServiceCredentials{*id, *token};
}

bool relay_available() {
  try {
    if (!enabled()) return false;
    auto creds = service_credentials();
    return creds && !creds->activation_id.empty() && !creds->session_token.empty();
  } catch (...) {
    return false;
  }
}

bool AlertConfig::smtp_ready() const {
  return !smtp_host.empty() && !smtp_user.empty() && !smtp_password.empty();
}
bool AlertConfig::relay_ready() const { return relay_available(); }
bool AlertConfig::transport_ready() const { return relay_ready() || smtp_ready(); }
bool AlertConfig::enabled() const {
  return (level == LEVEL_IMPORTANT || level == LEVEL_DETAIL) && !email.empty() && transport_ready();
}

std::string normalise_level(std::string_view level) {
  std::string l = ascii_lower(trim(level));
  if (l == LEVEL_IMPORTANT || l == LEVEL_DETAIL) return l;
  return std::string(LEVEL_OFF);
}

void _load_env() {
  fs::path path;
  try {
    path = env_file();
  } catch (...) {
    return;
  }
  try {
    load_env_file(path);
  } catch (...) {
    lenient_env_pass(path);
  }
}

AlertConfig load_alert_config() {
  _load_env();
  json settings = read_alert_settings();
  AlertConfig cfg;
  cfg.level = normalise_level(text_of(settings, "level"));
  cfg.email = trim(text_of(settings, "email"));
  cfg.smtp_host = trim(env_get("SMTP_HOST").value_or(""));
  cfg.smtp_user = trim(env_get("SMTP_USER").value_or(""));
  cfg.smtp_password = trim(env_get("SMTP_PASSWORD").value_or(""));
  std::string port = trim(env_get("SMTP_PORT").value_or(""));
  if (!port.empty()) {
    long long value = 0;
    if (!parse_whole_number(port, value) || value < -2147483648LL || value > 2147483647LL) {
      throw ValueError("SMTP_PORT must be a whole number (got '" + port + "')");
    }
    cfg.smtp_port = static_cast<int>(value);
  }
  std::string copy = trim(env_get("ALERT_SELF_COPY").value_or(""));
  if (copy.empty()) copy = trim(env_get("ALERT_BCC").value_or(""));
  cfg.self_copy = copy;
  cfg.account = resolve_account();
  return cfg;
}

void _atomic_json_write(const fs::path& target, const json& object) {
  write_file_atomic(target, dump_json(object, JsonStyle{.indent = 2}));
}

json read_alert_settings() {
  try {
    return read_json_object_file(alert_settings_file()).object;
  } catch (...) {
    return json::object();
  }
}

std::string alert_settings_problem() {
  try {
    const fs::path path = alert_settings_file();
    switch (read_json_object_file(path).state) {
      case JsonFileState::Unreadable:
        return path.string() + " cannot be read";
      case JsonFileState::Unparsable:
        return path.string() + " is damaged (not a JSON object)";
      default:
        return "";
    }
  } catch (const std::exception& e) {
    return std::string("the alert settings cannot be located (") + e.what() + ")";
  }
}

std::string alert_settings_notice() {
  const std::string problem = alert_settings_problem();
  if (problem.empty()) return "";
  return "ALERT SETTINGS UNREADABLE: " + problem +
         " \xe2\x80\x94 alert e-mails CANNOT be sent until it is mended. Open Email Alerts in Orvik Trader, choose "
         "the level and your address and press Save (the damaged file is kept until then).";
}

std::string warn_if_alert_settings_damaged() noexcept {
  static std::mutex mutex;
  static bool warned = false;
  try {
    const std::string notice = alert_settings_notice();
    bool say = false;
    {
      std::lock_guard lock(mutex);
      say = !notice.empty() && !warned;
      warned = !notice.empty();
    }
    if (say) std::cerr << "!!! " << notice << std::endl;
    return notice;
  } catch (...) {
    return "";
  }
}

void save_alert_settings(std::string_view level, std::string_view email) {
  std::string lvl = normalise_level(level);
  std::string addr = trim(email);
  fs::path path = alert_settings_file();
  make_folders_for(path);
  platform::FileLock lock(platform::lock_path_for(path));
  json old = read_json_object_file(path).object;
  json fresh = json::object();
  fresh["level"] = lvl;
  fresh["email"] = addr;
  fresh["updated_at"] = et_now_iso();
  if (!addr.empty()) {
    fresh["account"] = resolve_account();
    std::string verified = text_of(old, "verified_email");
    std::string verified_at = text_of(old, "verified_at");
    if (verified == addr && !verified_at.empty()) {
      fresh["verified_email"] = verified;
      fresh["verified_at"] = verified_at;
    }
  }
  _atomic_json_write(path, fresh);
}

void mark_email_verified(std::string_view email) {
  std::string addr = trim(email);
  if (addr.empty()) return;
  fs::path path = alert_settings_file();
  make_folders_for(path);
  platform::FileLock lock(platform::lock_path_for(path));
  JsonObjectFile current = read_json_object_file(path);
  if (current.state == JsonFileState::Unreadable) {
    throw Error("alert_settings.json could not be read; the verification was not stored", "OSError");
  }
  current.object["verified_email"] = addr;
  current.object["verified_at"] = et_now_iso();
  _atomic_json_write(path, current.object);
}

bool email_is_verified(std::string_view email) {
  std::string addr = trim(email);
  if (addr.empty()) return false;
  json settings = read_alert_settings();
  return !text_of(settings, "verified_at").empty() && text_of(settings, "verified_email") == addr;
}

json read_runtime() {
  try {
    return read_json_object_file(alert_runtime_file()).object;
  } catch (...) {
    return json::object();
  }
}

void _write_runtime(const json& updates) {
  _update_runtime([&](json& facts) {
    if (!updates.is_object()) return;
    for (auto it = updates.begin(); it != updates.end(); ++it) facts[it.key()] = it.value();
  });
}

void _update_runtime(const std::function<void(json& facts)>& change) {
  try {
    fs::path path = alert_runtime_file();
    make_folders_for(path);
    platform::FileLock lock(platform::lock_path_for(path));
    JsonObjectFile current = read_json_object_file(path);
    // A file that exists but cannot be read is left alone: replacing it would drop every
    // other writer's keys. A torn or non-object file is replaced.
    if (current.state == JsonFileState::Unreadable) return;
    json merged = current.object;
    change(merged);
    merged["updated_at"] = et_now_iso();
    _atomic_json_write(path, merged);
  } catch (...) {
  }
}

void set_account(std::string_view account) {
  try {
    std::string acct = trim(account);
    if (acct.empty()) return;
    if (text_of(read_runtime(), "account") != acct) _write_runtime(json{{"account", acct}});
    fs::path path = alert_settings_file();
    if (!fs::exists(path)) return;
    platform::FileLock lock(platform::lock_path_for(path));
    JsonObjectFile current = read_json_object_file(path);
    if (current.state != JsonFileState::Ok) return;
    if (trim(text_of(current.object, "email")).empty()) return;
    auto it = current.object.find("account");
    if (it != current.object.end() && it->is_string() && it->get<std::string>() == acct) return;
    current.object["account"] = acct;
    _atomic_json_write(path, current.object);
  } catch (...) {
  }
}

bool daily_summary_already_sent(std::string_view day) {
  json runtime = read_runtime();
  auto it = runtime.find("last_summary_date");
  return it != runtime.end() && it->is_string() && it->get<std::string>() == day;
}

void mark_daily_summary_sent(std::string_view day) {
  _write_runtime(json{{"last_summary_date", std::string(day)}});
}

std::string resolve_account() {
  if (auto acct = env_get_trimmed("IBKR_ACCOUNT")) return *acct;
  std::string stored = trim(text_of(read_runtime(), "account"));
  if (!stored.empty()) return stored;
  return "unknown";
}

}  // namespace orvik::live

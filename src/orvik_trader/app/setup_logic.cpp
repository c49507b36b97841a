/*
 * Keeps the bot's settings in one env file and answers questions about them. Writing is a merge:
 * the given values are checked, secrets are protected, the result is laid over what the file
 * already holds, and the whole text is rebuilt in a fixed order. Only read_env turns protected
 * secrets back into plain text; the other readers work on the stored text and need no secret
 * store. The mode keys are also copied from the file into the process environment by a separate
 * call, which write_env does not make itself.
 */
#include "orvik_trader/app/setup_logic.h"

#include "orvik_trader/config.h"
#include "orvik_trader/env.h"
#include "orvik_trader/error.h"
#include "orvik_trader/files.h"
#include "orvik_trader/paths.h"
#include "orvik_trader/platform/platform.h"
#include "orvik_trader/text.h"

namespace orvik::app {

// Row order is the order of lines in the written file. A non-empty comment is printed above its
// key, so a row without one reads as part of the group above it. A key missing here is still kept
// by write_env, but lands in the trailing section. The array size has to grow with a new row.
const std::array<EnvKey, 27> ENV_ORDER{{
    {"IBKR_PROFILE", "broker profile: tws-paper (7497) / tws-live (7496)"},
    {"IBKR_HOST", ""},
    {"IBKR_PORT", ""},
    {"IBKR_CLIENT_ID", ""},
    {"IBKR_ACCOUNT", "your IBKR account id (DU... paper / U... live); the mismatch guard refuses a wrong pin"},
    {"ALLOW_LIVE_TRADING", "true ONLY after Go Live in the app"},
    {"MAX_ORDER_PCT_OF_ACCOUNT", "BUY backstop - a buy worth more than this percent of the account value is refused (the bot's own buys reach about 31% - keep it at 35 or more); 0 = off"},
    {"MAX_ORDER_SHARES", "optional fixed BUY caps (0 = none)"},
    {"MAX_ORDER_NOTIONAL_USD", ""},
    {"MAX_DAILY_ORDERS", ""},
    {"ALLOW_SHORT_SELLING", ""},
    {"MIN_CASH_BUFFER_USD", ""},
    {"ORDER_REF_PREFIX", ""},
    {"ALLOW_STALE_ENTRIES", ""},
    {"ORVIK_MATERIALS_SOURCE", "hub = signed weekly bundle from the Orvik service"},
    {"ORVIK_MATERIALS_URL", ""},
    {"ORVIK_MATERIALS_WAIT_MINUTES", ""},
    {"ORVIK_AUTOSTART_BOT", "true = the bot starts by itself whenever Orvik Trader opens (unattended operation / reboot recovery)"},
    {"ORVIK_SUPPORT_CONTACT", "shown in every 'contact support' message (e-mail / phone); set by the operator"},
    {"ALERT_EMAIL", "where alerts / daily summary / monthly statement go"},
    {"ORVIK_SUPER_USER_EMAIL", "operator only"},
    {"SMTP_HOST", "advanced / operator: direct SMTP transport until the Orvik mail relay is live"},
    {"SMTP_PORT", ""},
    {"SMTP_USER", ""},
    {"SMTP_PASSWORD", ""},
    {"ALERT_SELF_COPY", ""},
    {"FMP_API_KEY", "operator only (server-side builds)"},
}};

// The base for paper_settings. read_env does not fill gaps from it, so a key absent from the file
// stays absent there. The SMTP keys, among others, have no entry, which lets a merge of these
// settings leave the file's own values for them alone.
const EnvMap DEFAULTS{
    {"IBKR_PROFILE", std::string(PAPER_PROFILE)},
    {"IBKR_HOST", "127.0.0.1"},
    {"IBKR_PORT", std::string(PAPER_PORT)},
    {"IBKR_CLIENT_ID", "1001"},
    {"IBKR_ACCOUNT", ""},
    {"ALLOW_LIVE_TRADING", "false"},
    {"MAX_ORDER_PCT_OF_ACCOUNT", "50"},
    {"MAX_ORDER_SHARES", "0"},
    {"MAX_ORDER_NOTIONAL_USD", "0"},
    {"MAX_DAILY_ORDERS", "5"},
    {"ALLOW_SHORT_SELLING", "false"},
    {"MIN_CASH_BUFFER_USD", "500"},
    {"ORDER_REF_PREFIX", "orvik"},
    {"ALLOW_STALE_ENTRIES", "false"},
    {"ORVIK_MATERIALS_SOURCE", "hub"},
    {"ORVIK_MATERIALS_URL", ""},
    {"ORVIK_MATERIALS_WAIT_MINUTES", "180"},
    {"ORVIK_AUTOSTART_BOT", "true"},
    {"ORVIK_SUPPORT_CONTACT", ""},
    {"ALERT_EMAIL", ""},
    {"ORVIK_SUPER_USER_EMAIL", ""},
};

namespace {

fs::path settings_path(const std::optional<fs::path>& path) { return path ? *path : env_file(); }

// The file's keys and values as they stand, protected secrets still protected.
EnvMap read_env_stored(const fs::path& path) {
  EnvMap out;
  auto lines = read_env_lines(path);
  if (!lines) return out;
  // Comments and other non-entry lines are dropped. If a key appears twice, the later line wins.
  for (const auto& raw : *lines) {
    EnvLine line = parse_env_line(raw);
    if (line.kind == EnvLine::Kind::Entry) out[line.key] = line.value;
  }
  return out;
}

// Puts off asking the platform for its secret store until a value really needs it, so work on
// plain settings never touches it. The pointer is not owned; a store passed in must outlive this
// object.
class LazyStore {
 public:
  explicit LazyStore(platform::SecretStore* given) : store_(given) {}
  platform::SecretStore& get() {
    if (store_ == nullptr) store_ = &platform::user_secret_store();
    return *store_;
  }

 private:
  platform::SecretStore* store_;
};

bool is_known_key(std::string_view key) {
  for (const auto& k : ENV_ORDER) {
    if (k.key == key) return true;
  }
  return false;
}

// A key with '=' or a line break would change how the written line is parsed. MAX_2 passes; MAX-2
// and the empty key throw.
void check_key(std::string_view key) {
  bool bad = key.empty();
  for (char c : key) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) bad = true;
  }
  if (bad) {
    throw ConfigError("'" + std::string(key) +
                      "' cannot be a settings key: use letters, digits and '_' only.");
  }
}

// The text a value stands in the file as: secrets protected, everything else as given.
std::string stored_text(const std::string& key, const std::string& value, LazyStore& store) {
  // Passing protected text through unchanged is what lets write_env run this over the whole merged
  // map without protecting a secret twice.
  if (!is_secret_key(key) || value.empty() || is_protected_value(value)) return value;
  return store.get().protect(value);
}

// A value the reader would take back differently must not be written: it would change
// silently (or, with a line break, add a line of its own).
std::optional<std::string> stored_problem(const std::string& given, const std::string& stored) {
  if (has_control_char(given) || has_control_char(stored)) {
    return "the value holds a line break or another control character, which orvik.env "
           "cannot hold. Enter the value again on one line.";
  }
  // Compares what the reader would take back with the trimmed text. By the rule in the message,
  // abc #1 would come back as abc, so it is refused.
  if (env_value_text(stored) != trim(stored)) {
    return "the value cannot be kept in orvik.env as written (a blank followed by '#' starts "
           "a comment there, and quotes at either end are dropped). Enter it without them.";
  }
  return std::nullopt;
}

// The error names the key but not the value, so a secret does not end up in the message.
void check_stored(const std::string& key, const std::string& given, const std::string& stored) {
  if (auto problem = stored_problem(given, stored)) throw ConfigError(key + ": " + *problem);
}

}  // namespace

// Judges the value as if it stood in the file as given. write_env differs for secrets: it applies
// the comment and quote test to their protected form.
std::optional<std::string> env_value_problem(const std::string& value) {
  return stored_problem(value, value);
}

EnvMap read_env(const std::optional<fs::path>& path, platform::SecretStore* store) {
  EnvMap values = read_env_stored(settings_path(path));
  LazyStore secrets(store);
  for (auto& [key, value] : values) {
    if (!is_protected_value(value)) continue;
    try {
      value = unprotect_value(value, secrets.get());
    } catch (const std::exception&) {
      // Protected for another user or machine: keep the stored text, so a rewrite keeps it.
    }
  }
  return values;
}

// Updates only the keys passed in; others in the file keep their values. An empty value is written
// as KEY= and does not remove the key.
fs::path write_env(const EnvMap& values, const std::optional<fs::path>& path,
                   platform::SecretStore* store) {
  const fs::path target = settings_path(path);
  // Refuse bad input before touching the store or the disk; a secret is checked again in
  // the form it is stored in.
  for (const auto& [key, value] : values) {
    check_key(key);
    // For a secret the stored form is not known yet, so an empty text takes its place and only
    // control characters are tested. A password such as p #1 therefore passes at this point.
    check_stored(key, value, is_secret_key(key) ? std::string() : value);
  }
  // Starts from the stored text, not from read_env, so secrets this user cannot unprotect are
  // carried over as they are.
  EnvMap merged = read_env_stored(target);
  LazyStore secrets(store);
  for (const auto& [key, value] : values) {
    std::string stored = stored_text(key, value, secrets);
    check_stored(key, value, stored);
    merged[key] = stored;
  }
  // A plain secret a person typed into the file is protected on this rewrite.
  for (auto& [key, value] : merged) value = stored_text(key, value, secrets);

  // The text is built from the header, the key table and the merged values, so comments a person
  // added to the old file are not carried over.
  std::string text(ENV_HEADER);
  text += "\n\n";
  for (const auto& known : ENV_ORDER) {
    auto it = merged.find(std::string(known.key));
    if (it == merged.end()) continue;
    if (!known.comment.empty()) {
      text += "# ";
      text += known.comment;
      text += '\n';
    }
    text += it->first + "=" + it->second + "\n";
  }
  std::string others;
  for (const auto& [key, value] : merged) {
    if (!is_known_key(key)) others += key + "=" + value + "\n";
  }
  if (!others.empty()) text += "\n# --- other ---\n" + others;

  // Every check that can refuse a value has run by now, so a refusal leaves the existing file
  // untouched.
  AtomicWriteOptions options;
  options.temp_pattern = "{name}.tmp";
  options.make_parents = true;
  write_file_atomic(target, text, options);
  return target;
}

// Builds the map without writing it. Profile and live flag are fixed to paper whatever the options
// say. A missing port or 0 gives the paper port, while 7500 gives "7500".
EnvMap paper_settings(const PaperSettingsOptions& o) {
  EnvMap s = DEFAULTS;
  s["IBKR_PROFILE"] = std::string(PAPER_PROFILE);
  s["IBKR_PORT"] = (o.port && *o.port != 0) ? std::to_string(*o.port) : std::string(PAPER_PORT);
  s["IBKR_HOST"] = o.host;
  s["IBKR_CLIENT_ID"] = o.client_id;
  s["IBKR_ACCOUNT"] = o.account;
  s["ALLOW_LIVE_TRADING"] = "false";
  s["ALERT_EMAIL"] = o.alert_email;
  s["ORVIK_MATERIALS_URL"] = o.materials_url;
  if (o.rails) {
    // Only these three limits can be overridden; other entries in the rails are ignored. A limit
    // not given keeps its default, such as 5 daily orders.
    for (const char* key : {"MAX_ORDER_SHARES", "MAX_ORDER_NOTIONAL_USD", "MAX_DAILY_ORDERS"}) {
      auto it = o.rails->find(key);
      if (it != o.rails->end()) s[key] = it->second;
    }
  }
  return s;
}

// A path that cannot be examined also counts as a first run, because exists() returns false on
// error.
bool is_first_run(const std::optional<fs::path>& path) {
  std::error_code ec;
  return !fs::exists(settings_path(path), ec);
}

// On unless the file says otherwise: a missing file, a missing key or a failed read gives true. A
// key that is present must hold one of the four words, in any case, so a blank or unknown value
// means off.
bool autostart_enabled(const std::optional<fs::path>& path) {
  try {
    EnvMap values = read_env_stored(settings_path(path));
    auto it = values.find("ORVIK_AUTOSTART_BOT");
    std::string v = ascii_lower(trim_view(it == values.end() ? "true" : it->second));
    return v == "1" || v == "on" || v == "yes" || v == "true";
  } catch (const std::exception&) {
    return true;
  }
}

fs::path set_autostart(bool on, const std::optional<fs::path>& path) {
  return write_env(EnvMap{{"ORVIK_AUTOSTART_BOT", on ? "true" : "false"}}, path);
}

// A value in the process environment wins over the file. Failures give an empty text, which
// support_line turns into its general wording, so a support message can still be built.
std::string support_contact(const std::optional<fs::path>& path) {
  try {
    if (auto v = env_get_trimmed("ORVIK_SUPPORT_CONTACT")) return *v;
    EnvMap values = read_env_stored(settings_path(path));
    auto it = values.find("ORVIK_SUPPORT_CONTACT");
    return it == values.end() ? std::string() : trim(it->second);
  } catch (const std::exception&) {
    return {};
  }
}

std::string support_line(const std::optional<fs::path>& path) {
  std::string contact = support_contact(path);
  if (contact.empty()) return "Contact Orvik Trader support (see your welcome e-mail).";
  return "Contact Orvik Trader support: " + contact;
}

void sync_process_env(const std::optional<fs::path>& path) {
  EnvMap values = read_env_stored(settings_path(path));
  for (std::string_view key : MODE_KEYS) {
    auto it = values.find(std::string(key));
    std::string v = it == values.end() ? std::string() : trim(it->second);
    // Unsetting a blank or missing key keeps a value from an earlier mode from lingering in the
    // process after the file has changed.
    if (v.empty()) {
      env_unset(key);
    } else {
      env_set(key, v);
    }
  }
}

// Live needs both settings to agree: tws-live with ALLOW_LIVE_TRADING=false is still paper, and so
// is a missing or unparseable flag. It reads the file, not the process environment, and lets read
// errors through.
std::string current_mode(const std::optional<fs::path>& path) {
  EnvMap values = read_env_stored(settings_path(path));
  auto profile = values.find("IBKR_PROFILE");
  auto allow = values.find("ALLOW_LIVE_TRADING");
  std::string p = ascii_lower(profile == values.end() ? "" : profile->second);
  // The length test comes first because size() - 4 would wrap around for a shorter name such as
  // tws.
  bool live_profile = p.size() >= 4 && p.compare(p.size() - 4, 4, "live") == 0;
  bool allowed = parse_yes_no(allow == values.end() ? "false" : allow->second).value_or(false);
  return live_profile && allowed ? "live" : "paper";
}

}  // namespace orvik::app

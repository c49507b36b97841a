#include "orvik_trader/config.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

#include "orvik_trader/env.h"
#include "orvik_trader/files.h"
#include "orvik_trader/live_acknowledgment.h"
#include "orvik_trader/paths.h"
#include "orvik_trader/platform/platform.h"
#include "orvik_trader/text.h"

namespace orvik {

// ---- Profiles.

std::string_view to_string(IBKRProfile p) noexcept {
  switch (p) {
    case IBKRProfile::TWS_PAPER: return "tws-paper";
    case IBKRProfile::TWS_LIVE: return "tws-live";
    case IBKRProfile::GATEWAY_PAPER: return "gateway-paper";
    case IBKRProfile::GATEWAY_LIVE: return "gateway-live";
  }
  return "tws-paper";
}

int default_port(IBKRProfile p) noexcept {
  switch (p) {
    case IBKRProfile::TWS_PAPER: return 7497;
    case IBKRProfile::TWS_LIVE: return 7496;
    case IBKRProfile::GATEWAY_PAPER: return 4002;
    case IBKRProfile::GATEWAY_LIVE: return 4001;
  }
  return 7497;
}

bool is_live(IBKRProfile p) noexcept {
  return p == IBKRProfile::TWS_LIVE || p == IBKRProfile::GATEWAY_LIVE;
}

IBKRProfile profile_from_text(std::string_view text) {
  for (IBKRProfile p : ALL_PROFILES) {
    if (to_string(p) == text) return p;
  }
  throw ValueError("'" + std::string(text) +
                   "' is not a broker profile (tws-paper, tws-live, gateway-paper or "
                   "gateway-live, in lower case)");
}

// ---- Settings-file format.

std::optional<bool> parse_yes_no(std::string_view text) {
  std::string v = ascii_lower(trim_view(text));
  if (v == "1" || v == "y" || v == "on" || v == "yes" || v == "true") return true;
  if (v == "0" || v == "n" || v == "no" || v == "off" || v == "false") return false;
  return std::nullopt;
}

bool is_secret_key(std::string_view key) { return key == "SMTP_PASSWORD" || key == "FMP_API_KEY"; }

bool is_protected_value(std::string_view value) {
  return platform::is_protected_text(std::string(value));
}

std::string unprotect_value(std::string_view value, platform::SecretStore& store) {
  if (!is_protected_value(value)) return std::string(value);
  return store.unprotect(std::string(value));
}

std::string env_value_text(std::string_view raw) {
  // An inline comment starts at a blank followed by "#"; a "#" inside a word belongs
  // to the value.
  for (std::size_t i = 0; i + 1 < raw.size(); ++i) {
    if ((raw[i] == ' ' || raw[i] == '\t') && raw[i + 1] == '#') {
      raw = raw.substr(0, i);
      break;
    }
  }
  std::string_view v = trim_view(raw);
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  while (!v.empty() && v.front() == '\'') v.remove_prefix(1);
  while (!v.empty() && v.back() == '\'') v.remove_suffix(1);
  return std::string(v);
}

EnvLine parse_env_line(std::string_view line) {
  EnvLine out;
  std::string_view t = trim_view(line);
  if (t.empty() || t.front() == '#') return out;
  auto eq = t.find('=');
  if (eq == std::string_view::npos) {
    out.kind = EnvLine::Kind::Malformed;
    return out;
  }
  out.key = trim(t.substr(0, eq));
  if (out.key.empty()) return out;
  out.kind = EnvLine::Kind::Entry;
  out.value = env_value_text(t.substr(eq + 1));
  return out;
}

std::optional<std::vector<std::string>> read_env_lines(const fs::path& path) {
  ReadResult file = read_file(path);
  if (file.outcome == ReadOutcome::Missing) return std::nullopt;
  if (file.outcome == ReadOutcome::Unreadable) {
    throw ConfigError("The settings file " + path.string() + " cannot be read (" + file.error +
                      "). Check that it is a file this user may read.");
  }
  std::string_view text = file.text;
  if (text.substr(0, 3) == "\xef\xbb\xbf") text.remove_prefix(3);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      lines.emplace_back(text.substr(start, i - start));
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  for (std::size_t n = 0; n < lines.size(); ++n) {
    if (!is_valid_utf8(lines[n])) {
      throw ConfigError("The settings file " + path.string() + " is not UTF-8 text (line " +
                        std::to_string(n + 1) + "). Save it as UTF-8 and start again.");
    }
  }
  return lines;
}

void load_env_file(const fs::path& path, platform::SecretStore* store) {
  auto read = read_env_lines(path);
  if (!read) return;
  const auto& lines = *read;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    EnvLine line = parse_env_line(lines[n]);
    if (line.kind == EnvLine::Kind::Malformed) {
      throw ConfigError("Invalid .env line " + std::to_string(n + 1) + ": expected KEY=value");
    }
    if (line.kind != EnvLine::Kind::Entry) continue;
    if (env_get(line.key).has_value()) continue;
    if (is_protected_value(line.value)) {
      try {
        platform::SecretStore& s = store ? *store : platform::user_secret_store();
        line.value = unprotect_value(line.value, s);
      } catch (const std::exception&) {
        // Protected for another user or machine: the program runs on without the secret
        // rather than with its protected text.
        continue;
      }
    }
    env_set_default(line.key, line.value);
  }
}

// ---- Settings.

namespace {

std::optional<std::string> setting(std::string_view key) { return env_get_trimmed(key); }

std::string text_rule(std::string_view key, std::string_view fallback) {
  return setting(key).value_or(std::string(fallback));
}

bool yes_no_rule(std::string_view key, bool fallback) {
  auto v = setting(key);
  if (!v) return fallback;
  auto b = parse_yes_no(*v);
  if (!b) throw ConfigError(std::string(key) + " must be true or false.");
  return *b;
}

// An optionally signed whole decimal number; none when the text is no such number or
// does not fit.
std::optional<std::int64_t> whole_number(std::string_view text) {
  std::string_view t = trim_view(text);
  bool neg = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    neg = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t mag = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), mag);
  if (ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
  const auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (mag > max + (neg ? 1 : 0)) return std::nullopt;
  if (neg) return mag == max + 1 ? std::numeric_limits<std::int64_t>::min()
                                 : -static_cast<std::int64_t>(mag);
  return static_cast<std::int64_t>(mag);
}

std::int64_t count_rule(std::string_view key, std::int64_t fallback,
                        std::int64_t largest = std::numeric_limits<std::int64_t>::max()) {
  auto v = setting(key);
  if (!v) return fallback;
  auto n = whole_number(*v);
  if (!n || *n > largest) throw ConfigError(std::string(key) + " must be an integer.");
  if (*n < 0) throw ConfigError(std::string(key) + " must be zero or greater.");
  return *n;
}

// An exact, finite decimal (a NaN or infinite cap would make every comparison of the
// order path meaningless).
std::optional<Decimal> finite_decimal(std::string_view text) {
  auto d = Decimal::parse(trim_view(text));
  if (!d || !d->is_finite()) return std::nullopt;
  return d;
}

Decimal amount_rule(std::string_view key, int fallback) {
  auto v = setting(key);
  if (!v) return Decimal(fallback);
  auto d = finite_decimal(*v);
  if (!d) throw ConfigError(std::string(key) + " must be a decimal number.");
  if (d->is_negative() && !d->is_zero()) {
    throw ConfigError(std::string(key) + " must be zero or greater.");
  }
  return *d;
}

}  // namespace

Settings Settings::from_env(const std::optional<fs::path>& env_path) {
  load_env_file(env_path ? *env_path : env_file());
  return from_loaded_env();
}

Settings Settings::from_loaded_env() {
  Settings s;
  std::string profile_text = text_rule("IBKR_PROFILE", "tws-paper");
  try {
    s.profile = profile_from_text(profile_text);
  } catch (const ValueError&) {
    throw ConfigError("IBKR_PROFILE must be tws-paper, tws-live, gateway-paper or "
                      "gateway-live (in lower case), not '" + profile_text + "'.");
  }
  if (auto port = setting("IBKR_PORT")) {
    auto n = whole_number(*port);
    if (!n) {
      throw ConfigError("IBKR_PORT must be a whole number (the API port of TWS or IB "
                        "Gateway), not '" + *port + "'.");
    }
    // A TCP port has 16 bits: a larger number would be cut down to some other port.
    if (*n < 1 || *n > 65535) {
      throw ConfigError("IBKR_PORT must be a port from 1 to 65535 (the API port of TWS or IB "
                        "Gateway), not '" + *port + "'.");
    }
    s.port = static_cast<int>(*n);
  } else {
    s.port = default_port(s.profile);
  }
  s.host = text_rule("IBKR_HOST", "127.0.0.1");
  s.client_id = static_cast<int>(
      count_rule("IBKR_CLIENT_ID", 1001, std::numeric_limits<int>::max()));
  s.account = setting("IBKR_ACCOUNT");
  s.allow_live_trading = yes_no_rule("ALLOW_LIVE_TRADING", false);
  s.allow_stale_entries = yes_no_rule("ALLOW_STALE_ENTRIES", false);
  s.paper_trial_delayed = yes_no_rule("ORVIK_PAPER_TRIAL_DELAYED", true);
  s.order_ref_prefix = text_rule("ORDER_REF_PREFIX", "trading-bot");

  RiskLimits& r = s.risk;
  r.max_order_shares = count_rule("MAX_ORDER_SHARES", 0);
  r.max_order_notional_usd = amount_rule("MAX_ORDER_NOTIONAL_USD", 0);
  if (auto pct = setting("MAX_ORDER_PCT_OF_ACCOUNT")) {
    auto d = finite_decimal(*pct);
    if (!d) {
      throw ConfigError("MAX_ORDER_PCT_OF_ACCOUNT must be a number (percent of the account value).");
    }
    r.max_order_pct_of_account = *d;
  } else {
    r.max_order_pct_of_account = Decimal(DEFAULT_MAX_ORDER_PCT_OF_ACCOUNT);
    // The fixed rails an earlier setup wrote give way to the percent backstop.
    if (r.max_order_shares == LEGACY_WIZARD_RAILS.shares &&
        r.max_order_notional_usd == Decimal(LEGACY_WIZARD_RAILS.notional_usd)) {
      r.max_order_shares = 0;
      r.max_order_notional_usd = Decimal(0);
    }
  }
  r.max_daily_orders = count_rule("MAX_DAILY_ORDERS", 5);
  r.allow_short_selling = yes_no_rule("ALLOW_SHORT_SELLING", false);
  r.min_cash_buffer_usd = amount_rule("MIN_CASH_BUFFER_USD", 500);
  return s;
}

void Settings::validate_for_order_transmission() const {
  if (!is_live()) return;
  if (!allow_live_trading) {
    throw ConfigError("Live IBKR trading is blocked. Set ALLOW_LIVE_TRADING=true only after you "
                      "have tested the bot in paper trading.");
  }
  AckRead ack = read_ack_record();
  if (!ack.record) {
    std::string msg =
        "Live trading requires the Live Trading Risk Acknowledgment. Run OrvikTraderRun "
        "--acknowledge-live-risk and complete every item first.";
    if (ack.outcome != AckReadOutcome::Missing) {
      msg += " (The record " + ack_path().string() + " cannot be used: " + ack.problem + ".)";
    }
    throw ConfigError(msg);
  }
}

// ---- keys the programs do not know

namespace {

constexpr std::string_view KNOWN_SETTINGS_KEYS[] = {
    "IBKR_PROFILE", "IBKR_HOST", "IBKR_PORT", "IBKR_CLIENT_ID", "IBKR_ACCOUNT", "ALLOW_LIVE_TRADING",
    "MAX_ORDER_PCT_OF_ACCOUNT", "MAX_ORDER_SHARES", "MAX_ORDER_NOTIONAL_USD", "MAX_DAILY_ORDERS",
    "ALLOW_SHORT_SELLING", "MIN_CASH_BUFFER_USD", "ORDER_REF_PREFIX", "ALLOW_STALE_ENTRIES",
    "ORVIK_MATERIALS_SOURCE", "ORVIK_MATERIALS_URL", "ORVIK_MATERIALS_WAIT_MINUTES", "ORVIK_AUTOSTART_BOT",
    "ORVIK_SUPPORT_CONTACT", "ALERT_EMAIL", "ORVIK_SUPER_USER_EMAIL", "SMTP_HOST", "SMTP_PORT", "SMTP_USER",
    "SMTP_PASSWORD", "ALERT_SELF_COPY", "FMP_API_KEY",
    // Read by their modules, never written by the setup.
    "ALERT_BCC", "BOT_DISABLE_ALERT_EMAIL", "FINANCIAL_MODELING_PREP_API_KEY", "IMAP_HOST", "IMAP_AUTHSERV_ID",
    "ORVIK_ACTIVATION_ID", "ORVIK_ADVANCED_UI", "ORVIK_AUTOSTART_DELAY_S", "ORVIK_BOC_VALET_URL", "ORVIK_CA_BUNDLE",
    "ORVIK_COMMAND_EMAIL", "ORVIK_EMAIL_DETAIL", "ORVIK_FMP_URL", "ORVIK_MATERIALS_PUBKEY",
    "ORVIK_PAPER_TRIAL_DELAYED", "ORVIK_SERVICE_URL", "ORVIK_SESSION_TOKEN", "ORVIK_TRADER_DATA", "ORVIK_TRADER_ENV",
    "ORVIK_UPDATE_APPLY_ANYTIME", "ORVIK_UPDATE_PUBKEY", "ORVIK_UPDATE_URL", "ORVIK_USER_CONTROLS",
    "SIVRA_ALERT_RUNTIME", "SIVRA_BOT_CONTROL", "SIVRA_ENV_FILE", "SIVRA_EXTRA_RUNNER_ARGS", "SIVRA_PROFILE_NAME",
    "SIVRA_STATE_SUBDIR", "TWS_STARTUP_GRACE_SECONDS",
};

std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

bool is_known_settings_key(std::string_view key) {
  return std::find(std::begin(KNOWN_SETTINGS_KEYS), std::end(KNOWN_SETTINGS_KEYS), key) !=
         std::end(KNOWN_SETTINGS_KEYS);
}

std::vector<UnknownSettingsKey> unknown_settings_keys(const fs::path& path) {
  std::vector<UnknownSettingsKey> out;
  const auto lines = read_env_lines(path);
  if (!lines) return out;
  for (std::size_t n = 0; n < lines->size(); ++n) {
    const EnvLine line = parse_env_line((*lines)[n]);
    if (line.kind != EnvLine::Kind::Entry || is_known_settings_key(line.key)) continue;
    if (std::any_of(out.begin(), out.end(), [&](const UnknownSettingsKey& u) { return u.key == line.key; })) continue;
    UnknownSettingsKey unknown{line.key, n + 1, ""};
    // A wrong letter case is the likeliest slip; else the nearest key within a third of its length.
    const std::string key_upper = upper(line.key);
    std::size_t best = std::max<std::size_t>(2, key_upper.size() / 3) + 1;
    for (const std::string_view known : KNOWN_SETTINGS_KEYS) {
      const std::size_t d = key_upper == known ? 0 : edit_distance(key_upper, known);
      if (d < best) {
        best = d;
        unknown.closest = std::string(known);
      }
    }
    out.push_back(std::move(unknown));
  }
  return out;
}

std::string unknown_settings_key_warning(const fs::path& path, const UnknownSettingsKey& unknown) {
  std::string text = "WARNING: the settings file " + path.string() + " has the key " + unknown.key + " (line " +
                     std::to_string(unknown.line) + "), which Orvik Trader does not know, so it is ignored";
  text += unknown.closest.empty() ? " -- check its spelling." : " -- did you mean " + unknown.closest + "?";
  return text;
}

}  // namespace orvik

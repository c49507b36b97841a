/*
 * Gathers the facts about one installation into a single JSON object: version and build stamps,
 * folders, addresses, risk caps, update state and trading mode. _diag_dict fills the keys in a
 * fixed order and wraps the readers that can fail on their own, so one that throws leaves an error
 * text or a fixed fallback under its key and the next still runs. The settings are loaded once for
 * the two keys that need them, while the trading mode comes separately from current_mode.
 */
#include "orvik_trader/app/support/diagnostics.h"

#include <exception>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "orvik_trader/app/setup_logic.h"
#include "orvik_trader/app/updates/manifest.h"
#include "orvik_trader/app/updates/policy.h"
#include "orvik_trader/app/updates/staging.h"
#include "orvik_trader/config.h"
#include "orvik_trader/encoding.h"
#include "orvik_trader/error.h"
#include "orvik_trader/live_acknowledgment.h"
#include "orvik_trader/materials/hub_client.h"
#include "orvik_trader/materials/hub_keys.h"
#include "orvik_trader/paths.h"
#include "orvik_trader/platform/platform.h"

namespace orvik::app {
namespace {

std::string error_text(const std::exception& e) { return fmt::format("ERROR ({}: {})", error_kind(e), e.what()); }

// Catches everything at the single key: an exception that got out of here would land in the outer
// handler of _diag_dict and cost the report all later keys.
json guarded(const std::function<json()>& read) {
  try {
    return read();
  } catch (const std::exception& e) {
    return error_text(e);
  } catch (...) {
    return "ERROR (unknown: a failure without a message)";
  }
}

// __cplusplus is a number such as 202002: divided by 100 it is 2020, and the remainder by 100 is
// 20, so the text ends in "C++20".
std::string runtime_text() {
#if defined(__clang__)
  return fmt::format("clang {} / C++{}", __clang_version__, __cplusplus / 100 % 100);
#elif defined(__GNUC__)
  return fmt::format("GCC {} / C++{}", __VERSION__, __cplusplus / 100 % 100);
#else
  return fmt::format("C++{}", __cplusplus / 100 % 100);
#endif
}

// Zero or a negative cap is shown as "none", not as a limit of 0.
std::string cap_text(const Decimal& value) { return value > Decimal(0) ? value.to_string() : "none"; }

std::string buy_backstop(const Settings& settings) {
  const RiskLimits& r = settings.risk;
  return fmt::format("{}% of account value; shares cap {}; fixed $ cap {}", cap_text(r.max_order_pct_of_account),
                     r.max_order_shares > 0 ? std::to_string(r.max_order_shares) : std::string("none"),
                     cap_text(r.max_order_notional_usd));
}

std::string live_risk_ack() {
  const std::optional<json> record = load_record();
  if (!record || !record->is_object()) return "none";
  // A field that is absent or null gives empty text; a value that is no string is dumped, so a
  // numeric version 2 reads "2".
  auto text_of = [&](const char* key) -> std::string {
    auto it = record->find(key);
    if (it == record->end() || it->is_null()) return "";
    return it->is_string() ? it->get<std::string>() : it->dump();
  };
  std::string last4 = text_of("account_last4");
  // A record without the stored last four has its full account shortened here, so the whole id
  // stays out of the report.
  if (last4.empty()) {
    const std::string account = text_of("account");
    last4 = account.empty() ? "?" : account_last4(account);
  }
  return fmt::format("v{} for ...{}", text_of("version"), last4);
}

std::string materials_pubkey() {
  if (materials::is_dev_placeholder()) return "DEV PLACEHOLDER (not a user build)";
  // Sixteen hex digits are the first 8 bytes of the key.
  return to_hex(materials::public_key_bytes()).substr(0, 16) + "...";
}

}  // namespace

json _diag_dict(const std::optional<std::filesystem::path>& env_file) noexcept {
  json d = json::object();
  try {
    d["version"] = program_version();
    d["built_at"] = build_value("BUILT_AT");
    d["git_commit"] = build_value("GIT_COMMIT");
    d["frozen"] = is_frozen();
    d["runtime_version"] = runtime_text();
    d["platform"] = guarded([] { return platform::platform_text(); });
    d["install_root"] = guarded([] { return install_root().string(); });
    d["data_root"] = guarded([] { return data_root().string(); });
    d["materials_source"] = guarded([] { return materials::materials_source(); });
    d["materials_url"] = guarded([] { return materials::materials_url(); });
    // One read of the settings file serves both facts that come from it.
    std::optional<Settings> settings;
    std::string settings_error;
    try {
      settings = Settings::from_env(env_file);
    } catch (const std::exception& e) {
      settings_error = error_text(e);
    }
    // After a failed load this false means "not known"; the reason stands under buy_backstop.
    d["paper_trial_delayed"] = settings ? settings->paper_trial_delayed : false;
    d["buy_backstop"] = settings ? json(buy_backstop(*settings)) : json(settings_error);
    try {
      d["live_risk_ack"] = live_risk_ack();
    } catch (...) {
      d["live_risk_ack"] = "none";
    }
    d["update_url"] = guarded([] { return updates::update_url(); });
    d["materials_pubkey"] = guarded([] { return materials_pubkey(); });
    d["staged_update"] = guarded([] { return updates::staged_version(); });
    d["update_policy_entries_off"] = guarded([] { return updates::entries_off_reason(); });
    try {
      d["trading_mode"] = current_mode(env_file);
    } catch (...) {
      d["trading_mode"] = "paper";
    }
  } catch (...) {
    // Only the allocator can fail here; what was gathered is still worth printing.
  }
  return d;
}

}  // namespace orvik::app

#include "orvik_trader/app/updates/policy.h"

#include "orvik_trader/env.h"
#include "orvik_trader/files.h"
#include "orvik_trader/live/alerts/remote_control.h"
#include "orvik_trader/live/alerts/settings.h"
#include "orvik_trader/live/json_state_file.h"
#include "orvik_trader/paths.h"
#include "orvik_trader/platform/platform.h"
#include "orvik_trader/text.h"

namespace orvik::app::updates {
namespace {

std::string text_of(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

FreezeControl freeze_file_control() {
  // The same file, lock and merge the administrator's STOP and START use, so an update
  // freeze and a remote command never overwrite each other's keys.
  FreezeControl c;
  c.read = [] { return live::read_control(); };
  c.set = [](bool frozen, const std::string& account, const std::string& reason) {
    live::set_control(frozen, account, reason);
  };
  return c;
}

PolicyResult apply_policy(const Manifest& manifest, const Status& status,
                          const PolicyOptions& options) {
  Clock& clock = options.clock ? *options.clock : real_clock();
  const FreezeControl fallback = options.control ? FreezeControl{} : freeze_file_control();
  const FreezeControl& control = options.control ? *options.control : fallback;
  const std::string current =
      options.current_version.empty() ? program_version() : options.current_version;
  const std::string today =
      options.today_iso.empty() ? iso_date(eastern_date(clock.utc_now())) : options.today_iso;

  PolicyResult result;
  const json file = control.read();
  const bool file_frozen = file.contains("frozen") && file["frozen"].is_boolean() &&
                           file["frozen"].get<bool>();
  const bool own_freeze = starts_with(text_of(file, "reason"), KILL_REASON_PREFIX);

  if (manifest.kill_switch == "freeze") {
    const std::string reason =
        std::string(KILL_REASON_PREFIX) + ": " +
        (manifest.kill_message.empty() ? "trading halted by the operator" : manifest.kill_message);
    if (!file_frozen) {
      control.set(true, options.account.empty() ? text_of(file, "account") : options.account, reason);
      say(status, "UPDATE POLICY: " + reason +
                      " \u2014 bot FROZEN (no trading, no management; broker GTC stops remain).");
      result.frozen = true;
    }
    result.reason = reason;
    return result;
  }
  if (file_frozen && own_freeze) {
    control.set(false, text_of(file, "account"), "kill switch cleared by the Orvik service");
    say(status, "UPDATE POLICY: kill switch cleared \u2014 bot un-frozen (resumes at the next "
                "wake/cycle).");
    result.unfrozen = true;
  }

  std::string text;
  if (manifest.kill_switch == "entries_off") {
    text = std::string(KILL_REASON_PREFIX) + " (entries only): " +
           (manifest.kill_message.empty() ? "no new entries today" : manifest.kill_message);
  } else if (version_above(manifest.min_version, current)) {
    text = "UPDATE REQUIRED: this version (" + current + ") is below the minimum " +
           manifest.min_version +
           "; no new entries until the update is applied (existing positions keep being "
           "managed).";
  }
  if (!text.empty()) {
    if (text_of(live::read_runtime(), "update_policy_notice_date") != today) {
      live::_write_runtime(json{{"update_policy_notice_date", today}});
      say(status, "UPDATE POLICY: " + text);
    }
    result.entries_off = true;
    result.reason = text;
  }
  return result;
}

std::string entries_off_reason(const std::string& current_version) {
  try {
    const std::string current = current_version.empty() ? program_version() : current_version;
    const json facts = live::read_runtime();
    if (ascii_lower(text_of(facts, "last_update_kill_switch")) == "entries_off") {
      return "the Orvik service has switched new entries off (kill switch)";
    }
    std::string minimum = text_of(facts, "last_update_min_version");
    if (minimum.empty()) minimum = "0.0.0";
    if (version_above(minimum, current)) {
      return "this version (" + current + ") is below the minimum the Orvik service requires (" +
             minimum + ") - restart Orvik Trader to install the update";
    }
  } catch (...) {
  }
  return "";
}

}  // namespace orvik::app::updates

#include "orvik_trader/app/runner/entry_clamps.h"

#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "orvik_trader/app/runner/session_helpers.h"
#include "orvik_trader/app/updates/policy.h"
#include "orvik_trader/json_io.h"
#include "orvik_trader/live/alerts/settings.h"
#include "orvik_trader/live/user_controls.h"
#include "orvik_trader/live/v1_4/state/events.h"

namespace orvik::app::runner {

namespace {

std::string eastern_today(Clock& clock) { return iso_date(eastern_date(clock.utc_now())); }

// A text stored under `key`, or "".
std::string stored_text(const json& facts, std::string_view key) {
  if (!facts.is_object()) return "";
  const auto it = facts.find(key);
  return it != facts.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool allows_entries(const live::V13Config& config) { return config.limits.max_new_entries_per_day > 0; }

// The last (Eastern day, reason) pair the update-policy clamp announced.
struct UpdatePolicyAnnounced {
  std::mutex mutex;
  std::pair<std::string, std::string> day_and_reason;
};
UpdatePolicyAnnounced& update_policy_announced() {
  static UpdatePolicyAnnounced memory;
  return memory;
}

// Whether the unreadable controls file was mailed in this episode (until it reads again).
bool& controls_unreadable_mailed() {
  static bool mailed = false;
  return mailed;
}

bool materials_ready(const live::V13Config& config, Clock& clock, const std::string& weekly_build_time) {
  try {
    return weekly_materials_ready(config, clock, weekly_build_time);
  } catch (...) {
    return false;
  }
}

}  // namespace

live::V13Config _clamp_new_entries_to_zero(const live::V13Config& config) {
  if (!allows_entries(config)) return config;
  live::V13Config clamped = config;
  clamped.limits.max_new_entries_per_day = 0;
  return clamped;
}

live::V13Config _clamp_if_materials_still_stale(RunnerOptions& options, const live::V13Config& config,
                                                const Status& status, std::string_view context, Clock& clock) {
  if (materials_ready(config, clock, options.weekly_build_time)) return config;
  live::V13Config reached = config;
  try {
    options.max_new_entries = 0;
    reached = _clamp_new_entries_to_zero(config);
    say(status, fmt::format("V1.4 {}: this week's watchlist/zones are NOT available \xe2\x80\x94 NO NEW POSITIONS this "
                            "session; open positions keep their stops and are still managed.",
                            context));
    const std::string today = eastern_today(clock);
    if (stored_text(live::read_runtime(), STALE_MATERIALS_ALERT_DAY_KEY) != today) {
      live::_write_runtime(json{{std::string(STALE_MATERIALS_ALERT_DAY_KEY), today}});
      live::emit_event(
          reached, clock, "risk_alert",
          "This week's watchlist could not be downloaded from the Orvik service, so the bot will NOT open any new "
          "positions today. Your open positions keep their stops and are still managed. Nothing to do \xe2\x80\x94 the "
          "bot retries automatically at every wake; if this repeats for more than a day, check that this PC has "
          "internet access.",
          json{{"alert_level", "important"}});
    }
  } catch (const std::exception& e) {
    say(status, fmt::format("V1.4 {}: stale-materials clamp failed ({}).", context, e.what()));
  } catch (...) {
    say(status, fmt::format("V1.4 {}: stale-materials clamp failed (unknown failure).", context));
  }
  return reached;
}

live::V13Config _apply_user_pause_clamp(const live::V13Config& config, const Status& status, bool announce,
                                        Clock& clock) {
  bool paused = true;  // a pause state that cannot be read keeps entries off
  bool unreadable = true;
  try {
    unreadable = live::user_controls::controls_unreadable();
    paused = unreadable || live::user_controls::entries_paused();
  } catch (...) {
  }
  if (!unreadable) controls_unreadable_mailed() = false;
  if (!paused) return config;
  if (unreadable) {
    // Nobody pressed STOP TRADING: say what keeps entries off and how to mend it, and mail it
    // once while the file stays so.
    std::string path;
    try {
      path = live::user_controls::control_path().string();
    } catch (...) {
      path = "user_controls.json";
    }
    if (announce && allows_entries(config))
      say(status, "V1.4 USER CONTROLS FILE UNREADABLE (" + path +
                      ") \xe2\x80\x94 treating it as STOP TRADING: NO NEW POSITIONS will be opened; exits, stop "
                      "verify/repair, the failsafe and de-risk trims all keep running. Press RESUME TRADING in Orvik "
                      "Trader to rewrite it.");
    if (!std::exchange(controls_unreadable_mailed(), true))
      live::emit_event(config, clock, "risk_alert",
                       "USER CONTROLS FILE UNREADABLE: " + path +
                           " cannot be read, so the bot treats it as STOP TRADING and opens NO new positions until "
                           "it is mended (nobody pressed STOP TRADING, and no FLATTEN runs from it). Your open "
                           "positions keep their stops and are still fully managed. Press RESUME TRADING in Orvik "
                           "Trader to rewrite the file, or STOP TRADING to keep entries off on purpose.",
                       json{{"alert_level", "important"}});
    return _clamp_new_entries_to_zero(config);
  }
  if (announce && allows_entries(config)) {
    say(status,
        "V1.4 STOP TRADING is active (pressed in Orvik Trader) \xe2\x80\x94 NO NEW POSITIONS will be opened; exits, stop "
        "verify/repair, the failsafe and de-risk trims all keep running. Press RESUME TRADING to lift it.");
    live::emit_event(config, clock, "risk_alert",
                     "STOP TRADING is active (you pressed it in Orvik Trader), so today's decision cycle opens NO new "
                     "positions. Your open positions keep their stops and are still fully managed. Press RESUME "
                     "TRADING in Orvik Trader when you want new entries again.",
                     json{{"alert_level", "detail"}});
  }
  return _clamp_new_entries_to_zero(config);
}

live::V13Config _apply_update_policy_clamp(const live::V13Config& config, const Status& status, Clock& clock) {
  std::string reason;
  try {
    reason = updates::entries_off_reason();
  } catch (const std::exception& e) {
    say(status, fmt::format("V1.4 UPDATE POLICY: check error ({}); entries NOT clamped for that.", e.what()));
    return config;
  }
  if (reason.empty()) return config;
  if (allows_entries(config)) {
    std::pair<std::string, std::string> pair{eastern_today(clock), reason};
    bool announce = false;
    {
      UpdatePolicyAnnounced& memory = update_policy_announced();
      std::lock_guard<std::mutex> lock(memory.mutex);
      if (memory.day_and_reason != pair) {
        memory.day_and_reason = std::move(pair);
        announce = true;
      }
    }
    if (announce) {
      say(status, fmt::format("V1.4 UPDATE POLICY: entries OFF today ({}) - exits, stop work and the failsafe run "
                              "normally.",
                              reason));
      live::emit_event(config, clock, "risk_alert",
                       "Orvik service policy - " + reason +
                           ". No NEW positions today; your open positions keep being managed normally.",
                       json{{"alert_level", "important"}});
    }
  }
  return _clamp_new_entries_to_zero(config);
}

void reset_entry_clamp_memory_for_tests() {
  UpdatePolicyAnnounced& memory = update_policy_announced();
  std::lock_guard<std::mutex> lock(memory.mutex);
  memory.day_and_reason = {};
  controls_unreadable_mailed() = false;
}

}  // namespace orvik::app::runner

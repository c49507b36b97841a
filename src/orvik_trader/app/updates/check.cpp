/*
 * Runs one update check from start to end and reports it in a CheckResult. The manifest fetched
 * from the base URL is noted in the runtime facts, then handed to apply_policy and to
 * stage_if_newer. The stored time of the last check decides whether an unforced call does
 * anything. The result is filled step by step, so after an exception it still shows how far the
 * check came.
 */
#include "orvik_trader/app/updates/check.h"

#include <cmath>

#include "orvik_trader/live/alerts/settings.h"

namespace orvik::app::updates {

CheckResult on_wake(const Status& status, const CheckOptions& options) {
  CheckResult result;
  try {
    Clock& clock = options.clock ? *options.clock : real_clock();
    const std::string base = options.base_url.empty() ? update_url() : options.base_url;
    // No URL is not an error: `checked` stays false and `error` empty, which manual_check_summary
    // words as updates being unavailable.
    if (base.empty()) return result;
    const double now = std::chrono::duration<double>(clock.utc_now().time_since_epoch()).count();
    if (!options.force) {
      const json facts = live::read_runtime();
      // A missing or non-numeric record leaves 0, so the first check is due at once.
      double last = 0;
      if (auto it = facts.find("last_update_check_epoch"); it != facts.end() && it->is_number()) {
        last = it->get<double>();
      }
      if (now - last < MIN_CHECK_INTERVAL_S) return result;
    }
    const Manifest m = fetch_manifest(base);
    result.checked = true;
    result.version = m.version;
    // Written before policy and staging, so a failure there still uses up the interval; a failed
    // fetch leaves the old time and the next wake tries again.
    live::_write_runtime(json{{"last_update_check_epoch", static_cast<long long>(std::floor(now))},
                              {"last_update_manifest_version", m.version},
                              {"last_update_kill_switch", m.kill_switch},
                              {"last_update_min_version", m.min_version}});
    result.policy = apply_policy(m, status, PolicyOptions{.account = options.account,
                                                          .today_iso = {},
                                                          .current_version = options.current_version,
                                                          .clock = &clock,
                                                          .control = options.control});
    const auto staged = stage_if_newer(m, status, StageOptions{.base_url = base,
                                                               .current_version = options.current_version,
                                                               .clock = &clock});
    if (staged) result.staged = staged->string();
  } catch (const std::exception& e) {
    result.error = error_kind(e) + ": " + e.what();
    say(status, "UPDATE CHECK skipped: " + result.error);
  }
  return result;
}

}  // namespace orvik::app::updates

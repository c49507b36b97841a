#include "orvik_trader/app/runner/frozen_monitor.h"

#include <cmath>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "orvik_trader/app/runner/operator_notices.h"
#include "orvik_trader/app/runner/session_helpers.h"
#include "orvik_trader/live/alerts/remote_control.h"
#include "orvik_trader/live/alerts/settings.h"

namespace orvik::app::runner {

namespace {

std::mutex& memory_mutex() {
  static std::mutex m;
  return m;
}
// Monotonic time of this process's last frozen alert; none before the first (a simulated
// clock starts at 0, so 0 cannot stand for "never").
std::optional<double>& last_alert_mono() {
  static std::optional<double> at;
  return at;
}

double epoch_seconds(Clock& clock) {
  return std::chrono::duration<double>(clock.utc_now().time_since_epoch()).count();
}

std::string account_or_unknown() {
  try {
    return live::resolve_account();
  } catch (...) {
    return "unknown";
  }
}

}  // namespace

std::string _check_mailbox(const MailboxCheck& check, std::string_view account, const Status& status) {
  if (check) return check(account, status, false, "");
  return live::check_email_commands(account, status, false, "");
}

std::string _read_remote_commands(const MailboxCheck& check, const Status& status) noexcept {
  std::string account;
  try {
    account = live::resolve_account();
    (void)_check_mailbox(check, account, status);
  } catch (const std::exception& e) {
    say(status, fmt::format("V1.4 remote-control check skipped ({}).", e.what()));
  } catch (...) {
    say(status, "V1.4 remote-control check skipped (unknown failure).");
  }
  return account;
}

bool _alert_frozen_unmanaged(const RunnerOptions& options, const Status& status, std::string_view context,
                             Clock& clock, const Notifier& notify) noexcept {
  try {
    const double hours =
        std::isfinite(options.frozen_reminder_hours) ? options.frozen_reminder_hours : FROZEN_REMINDER_DEFAULT_HOURS;
    const double interval = hours * 3600.0;
    if (interval <= 0) return false;
    const double mono = clock.monotonic();
    {
      std::lock_guard lock(memory_mutex());
      if (last_alert_mono() && mono - *last_alert_mono() < interval) return false;
    }
    const double shared = live::last_frozen_alert_epoch();
    const double now_epoch = epoch_seconds(clock);
    if (shared > 0 && now_epoch - shared < interval) return false;

    const std::string account = account_or_unknown();
    bool sent = false;
    try {
      live::NotificationOptions o;
      o.account = account;
      o.fallback_email = live::SUPER_USER_EMAIL();
      o.important = true;
      const std::string text = live::unmanaged_alert_text(account, shared > 0);
      sent = notify ? notify(text, o) : live::send_notification(text, o);
    } catch (const std::exception& e) {
      say(status, fmt::format("V1.4 frozen alert could not be sent ({}).", e.what()));
    }
    {
      std::lock_guard lock(memory_mutex());
      last_alert_mono() = mono;
    }
    live::stamp_frozen_alert(now_epoch);
    say(status, fmt::format("V1.4 frozen alert ({}): {} \u2014 the bot is frozen and is NOT managing positions.", context,
                            sent ? "e-mailed" : "not sent \u2014 check alert settings/SMTP"));
    return sent;
  } catch (const std::exception& e) {
    say(status, fmt::format("V1.4 frozen alert could not be sent ({}).", e.what()));
  } catch (...) {
    say(status, "V1.4 frozen alert could not be sent (unknown failure).");
  }
  return false;
}

void _run_frozen_monitor(const RunnerOptions& options, const Status& status, Clock& clock,
                         const FrozenMonitorHooks& hooks) {
  const double poll = std::max(FROZEN_POLL_FLOOR_S, static_cast<double>(options.frozen_poll_seconds));
  const std::string account = account_or_unknown();
  say(status, fmt::format("V1.4 {} (account {}). Monitoring the inbox every {}s for a 'START {}' command from the "
                          "administrator. Trading is OFF and so is position management \u2014 no stop verify/repair, no "
                          "failsafe, no extended-hours cover, no split screening, no exits. Each position's GTC stop is "
                          "still resting at the broker, but nothing is watching it.",
                          live::DEACTIVATED_MESSAGE, account, static_cast<long long>(poll), account));
  try {
    live::stamp_entries_blocked("");
  } catch (const std::exception& e) {
    say(status, fmt::format("V1.4 could not clear the mid-day entry-block marker ({}); still watching for START.",
                            e.what()));
  }
  {
    // Released on every way out, an interrupt included.
    _set_sleep_block(true, status);
    struct Release {
      const Status& status;
      ~Release() { _set_sleep_block(false, status); }
    } release{status};
    while (live::is_frozen()) {
      try {
        (void)_alert_frozen_unmanaged(options, status, "deactivated monitor", clock, hooks.send_notification);
      } catch (const std::exception& e) {
        say(status, fmt::format("V1.4 frozen reminder skipped ({}); still watching for START.", e.what()));
      }
      try {
        // Outside the session: a STOP keeps its full-freeze meaning and a START lifts it.
        (void)_check_mailbox(hooks.check_email_commands, account_or_unknown(), status);
      } catch (const std::exception& e) {
        say(status, fmt::format("V1.4 frozen monitor: inbox check failed ({}); will retry.", e.what()));
      }
      if (!live::is_frozen()) break;
      _sleep_until_dt(clock.utc_now() + std::chrono::duration_cast<SysTime::duration>(Seconds(poll)),
                      static_cast<double>(options.heartbeat_seconds), status,
                      "V1.4 deactivated \u2014 watching for START", clock);
    }
  }
  _mark_decision_days_accounted(status, clock);
  say(status, "V1.4 RE-ACTIVATED by administrator START \u2014 resuming normal operation.");
}

void _reset_frozen_alert_memory_for_tests() {
  std::lock_guard lock(memory_mutex());
  last_alert_mono().reset();
}

}  // namespace orvik::app::runner

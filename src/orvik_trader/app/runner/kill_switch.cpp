#include "orvik_trader/app/runner/kill_switch.h"

#include <fmt/format.h>

#include "orvik_trader/live/alerts/events.h"
#include "orvik_trader/live/alerts/remote_control.h"
#include "orvik_trader/live/alerts/settings.h"
#include "orvik_trader/text.h"

namespace orvik::app::runner {

namespace {

std::string eastern_today(Clock& clock) { return iso_date(eastern_date(clock.utc_now())); }

bool frozen_now() {
  try {
    return live::is_frozen();
  } catch (...) {
    return false;
  }
}

}  // namespace

FreezeToday _freeze_today(Clock& clock) noexcept {
  try {
    if (!live::is_frozen()) return FreezeToday::none;
    return live::is_fully_frozen(eastern_today(clock)) ? FreezeToday::full : FreezeToday::entries_only;
  } catch (...) {
    return FreezeToday::none;
  }
}

bool _poll_kill_switch(const Status& status, std::string_view context, Clock& clock) {
  try {
    live::check_email_commands(live::resolve_account(), status, true, eastern_today(clock));
  } catch (const std::exception& e) {
    say(status, fmt::format("V1.4 remote-control poll skipped during {} ({}).", context, e.what()));
    return false;
  } catch (...) {
    say(status, fmt::format("V1.4 remote-control poll skipped during {} (unknown failure).", context));
    return false;
  }
  return frozen_now();
}

bool _alert_entries_blocked(const Status& status, const std::optional<std::string>& account, Clock& clock) {
  try {
    const std::string today = eastern_today(clock);
    if (live::entries_blocked_today(today)) return true;
    std::string acct = account ? trim(*account) : std::string();
    if (acct.empty()) acct = live::resolve_account();
    live::NotificationOptions options;
    options.account = acct;
    options.fallback_email = live::SUPER_USER_EMAIL();
    options.important = false;
    const bool queued = live::send_notification(live::entries_blocked_alert_text(acct), options);
    if (queued) live::stamp_entries_blocked(today);
    return queued;
  } catch (const std::exception& e) {
    say(status, fmt::format("V1.4 entry-block notification could not be sent ({}).", e.what()));
  } catch (...) {
    say(status, "V1.4 entry-block notification could not be sent (unknown failure).");
  }
  return false;
}

}  // namespace orvik::app::runner

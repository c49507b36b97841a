#pragma once
// While the administrator's STOP freezes the account the runner neither trades nor manages
// positions, and the investor must not forget that nobody is watching the book: the frozen
// alert with its reminder interval, and the monitor that replaces the loop's wakes until a
// START lifts the freeze.
//
// Reminders come at most once per --frozen-reminder-hours per process and, through the
// shared time `frozen_alert_last_epoch` of the runtime facts (which the e-mail command
// handler also stamps at the STOP and clears at START), across processes and restarts.
// An alert that could not be sent still starts a new interval, so a mail outage does not
// cause a retry at every wake.
#include <functional>
#include <string>
#include <string_view>

#include "orvik_trader/app/runner/options.h"
#include "orvik_trader/clock.h"
#include "orvik_trader/live/alerts/events.h"
#include "orvik_trader/status.h"

namespace orvik::app::runner {

inline constexpr double FROZEN_POLL_FLOOR_S = 30.0;
inline constexpr double FROZEN_REMINDER_DEFAULT_HOURS = 4.0;

// The direct alert path (the operator services' send_notification by default).
using Notifier = std::function<bool(std::string_view message, const live::NotificationOptions& options)>;
// The mailbox check (the operator services' check_email_commands by default).
using MailboxCheck = std::function<std::string(std::string_view account, const Status& status, bool session_open,
                                               std::string_view session_date)>;

// The mailbox read once outside a session for `account` through `check` (empty: the real
// mailbox). Throws what the check throws.
std::string _check_mailbox(const MailboxCheck& check, std::string_view account, const Status& status);

// The mailbox's remote commands at a wake or a session's start: the account resolved, then
// the mailbox read. Returns the account ("" when it could not be resolved). A failure is the
// line "V1.4 remote-control check skipped (...)". Never throws.
std::string _read_remote_commands(const MailboxCheck& check, const Status& status) noexcept;

// The frozen alert, when the reminder interval allows it; true when it was handed to the
// mailer. Contexts: "session entry", "wake cycle", "deactivated monitor", "one-shot request
// refused while frozen". Never throws.
bool _alert_frozen_unmanaged(const RunnerOptions& options, const Status& status, std::string_view context,
                             Clock& clock, const Notifier& notify = {}) noexcept;

struct FrozenMonitorHooks {
  MailboxCheck check_email_commands;  // empty: the real mailbox
  Notifier send_notification;         // empty: the real alert path
};

// Holds the PC awake, reminds, and polls the mailbox every --frozen-poll-seconds (at least
// 30) until trading is no longer frozen; then marks the frozen days as accounted for and
// returns. A freeze file that cannot be read counts as not frozen.
void _run_frozen_monitor(const RunnerOptions& options, const Status& status, Clock& clock,
                         const FrozenMonitorHooks& hooks = {});

// Tests: forget the process-local time of the last frozen alert.
void _reset_frozen_alert_memory_for_tests();

}  // namespace orvik::app::runner

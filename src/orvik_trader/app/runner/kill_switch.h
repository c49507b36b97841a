#pragma once
// The administrator's STOP during regular hours: the mailbox poll of the regular-hours
// monitor, and the once-a-day notice to the investor that new entries are blocked for the
// rest of the day while the open positions stay fully managed. Neither throws.
#include <optional>
#include <string>
#include <string_view>

#include "orvik_trader/clock.h"
#include "orvik_trader/status.h"

namespace orvik::app::runner {

// The freeze as it holds today (Eastern): none, only new entries held back (a STOP read
// during today's session: positions stay fully managed for the rest of the day, also by a
// runner started later that day), or full. A freeze file that cannot be read is none, as
// the freeze reader has it.
enum class FreezeToday { none, entries_only, full };
FreezeToday _freeze_today(Clock& clock) noexcept;

// Reads the administrator's commands for the resolved account with the session open and
// today's Eastern date, so a STOP found now freezes at once and tells the investor that only
// new entries are blocked today. True when trading is frozen after the poll; a failed poll
// is one status line and false for this round.
bool _poll_kill_switch(const Status& status, std::string_view context, Clock& clock);

// Sends the entries-blocked notice for `account` (trimmed; empty or none: the resolved
// account) at detail level, the administrator's address standing in for a missing alert
// address. True when it was queued now or earlier today. Today is stamped as notified only
// when a transport took the notice, so a notice that could not go out is tried again at the
// next call.
bool _alert_entries_blocked(const Status& status, const std::optional<std::string>& account, Clock& clock);

}  // namespace orvik::app::runner

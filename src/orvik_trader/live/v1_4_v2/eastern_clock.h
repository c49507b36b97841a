#pragma once
// The trading day's wall clock: every time of the day is a US Eastern time written as
// hours and minutes. All of it reads the Clock it is given, so a simulated clock runs a
// whole day's waits in an instant.
#include <chrono>
#include <string_view>

#include "orvik_trader/clock.h"
#include "orvik_trader/status.h"

namespace orvik::live {

EasternTime now_et(Clock& clock);

// "H:MM" (blanks around each part and leading zeros allowed) as the time since midnight;
// hour 0-23, minute 0-59. Anything else throws ValueError.
std::chrono::minutes parse_hhmm(std::string_view text);

// The Eastern time of day (seconds and fractions included) against the parsed time.
bool is_at_or_after(Clock& clock, std::string_view hhmm);
bool is_before(Clock& clock, std::string_view hhmm);

// Blocks until today's Eastern target time, saying how long is left every heartbeat
// (at least 5 seconds). A target already past today returns at once. A stop asked for
// (Ctrl-C, the window) ends the wait at the next heartbeat with Interrupted.
void wait_until_time(Clock& clock, std::string_view target_hhmm, double heartbeat_seconds, const Status& status,
                     std::string_view label);

}  // namespace orvik::live

#pragma once
// NO STOP episodes and early stop-check requests: process memory only, so a restart forgets
// every episode and every request. Every operation swallows its own failures.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvik_trader/clock.h"
#include "orvik_trader/decimal.h"
#include "orvik_trader/live/v1_4/state/records.h"

namespace orvik::live {

inline constexpr double NO_STOP_REMINDER_SECONDS = 1800.0;
inline constexpr double NO_STOP_VERIFY_QUIET_SECONDS = 3000.0;
inline constexpr double EARLY_STOP_CHECK_MIN_GAP_S = 900.0;
inline constexpr double EARLY_STOP_CHECK_DELAY_S = 60.0;
inline constexpr double EARLY_STOP_CHECK_MIN_SPACING_S = 120.0;

// The important NO STOP alert, at most once per symbol per NO_STOP_REMINDER_SECONDS; opens
// the symbol's episode. With `held` and `stop_price` (both non-zero) it names the manual stop.
void _alert_no_stop(const V13Config& config, Clock& clock, std::string_view symbol, std::string_view detail,
                    std::string_view context, std::optional<std::int64_t> held = std::nullopt,
                    std::optional<Decimal> stop_price = std::nullopt) noexcept;
// True while the symbol's last NO STOP alert is younger than the window.
bool _no_stop_episode_active(std::string_view symbol, Clock& clock,
                             double window = NO_STOP_REMINDER_SECONDS) noexcept;
// Ends the symbol's episode and says "protective stop in place again." when one was on record.
void _no_stop_cleared(const V13Config& config, Clock& clock, std::string_view symbol) noexcept;

// Asks for an extra full stop check `delay_s` from now; a symbol is granted once per
// EARLY_STOP_CHECK_MIN_GAP_S; of pending requests the earliest due time wins.
void request_early_stop_check(Clock& clock, std::string_view symbol = "",
                              double delay_s = EARLY_STOP_CHECK_DELAY_S) noexcept;
// True once when the due time has come (and clears it); false otherwise.
bool consume_early_stop_check(Clock& clock) noexcept;
// The pending due time (monotonic seconds), for the regular-hours monitor's status line.
std::optional<double> early_stop_check_due() noexcept;

// Tests: forget every episode and request.
void reset_no_stop_memory_for_tests() noexcept;

}  // namespace orvik::live

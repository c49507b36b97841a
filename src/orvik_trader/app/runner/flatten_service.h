#pragma once
// The runner's side of the investor's FLATTEN: an armed request is carried out once the
// market is open, at most one attempt every FLATTEN_RETRY_SECS, and disarmed only when a
// real run sold everything it was asked to sell. Entries stay paused afterwards until the
// investor presses RESUME TRADING.
//
// Without --send (or without the broker) the run is a what-if preview: nothing is sold, so
// the request stays armed and the investor is told once per request that it was a preview.
#include <optional>
#include <string>
#include <string_view>

#include "orvik_trader/app/runner/options.h"
#include "orvik_trader/clock.h"
#include "orvik_trader/config.h"
#include "orvik_trader/live/v1_4/sessions/flatten.h"
#include "orvik_trader/live/v1_4/state/records.h"
#include "orvik_trader/status.h"

namespace orvik::app::runner {

// Least spacing of FLATTEN attempts (monotonic seconds).
inline constexpr double FLATTEN_RETRY_SECS = 300.0;

// True when FLATTEN was attempted (or the attempt could not be checked), false when
// nothing was due: no request armed (also when the request cannot be read), the market not
// open (flatten_is_executable_now), or the last attempt less than FLATTEN_RETRY_SECS ago.
// Never throws.
bool _service_user_flatten(const RunnerOptions& options, const live::V13Config& config,
                           const std::optional<Settings>& settings, const Status& status, std::string_view context,
                           Clock& clock);

// The investor's report of one FLATTEN run: the account, then what was sold, already flat,
// deferred, failed and left alone (or, for a what-if run, that nothing was sold and the
// run's note), ending with the line that new entries stay stopped.
std::string _flatten_report_text(const live::FlattenResult& result, std::string_view account, bool what_if);

// The investor's own --flatten-now runs at once, whenever the last attempt was.
void _clear_flatten_retry_timer() noexcept;

// Forgets the last attempt and the previews announced.
void reset_flatten_service_memory_for_tests();

}  // namespace orvik::app::runner

#pragma once
// The full stop check the regular-hours monitor runs every --stop-check-minutes (and on an
// early request): the engine's stop safety check with the runner's own failure reports. A
// failure never ends the monitor; the GTC stops at the broker keep protecting the positions
// until the next interval.
#include <exception>
#include <functional>
#include <optional>
#include <string_view>

#include "orvik_trader/app/runner/options.h"
#include "orvik_trader/app/zone_build.h"
#include "orvik_trader/clock.h"
#include "orvik_trader/config.h"
#include "orvik_trader/live/v1_4/protection/stop_safety_check.h"
#include "orvik_trader/live/v1_4/state/records.h"
#include "orvik_trader/status.h"

namespace orvik::app::runner {

inline constexpr std::string_view PERIODIC_STOP_CHECK_CONTEXT = "periodic stop check";

// The connection bookkeeping the check reports to: the broker answered (`ok`), or a broker
// connection failure (`lost`). The caller binds the runner's connection alerts; an empty
// one is skipped.
struct ConnectionNotices {
  std::function<void(std::string_view context)> ok;
  std::function<void(std::string_view context, const std::exception& failure)> lost;
};

// Runs the stop safety check with the broker as configured, transmit = --send, `settings`
// and `build_zone`. Success tells `notices.ok`; a failure is one warning line, then goes to
// `notices.lost` when it is a broker connection failure, else becomes a risk_alert that the
// check crashed. Never throws. `make_broker` opens the check's gateway (none: the real one
// on `clock`).
void _run_full_stop_check(const RunnerOptions& options, const live::V13Config& config, const BuildZone& build_zone,
                          const std::optional<Settings>& settings, const Status& status, Clock& clock,
                          const ConnectionNotices& notices = {}, const live::BrokerFactory& make_broker = {});

}  // namespace orvik::app::runner

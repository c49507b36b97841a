#pragma once
// Two questions several runner phases ask: whether the account trades real money, and
// whether the weekly materials come from the Orvik service. Neither throws.
#include <string>

#include "orvik_trader/app/runner/options.h"

namespace orvik::app::runner {

// "live" when the settings file (--env-file) gives a live profile with live trading
// allowed, else "paper"; when the settings cannot be built, the setup rules' reading of the
// same file decides; when that fails too, "paper".
std::string _trading_mode(const RunnerOptions& options);

// True when the weekly materials come from the service; false on any failure.
bool _hub_mode();

}  // namespace orvik::app::runner

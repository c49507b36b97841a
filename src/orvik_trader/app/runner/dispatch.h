#pragma once
// What one run of the runner does: the one-shot commands that do one thing and exit, the
// update install and roll-back, the second-deployment guard, then the trading work.
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "orvik_trader/app/runner/options.h"
#include "orvik_trader/clock.h"
#include "orvik_trader/status.h"

namespace orvik::app::runner {

// The four commands that need nothing of the trading set-up, the first one given winning
// in this order: --diag, --support-bundle, --acknowledge-live-risk, --check-update-now.
// Their exit code, or none when no such command was given.
// Their failures go to `err`.
std::optional<int> _run_one_shots(const RunnerOptions& options, std::ostream& out, std::ostream& err, Clock& clock);
std::optional<int> _run_one_shots(const RunnerOptions& options, std::ostream& out, Clock& clock);

// A second deployment trades another account from the same installation (`consumer`: its
// state subfolder is not the default); without its own settings file (SIVRA_ENV_FILE) it
// would silently fall back to the main account's, and without --materials-readonly it
// would write the main bot's shared materials. The exit code 2 when it may not start;
// otherwise none, with the named settings file taken into `options`.
std::optional<int> _second_deployment_guard(RunnerOptions& options, const Status& status, bool consumer,
                                            const std::optional<std::string>& sivra_env_file);

// Everything after the one-shots, from the parsed record to the exit code. Progress goes to
// `out`; every failure that ends the run is said once more on `err`, in one line.
int dispatch(RunnerOptions& options, std::ostream& out, std::ostream& err, Clock& clock);
int dispatch(RunnerOptions& options, std::ostream& out, Clock& clock);  // `err` is standard error

}  // namespace orvik::app::runner

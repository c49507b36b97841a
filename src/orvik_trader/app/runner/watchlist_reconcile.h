#pragma once
// The regular-hours monitor's answer to a changed user watchlist or a Sync Now: the active
// watchlist is reconciled with the investor's list (adds, removes, zones for new names) and
// a fresh configuration is built from it. Never throws.
#include <filesystem>
#include <optional>
#include <utility>

#include "orvik_trader/app/runner/options.h"
#include "orvik_trader/app/zone_build.h"
#include "orvik_trader/clock.h"
#include "orvik_trader/config.h"
#include "orvik_trader/live/v1_4/state/records.h"
#include "orvik_trader/status.h"

namespace orvik::app::runner {

// The user watchlist's modification time; none when the file is missing or unreadable.
std::optional<fs::file_time_type> user_watchlist_mtime(const RunnerOptions& options);

// Due when the sync marker beside --user-watchlist exists or the list differs from the one
// last applied; otherwise (config, last_mtime) come back unchanged. A due reconcile runs
// once; the marker is removed afterwards also when the reconcile failed; the result carries the list's modification time now (the
// old one when it cannot be read) and a configuration built afresh from the record (the
// old one when that build fails). `settings` is carried for the reconcile's callers; the
// merge itself needs none.
std::pair<live::V13Config, std::optional<fs::file_time_type>> _reconcile_user_watchlist_if_changed(
    const RunnerOptions& options, const live::V13Config& config, const BuildZone& build_zone,
    const std::optional<Settings>& settings, const Status& status, std::optional<fs::file_time_type> last_mtime,
    Clock& clock);

}  // namespace orvik::app::runner

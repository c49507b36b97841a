#pragma once
// The zone build for one symbol that the runner hands to reconciliation and to the
// watchlist merge: OrvikTraderZones over a one-line watchlist, with a time-out.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "orvik_trader/live/v1_4/state/records.h"
#include "orvik_trader/status.h"

namespace orvik::app {

inline constexpr std::chrono::seconds ZONE_BUILD_TIMEOUT{420};

// True when the ticker's zones were built. Never throws.
using BuildZone = std::function<bool(const std::string& ticker)>;

struct ZoneBuildOptions {
  std::chrono::milliseconds timeout = ZONE_BUILD_TIMEOUT;
  // The program and its leading arguments in place of zone_builder_command() (tests).
  std::optional<std::vector<std::string>> program;
  // The working folder in place of the install root (tests).
  std::optional<std::filesystem::path> working_dir;
};

// Writes "_reconcile_<SYMBOL>.txt" ("." and "/" as "-") in the week's active-watchlist
// folder, runs the builder with --week-dir, --watchlist and --refresh, and removes the file
// in every case. Success needs exit status 0 and the run's build manifest listing the ticker
// as built (the builder also exits 0 when a single ticker failed). A ticker that is not a
// valid symbol is refused before any file is named after it.
BuildZone make_zone_builder(const live::V13Config& config, Status status, ZoneBuildOptions options = {});

}  // namespace orvik::app

#pragma once
// V1.2's Friday weekly build: starts the maker's outside builder script (an argument list,
// never a shell line), follows the V1.2 active-week pointer it rewrites to the new week
// folder and carries the V1.2 managed positions into that week when it has none of its own.
// Also the writer of that pointer.
#include <chrono>
#include <filesystem>
#include <optional>

#include "orvik_trader/clock.h"
#include "orvik_trader/json_io.h"
#include "orvik_trader/live/market_calendar.h"
#include "orvik_trader/status.h"

namespace orvik::live::earlier {

namespace fs = std::filesystem;

inline constexpr std::string_view V12_WEEKLY_BUILDER_SCRIPT = "build_sivra_v1_2_weekly_materials";
inline constexpr std::chrono::seconds V12_WEEKLY_BUILD_TIMEOUT{7200};

// DEFAULT_WEEKLY_BUILDER: "server/build_sivra_v1_2_weekly_materials" of the installation folder.
fs::path default_v12_weekly_builder();
// DEFAULT_ACTIVE_WEEK_STATE: the V1.2 pointer in the state folder.
fs::path default_v12_active_week_state();

// {"version": "Sivra V1.2", "week_dir": ..., "updated_at": Eastern ISO 8601 of now}.
json active_week_state_payload(const fs::path& week_dir, Clock& clock);
// Replaced whole; parent folders created.
void write_active_week_state(const fs::path& pointer_path, const fs::path& week_dir, Clock& clock);

// Copies the previous week's V1.2 managed_positions.json into the next week when the next
// week has none; the copied file, or none (an existing file is never overwritten).
std::optional<fs::path> maybe_copy_previous_v12_state(const fs::path& previous_week_dir, const fs::path& next_week_dir);

struct V12WeeklyBuildOptions {
  fs::path current_week_dir;
  fs::path active_week_state;  // the pointer the builder rewrites
  std::optional<fs::path> universe;
  std::optional<Date> as_of_date;
  Status status;
  // In place of the installation folder: where "server" is looked in and the builder runs.
  std::optional<fs::path> install_root;
  std::chrono::milliseconds timeout = V12_WEEKLY_BUILD_TIMEOUT;
};

// The new week folder. Throws WeeklyBuildUnavailable when the builder is absent, exits
// non-zero or leaves no valid pointer, Error "OSError" when it cannot be started and Error
// "TimeoutExpired" when it ran past the bound (it is stopped); nothing is copied then.
fs::path run_weekly_build_v1_2(const V12WeeklyBuildOptions& options);

}  // namespace orvik::live::earlier

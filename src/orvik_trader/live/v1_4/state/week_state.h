#pragma once
// Which week folder the engine works on (the active-week pointer and its fallbacks), the
// state paths inside a week folder, carrying the book into a new week, and the
// once-a-day entries-committed flag of the decision cycle.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "orvik_trader/clock.h"
#include "orvik_trader/live/market_calendar.h"
#include "orvik_trader/live/v1_4/state/records.h"
#include "orvik_trader/status.h"

namespace orvik::live {

// The engine's own pointer reading and week choice; the strategy's older ones of the same
// names (a different pointer file and fallback) live in orvik::live itself.
namespace v1_4 {

// The week folder the pointer names, or none (with a "!!!" line on standard error for every
// reason but a missing pointer file). A folder that exists but cannot be inspected is
// used anyway: falling back would point the engine at another week's book.
std::optional<fs::path> read_active_week_dir(const fs::path& state_path);
std::optional<fs::path> read_active_week_dir();

// An explicit folder, else the pointer's, else the fallback week (with the
// "!!! ACTIVE-WEEK FALLBACK" line): the engine's default week when it exists, else the
// strategy's own choice of week.
fs::path resolve_week_dir(const std::optional<fs::path>& explicit_week_dir, const fs::path& active_week_state);
fs::path resolve_week_dir(const std::optional<fs::path>& explicit_week_dir = std::nullopt);

// The newest week folder of the data folder's weeks by the Monday its name gives; none
// when there is none.
std::optional<fs::path> newest_week_folder();
// None when `week_dir` (as resolve_week_dir chose it) exists; else one line saying which
// folder or pointer is missing and naming the newest existing week folder.
std::optional<std::string> missing_week_folder_text(const fs::path& week_dir,
                                                    const std::optional<fs::path>& explicit_week_dir,
                                                    const fs::path& active_week_state);

}  // namespace v1_4

// Writes {"version", "week_dir", "updated_at"} with an indent of 2 through the atomic write.
void write_active_week_state(const fs::path& path, const fs::path& week_dir, Clock& clock);

// (managed_positions.json, risk_state.json) of the week's state subfolder.
std::pair<fs::path, fs::path> _week_state_paths(const fs::path& week_dir);

// The Monday date of a week folder's name ("June 1, 2026 week V1.3"), or none.
std::optional<Date> _week_folder_date(const fs::path& week_dir);

// The newest earlier week folder beside the active one that holds a book, or whose book
// was set aside and not rebuilt there.
std::optional<fs::path> find_previous_state_week(const fs::path& active_week_dir);

// Carries the old week's book (and its risk state when the new week has none) into the new
// week. Never overwrites a book that is already there or that cannot be proven absent. An
// old book that is set aside is not carried as an empty one: the new week is marked set
// aside too (true is returned).
bool migrate_rollover_state(const fs::path& old_week_dir, const fs::path& new_week_dir, const Status& say,
                            Clock& clock);

fs::path _entries_committed_path(const V13Config& config, const std::string& today);
// The flag file's name when it exists, else "" (also on any failure).
std::string decision_already_ran_today(const V13Config& config, const std::string& today);
// Creates the log folder and writes the flag; "" once written, else what failed (the
// caller sends no entry then: a re-run today would not know they went out).
std::string _mark_entries_committed(const V13Config& config, const std::string& today, Clock& clock);

}  // namespace orvik::live

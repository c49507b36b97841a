#pragma once
// Which week folder the strategy works in when nothing names one, and which watchlist
// file of a week is the active one.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "orvik_trader/error.h"

namespace orvik::live {

namespace fs = std::filesystem;

// The version-1.2 pointer file in the state folder; only read, never written.
inline constexpr std::string_view V12_POINTER_FILE = "sivra_v1_2_active_week.json";
inline constexpr std::string_view DEFAULT_V12_WEEK_NAME = "May 25, 2026 week V1.2";

fs::path v12_pointer_path();
// The weeks folder joined with DEFAULT_V12_WEEK_NAME.
fs::path default_v12_week_dir();

// The weekly build could not build or fetch the week's materials.
class WeeklyBuildUnavailable : public Error {
 public:
  explicit WeeklyBuildUnavailable(const std::string& message) : Error(message, "WeeklyBuildUnavailable") {}
};

// The existing folder the pointer's "week_dir" names. None for a missing pointer, text that
// is no JSON, an empty or missing "week_dir", or a folder that does not exist. An
// unreadable file or JSON that is not an object throws.
std::optional<fs::path> read_active_week_dir(const fs::path& pointer_path);
std::optional<fs::path> read_active_week_dir();

// The explicit folder; else the pointer's; else the version-1.2 default week when it
// exists; else the version-1 default week, existing or not.
fs::path resolve_week_dir(const std::optional<fs::path>& explicit_dir, const fs::path& pointer_path);
fs::path resolve_week_dir(const std::optional<fs::path>& explicit_dir = std::nullopt);

// The last "paper_trade_symbols_active_*STRICT*.txt" of "01_active_watchlist" by name;
// else "Tickers.txt" of the week when it exists; else
// "01_active_watchlist/paper_trade_symbols_active.txt", existing or not.
fs::path latest_watchlist_path(const fs::path& week_dir);

}  // namespace orvik::live

#pragma once
// The support file: one ZIP the investor attaches to an e-mail by hand. It holds the recent
// daily logs, a few shared state files, the update records, the engine's status files of
// the two newest week folders and a diagnostics document, every member passed through a
// redaction of e-mail addresses, broker account ids, the user's name in folder paths and
// secrets (keys, tokens, passwords, Authorization headers). Settings, alert settings,
// billing records, the trade ledger and price caches are never taken. Nothing is sent.
#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvik_trader/clock.h"
#include "orvik_trader/json_io.h"

namespace orvik::app {

namespace fs = std::filesystem;

inline constexpr int BUNDLE_DAYS = 14;
inline constexpr int BUNDLE_WEEKS = 2;
inline constexpr std::size_t MAX_FILE_BYTES = 8388608;
inline constexpr std::size_t MAX_TOTAL_BYTES = 83886080;
inline constexpr std::string_view BUNDLE_PREFIX = "OrvikTrader-support-";
inline constexpr std::array<std::string_view, 4> WEEK_FILES{
    "weekly_build_meta.json", "user_watchlist_applied.json", "Tickers.txt", "splits_window.json"};
inline constexpr std::array<std::string_view, 6> STATE_SUFFIXES{".md", ".csv", ".log", ".txt", ".json", ".jsonl"};
inline constexpr std::string_view NEVER_INCLUDED =
    "settings file (orvik.env), alert settings, billing records, trade ledger, price caches";

// "OrvikTrader-support-YYYY-MM-DD-HHMM.zip" in Eastern time (now when none is given).
std::string default_bundle_name(std::optional<SysTime> now = std::nullopt);
// The Desktop (OneDrive's first), else Documents, else the home folder, else the working folder.
fs::path default_bundle_dir();

// (member name, source file) of the logs, state, update and week members, in order.
std::vector<std::pair<std::string, fs::path>> bundle_members(int days = BUNDLE_DAYS);

struct BundleResult {
  fs::path path;
  int files = 0;           // entries written, the README among them
  bool positions = false;  // a position-state file is among them
  std::uintmax_t bytes = 0;
  std::vector<std::string> problems;
};
// Writes the ZIP through "<target>.part" and one rename. Per-member failures are listed
// as problems; a failure of the file itself throws and leaves no partial target.
// `max_total_bytes`: where the members stop (tests use a small one).
// Who made the file, as its README says.
enum class BundleMaker { Window, Runner };
BundleResult build_bundle(const fs::path& target, const std::optional<json>& diag = std::nullopt,
                          int days = BUNDLE_DAYS, std::size_t max_total_bytes = MAX_TOTAL_BYTES,
                          BundleMaker made_by = BundleMaker::Window);
// `wanted`, or when something is already there "<stem>-2<ext>", "-3", ...: a second save in
// the same minute keeps the first file.
fs::path unused_bundle_path(const fs::path& wanted);

// Masks the home-folder name, e-mail addresses, broker account ids (also in lower case),
// Windows user folders and secrets. `json_text`: the text is JSON (escapes as written
// there). Every id in `known_accounts` (upper case) is masked wherever it stands, in any
// case, also glued to other text.
std::string redact(std::string_view text, bool json_text = false, const std::set<std::string>& known_accounts = {});

// The broker account ids the redaction recognises in a text, upper-cased.
void collect_account_ids(std::string_view text, std::set<std::string>& out);

}  // namespace orvik::app

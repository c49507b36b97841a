/*
 * Decides which week folder to work in and which watchlist file in it to read. The folder comes
 * from a chain of choices, each tried when the one before gives nothing: the caller's own, the one
 * named by a JSON pointer file, then two defaults. The watchlist is chosen by file name within the
 * week, with two fallbacks. The last choice in either chain is returned without checking that it
 * exists.
 */
#include "orvik_trader/live/v1_4_v2/active_week.h"

#include <algorithm>
#include <vector>

#include "orvik_trader/live/v1_4_base/file_reading.h"
#include "orvik_trader/json_io.h"
#include "orvik_trader/live/v1_4_base/records.h"
#include "orvik_trader/materials/week_layout.h"
#include "orvik_trader/paths.h"
#include "orvik_trader/text.h"

namespace orvik::live {

fs::path v12_pointer_path() { return state_dir() / V12_POINTER_FILE; }

fs::path default_v12_week_dir() { return weeks_dir() / DEFAULT_V12_WEEK_NAME; }

std::optional<fs::path> read_active_week_dir(const fs::path& pointer_path) {
  const std::optional<std::string> text = read_text_if_present(pointer_path);
  if (!text) return std::nullopt;
  // Tested before parsing, because an Error from the parser counts as no pointer while bad
  // encoding has to reach the caller.
  if (!is_valid_utf8(*text)) {
    throw Error(pointer_path.string() + " is not UTF-8 text", "UnicodeDecodeError");
  }
  json data;
  try {
    data = parse_json(*text);
  } catch (const Error&) {
    return std::nullopt;
  }
  if (!data.is_object()) throw ValueError(pointer_path.string() + " does not hold a JSON object");
  const auto it = data.find("week_dir");
  if (it == data.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw ValueError(pointer_path.string() + ": week_dir is not a text");
  const std::string dir = it->get<std::string>();
  if (dir.empty()) return std::nullopt;
  std::error_code ec;
  // The error-code form makes a folder that cannot be examined count as absent, so
  // resolve_week_dir moves on to the defaults.
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  return fs::path(dir);
}

std::optional<fs::path> read_active_week_dir() { return read_active_week_dir(v12_pointer_path()); }

fs::path resolve_week_dir(const std::optional<fs::path>& explicit_dir, const fs::path& pointer_path) {
  // An explicit folder is returned unchecked, and the pointer file is not read at all, so a bad
  // pointer cannot fail the call.
  if (explicit_dir) return *explicit_dir;
  if (auto dir = read_active_week_dir(pointer_path)) return *dir;
  std::error_code ec;
  if (fs::is_directory(default_v12_week_dir(), ec)) return default_v12_week_dir();
  return default_week_dir();
}

fs::path resolve_week_dir(const std::optional<fs::path>& explicit_dir) {
  return resolve_week_dir(explicit_dir, v12_pointer_path());
}

namespace {

// "paper_trade_symbols_active_*STRICT*.txt"
bool is_strict_watchlist_name(std::string_view name) {
  constexpr std::string_view prefix = "paper_trade_symbols_active_";
  constexpr std::string_view suffix = ".txt";
  // The length test keeps the subtraction below from wrapping under zero.
  // "paper_trade_symbols_active_2_STRICT.txt" leaves the middle "2_STRICT"; the match is
  // case-sensitive.
  if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
    return false;
  }
  const std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  return middle.find("STRICT") != std::string_view::npos;
}

}  // namespace

fs::path latest_watchlist_path(const fs::path& week_dir) {
  const fs::path folder = week_dir / materials::ACTIVE_WATCHLIST_DIR;
  std::vector<fs::path> strict;
  std::error_code ec;
  // A missing or unreadable folder sets the error code and ends the loop, leaving the list to the
  // fallbacks.
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (is_strict_watchlist_name(name) && it->is_regular_file(ec)) strict.push_back(it->path());
  }
  if (!strict.empty()) {
    // Directory order is unspecified, so the choice rests on names. They compare as text, not as
    // numbers: "9_STRICT" ranks above "10_STRICT".
    return *std::max_element(strict.begin(), strict.end(), [](const fs::path& a, const fs::path& b) {
      return a.filename().string() < b.filename().string();
    });
  }
  const fs::path tickers = week_dir / materials::TICKERS_FILE;
  if (fs::exists(tickers, ec)) return tickers;
  return folder / "paper_trade_symbols_active.txt";
}

}  // namespace orvik::live

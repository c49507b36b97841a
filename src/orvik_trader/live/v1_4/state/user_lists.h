#pragma once
// The investor's own symbol lists in the config folder: UserWatchlist.txt (picks) and
// DoNotManage.txt (broker symbols the engine never adopts or touches), and the marker that
// asks the runner for a merge now.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::live {

// Commas count as line breaks; each entry trimmed, upper-cased, "." and "/" written "-";
// empty entries and "#" lines skipped; a repeat keeps its first place. An absent path or a
// missing file gives an empty list; a read failure throws.
std::vector<std::string> _load_user_symbols(const std::optional<std::filesystem::path>& path);
// The same entries as a set; a missing or unreadable file gives an empty set.
std::set<std::string> _load_do_not_manage(const std::optional<std::filesystem::path>& path = std::nullopt);
// A symbol in the form the DoNotManage list keeps its entries: the broker writes a class
// share with a blank ("BRK B"), the investor with a dot, slash or dash ("BRK.B", "brk-b"),
// and all of them read "BRK-B" here.
std::string do_not_manage_form(std::string_view symbol);
// True when the symbol, in any of those forms, is on the list.
bool _is_do_not_manage(const std::set<std::string>& list, std::string_view symbol);
// ".watchlist_sync_request" beside the user watchlist, or on a second deployment
// ".watchlist_sync_request_<state subfolder>".
std::filesystem::path sync_request_path(const std::filesystem::path& user_watchlist_path);

}  // namespace orvik::live

#include "orvik_trader/live/v1_4/state/user_lists.h"

#include <algorithm>

#include "orvik_trader/error.h"
#include "orvik_trader/files.h"
#include "orvik_trader/live/v1_4/state/config.h"
#include "orvik_trader/materials/symbol_names.h"
#include "orvik_trader/paths.h"
#include "orvik_trader/text.h"

namespace orvik::live {

namespace {

std::vector<std::string> parse_entries(std::string text) {
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  std::replace(text.begin(), text.end(), ',', '\n');
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string entry = materials::user_ticker_form(std::string_view(text).substr(pos, end - pos));
    if (!entry.empty() && entry[0] != '#' && std::find(out.begin(), out.end(), entry) == out.end())
      out.push_back(entry);
    pos = end + 1;
  }
  return out;
}

}  // namespace

std::vector<std::string> _load_user_symbols(const std::optional<std::filesystem::path>& path) {
  if (!path) return {};
  const ReadResult r = read_file(*path);
  if (r.outcome == ReadOutcome::Missing) return {};
  if (r.outcome != ReadOutcome::Ok) throw Error("cannot read " + path->string() + ": " + r.error, "OSError");
  return parse_entries(r.text);
}

std::set<std::string> _load_do_not_manage(const std::optional<std::filesystem::path>& path) {
  try {
    const std::filesystem::path p = path ? *path : do_not_manage_file();
    const ReadResult r = read_file(p);
    if (r.outcome != ReadOutcome::Ok) return {};
    std::set<std::string> out;
    for (const auto& entry : parse_entries(r.text)) out.insert(do_not_manage_form(entry));
    return out;
  } catch (...) {
    return {};
  }
}

std::string do_not_manage_form(std::string_view symbol) {
  std::string out;
  bool blank = false;
  for (char c : trim_view(symbol)) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    if (blank) out += '-';
    blank = false;
    out += c;
  }
  return materials::user_ticker_form(out);
}

bool _is_do_not_manage(const std::set<std::string>& list, std::string_view symbol) {
  return !list.empty() && list.count(do_not_manage_form(symbol)) > 0;
}

std::filesystem::path sync_request_path(const std::filesystem::path& user_watchlist_path) {
  const std::string subdir = v13_state_subdir();
  const std::string name =
      is_consumer_subdir(subdir) ? ".watchlist_sync_request_" + subdir : ".watchlist_sync_request";
  return user_watchlist_path.parent_path() / name;
}

}  // namespace orvik::live

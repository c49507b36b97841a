#include "orvik_trader/live/v1_4/state/week_state.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <cctype>
#include <iostream>
#include <mutex>
#include <set>

#include "orvik_trader/error.h"
#include "orvik_trader/files.h"
#include "orvik_trader/json_io.h"
#include "orvik_trader/live/v1_4/state/config.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "orvik_trader/live/v1_4/state/state_files.h"
#include "orvik_trader/live/v1_4_v2/active_week.h"
#include "orvik_trader/paths.h"
#include "orvik_trader/text.h"
#include "orvik_trader/status.h"

namespace orvik::live {

namespace {

// The errno of asking the file system for a path's metadata; 0 when it answered.
int stat_errno(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? 0 : errno;
}

void warn(const std::string& line) { notice(line); }

const char* const MONTHS[] = {"january", "february", "march",     "april",   "may",      "june",
                              "july",    "august",   "september", "october", "november", "december"};

bool parse_digits(std::string_view s, std::size_t& i, std::size_t min_n, std::size_t max_n, int& out) {
  std::size_t start = i;
  out = 0;
  while (i < s.size() && i - start < max_n && std::isdigit(static_cast<unsigned char>(s[i])))
    out = out * 10 + (s[i++] - '0');
  return i - start >= min_n;
}

bool skip_blanks(std::string_view s, std::size_t& i) {
  std::size_t start = i;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return i > start;
}

}  // namespace

namespace v1_4 {

std::optional<fs::path> read_active_week_dir(const fs::path& state_path) {
  ReadResult r = read_file(state_path);
  if (r.outcome == ReadOutcome::Missing) return std::nullopt;
  json pointer;
  try {
    if (r.outcome == ReadOutcome::Unreadable) throw Error(r.error, "OSError");
    if (!is_valid_utf8(r.text)) throw Error("the pointer is not UTF-8 text", "UnicodeDecodeError");
    pointer = parse_json(r.text);
  } catch (const std::exception& e) {
    warn("!!! ACTIVE-WEEK POINTER UNREADABLE (" + state_path.string() + "): " + e.what() +
         ". Falling back to a possibly STALE default week.");
    return std::nullopt;
  }
  json week = pointer.is_object() && pointer.contains("week_dir") ? pointer["week_dir"] : json();
  if (week.is_null() || (week.is_string() && week.get<std::string>().empty())) {
    warn("!!! ACTIVE-WEEK POINTER has no week_dir (" + state_path.string() +
         ") — falling back to a possibly STALE default week.");
    return std::nullopt;
  }
  std::string text = week.is_string() ? week.get<std::string>() : dump_json(week, {-1});
  if (!week.is_string() || text.find('\0') != std::string::npos) {
    warn("!!! ACTIVE-WEEK POINTER is not a usable path (" + text +
         ") — falling back to a possibly STALE default week.");
    return std::nullopt;
  }
  fs::path dir(text);
  if (int err = stat_errno(dir); err != 0) {
    if (err == ENOENT) {
      warn("!!! ACTIVE-WEEK POINTER references a MISSING directory (" + text +
           ") — falling back to a possibly STALE default week.");
      return std::nullopt;
    }
    warn("!!! ACTIVE-WEEK DIRECTORY UNREADABLE (" + text + "): " + std::strerror(err) +
         ". USING IT ANYWAY — falling back to the default week would point the engine at ANOTHER week's "
         "position state and risk a DUPLICATE protective stop.");
  }
  return dir;
}

std::optional<fs::path> read_active_week_dir() { return read_active_week_dir(default_active_week_state()); }

}  // namespace v1_4

void write_active_week_state(const fs::path& path, const fs::path& week_dir, Clock& clock) {
  json pointer = {{"version", std::string(VERSION)},
                  {"week_dir", week_dir.string()},
                  {"updated_at", iso_eastern(clock.utc_now(), true)}};
  _atomic_write_text(path, dump_json(pointer, JsonStyle{2, true, false}), clock);
}

namespace v1_4 {

fs::path resolve_week_dir(const std::optional<fs::path>& explicit_week_dir, const fs::path& active_week_state) {
  if (explicit_week_dir) return *explicit_week_dir;
  if (auto pointed = read_active_week_dir(active_week_state)) return *pointed;
  fs::path fallback = default_v13_week_dir();
  std::error_code ec;
  if (!fs::exists(fallback, ec)) fallback = live::resolve_week_dir(std::nullopt);
  if (fs::is_directory(fallback, ec)) {
    // Once per process and pointer: every configuration built in a run comes through here.
    static std::mutex mutex;
    static std::set<std::string> warned;
    const std::string line =
        "!!! ACTIVE-WEEK FALLBACK: no usable pointer at " + active_week_state.string() + "; using " +
        fallback.string() +
        ". On a live run VERIFY this is the current week before trading — its watchlist/zones/earnings may be "
        "weeks stale.";
    bool first = false;
    {
      std::lock_guard lock(mutex);
      first = warned.insert(line).second;
    }
    if (first) warn(line);
  }
  // A fallback week that does not exist is returned as it is and never made here: the
  // caller says what is missing (missing_week_folder_text) instead of working in it.
  return fallback;
}

std::optional<fs::path> newest_week_folder() {
  std::optional<fs::path> best;
  std::optional<Date> best_date;
  std::error_code ec;
  for (auto it = fs::directory_iterator(weeks_dir(), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    if (!it->is_directory(e2)) continue;
    const auto when = _week_folder_date(it->path());
    if (when && (!best_date || *when > *best_date)) {
      best = it->path();
      best_date = when;
    }
  }
  return best;
}

std::optional<std::string> missing_week_folder_text(const fs::path& week_dir,
                                                    const std::optional<fs::path>& explicit_week_dir,
                                                    const fs::path& active_week_state) {
  std::error_code ec;
  if (fs::is_directory(week_dir, ec)) return std::nullopt;
  std::string text;
  if (explicit_week_dir) {
    text = "the week folder given by --week-dir does not exist: " + week_dir.string() + " (nothing was created)";
  } else {
    const bool pointer_there = fs::exists(active_week_state, ec);
    text = "no active week: the active-week pointer " + active_week_state.string() +
           (pointer_there ? " names no existing week folder" : " does not exist") + ", and the fallback week " +
           week_dir.string() + " does not exist either (nothing was created)";
  }
  if (const auto newest = newest_week_folder()) {
    text += ". The newest existing week folder is " + newest->string() + ": pass --week-dir \"" + newest->string() +
            "\", or let the weekly build make this week's folder (--build-next-week-now).";
  } else {
    text += ". There is no week folder in " + weeks_dir().string() +
            " yet: let the weekly build make this week's folder (--build-next-week-now).";
  }
  return text;
}

fs::path resolve_week_dir(const std::optional<fs::path>& explicit_week_dir) {
  return resolve_week_dir(explicit_week_dir, default_active_week_state());
}

}  // namespace v1_4

std::pair<fs::path, fs::path> _week_state_paths(const fs::path& week_dir) {
  fs::path state = week_dir / v13_state_subdir() / "state";
  return {state / "managed_positions.json", state / "risk_state.json"};
}

std::optional<Date> _week_folder_date(const fs::path& week_dir) {
  std::string name = week_dir.filename().string();
  if (name.empty()) name = week_dir.parent_path().filename().string();
  std::string_view s = name;
  if (auto pos = s.find(" week"); pos != std::string_view::npos) s = s.substr(0, pos);
  std::size_t i = 0;
  std::size_t word_end = i;
  while (word_end < s.size() && std::isalpha(static_cast<unsigned char>(s[word_end]))) ++word_end;
  std::string word = ascii_lower(s.substr(i, word_end - i));
  int month = 0;
  for (int m = 0; m < 12; ++m)
    if (word == MONTHS[m]) month = m + 1;
  if (month == 0) return std::nullopt;
  i = word_end;
  int day = 0, year = 0;
  if (!skip_blanks(s, i) || !parse_digits(s, i, 1, 2, day)) return std::nullopt;
  if (i >= s.size() || s[i] != ',') return std::nullopt;
  ++i;
  if (!skip_blanks(s, i) || !parse_digits(s, i, 4, 4, year) || i != s.size()) return std::nullopt;
  Date d{date::year{year}, date::month{static_cast<unsigned>(month)}, date::day{static_cast<unsigned>(day)}};
  if (!d.ok()) return std::nullopt;
  return d;
}

std::optional<fs::path> find_previous_state_week(const fs::path& active_week_dir) {
  auto active_date = _week_folder_date(active_week_dir);
  if (!active_date) return std::nullopt;
  fs::path parent = active_week_dir.parent_path();
  std::error_code ec;
  if (!fs::is_directory(parent, ec)) return std::nullopt;
  std::optional<fs::path> best;
  std::optional<Date> best_date;
  for (auto it = fs::directory_iterator(parent, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    if (!it->is_directory(e2)) continue;
    auto when = _week_folder_date(it->path());
    if (!when || !(*when < *active_date)) continue;
    // A week whose book was set aside holds a book too (unknown, not flat), and its risk state
    // (the de-risk cooldown, the queued cancels of old stops) must still reach the new week.
    const fs::path book = _week_state_paths(it->path()).first;
    if (!fs::exists(book, e2) && !fs::exists(book_set_aside_marker(book), e2)) continue;
    if (!best_date || *when > *best_date) {
      best = it->path();
      best_date = when;
    }
  }
  return best;
}

bool migrate_rollover_state(const fs::path& old_week_dir, const fs::path& new_week_dir, const Status& say,
                            Clock& clock) {
  const auto [new_state, new_risk] = _week_state_paths(new_week_dir);
  const auto [old_state, old_risk] = _week_state_paths(old_week_dir);
  const int err = stat_errno(new_state);
  if (err == 0) return false;
  if (err != ENOENT) {
    orvik::say(say, "rollover: SKIPPED — the new week's state file (" + new_state.string() +
                        ") could not be read (" + std::strerror(err) +
                        "), so it cannot be proven empty. REFUSING to overwrite a possibly LIVE position book; "
                        "adoption and the stop check's broker reconcile remain the backstop, and the next "
                        "startup retries the migration.");
    return false;
  }
  std::error_code ec;
  if (!fs::exists(old_state, ec) && !book_set_aside(old_state)) return false;

  const fs::path new_log = new_week_dir / v13_state_subdir() / "logs" / "gui_events.jsonl";
  StateAlert alert = [&](const std::string& message) {
    emit_event_to(new_log, clock, "risk_alert", message, json{{"alert_level", "important"}});
  };
  std::optional<ManagedBook> book;
  try {
    book = load_v13_state(old_state, clock, alert);
  } catch (const Error& e) {
    if (e.kind() != "StateSetAsideError") throw;
  }
  // Captured by name: clang before 16 cannot capture a structured binding.
  auto copy_risk = [&, &old_risk = old_risk, &new_risk = new_risk] {
    if (fs::exists(old_risk, ec) && !fs::exists(new_risk, ec)) {
      // Through the atomic write: a torn copy would be quarantined later and lose the
      // cooldown and the queued cancels.
      _atomic_write_text(new_risk, _read_state_text(old_risk, clock), clock);
      fs::last_write_time(new_risk, fs::last_write_time(old_risk));
    }
  };
  if (!book) {
    // An empty book in the new week would read as flat; the set-aside state goes along
    // instead, so the new week's passes wait for reconciliation as the old week's would.
    copy_risk();
    mark_book_set_aside(new_state, clock);
    orvik::say(say, "rollover: the book of '" + old_week_dir.filename().string() +
                        "' was set aside (unparsable) and is not rebuilt yet; '" + new_week_dir.filename().string() +
                        "' starts without one, and reconciliation rebuilds it from the broker before any stop is "
                        "cancelled or any position removed.");
    return true;
  }
  copy_risk();
  save_v13_state(new_state, *book, clock);

  std::string list;
  for (const auto& [symbol, p] : *book) list += (list.empty() ? "" : ", ") + symbol;
  if (list.empty()) list = "none (book was flat)";
  orvik::say(say, "rollover: carried " + std::to_string(book->size()) + " open position(s) from '" +
                      old_week_dir.filename().string() + "' -> '" + new_week_dir.filename().string() + "': " +
                      list +
                      ". Ratchet anchors, entry dates, stop links and the risk-governor history are preserved "
                      "(no re-adoption needed).");
  return true;
}

fs::path _entries_committed_path(const V13Config& config, const std::string& today) {
  return config.paths.log_dir / ("sivra_v1_4_entries_committed_" + today + ".flag");
}

std::string decision_already_ran_today(const V13Config& config, const std::string& today) {
  try {
    fs::path flag = _entries_committed_path(config, today);
    std::error_code ec;
    if (fs::exists(flag, ec)) return flag.filename().string();
  } catch (...) {
  }
  return "";
}

std::string _mark_entries_committed(const V13Config& config, const std::string& today, Clock& clock) {
  try {
    write_file_atomic(_entries_committed_path(config, today), iso_eastern(clock.utc_now(), true));
    return "";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace orvik::live

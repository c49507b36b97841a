/*
 * Builds the zip a user can send to support: it picks logs and status files, redacts their text,
 * and packs them with the diagnostics and a README. build_bundle drives the work: bundle_members
 * lists the candidates, known_accounts reads them once to learn the account ids, and a second pass
 * reads, redacts and adds each one until the size limit is reached. The README comes last because
 * it reports what the earlier steps listed. The archive grows under a ".part" name and takes its
 * final name only when complete.
 */
#include "orvik_trader/app/support/support_file.h"

#include <zip.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "orvik_trader/app/setup_logic.h"
#include "orvik_trader/env.h"
#include "orvik_trader/error.h"
#include "orvik_trader/live/service_clock.h"
#include "orvik_trader/paths.h"
#include "orvik_trader/platform/platform.h"
#include "orvik_trader/text.h"

namespace orvik::app {

namespace {

std::string eastern_stamp(SysTime t, const char* format) {
  return date::format(format, date::floor<std::chrono::minutes>(to_eastern(t).get_local_time()));
}

// The suffix must be given in lower case with its dot, since only the path's side is folded.
bool has_suffix_ci(const fs::path& p, std::string_view suffix) {
  return ascii_lower(p.extension().string()) == suffix;
}

bool is_state_file(const fs::path& p) {
  const std::string ext = ascii_lower(p.extension().string());
  return std::find(STATE_SUFFIXES.begin(), STATE_SUFFIXES.end(), ext) != STATE_SUFFIXES.end();
}

// An error, such as a folder that may not be read, counts as "no file", so callers skip the path
// instead of failing.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The two newest week folders: dated names newest first, then the others by modification time.
std::vector<fs::path> newest_weeks() {
  struct Week {
    fs::path path;
    std::optional<date::year_month_day> date;
    fs::file_time_type mtime;
  };
  std::vector<Week> weeks;
  std::error_code ec;
  for (fs::directory_iterator it(weeks_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code dir_ec;
    if (!it->is_directory(dir_ec)) continue;
    const std::string name = it->path().filename().string();
    if (!name.ends_with("week V1.3")) continue;
    std::error_code time_ec;
    // When the time cannot be read the call returns the smallest file time, which puts the folder
    // last among the undated ones.
    weeks.push_back({it->path(), parse_week_folder_name(name), fs::last_write_time(it->path(), time_ec)});
  }
  std::stable_sort(weeks.begin(), weeks.end(), [](const Week& a, const Week& b) {
    if (a.date.has_value() != b.date.has_value()) return a.date.has_value();
    if (a.date) return *a.date > *b.date;
    return a.mtime > b.mtime;
  });
  std::vector<fs::path> out;
  for (std::size_t i = 0; i < weeks.size() && i < static_cast<std::size_t>(BUNDLE_WEEKS); ++i) out.push_back(weeks[i].path);
  return out;
}

std::string utf8_replaced(std::string bytes) {
  if (is_valid_utf8(bytes)) return bytes;
  // The JSON writer turns every byte that is no UTF-8 into U+FFFD; read its string back.
  return parse_json(dump_json(json(bytes), JsonStyle{.indent = -1, .ensure_ascii = false})).get<std::string>();
}

struct MemberText {
  std::string text;
  std::string note;  // why it was cut, "" when whole
};

// The file as text, its last 8 MiB when larger, with the cut's note in front.
MemberText read_member(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // errno must be taken before any other call can change it.
    std::error_code ec(errno, std::generic_category());
    throw Error("[Errno " + std::to_string(ec.value()) + "] " + ec.message() + ": '" + path.string() + "'",
                "OSError");
  }
  in.seekg(0, std::ios::end);
  const std::uintmax_t size = static_cast<std::uintmax_t>(in.tellg());
  MemberText out;
  std::uintmax_t start = 0;
  if (size > MAX_FILE_BYTES) {
    // A file of 20 MiB is read from offset 12 MiB and noted as "only the last 8 MB of 20 MB".
    start = size - MAX_FILE_BYTES;
    out.note = fmt::format("only the last 8 MB of {} MB", size / (1024 * 1024));
  }
  in.seekg(static_cast<std::streamoff>(start));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw Error("read failed: '" + path.string() + "'", "OSError");
  out.text = utf8_replaced(std::move(bytes));
  if (!out.note.empty()) {
    // The cut usually falls inside a line, so everything up to the first line break goes. This
    // also drops a value whose name lies before the cut and which mask_secrets could no longer
    // recognise. A tail without any line break leaves only the note.
    std::size_t nl = out.text.find('\n');
    out.text = "[" + out.note + "]\n" + (nl == std::string::npos ? std::string() : out.text.substr(nl + 1));
  }
  return out;
}

// The positions the bot manages: "<week>/<state subfolder>/state/managed_positions.json".
bool is_position_state(const std::string& name) { return name.ends_with("/managed_positions.json"); }

// Decides which separator rule redact uses for the home folder's name: in JSON text a path's
// backslashes are doubled.
bool json_member(const std::string& name) { return name.ends_with(".json") || name.ends_with(".jsonl"); }

// The diagnostics as JSON with an indent of 1; a value JSON cannot hold is written as its text.
std::string diag_text(const json& diag) {
  try {
    return dump_json(diag, JsonStyle{.indent = 1});
  } catch (const std::exception&) {
    json safe = json::object();
    for (auto it = diag.begin(); it != diag.end(); ++it) {
      try {
        // A trial dump for each value: one that passes is kept with its type, and only one that
        // fails is turned into text, so a single bad value does not cost the other facts.
        dump_json(it.value());
        safe[it.key()] = it.value();
      } catch (const std::exception&) {
        safe[it.key()] = utf8_replaced(it.value().is_string() ? it.value().get<std::string>() : it.value().dump(
                                                                                                   -1, ' ', false, json::error_handler_t::replace));
      }
    }
    return dump_json(safe, JsonStyle{.indent = 1});
  }
}

std::string readme(SysTime now, int days, const std::vector<std::string>& listing, const std::vector<std::string>& problems,
                   BundleMaker made_by, bool positions) {
  std::string r;
  auto line = [&](std::string_view s) {
    r += s;
    r += '\n';
  };
  line("Orvik Trader support file, made " + eastern_stamp(now, "%Y-%m-%d %H:%M") + " ET by version " +
       program_version() + ".");
  line("");
  line(made_by == BundleMaker::Window
           ? "It was made on this PC when 'Save logs for support' was pressed. The software sent nothing anywhere:"
           : "It was made on this PC by 'OrvikTraderRun --support-bundle'. The software sent nothing anywhere:");
  line("this file reaches support only if you attach it to an e-mail yourself.");
  line("");
  line("Inside: the bot's and the window's logs of the last " + std::to_string(days) +
       " days, the diagnostic facts (version, service");
  line("addresses), and the trader's own status files for the last 2 weeks (what it");
  line(positions ? "did, what it holds, its stops). These show your positions and your account values."
                 : "did, what it holds, its stops). The bot has recorded no positions yet, so none are in it.");
  line("");
  line("NOT inside: " + std::string(NEVER_INCLUDED) + ".");
  line("Masked in every file: e-mail addresses, the Windows user name in folder paths, and IBKR");
  line("account numbers. To tell two accounts apart, the last characters of an account number");
  line("can remain (never more than four).");
  line("");
  // The README itself is not in the listing, so this count is one lower than the number of files
  // in the archive.
  line("Files (" + std::to_string(listing.size()) + "):");
  for (const auto& l : listing) line("  " + l);
  if (!problems.empty()) {
    line("");
    line("Problems:");
    for (const auto& p : problems) line("  " + p);
  }
  line("");
  return r;
}

// The account ids the redaction must mask wherever they stand: the settings' pinned
// account and every id found in a standard position in any member.
std::set<std::string> known_accounts(const std::vector<std::pair<std::string, fs::path>>& members,
                                     const std::string& diag, std::size_t max_total_bytes) {
  // All ids must be known before the first member is redacted: an id that stands alone in a late
  // file may be glued to other text in an early one. That is why the members are read twice.
  std::set<std::string> ids;
  try {
    EnvMap env = read_env();
    auto it = env.find("IBKR_ACCOUNT");
    if (it != env.end() && !trim(it->second).empty()) ids.insert(ascii_upper(trim(it->second)));
  } catch (const std::exception&) {
  }
  // This lookup can give another account than the settings file does, so both are taken. A
  // settings file that cannot be read is passed over above, and the ids found in the texts still
  // count.
  if (auto pinned = env_get_trimmed("IBKR_ACCOUNT"); pinned && !pinned->empty()) ids.insert(ascii_upper(*pinned));
  collect_account_ids(diag, ids);
  std::size_t seen = diag.size();
  for (const auto& [name, path] : members) {
    if (seen >= max_total_bytes) break;  // the rest is left out of the file anyway
    try {
      std::string text = read_member(path).text;
      seen += text.size();
      // Only the text is used here; a member that fails to read is skipped silently, because
      // build_bundle reads it again and reports the problem then.
      collect_account_ids(text, ids);
    } catch (const std::exception&) {
    }
  }
  return ids;
}

struct ZipDeleter {
  void operator()(zip_t* z) const {
    // Discarding frees the archive without writing it, which is what an exception halfway through
    // needs.
    if (z) zip_discard(z);
  }
};

}  // namespace

std::string default_bundle_name(std::optional<SysTime> now) {
  return std::string(BUNDLE_PREFIX) + eastern_stamp(now.value_or(live::service_clock().utc_now()), "%Y-%m-%d-%H%M") +
         ".zip";
}

fs::path default_bundle_dir() {
  std::vector<fs::path> candidates;
  try {
    if (auto one_drive = env_get("OneDrive"); one_drive && !one_drive->empty()) {
      // Where OneDrive has taken over the desktop, this is the folder the user sees, so it comes
      // before the one in the home folder.
      candidates.push_back(fs::path(*one_drive) / "Desktop");
    }
    const fs::path home = platform::home_dir();
    candidates.push_back(home / "Desktop");
    candidates.push_back(home / "Documents");
    candidates.push_back(home);
  } catch (const std::exception&) {
  }
  // The first folder that exists wins. If the home folder could not be found, the candidates
  // gathered before that failure are still tried, then the current directory.
  for (const auto& c : candidates) {
    std::error_code ec;
    if (fs::is_directory(c, ec)) return c;
  }
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? fs::path(".") : cwd;
}

// The order of the result matters: build_bundle stops adding at its size limit, so logs and the
// general state files go in first and the older week's files are the first to be left out.
std::vector<std::pair<std::string, fs::path>> bundle_members(int days) {
  std::vector<std::pair<std::string, fs::path>> out;
  std::error_code ec;
  std::vector<fs::path> logs;
  const auto cutoff = fs::file_time_type::clock::now() - std::chrono::hours(24) * days;
  for (fs::directory_iterator it(logs_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() != ".log" || !is_file(p)) continue;
    std::error_code e1, e2;
    const auto size = fs::file_size(p, e1);
    const auto mtime = fs::last_write_time(p, e2);
    // Empty logs, logs last written before the cutoff and logs whose size or time cannot be read
    // are left out without a message.
    if (e1 || e2 || size == 0 || mtime < cutoff) continue;
    logs.push_back(p);
  }
  std::sort(logs.begin(), logs.end(), [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  for (const auto& p : logs) out.emplace_back("logs/" + p.filename().string(), p);

  const std::pair<const char*, fs::path> state[] = {{"state/active_week.json", active_week_state_file()},
                                                    {"state/alert_runtime.json", alert_runtime_file()},
                                                    {"state/alert_errors.log", alert_errors_log()},
                                                    {"state/bot_control.json", bot_control_file()}};
  for (const auto& [name, path] : state) {
    if (is_file(path)) out.emplace_back(name, path);
  }
  for (const char* name : {"last_applied.json", "pending.json"}) {
    const fs::path p = data_root() / "updates" / name;
    if (is_file(p)) out.emplace_back(std::string("updates/") + name, p);
  }
  for (const auto& week : newest_weeks()) {
    const std::string prefix = "weeks/" + week.filename().string() + "/";
    for (auto f : WEEK_FILES) {
      const fs::path p = week / std::string(f);
      if (is_file(p)) out.emplace_back(prefix + std::string(f), p);
    }
    std::vector<fs::path> subs;
    for (fs::directory_iterator it(week, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code d;
      if (it->is_directory(d) && it->path().filename().string().starts_with("05_")) subs.push_back(it->path());
    }
    // Directory iteration has no defined order; sorting here and below gives the same member order
    // for the same files.
    std::sort(subs.begin(), subs.end());
    for (const auto& sub : subs) {
      std::vector<fs::path> files;
      for (fs::recursive_directory_iterator it(sub, ec), end; !ec && it != end; it.increment(ec)) {
        if (is_file(it->path()) && is_state_file(it->path())) files.push_back(it->path());
      }
      std::sort(files.begin(), files.end());
      // generic_string gives forward slashes on Windows too, as zip names need and as
      // is_position_state expects.
      for (const auto& f : files) out.emplace_back(prefix + fs::relative(f, week).generic_string(), f);
    }
  }
  return out;
}

// Finds a free name by counting up from 2: "a.zip", "a-2.zip", "a-3.zip". It reserves nothing, and
// build_bundle replaces a file that stands at its target, so a caller who wants to keep an older
// file has to ask here first.
fs::path unused_bundle_path(const fs::path& wanted) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is gone still counts as a
  // taken name.
  if (!fs::exists(fs::symlink_status(wanted, ec))) return wanted;
  const fs::path stem = wanted.parent_path() / wanted.stem();
  const std::string extension = wanted.extension().string();
  for (int n = 2;; ++n) {
    fs::path candidate = stem.string() + "-" + std::to_string(n) + extension;
    if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
  }
}

BundleResult build_bundle(const fs::path& requested, const std::optional<json>& diag, int days,
                          std::size_t max_total_bytes, BundleMaker made_by) {
  fs::path target = requested;
  // The ending is appended, not exchanged: "report.txt" becomes "report.txt.zip".
  if (!has_suffix_ci(target, ".zip")) target += ".zip";
  if (target.has_parent_path()) fs::create_directories(target.parent_path());
  // Stands in the same folder as the target, so the final rename stays on one volume and needs no
  // copy.
  const fs::path part = target.string() + ".part";
  const SysTime now = live::service_clock().utc_now();

  // Declared before the archive handle and therefore destroyed after it: on an exception the
  // archive is closed first and the partial file can then be removed. After a successful rename
  // there is nothing left to remove.
  struct RemovePart {
    fs::path path;
    ~RemovePart() {
      std::error_code ec;
      fs::remove(path, ec);
    }
  } cleanup{part};

  BundleResult result;
  std::string diag_json;
  std::string diag_problem;
  if (diag) {
    try {
      diag_json = diag_text(*diag);
    } catch (const std::exception& e) {
      // Diagnostics that cannot be written become a line in the problems, and the file is made
      // without them.
      diag_problem = "diag.json: " + error_kind(e) + ": " + e.what();
    }
  }
  const auto members = bundle_members(days);
  const std::set<std::string> accounts = known_accounts(members, diag_json, max_total_bytes);

  int err = 0;
  // ZIP_TRUNCATE ignores the contents of a ".part" file left by an earlier run, so none of its
  // members can slip into this archive.
  std::unique_ptr<zip_t, ZipDeleter> za(zip_open(part.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err));
  if (!za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string why = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    throw Error("cannot write " + part.string() + ": " + why, "OSError");
  }
  std::deque<std::string> contents;  // libzip reads them when the archive is closed
  auto add = [&](const std::string& name, std::string data) {
    // zip_source_buffer keeps a pointer to the text and copies nothing. A deque leaves its
    // elements in place when it grows; a vector would move the strings, and a short one keeps its
    // characters inside the moved object.
    contents.push_back(std::move(data));
    zip_source_t* s = zip_source_buffer(za.get(), contents.back().data(), contents.back().size(), 0);
    if (s == nullptr) throw Error("cannot add " + name + ": " + zip_strerror(za.get()), "OSError");
    zip_int64_t idx = zip_file_add(za.get(), name.c_str(), s, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (idx < 0) {
      // The archive owns the source only after a successful add, so on failure it must be freed
      // here.
      zip_source_free(s);
      throw Error("cannot add " + name + ": " + zip_strerror(za.get()), "OSError");
    }
    if (zip_set_file_compression(za.get(), static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0) != 0) {
      throw Error("cannot compress " + name + ": " + zip_strerror(za.get()), "OSError");
    }
  };

  std::size_t written = 0;
  std::vector<std::string> listing;
  if (!diag_problem.empty()) result.problems.push_back(diag_problem);
  if (diag && diag_problem.empty()) {
    std::string text = redact(diag_json, true, accounts);
    // The limit counts redacted, uncompressed text, not the size of the zip.
    written += text.size();
    add("diag.json", std::move(text));
    listing.push_back("diag.json");
  }
  for (const auto& [name, path] : members) {
    // Checked before each member, so the last one added may go over the limit by its own size.
    // Each member left out gets its own line in the README.
    if (written >= max_total_bytes) {
      result.problems.push_back(name + ": left out (the support file reached its size limit)");
      continue;
    }
    MemberText m;
    try {
      m = read_member(path);
    } catch (const std::exception& e) {
      result.problems.push_back(name + ": could not be read (" + error_kind(e) + ": " + e.what() + ")");
      continue;
    }
    std::string text = redact(m.text, json_member(name), accounts);
    // Releases up to 8 MiB before the next allocation, as the redacted copies of all members stay
    // in memory until the archive is closed.
    m.text.clear();
    m.text.shrink_to_fit();
    written += text.size();
    add(name, std::move(text));
    listing.push_back(m.note.empty() ? name : name + "  (" + m.note + ")");
    if (is_position_state(name)) result.positions = true;
  }
  // Must come after the loop, since it needs the finished listing, the problems and the positions
  // flag. It is redacted as well, because error texts among the problems can hold full paths with
  // the user name.
  add("README.txt", redact(readme(now, days, listing, result.problems, made_by, result.positions), false, accounts));

  // zip_close frees the archive when it succeeds, so the smart pointer has to let go first or it
  // would be freed twice. When it fails the archive still exists and is discarded by hand.
  zip_t* raw = za.release();
  if (zip_close(raw) != 0) {
    std::string why = zip_strerror(raw);
    zip_discard(raw);
    throw Error("cannot write " + part.string() + ": " + why, "OSError");
  }
  // An existing file of that name is replaced only now, after the new archive was written in full;
  // any earlier failure leaves it untouched.
  fs::rename(part, target);
  result.path = target;
  // Counts every text added, the diagnostics and the README included.
  result.files = static_cast<int>(contents.size());
  result.bytes = fs::file_size(target);
  return result;
}

}  // namespace orvik::app

#include "orvik_trader/live/v1_4/state/state_files.h"

#include <algorithm>
#include <iostream>
#include <mutex>
#include <set>

#include "orvik_trader/error.h"
#include "orvik_trader/files.h"
#include "orvik_trader/live/v1_4/state/numbers.h"
#include "orvik_trader/text.h"
#include "orvik_trader/status.h"

namespace orvik::live {

namespace {

std::mutex& faults_mutex() {
  static std::mutex m;
  return m;
}
StateIoFaults& faults_slot() {
  static StateIoFaults f;
  return f;
}
StateIoFaults current_faults() {
  std::lock_guard lock(faults_mutex());
  return faults_slot();
}

bool is_os_error(const Error& e) { return e.kind() == "OSError" || e.kind() == "PermissionError"; }

std::string eastern_stamp(Clock& clock) {
  auto local = to_eastern(clock.utc_now()).get_local_time();
  return date::format("%Y%m%d_%H%M%S", date::floor<std::chrono::seconds>(local));
}

constexpr std::string_view REQUIRED_FIELDS[] = {"symbol",  "quantity", "entry_date", "entry_price",
                                                "zone_id", "zone_low", "zone_high",  "zone_center"};

struct TextField {
  std::string_view key;
  std::string V13ManagedPosition::*member;
};
constexpr TextField TEXT_FIELDS[] = {
    {"symbol", &V13ManagedPosition::symbol},
    {"entry_date", &V13ManagedPosition::entry_date},
    {"entry_price", &V13ManagedPosition::entry_price},
    {"zone_id", &V13ManagedPosition::zone_id},
    {"zone_low", &V13ManagedPosition::zone_low},
    {"zone_high", &V13ManagedPosition::zone_high},
    {"zone_center", &V13ManagedPosition::zone_center},
    {"structural_stop", &V13ManagedPosition::structural_stop},
    {"initial_stop", &V13ManagedPosition::initial_stop},
    {"risk_budget_pct", &V13ManagedPosition::risk_budget_pct},
    {"risk_dollars_at_entry", &V13ManagedPosition::risk_dollars_at_entry},
    {"stop_order_id", &V13ManagedPosition::stop_order_id},
    {"stop_status", &V13ManagedPosition::stop_status},
    {"last_stop_check_at", &V13ManagedPosition::last_stop_check_at},
    {"status", &V13ManagedPosition::status},
    {"eth_exit_state", &V13ManagedPosition::eth_exit_state},
    {"notes", &V13ManagedPosition::notes},
    {"entry_path", &V13ManagedPosition::entry_path},
};

V13ManagedPosition position_from_row(const json& row) {
  if (!row.is_object()) throw Error("managed-position row is not an object: " + dump_json(row, {-1}), "TypeError");
  for (auto key : REQUIRED_FIELDS)
    if (!row.contains(std::string(key)))
      throw Error("managed-position row lacks the required field '" + std::string(key) + "'", "TypeError");
  V13ManagedPosition p;
  for (const auto& f : TEXT_FIELDS) {
    auto it = row.find(std::string(f.key));
    if (it == row.end()) continue;
    p.*f.member = it->is_null() ? std::string() : value_text(*it);
  }
  auto qty = as_int(row["quantity"]);
  if (!qty) throw Error("managed-position row has no whole-number quantity: " + dump_json(row["quantity"], {-1}),
                        "TypeError");
  p.quantity = *qty;
  if (auto it = row.find("gap_stop_order_id"); it != row.end() && !it->is_null()) p.gap_stop_order_id = value_text(*it);
  return p;
}

json position_to_row(const V13ManagedPosition& p) {
  json row = json::object();
  row["symbol"] = p.symbol;
  row["quantity"] = p.quantity;
  for (const auto& f : TEXT_FIELDS)
    if (f.key != "symbol") row[std::string(f.key)] = p.*f.member;
  // Only positions under a stop typed in TWS carry it: every other row keeps its old form.
  if (!p.gap_stop_order_id.empty()) row["gap_stop_order_id"] = p.gap_stop_order_id;
  return row;
}

}  // namespace

void set_state_io_faults(StateIoFaults faults) {
  std::lock_guard lock(faults_mutex());
  faults_slot() = std::move(faults);
}

void _atomic_write_text(const fs::path& path, std::string_view text, Clock& clock) {
  const auto faults = current_faults();
  AtomicWriteOptions options;
  options.temp_pattern = "{name}.{pid}.{rand}.tmp";
  options.make_parents = true;
  for (int attempt = 1;; ++attempt) {
    try {
      if (faults.before_write) faults.before_write(path, attempt);
      write_file_atomic(path, text, options);
      return;
    } catch (const Error& e) {
      if (!is_os_error(e) || attempt >= 3) throw;
    }
    clock.sleep(Seconds(0.1 * attempt));
  }
}

std::string _read_state_text(const fs::path& path, Clock& clock) {
  const auto faults = current_faults();
  for (int attempt = 1;; ++attempt) {
    ReadResult r = read_file(path);
    if (r.outcome == ReadOutcome::Ok && faults.fail_read && faults.fail_read(path, attempt)) {
      r.outcome = ReadOutcome::Unreadable;
      r.error = "injected read failure";
    }
    if (r.outcome == ReadOutcome::Missing)
      throw Error("[Errno 2] No such file or directory: '" + path.string() + "'", "FileNotFoundError");
    if (r.outcome == ReadOutcome::Ok) {
      if (!is_valid_utf8(r.text))
        throw Error("state file " + path.string() + " is not valid UTF-8 text", "UnicodeDecodeError");
      return std::move(r.text);
    }
    if (attempt >= 3) {
      notice("!!! STATE READ FAILED after 3 attempts: " + path.string() + " — " + r.error +
             ". REFUSING to substitute empty state (that would hide a live, stop-protected book).");
      throw Error(r.error + ": '" + path.string() + "'", "OSError");
    }
    clock.sleep(Seconds(0.1 * attempt));
  }
}

std::optional<std::string> read_state_text_if_present(const fs::path& path, Clock& clock) {
  try {
    return _read_state_text(path, clock);
  } catch (const Error& e) {
    if (e.kind() == "FileNotFoundError") return std::nullopt;
    throw;
  }
}

std::optional<StateText> read_state_text_unless_undecodable(const fs::path& path, Clock& clock, bool strict) {
  try {
    auto text = read_state_text_if_present(path, clock);
    if (!text) return std::nullopt;
    return StateText{std::move(*text), true};
  } catch (const Error& e) {
    if (strict || e.kind() != "UnicodeDecodeError") throw;
    return StateText{{}, false};
  }
}

std::optional<fs::path> quarantine_state_file(const fs::path& path, Clock& clock) {
  try {
    fs::path target = path.parent_path() /
                      (path.stem().string() + ".corrupt-" + eastern_stamp(clock) + path.extension().string());
    std::error_code ec;
    fs::rename(path, target, ec);
    if (ec) return std::nullopt;
    return target;
  } catch (...) {
    return std::nullopt;
  }
}

void set_aside_unparsable_state(const fs::path& path, Clock& clock, const StateAlert& alert,
                                const UnparsableStateText& text, bool move) noexcept {
  try {
    auto moved = move ? quarantine_state_file(path, clock) : std::nullopt;
    std::string message = text.title + ": " + path.string() + " did not parse and ";
    if (moved) {
      notice(text.moved_line(moved->filename().string()));
      message += "was set aside as " + moved->filename().string() + ". ";
    } else {
      notice(text.stuck_line);
      message += "could not be set aside. ";
    }
    message += text.consequence;
    if (alert) alert(message);
    else dispatch_important_alert(message);
  } catch (...) {
  }
}

fs::path book_set_aside_marker(const fs::path& book_path) {
  return book_path.parent_path() / (book_path.filename().string() + ".set-aside");
}

bool book_set_aside(const fs::path& book_path) noexcept {
  try {
    std::error_code ec;
    const auto st = fs::symlink_status(book_set_aside_marker(book_path), ec);
    if (ec) return ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory;
    return st.type() != fs::file_type::not_found;
  } catch (...) {
    return true;
  }
}

void mark_book_set_aside(const fs::path& book_path, Clock& clock) {
  _atomic_write_text(book_set_aside_marker(book_path),
                     "managed-position state set aside at " + iso_eastern(clock.utc_now(), true) +
                         "; nothing is cancelled, sold or removed on it until reconciliation rebuilds it from the "
                         "broker\n",
                     clock);
}

void clear_book_set_aside(const fs::path& book_path) {
  std::error_code ec;
  fs::remove(book_set_aside_marker(book_path), ec);
  if (ec) throw Error("could not remove " + book_set_aside_marker(book_path).string() + ": " + ec.message(), "OSError");
}

namespace {

// The parsed book, or none when the file did not parse (it is then set aside, with the
// alert, unless it is marked so already).
std::optional<ManagedBook> read_book(const fs::path& path, Clock& clock, const StateAlert& alert,
                                     bool already_set_aside, bool read_only = false) {
  // Bytes that are not UTF-8 are a damaged file like a torn one: raising on them would fail
  // every pass (no stop repaired for days) where setting the file aside rebuilds it at once.
  const auto read = read_state_text_unless_undecodable(path, clock, read_only);
  if (!read) return ManagedBook{};
  json rows;
  try {
    if (!read->decoded) throw Error("managed-position state " + path.string() + " is not valid UTF-8 text",
                                    "UnicodeDecodeError");
    rows = parse_json(read->text);
  } catch (const Error&) {
    if (read_only) throw;
    if (already_set_aside) return std::nullopt;
    // The marker goes first: without it a moved-away book would read as a flat one.
    bool marked = true;
    try {
      mark_book_set_aside(path, clock);
    } catch (...) {
      marked = false;
    }
    set_aside_unparsable_state(
        path, clock, alert,
        {"MANAGED-POSITION STATE UNREADABLE",
         [](const std::string& name) {
           return "WARNING: managed-position state was unreadable (torn write?); quarantined to " + name +
                  ". Nothing is cancelled, sold or removed on it until reconcile rebuilds it from the broker.";
         },
         "WARNING: managed-position state at " + path.string() +
             " is unreadable AND could not be quarantined; nothing is cancelled, sold or removed on it until "
             "reconcile rebuilds it from the broker.",
         "Until reconciliation rebuilds the book from the broker, no queued order is cancelled and no position is "
         "sold or removed on it; the rebuilt positions LOSE their entry dates and their stops' anchors "
         "(profit-protection ratchet, initial stop). Check every position and its protective stop in TWS."},
        marked);
    return std::nullopt;
  }
  if (!rows.is_array())
    throw Error("managed-position state " + path.string() + " is not a JSON array", "TypeError");
  ManagedBook book;
  for (const auto& row : rows) {
    if (row.is_object()) {
      auto st = row.find("status");
      if (st != row.end() && !(st->is_string() && st->get<std::string>() == "open")) continue;
    }
    V13ManagedPosition p = position_from_row(row);
    book[ascii_upper(p.symbol)] = p;
  }
  return book;
}

}  // namespace

ManagedBook load_v13_state(const fs::path& path, Clock& clock, const StateAlert& alert) {
  std::optional<ManagedBook> book;
  if (!book_set_aside(path)) book = read_book(path, clock, alert, false);
  if (!book)
    throw Error("managed-position state " + path.string() +
                    " was set aside and is not yet rebuilt from the broker; what is held is unknown",
                "StateSetAsideError");
  return std::move(*book);
}

ManagedBook peek_v13_state(const fs::path& path, Clock& clock) {
  if (book_set_aside(path))
    throw Error("managed-position state " + path.string() +
                    " was set aside and is not yet rebuilt from the broker; what is held is unknown",
                "StateSetAsideError");
  return std::move(*read_book(path, clock, {}, false, true));
}

BookForRebuild load_v13_state_for_rebuild(const fs::path& path, Clock& clock, const StateAlert& alert) {
  BookForRebuild out;
  out.set_aside = book_set_aside(path);
  std::optional<ManagedBook> book = read_book(path, clock, alert, out.set_aside);
  if (!book) out.set_aside = true;
  else out.book = std::move(*book);
  return out;
}

namespace {

// The folders whose failed probe was alerted; a probe that succeeds again ends the episode.
std::mutex& probe_mutex() {
  static std::mutex m;
  return m;
}
std::set<std::string>& probe_alerted() {
  static std::set<std::string> s;
  return s;
}

}  // namespace

void require_state_writable(const V13Config& config, Clock& clock) {
  const fs::path folder = config.paths.state_path.parent_path();
  std::string cause;
  try {
    const fs::path probe = folder / ".write-probe";
    write_file_atomic(probe, "write probe " + iso_eastern(clock.utc_now(), true) + "\n");
    std::error_code ec;
    fs::remove(probe, ec);
  } catch (const std::exception& e) {
    cause = e.what();
  }
  bool first = false;
  {
    std::lock_guard lock(probe_mutex());
    if (cause.empty()) {
      probe_alerted().erase(folder.string());
      return;
    }
    first = probe_alerted().insert(folder.string()).second;
  }
  try {
    std::cerr << "!!! STATE FOLDER NOT WRITABLE: " << folder.string() << " (" << cause
              << "). This pass sends nothing to the broker: make the folder writable (disk full, read-only or "
                 "permissions?) and run again; open positions keep their resting stops at the broker."
              << std::endl;
  } catch (...) {
  }
  if (first)
    emit_important_alert(config, clock,
                         "STATE FOLDER NOT WRITABLE: " + folder.string() + " (" + cause +
                             "). The bot sends NO orders (no stop repair, no entries, no exits) until it can record "
                             "them there. Open positions keep their resting GTC stops at the broker. Make the folder "
                             "writable, then check every position's stop in TWS.",
                         "STATE FOLDER NOT WRITABLE");
  throw Error("the state folder " + folder.string() + " cannot be written (" + cause +
                  "); this pass sent nothing to the broker",
              "StateNotWritableError");
}

std::string v13_state_text(const ManagedBook& positions) {
  std::vector<const V13ManagedPosition*> sorted;
  for (const auto& [key, p] : positions) sorted.push_back(&p);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->symbol < b->symbol; });
  json rows = json::array();
  for (const auto* p : sorted) rows.push_back(position_to_row(*p));
  return dump_json(rows, JsonStyle{2, true, false});
}

void save_v13_state(const fs::path& path, const ManagedBook& positions, Clock& clock) {
  _atomic_write_text(path, v13_state_text(positions), clock);
}

}  // namespace orvik::live

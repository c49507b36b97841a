/*
 * Keeps a week's earnings calendar and answers whether a symbol's earnings block new entries. A
 * refresh loads the stored JSON, pulls dates for symbols whose records are missing or stale, tries
 * a second FMP lookup for those left without a date, then saves JSON and CSV together. Each dated
 * record carries a blackout window computed from the earnings week, and entry_blackout_reason only
 * compares the session date with it. The record's status steers all of this: "ok" has a date,
 * "unknown" has none, and NO_EARNINGS_STATUS marks products the blackout does not apply to.
 */
#include "orvik_trader/live/v1_4_v2/earnings_calendar.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "orvik_trader/csv.h"
#include "orvik_trader/error.h"
#include "orvik_trader/files.h"
#include "orvik_trader/json_io.h"
#include "orvik_trader/live/v1_4_base/date_time_text.h"
#include "orvik_trader/live/v1_4_base/file_reading.h"
#include "orvik_trader/symbols.h"
#include "orvik_trader/text.h"
#include "orvik_trader/live/v1_4_v2/fmp_client.h"
#include "orvik_trader/materials/week_layout.h"

namespace orvik::live {

namespace {

constexpr std::string_view FALLBACK_SOURCE = "FMP earnings-calendar fallback";
constexpr std::string_view COMBINED_SOURCE = "FMP stable earnings; FMP earnings-calendar fallback";
constexpr std::string_view NO_EARNINGS_SOURCE = "V1.2 no-earnings instrument list";

using Field = std::pair<std::string_view, std::string EarningsRecord::*>;
// The one list of stored fields: it sets the JSON names, the CSV column order and what the loader
// accepts. A member added to EarningsRecord but not here is not saved, and a file holding its name
// would have those records skipped.
constexpr std::array<Field, 10> FIELDS{{{"symbol", &EarningsRecord::symbol},
                                        {"next_earnings_date", &EarningsRecord::next_earnings_date},
                                        {"earnings_week_monday", &EarningsRecord::earnings_week_monday},
                                        {"blackout_start", &EarningsRecord::blackout_start},
                                        {"blackout_end", &EarningsRecord::blackout_end},
                                        {"last_trade_date", &EarningsRecord::last_trade_date},
                                        {"pulled_at", &EarningsRecord::pulled_at},
                                        {"source", &EarningsRecord::source},
                                        {"status", &EarningsRecord::status},
                                        {"notes", &EarningsRecord::notes}}};

// Goes through a day count so that steps across month and year ends come out right.
date::year_month_day plus_days(date::year_month_day d, int n) {
  return date::year_month_day{date::sys_days{d} + date::days{n}};
}

std::string pulled_now(Clock& clock) { return iso_eastern(clock.utc_now(), true); }

// A prior record that still names a date today or later is kept when a pull gives nothing.
bool worth_keeping(const EarningsRecord* record, date::year_month_day today) {
  // Only the first ten characters are read, so a date followed by a time still counts. A date
  // equal to today is kept.
  if (record == nullptr || record->status != "ok") return false;
  const auto d = parse_date_text(std::string_view(record->next_earnings_date).substr(0, 10));
  return d && *d >= today;
}

}  // namespace

fs::path earnings_dir(const fs::path& week_dir) { return week_dir / materials::EARNINGS_BLACKOUT_DIR; }
fs::path earnings_json_path(const fs::path& week_dir) {
  return earnings_dir(week_dir) / materials::EARNINGS_CALENDAR_JSON;
}
fs::path earnings_csv_path(const fs::path& week_dir) { return earnings_dir(week_dir) / materials::EARNINGS_CALENDAR_CSV; }

std::optional<date::year_month_day> parse_date_text(std::string_view text) { return parse_iso_date(text); }

// Saturday (6) steps back one day and Sunday (7) two, both to Friday; other days stay as they are.
// Market holidays are not considered.
date::year_month_day previous_weekday(date::year_month_day d) {
  const unsigned iso = date::weekday{date::sys_days{d}}.iso_encoding();  // Monday 1 .. Sunday 7
  return iso <= 5 ? d : plus_days(d, -static_cast<int>(iso - 5));
}

// Everything hangs on the Monday of the earnings week. Earnings on Wednesday, May 27, 2026 give
// Monday May 25, a blackout from May 18 through Sunday May 31, and a last trade date of Friday May
// 22, reached from Sunday May 24.
EarningsWindows earnings_windows(date::year_month_day earnings_date) {
  const unsigned iso = date::weekday{date::sys_days{earnings_date}}.iso_encoding();
  const date::year_month_day monday = plus_days(earnings_date, -static_cast<int>(iso - 1));
  return {monday, plus_days(monday, -7), plus_days(monday, 6), previous_weekday(plus_days(monday, -1))};
}

// Without a date the window fields stay empty and the status is "unknown"; the notes then carry
// the reason, such as the error of a failed pull.
EarningsRecord make_earnings_record(Clock& clock, std::string_view symbol, std::optional<date::year_month_day> date,
                                    std::string_view source, std::string_view notes) {
  EarningsRecord r;
  r.symbol = normalize_symbol(symbol);
  r.pulled_at = pulled_now(clock);
  r.source = std::string(source);
  if (date) {
    const EarningsWindows w = earnings_windows(*date);
    r.next_earnings_date = iso_date(*date);
    r.earnings_week_monday = iso_date(w.earnings_week_monday);
    r.blackout_start = iso_date(w.blackout_start);
    r.blackout_end = iso_date(w.blackout_end);
    r.last_trade_date = iso_date(w.last_trade_date);
    r.status = "ok";
    r.notes = std::string(notes);
  } else {
    r.status = "unknown";
    r.notes = notes.empty() ? std::string("No upcoming earnings date found.") : std::string(notes);
  }
  return r;
}

EarningsRecord make_no_earnings_record(Clock& clock, std::string_view symbol) {
  EarningsRecord r;
  r.symbol = normalize_symbol(symbol);
  r.pulled_at = pulled_now(clock);
  r.source = std::string(NO_EARNINGS_SOURCE);
  r.status = std::string(NO_EARNINGS_STATUS);
  r.notes = "ETF/fund product; corporate earnings blackout is not applicable.";
  return r;
}

// The FMP classification decides when it says fund or company; the built-in list is consulted only
// for any other answer.
bool is_no_earnings_symbol(Clock& clock, std::string_view symbol) {
  const std::string kind = classify_fmp_instrument(clock, symbol);
  if (kind == "fund") return true;
  if (kind == "company") return false;
  return NO_EARNINGS_SYMBOLS.contains(normalize_symbol(symbol));
}

// A missing file gives an empty calendar, but text that is not JSON throws. Both an object with a
// "records" array and a bare array are accepted; other JSON gives no records.
EarningsCalendar load_earnings_calendar(const fs::path& week_dir) {
  const fs::path path = earnings_json_path(week_dir);
  EarningsCalendar out;
  const std::optional<std::string> text = read_text_if_present(path);
  if (!text) return out;
  const json data = parse_json(*text);
  json records = json::array();
  if (data.is_object()) {
    const auto it = data.find("records");
    if (it != data.end() && it->is_array()) records = *it;
  } else if (data.is_array()) {
    records = data;
  }
  for (const json& item : records) {
    if (!item.is_object() || !item.contains("symbol")) continue;
    EarningsRecord r;
    bool ok = true;
    for (const auto& [key, value] : item.items()) {
      const Field* field = nullptr;
      for (const Field& f : FIELDS) {
        if (f.first == key) field = &f;
      }
      // One unknown field name drops the whole record, not just the field, so the symbol looks new
      // to the next refresh and is pulled again.
      if (field == nullptr) {
        ok = false;
        break;
      }
      if (value.is_string()) {
        r.*(field->second) = value.get<std::string>();
      } else if (value.is_null()) {
        r.*(field->second) = "";
      } else {
        // Numbers, flags and nested values are kept as their JSON text, since each member is a
        // string.
        r.*(field->second) = value.dump();
      }
    }
    if (!ok) continue;
    // Keyed by the upper-case symbol; when two records share it, the later one wins.
    out[ascii_upper(r.symbol)] = std::move(r);
  }
  return out;
}

// Fills the JSON items and CSV rows in one pass, so both files hold the same records in the same
// order. Each file is written on its own, JSON first; if the CSV write fails, the new JSON is
// already in place.
void save_earnings_calendar(const fs::path& week_dir, const EarningsCalendar& records) {
  fs::create_directories(earnings_dir(week_dir));
  json doc = json::object();
  doc["version"] = EARNINGS_CALENDAR_VERSION;
  doc["records"] = json::array();
  CsvRow header;
  for (const Field& f : FIELDS) header.emplace_back(f.first);
  std::vector<CsvRow> rows;
  for (const auto& [key, r] : records) {
    json item = json::object();
    CsvRow row;
    for (const Field& f : FIELDS) {
      item[std::string(f.first)] = r.*(f.second);
      row.push_back(r.*(f.second));
    }
    doc["records"].push_back(std::move(item));
    rows.push_back(std::move(row));
  }
  write_file_atomic(earnings_json_path(week_dir), dump_json(doc, {.indent = 2, .ensure_ascii = true}));
  // An empty calendar gives an empty CSV without even a header, while the JSON still holds its
  // version and an empty list.
  write_file_atomic(earnings_csv_path(week_dir), rows.empty() ? std::string() : orvik::write_csv(header, rows, "\r\n"));
}

// Products without earnings never go stale, and records without a usable date always do, so they
// are pulled on each refresh. For the rest only the age of the pull counts.
bool record_is_stale(Clock& clock, const EarningsRecord& record, double stale_days) {
  if (record.status == NO_EARNINGS_STATUS) return false;
  if (record.status != "ok" || record.next_earnings_date.empty()) return true;
  if (record.pulled_at.empty()) return true;
  const auto t = parse_date_time_text(record.pulled_at);
  if (!t) throw ValueError(fmt::format("Invalid isoformat string: '{}'", record.pulled_at));
  SysTime pulled;
  if (t->offset) {
    // The offset is subtracted to reach UTC: 10:00 at -04:00 is 14:00 UTC.
    pulled = SysTime(t->wall.time_since_epoch() - *t->offset);
  } else {
    // A stamp without an offset is an Eastern wall-clock time.
    const auto secs = std::chrono::floor<std::chrono::seconds>(t->wall);
    // The conversion takes whole seconds, so the fraction cut off above is added back afterwards.
    pulled = from_eastern(date::local_seconds{secs.time_since_epoch()}) + (t->wall - secs);
  }
  const double age_seconds = std::chrono::duration<double>(clock.utc_now() - pulled).count();
  // Strictly greater: with stale_days at 2 the limit is 172800 seconds, and a record exactly that
  // old is still fresh.
  return age_seconds > stale_days * 86400.0;
}

// Works in two passes, symbol by symbol and then one combined lookup for those still lacking a
// date. Stored records of symbols not asked for stay in the calendar and are saved again.
EarningsCalendar refresh_earnings_calendar(Clock& clock, const fs::path& week_dir,
                                           const std::vector<std::string>& symbols, double stale_days,
                                           const Status& status, bool force) {
  EarningsCalendar records = load_earnings_calendar(week_dir);
  // A set, so a symbol given twice or in two spellings that normalize alike is pulled once.
  std::set<std::string> targets;
  for (const std::string& s : symbols) {
    std::string t = normalize_symbol(s);
    if (!t.empty()) targets.insert(std::move(t));
  }
  const date::year_month_day today = eastern_date(clock.utc_now());
  std::set<std::string> fallback;
  for (const std::string& symbol : targets) {
    // Comes before the freshness test, so these records are rewritten on each refresh, with or
    // without force.
    if (is_no_earnings_symbol(clock, symbol)) {
      records[symbol] = make_no_earnings_record(clock, symbol);
      continue;
    }
    const auto existing = records.find(symbol);
    const EarningsRecord* prior = existing == records.end() ? nullptr : &existing->second;
    // The staleness test sits outside the try block: a pull stamp that cannot be read ends the
    // refresh before anything is saved. With force it is not evaluated.
    if (prior != nullptr && !force && !record_is_stale(clock, *prior, stale_days)) continue;
    say(status, fmt::format("Pulling next earnings date for {} from FMP.", symbol));
    try {
      const auto [date, source] = fetch_fmp_next_earnings_date(clock, symbol);
      // An empty answer does not erase a date that is still ahead. The symbol joins the fallback
      // all the same, which may replace the kept record with a newer date.
      if (!date && worth_keeping(prior, today)) {
        say(status, fmt::format("FMP returned no earnings date for {}; KEEPING the prior record (next {}).", symbol,
                                prior->next_earnings_date));
        fallback.insert(symbol);
        continue;
      }
      records[symbol] = make_earnings_record(clock, symbol, date, source);
      if (!date) fallback.insert(symbol);
    } catch (const std::exception& e) {
      // The text goes to the status line and may be stored in the record's notes, so it passes
      // through the redaction first.
      const std::string error = redact_fmp_key(e.what());
      if (worth_keeping(prior, today)) {
        say(status, fmt::format("WARNING: FMP earnings pull failed for {}: {}; KEEPING the prior record (next {}).",
                                symbol, error, prior->next_earnings_date));
      } else {
        records[symbol] = make_earnings_record(clock, symbol, std::nullopt, FMP_EARNINGS_SOURCE, error);
        say(status, fmt::format("WARNING: FMP earnings pull failed for {}: {}", symbol, error));
      }
      // A failed pull costs only this symbol its first lookup; the loop goes on with the others.
      fallback.insert(symbol);
    }
  }

  if (!fallback.empty()) {
    say(status, fmt::format("Using the FMP earnings-calendar fallback for {} symbol(s).", fallback.size()));
    std::map<std::string, date::year_month_day> found;
    // Without an API key the lookup is skipped and nothing is found, but the loop below still
    // settles each symbol's record.
    if (fmp_api_key()) {
      found = fetch_fmp_earnings_calendar_dates(clock, {fallback.begin(), fallback.end()}, 120, status);
    }
    for (const std::string& symbol : fallback) {
      const auto hit = found.find(symbol);
      if (hit != found.end()) {
        records[symbol] = make_earnings_record(clock, symbol, hit->second, FALLBACK_SOURCE);
        continue;
      }
      const auto current = records.find(symbol);
      const EarningsRecord* cur = current == records.end() ? nullptr : &current->second;
      if (worth_keeping(cur, today)) continue;
      // Notes from the first pass are carried over, so the error of a failed pull remains visible
      // under the combined source.
      const std::string notes = cur != nullptr && !cur->notes.empty()
                                    ? cur->notes
                                    : std::string("No upcoming earnings date found in the fallback lookahead window.");
      records[symbol] = make_earnings_record(clock, symbol, std::nullopt, COMBINED_SOURCE, notes);
    }
  }
  // Saved once, after both passes; an exception that escapes earlier leaves the files as they
  // were.
  save_earnings_calendar(week_dir, records);
  return records;
}

// An empty result means that earnings do not block the entry; otherwise the text says why they do.
std::optional<std::string> entry_blackout_reason(std::string_view symbol, const EarningsCalendar& records,
                                                 date::year_month_day session_date, bool block_unknown) {
  const auto it = records.find(normalize_symbol(symbol));
  const EarningsRecord* r = it == records.end() ? nullptr : &it->second;
  if (r != nullptr && r->status == NO_EARNINGS_STATUS) return std::nullopt;
  // A symbol without a record is treated like one with an unknown date, and block_unknown decides
  // for both.
  if (r == nullptr || r->status != "ok") {
    if (block_unknown) return std::string("earnings date unknown, V1.2 blocks new entries until calendar is known");
    return std::nullopt;
  }
  const auto start = parse_date_text(r->blackout_start);
  const auto end = parse_date_text(r->blackout_end);
  // Both ends are included: a window from May 18 through May 31 blocks those two days as well, and
  // June 1 is open again.
  if (start && end && *start <= session_date && session_date <= *end) {
    return fmt::format("earnings blackout: no new entries from {} through {}; next earnings {}", r->blackout_start,
                       r->blackout_end, r->next_earnings_date);
  }
  return std::nullopt;
}

}  // namespace orvik::live

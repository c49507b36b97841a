// The week's daily price files: reuse, fetch, write and read.
#include <algorithm>
#include <cctype>
#include <chrono>

#include <fmt/format.h>

#include "orvik_trader/csv.h"
#include "orvik_trader/error.h"
#include "orvik_trader/files.h"
#include "orvik_trader/float_text.h"
#include "orvik_trader/materials/symbol_names.h"
#include "orvik_trader/materials/zone_builder.h"
#include "orvik_trader/materials/zone_files.h"
#include "orvik_trader/materials/text.h"

namespace orvik::materials {

namespace {

bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int number(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

std::optional<DateTime> civil(int y, int m, int d) {
  using namespace std::chrono;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  return sys_days{ymd};
}

// "YYYYMMDD".
std::optional<DateTime> parse_compact_date(std::string_view s) {
  if (s.size() != 8 || !digits(s)) return std::nullopt;
  return civil(number(s.substr(0, 4)), number(s.substr(4, 2)), number(s.substr(6, 2)));
}

// "YYYY-MM-DD", optionally followed by " " or "T", "HH:MM[:SS[.frac]]" and an offset
// ("Z", "+HH:MM", "-HHMM"). The result is the UTC wall-clock time.
std::optional<DateTime> parse_date_time(std::string_view s) {
  if (s.size() < 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  const std::string_view y = s.substr(0, 4), m = s.substr(5, 2), d = s.substr(8, 2);
  if (!digits(y) || !digits(m) || !digits(d)) return std::nullopt;
  std::optional<DateTime> day = civil(number(y), number(m), number(d));
  if (!day) return std::nullopt;
  std::string_view rest = s.substr(10);
  if (rest.empty()) return day;
  if (rest[0] != ' ' && rest[0] != 'T') return std::nullopt;
  rest.remove_prefix(1);
  if (rest.size() < 5 || rest[2] != ':' || !digits(rest.substr(0, 2)) || !digits(rest.substr(3, 2)))
    return std::nullopt;
  const int hh = number(rest.substr(0, 2)), mm = number(rest.substr(3, 2));
  int ss = 0;
  rest.remove_prefix(5);
  if (!rest.empty() && rest[0] == ':') {
    if (rest.size() < 3 || !digits(rest.substr(1, 2))) return std::nullopt;
    ss = number(rest.substr(1, 2));
    rest.remove_prefix(3);
    if (!rest.empty() && rest[0] == '.') {
      rest.remove_prefix(1);
      while (!rest.empty() && std::isdigit(static_cast<unsigned char>(rest[0]))) rest.remove_prefix(1);
    }
  }
  if (hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  long offset_minutes = 0;
  if (rest == "Z") {
    rest = {};
  } else if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    const int sign = rest[0] == '-' ? -1 : 1;
    std::string_view off = rest.substr(1);
    std::string compact;
    for (char c : off)
      if (c != ':') compact += c;
    if (compact.size() != 4 || !digits(compact)) return std::nullopt;
    offset_minutes = sign * (number(std::string_view(compact).substr(0, 2)) * 60 +
                             number(std::string_view(compact).substr(2, 2)));
    rest = {};
  }
  if (!rest.empty()) return std::nullopt;
  return *day + std::chrono::hours(hh) + std::chrono::minutes(mm) + std::chrono::seconds(ss) -
         std::chrono::minutes(offset_minutes);
}

// The timestamps of a price file: all eight-digit texts read as YYYYMMDD, anything else
// as date-times converted to UTC.
std::vector<DateTime> parse_timestamps(const std::vector<std::string>& texts, const fs::path& file) {
  std::vector<std::string_view> trimmed;
  trimmed.reserve(texts.size());
  for (const std::string& t : texts) trimmed.push_back(trim(t));
  const bool compact = !trimmed.empty() && std::all_of(trimmed.begin(), trimmed.end(), [](std::string_view t) {
    return t.size() == 8 && digits(t);
  });
  std::vector<DateTime> out;
  out.reserve(trimmed.size());
  for (std::string_view t : trimmed) {
    const std::optional<DateTime> parsed = compact ? parse_compact_date(t) : parse_date_time(t);
    if (!parsed)
      throw ValueError(fmt::format("price file {} has a timestamp that is no date: '{}'", file.string(), t));
    out.push_back(*parsed);
  }
  return out;
}

CsvTable read_price_csv(const fs::path& file) { return parse_csv(read_file_or_throw(file)); }

// Lines after the header, as a line-by-line reader counts them.
std::size_t data_line_count(const fs::path& file) {
  const std::string text = read_file_or_throw(file);
  std::size_t lines = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') ++lines;
    else if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) ++lines;
  }
  if (!text.empty() && text.back() != '\n' && text.back() != '\r') ++lines;
  return lines > 0 ? lines - 1 : 0;
}

}  // namespace

std::optional<DateTime> parse_ymd(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const std::string_view y = text.substr(0, 4), m = text.substr(5, 2), d = text.substr(8, 2);
  if (!digits(y) || !digits(m) || !digits(d)) return std::nullopt;
  return civil(number(y), number(m), number(d));
}

bool cached_csv_usable(const fs::path& file, DateTime end) {
  try {
    const CsvTable table = read_price_csv(file);
    if (table.rows.size() < CACHED_CSV_STUB_ROWS) return false;
    const std::optional<std::size_t> col = table.column("timestamp");
    if (!col) return false;
    std::vector<std::string> stamps;
    for (const CsvRow& r : table.rows) stamps.push_back(*col < r.size() ? r[*col] : "");
    const std::vector<DateTime> dates = parse_timestamps(stamps, file);
    return days_between(dates.back(), end) <= CACHED_CSV_MAX_STALE_DAYS;
  } catch (...) {
    return false;
  }
}

Frame load_ohlcv(const fs::path& file) {
  const CsvTable table = read_price_csv(file);
  const std::optional<std::size_t> ts = table.column("timestamp");
  if (!ts) throw ValueError(fmt::format("price file {} has no 'timestamp' column", file.string()));
  static const std::pair<const char*, const char*> kColumns[] = {
      {"open", "Open"}, {"high", "High"}, {"low", "Low"}, {"close", "Close"}, {"volume", "Volume"}};
  std::vector<std::string> missing;
  for (const auto& [source, target] : kColumns)
    if (!table.column(source)) missing.push_back(fmt::format("'{}'", source));
  if (!missing.empty())
    throw ValueError(fmt::format("price file {} is missing columns: [{}]", file.string(),
                                 fmt::join(missing, ", ")));

  std::vector<std::string> stamps;
  stamps.reserve(table.rows.size());
  for (const CsvRow& r : table.rows) stamps.push_back(*ts < r.size() ? r[*ts] : "");
  Frame frame;
  frame.index = parse_timestamps(stamps, file);
  for (const auto& [source, target] : kColumns) {
    const std::size_t c = *table.column(source);
    Column values;
    values.reserve(table.rows.size());
    for (const CsvRow& r : table.rows) {
      const std::string_view cell = c < r.size() ? trim(r[c]) : std::string_view{};
      if (cell.empty()) {
        values.push_back(nan());
        continue;
      }
      const std::optional<double> v = parse_float(cell);
      if (!v)
        throw ValueError(fmt::format("price file {} has a '{}' value that is no number: '{}'",
                                     file.string(), source, cell));
      values.push_back(*v);
    }
    frame.set(target, std::move(values));
  }
  return sort_by_index(frame);
}

void write_price_file(const fs::path& file, const std::vector<PriceBar>& bars) {
  std::vector<CsvRow> rows;
  rows.reserve(bars.size());
  for (const PriceBar& b : bars)
    rows.push_back({date_text(b.date), float_text(b.open), float_text(b.high), float_text(b.low),
                    float_text(b.close), float_text(b.volume)});
  write_csv_file(file, {"timestamp", "open", "high", "low", "close", "volume"}, rows);
}

PriceFileChoice download_daily(std::string_view ticker, const fs::path& price_dir,
                               const std::string& start, const std::string& end, bool refresh,
                               bool offline, const FetchDailyHistory& fetch, Clock& clock,
                               const Status& out) {
  fs::create_directories(price_dir);
  const fs::path p = price_dir / price_file_name(ticker);
  const std::optional<DateTime> start_day = parse_ymd(start);
  const std::optional<DateTime> end_day = parse_ymd(end);
  if (!start_day || !end_day) throw ValueError(fmt::format("bad price window {} .. {}", start, end));
  const bool exists = fs::exists(p);
  if (exists && !refresh && cached_csv_usable(p, *end_day)) return {p, "cached"};
  const PriceFileChoice fallback = exists ? PriceFileChoice{p, "cached-stale"} : PriceFileChoice{std::nullopt, "unavailable"};
  if (offline) return fallback;

  FetchedHistory fetched;
  if (fetch) {
    try {
      fetched = fetch(yahoo_symbol(ticker), start, end, out);
    } catch (...) {
      fetched = {};
    }
  }
  // The window's first day from midnight, its last day to the end of that day.
  const DateTime last_moment = *end_day + std::chrono::days(1);
  std::vector<PriceBar> kept;
  for (const PriceBar& b : fetched.bars)
    if (b.date >= *start_day && b.date < last_moment) kept.push_back(b);
  if (kept.empty()) return fallback;

  write_price_file(p, kept);
  clock.sleep(Seconds(REQUEST_PAUSE_SECONDS));
  return {p, fetched.source};
}

std::size_t price_file_bars(const fs::path& file) { return data_line_count(file); }

}  // namespace orvik::materials

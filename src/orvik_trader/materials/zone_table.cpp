#include "orvik_trader/materials/zone_table.h"

#include <algorithm>
#include <cmath>

#include "orvik_trader/files.h"
#include "orvik_trader/float_text.h"

namespace orvik::materials {

std::vector<ZoneRow> cap_zone_widths(std::string_view ticker, std::vector<ZoneHistoryRow> history) {
  std::vector<ZoneRow> out;
  out.reserve(history.size());
  for (ZoneHistoryRow& h : history) {
    ZoneRow r;
    r.ticker = std::string(ticker);
    r.zone = std::move(h);
    const ZoneHistoryRow& z = r.zone;
    r.center = z.price_mid;
    const double half = std::min(std::max(z.price_high - z.price_low, 0.01) / 2.0,
                                 std::fabs(r.center) * MAX_ZONE_WIDTH_PCT / 2.0);
    r.low = r.center - half;
    r.high = r.center + half;
    r.width = std::max(r.high - r.low, 0.01);
    if (r.center != 0.0) r.width_pct = r.width / r.center;
    out.push_back(std::move(r));
  }
  return out;
}

CsvRow zone_table_header() {
  CsvRow header{"ticker"};
  for (const std::string& c : zone_history_columns()) header.push_back(c);
  for (const char* c : {"low", "high", "center", "width", "width_pct"}) header.emplace_back(c);
  return header;
}

namespace {

void add_text(std::string& out, std::string_view text) {
  append_csv_field(out, text);
  out += ',';
}
void add_number(std::string& out, double v) {
  append_float_text(out, v);
  out += ',';
}
void add_date(std::string& out, const std::optional<DateTime>& t) {
  if (t) out += date_text(*t);
  out += ',';
}

void append_row(std::string& out, const ZoneRow& r, std::string_view eol) {
  const ZoneHistoryRow& z = r.zone;
  add_text(out, r.ticker);
  add_date(out, z.as_of);
  add_text(out, z.zone_id);
  add_text(out, z.zone_type);
  add_text(out, z.base_type);
  add_text(out, z.status);
  add_text(out, z.role);
  add_number(out, z.price_low);
  add_number(out, z.price_high);
  add_number(out, z.price_mid);
  add_number(out, z.strength_score);
  add_number(out, z.probability_score);
  out += std::to_string(z.touch_count);
  out += ',';
  add_number(out, z.wick_rejection_score);
  add_number(out, z.volume_score);
  add_number(out, z.age_score);
  add_date(out, z.created_at);
  add_date(out, z.anchor_at);
  add_date(out, z.last_touch_at);
  add_date(out, z.broken_at);
  add_date(out, z.flipped_at);
  add_text(out, z.color);
  add_number(out, z.opacity);
  add_text(out, z.hover_text);
  add_text(out, z.regime_label);
  add_number(out, r.low);
  add_number(out, r.high);
  add_number(out, r.center);
  add_number(out, r.width);
  if (r.width_pct) append_float_text(out, *r.width_pct);
  out += eol;
}

}  // namespace

std::string zone_table_csv(const std::vector<ZoneRow>& rows, std::string_view eol) {
  std::string out = write_csv(zone_table_header(), {}, eol);
  out.reserve(out.size() + rows.size() * 720);
  for (const ZoneRow& r : rows) append_row(out, r, eol);
  return out;
}

void write_zone_table(const std::filesystem::path& file, const std::vector<ZoneRow>& rows, std::string_view eol) {
  // Pieces of about a megabyte: the file is written as it is made, never held whole.
  constexpr std::size_t kPieceRows = 1500;
  write_file_atomic_pieces(file, [&](const PieceWriter& write) {
    std::string piece = write_csv(zone_table_header(), {}, eol);
    for (std::size_t next = 0; next < rows.size();) {
      const std::size_t end = std::min(rows.size(), next + kPieceRows);
      for (; next < end; ++next) append_row(piece, rows[next], eol);
      write(piece);
      piece.clear();
    }
    if (!piece.empty()) write(piece);
  });
}

std::optional<DateTime> latest_as_of(const std::vector<ZoneRow>& rows) {
  std::optional<DateTime> latest;
  for (const ZoneRow& r : rows)
    if (!latest || r.zone.as_of > *latest) latest = r.zone.as_of;
  return latest;
}


std::optional<WidthSummary> width_summary(std::string_view ticker, const std::vector<ZoneRow>& rows,
                                          std::string_view version) {
  const std::optional<DateTime> latest = latest_as_of(rows);
  if (!latest) return std::nullopt;
  std::vector<double> widths;
  std::vector<double> pcts;
  for (const ZoneRow& r : rows) {
    if (r.zone.as_of != *latest) continue;
    widths.push_back(r.width);
    if (r.width_pct && !std::isnan(*r.width_pct)) pcts.push_back(*r.width_pct);
  }
  WidthSummary s;
  s.ticker = std::string(ticker);
  s.version = std::string(version);
  s.as_of = *latest;
  s.current_zone_count = widths.size();
  s.median_width = median_present(widths);
  s.mean_width = mean_present(widths);
  s.max_width = *std::max_element(widths.begin(), widths.end());
  if (!pcts.empty()) {
    s.median_width_pct = median_present(pcts);
    s.mean_width_pct = mean_present(pcts);
  }
  return s;
}

CsvRow width_summary_header() {
  return {"ticker",       "version",    "as_of",     "current_zone_count", "median_width",
          "mean_width",   "max_width",  "median_width_pct", "mean_width_pct"};
}

CsvRow width_summary_row(const WidthSummary& s) {
  return {s.ticker,
          s.version,
          date_text(s.as_of),
          std::to_string(s.current_zone_count),
          float_text(s.median_width),
          float_text(s.mean_width),
          float_text(s.max_width),
          s.median_width_pct ? float_text(*s.median_width_pct) : "",
          s.mean_width_pct ? float_text(*s.mean_width_pct) : ""};
}

}  // namespace orvik::materials

#include "orvik_trader/materials/zone_table.h"

#include <algorithm>
#include <cmath>

#include "orvik_trader/float_text.h"

namespace orvik::materials {

std::vector<ZoneRow> cap_zone_widths(std::string_view ticker,
                                     const std::vector<ZoneHistoryRow>& history) {
  std::vector<ZoneRow> out;
  out.reserve(history.size());
  for (const ZoneHistoryRow& h : history) {
    ZoneRow r;
    r.ticker = std::string(ticker);
    r.zone = h;
    r.center = h.price_mid;
    const double half = std::min(std::max(h.price_high - h.price_low, 0.01) / 2.0,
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
std::string optional_date(const std::optional<DateTime>& t) { return t ? date_text(*t) : ""; }
}  // namespace

std::vector<CsvRow> zone_table_rows(const std::vector<ZoneRow>& rows) {
  std::vector<CsvRow> out;
  out.reserve(rows.size());
  for (const ZoneRow& r : rows) {
    const ZoneHistoryRow& z = r.zone;
    out.push_back({r.ticker,
                   date_text(z.as_of),
                   z.zone_id,
                   z.zone_type,
                   z.base_type,
                   z.status,
                   z.role,
                   float_text(z.price_low),
                   float_text(z.price_high),
                   float_text(z.price_mid),
                   float_text(z.strength_score),
                   float_text(z.probability_score),
                   std::to_string(z.touch_count),
                   float_text(z.wick_rejection_score),
                   float_text(z.volume_score),
                   float_text(z.age_score),
                   date_text(z.created_at),
                   date_text(z.anchor_at),
                   optional_date(z.last_touch_at),
                   optional_date(z.broken_at),
                   optional_date(z.flipped_at),
                   z.color,
                   float_text(z.opacity),
                   z.hover_text,
                   z.regime_label,
                   float_text(r.low),
                   float_text(r.high),
                   float_text(r.center),
                   float_text(r.width),
                   r.width_pct ? float_text(*r.width_pct) : ""});
  }
  return out;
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

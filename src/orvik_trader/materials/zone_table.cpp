#include "orvik_trader/materials/zone_table.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>

#include "orvik_trader/files.h"
#include "orvik_trader/float_text.h"

namespace orvik::materials {

CappedZone cap_zone_width(double price_low, double price_high, double price_mid) {
  CappedZone c;
  c.center = price_mid;
  const double half =
      std::min(std::max(price_high - price_low, 0.01) / 2.0, std::fabs(c.center) * MAX_ZONE_WIDTH_PCT / 2.0);
  c.low = c.center - half;
  c.high = c.center + half;
  c.width = std::max(c.high - c.low, 0.01);
  if (c.center != 0.0) c.width_pct = c.width / c.center;
  return c;
}

std::vector<ZoneRow> cap_zone_widths(std::string_view ticker, std::vector<ZoneHistoryRow> history) {
  std::vector<ZoneRow> out;
  out.reserve(history.size());
  for (ZoneHistoryRow& h : history) {
    ZoneRow r;
    r.ticker = std::string(ticker);
    r.zone = std::move(h);
    const CappedZone c = cap_zone_width(r.zone.price_low, r.zone.price_high, r.zone.price_mid);
    r.low = c.low;
    r.high = c.high;
    r.center = c.center;
    r.width = c.width;
    r.width_pct = c.width_pct;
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

// One line of the zones file, whichever form the row is kept in; dates are YYYY-MM-DD
// texts, empty when absent.
struct HoverParts {
  std::string_view title, status, created, anchor, origin_reason;
};

struct RowCells {
  // The text cells are written as they are (already CSV fields) rather than quoted here.
  bool texts_quoted = false;
  std::string_view ticker, as_of, zone_id, zone_type, base_type, status, role;
  double price_low = 0.0, price_high = 0.0, price_mid = 0.0, strength_score = 0.0, probability_score = 0.0;
  int touch_count = 0;
  double wick_rejection_score = 0.0, volume_score = 0.0, age_score = 0.0;
  std::string_view created_at, anchor_at, last_touch_at, broken_at, flipped_at, color;
  double opacity = 0.0;
  std::string_view hover_text, regime_label;
  // When set, the hover text is made straight into the line from these (none of them
  // needs quoting) and hover_text is not used.
  const HoverParts* hover = nullptr;
  CappedZone capped;
};

void add_text(std::string& out, std::string_view text) {
  append_csv_field(out, text);
  out += ',';
}
void add_number(std::string& out, double v) {
  char buf[FLOAT_TEXT_MAX];
  out.append(buf, write_float_text(buf, v));
  out += ',';
}
void add_raw(std::string& out, std::string_view text) {
  out += text;
  out += ',';
}

void append_row(std::string& out, const RowCells& r, std::string_view eol) {
  auto text = r.texts_quoted ? add_raw : add_text;
  text(out, r.ticker);
  add_raw(out, r.as_of);
  text(out, r.zone_id);
  text(out, r.zone_type);
  text(out, r.base_type);
  text(out, r.status);
  text(out, r.role);
  add_number(out, r.price_low);
  add_number(out, r.price_high);
  add_number(out, r.price_mid);
  add_number(out, r.strength_score);
  add_number(out, r.probability_score);
  char buf[16];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, r.touch_count).ptr);
  out += ',';
  add_number(out, r.wick_rejection_score);
  add_number(out, r.volume_score);
  add_number(out, r.age_score);
  add_raw(out, r.created_at);
  add_raw(out, r.anchor_at);
  add_raw(out, r.last_touch_at);
  add_raw(out, r.broken_at);
  add_raw(out, r.flipped_at);
  text(out, r.color);
  add_number(out, r.opacity);
  if (const HoverParts* h = r.hover) {
    append_hover_text(out, h->title, h->status, r.strength_score, r.probability_score, r.touch_count,
                      r.wick_rejection_score, r.volume_score, r.age_score, h->created, h->anchor, h->origin_reason);
    out += ',';
  } else {
    add_text(out, r.hover_text);
  }
  text(out, r.regime_label);
  add_number(out, r.capped.low);
  add_number(out, r.capped.high);
  add_number(out, r.capped.center);
  add_number(out, r.capped.width);
  if (r.capped.width_pct) append_float_text(out, *r.capped.width_pct);
  out += eol;
}

// Rows kept as ZoneRow, each with its own texts.
class ZoneRowCells {
 public:
  explicit ZoneRowCells(const std::vector<ZoneRow>& rows) : rows_(rows) {}
  std::size_t size() const { return rows_.size(); }
  const RowCells& operator()(std::size_t i) {
    const ZoneRow& r = rows_[i];
    const ZoneHistoryRow& z = r.zone;
    auto date = [](std::string& text, const std::optional<DateTime>& t) -> std::string_view {
      text = t ? date_text(*t) : std::string();
      return text;
    };
    c_.ticker = r.ticker;
    c_.as_of = date(dates_[0], z.as_of);
    c_.zone_id = z.zone_id;
    c_.zone_type = z.zone_type;
    c_.base_type = z.base_type;
    c_.status = z.status;
    c_.role = z.role;
    c_.price_low = z.price_low;
    c_.price_high = z.price_high;
    c_.price_mid = z.price_mid;
    c_.strength_score = z.strength_score;
    c_.probability_score = z.probability_score;
    c_.touch_count = z.touch_count;
    c_.wick_rejection_score = z.wick_rejection_score;
    c_.volume_score = z.volume_score;
    c_.age_score = z.age_score;
    c_.created_at = date(dates_[1], z.created_at);
    c_.anchor_at = date(dates_[2], z.anchor_at);
    c_.last_touch_at = date(dates_[3], z.last_touch_at);
    c_.broken_at = date(dates_[4], z.broken_at);
    c_.flipped_at = date(dates_[5], z.flipped_at);
    c_.color = z.color;
    c_.opacity = z.opacity;
    c_.hover_text = z.hover_text;
    c_.regime_label = z.regime_label;
    c_.capped = {r.low, r.high, r.center, r.width, r.width_pct};
    return c_;
  }

 private:
  const std::vector<ZoneRow>& rows_;
  std::array<std::string, 6> dates_;
  RowCells c_;
};

// Rows of the compact history: the texts are the table's words, the hover text and the
// capped zone are made here, and each day's text is made once.
class ZoneTableCells {
 public:
  explicit ZoneTableCells(const ZoneTable& table) : table_(table), h_(table.history) {
    using namespace std::chrono;
    if (!h_.bars.empty()) {
      first_ = floor<days>(h_.bars.front().as_of);
      sys_days last = floor<days>(h_.bars.back().as_of);
      for (const ZoneHistoryTable::Zone& z : h_.zones)
        first_ = std::min({first_, floor<days>(z.anchor_at), floor<days>(z.created_at)});
      // Dates outside the history's span (none are made so) are written one by one.
      if (last >= first_ && (last - first_).count() < 200000)
        days_.resize(static_cast<std::size_t>((last - first_).count()) + 1);
    }
    // Each text quoted once, as its cell; the hover text needs no quoting when none of
    // the texts in it does (the rest of it is numbers, dates and fixed words).
    ticker_ = csv_field(table.ticker);
    for (const ZoneHistoryTable::Zone& z : h_.zones) zone_ids_.push_back(csv_field(z.zone_id));
    for (const std::string& w : h_.words) {
      words_.push_back(csv_field(w));
      plain_.push_back(words_.back() == w);
    }
    titles_.resize(h_.words.size());
    colors_.resize(h_.words.size());
    hover_.reserve(512);
    c_.texts_quoted = true;
  }
  std::size_t size() const { return h_.size(); }

  const RowCells& operator()(std::size_t i) {
    const ZoneHistoryTable::Row& r = h_.rows[i];
    const ZoneHistoryTable::Zone& z = h_.zones[r.zone];
    spare_ = 0;
    c_.ticker = ticker_;
    c_.as_of = day(h_.as_of(r));
    c_.zone_id = zone_ids_[r.zone];
    c_.zone_type = words_[r.zone_type];
    c_.base_type = words_[r.base_type];
    c_.status = words_[r.status];
    c_.role = words_[r.role];
    c_.price_low = r.price_low;
    c_.price_high = r.price_high;
    c_.price_mid = r.price_mid();
    c_.strength_score = r.strength_score;
    c_.probability_score = r.probability_score;
    c_.touch_count = r.touch_count;
    c_.wick_rejection_score = r.wick_rejection_score;
    c_.volume_score = r.volume_score;
    c_.age_score = r.age_score;
    c_.created_at = day(z.created_at);
    c_.anchor_at = day(z.anchor_at);
    c_.last_touch_at = r.dates & ZoneHistoryTable::kLastTouch ? day(r.last_touch_at) : std::string_view{};
    c_.broken_at = r.dates & ZoneHistoryTable::kBroken ? day(r.broken_at) : std::string_view{};
    c_.flipped_at = r.dates & ZoneHistoryTable::kFlipped ? day(r.flipped_at) : std::string_view{};
    c_.color = color(r.zone_type);
    c_.opacity = zone_opacity(r.strength_score);
    const Title& t = title(r.zone_type);
    parts_ = {t.text, h_.word(r.status), c_.created_at, c_.anchor_at, h_.word(r.origin_reason)};
    if (t.plain && plain_[r.status] && plain_[r.origin_reason]) {
      c_.hover = &parts_;
    } else {
      c_.hover = nullptr;
      hover_.clear();
      append_hover_text(hover_, parts_.title, parts_.status, r.strength_score, r.probability_score, r.touch_count,
                        r.wick_rejection_score, r.volume_score, r.age_score, parts_.created, parts_.anchor,
                        parts_.origin_reason);
      c_.hover_text = hover_;
    }
    c_.regime_label = words_[h_.bars[r.bar].regime_label];
    c_.capped = table_.capped(r);
    return c_;
  }

 private:
  struct DayText {
    std::array<char, 10> text{};
    bool made = false;
  };

  std::string_view day(DateTime t) {
    using namespace std::chrono;
    const sys_days d = floor<days>(t);
    if (!days_.empty() && d >= first_) {
      const auto k = static_cast<std::size_t>((d - first_).count());
      if (k < days_.size()) {
        DayText& e = days_[k];
        if (!e.made) {
          const std::string s = date_text(t);
          if (s.size() == e.text.size()) {
            std::copy(s.begin(), s.end(), e.text.begin());
            e.made = true;
          }
        }
        if (e.made) return {e.text.data(), e.text.size()};
      }
    }
    std::string& s = spare_texts_[spare_++];
    s = date_text(t);
    return s;
  }
  struct Title {
    std::string text;
    bool plain = true;
  };
  const Title& title(std::uint32_t w) {
    if (!titles_[w]) {
      Title t{zone_type_title(h_.word(w))};
      t.plain = csv_field(t.text) == t.text;
      titles_[w] = std::move(t);
    }
    return *titles_[w];
  }
  std::string_view color(std::uint32_t w) {
    if (colors_[w].empty()) colors_[w] = csv_field(zone_color(h_.word(w)));
    return colors_[w];
  }

  const ZoneTable& table_;
  const ZoneHistoryTable& h_;
  std::chrono::sys_days first_{};
  std::vector<DayText> days_;
  std::array<std::string, 6> spare_texts_;  // the six dates of one row, when not kept
  std::size_t spare_ = 0;
  std::string ticker_;
  std::vector<std::string> zone_ids_;
  std::vector<std::string> words_;  // as cells
  std::vector<bool> plain_;         // the word is its own cell
  std::vector<std::optional<Title>> titles_;
  std::vector<std::string> colors_;  // as cells
  std::string hover_;
  HoverParts parts_;
  RowCells c_;
};

template <typename Cells>
std::string table_csv(Cells cells, std::string_view eol) {
  std::string out = write_csv(zone_table_header(), {}, eol);
  out.reserve(out.size() + cells.size() * 720);
  for (std::size_t i = 0; i < cells.size(); ++i) append_row(out, cells(i), eol);
  return out;
}

template <typename Cells>
void write_table(const std::filesystem::path& file, Cells cells, std::string_view eol) {
  // Pieces of about a megabyte, made in one buffer that is used again: the file is written
  // as it is made, never held whole, and the buffer's pages are touched once.
  constexpr std::size_t kPieceRows = 1500;
  write_file_atomic_pieces(file, [&](const PieceWriter& write) {
    std::string piece;
    piece.reserve(kPieceRows * 720);
    piece += write_csv(zone_table_header(), {}, eol);
    for (std::size_t next = 0; next < cells.size();) {
      const std::size_t end = std::min(cells.size(), next + kPieceRows);
      for (; next < end; ++next) append_row(piece, cells(next), eol);
      write(piece);
      piece.clear();
    }
    if (!piece.empty()) write(piece);
  });
}

}  // namespace

std::string zone_table_csv(const std::vector<ZoneRow>& rows, std::string_view eol) {
  return table_csv(ZoneRowCells(rows), eol);
}

std::string zone_table_csv(const ZoneTable& table, std::string_view eol) {
  return table_csv(ZoneTableCells(table), eol);
}

void write_zone_table(const std::filesystem::path& file, const std::vector<ZoneRow>& rows, std::string_view eol) {
  write_table(file, ZoneRowCells(rows), eol);
}

void write_zone_table(const std::filesystem::path& file, const ZoneTable& table, std::string_view eol) {
  write_table(file, ZoneTableCells(table), eol);
}

std::optional<DateTime> latest_as_of(const std::vector<ZoneRow>& rows) {
  std::optional<DateTime> latest;
  for (const ZoneRow& r : rows)
    if (!latest || r.zone.as_of > *latest) latest = r.zone.as_of;
  return latest;
}

std::optional<DateTime> latest_as_of(const ZoneTable& table) {
  std::optional<DateTime> latest;
  for (const ZoneHistoryTable::Bar& b : table.history.bars)
    if (!latest || b.as_of > *latest) latest = b.as_of;
  return latest;
}

namespace {

std::optional<WidthSummary> summary_of(std::string_view ticker, std::string_view version, DateTime as_of,
                                       const std::vector<double>& widths, const std::vector<double>& pcts) {
  if (widths.empty()) return std::nullopt;
  WidthSummary s;
  s.ticker = std::string(ticker);
  s.version = std::string(version);
  s.as_of = as_of;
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

}  // namespace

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
  return summary_of(ticker, version, *latest, widths, pcts);
}

std::optional<WidthSummary> width_summary(const ZoneTable& table, std::string_view version,
                                          const std::set<std::string>* zone_ids) {
  const ZoneHistoryTable& h = table.history;
  // The latest day of the rows taken (of the chosen zones only, when some are chosen).
  auto taken = [&](const ZoneHistoryTable::Row& r) {
    return !zone_ids || zone_ids->count(h.zones[r.zone].zone_id) > 0;
  };
  std::optional<DateTime> latest;
  for (const ZoneHistoryTable::Row& r : h.rows)
    if (taken(r) && (!latest || h.as_of(r) > *latest)) latest = h.as_of(r);
  if (!latest) return std::nullopt;
  std::vector<double> widths;
  std::vector<double> pcts;
  for (const ZoneHistoryTable::Row& r : h.rows) {
    if (h.as_of(r) != *latest || !taken(r)) continue;
    const CappedZone c = table.capped(r);
    widths.push_back(c.width);
    if (c.width_pct && !std::isnan(*c.width_pct)) pcts.push_back(*c.width_pct);
  }
  return summary_of(table.ticker, version, *latest, widths, pcts);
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

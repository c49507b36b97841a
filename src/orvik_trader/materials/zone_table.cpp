#include "orvik_trader/materials/zone_table.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>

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

// One line of the zones file, whichever form the row is kept in. The text cells are CSV
// cells already (quoted where they need it); dates are YYYY-MM-DD, empty when absent.
struct RowCells {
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

char* put(char* p, std::string_view text) {
  if (!text.empty()) std::memcpy(p, text.data(), text.size());
  return p + text.size();
}
char* cell(char* p, std::string_view text) {
  p = put(p, text);
  *p++ = ',';
  return p;
}
// float_text of v. Most numbers of the file (prices, scores) lie where that text is the
// shortest round-trip digits in plain decimal form, which to_chars gives directly, ".0"
// added to a whole number; the rest go through float_text's own writer.
char* float_cell_text(char* p, double v) {
  const double a = std::fabs(v);
  if (a >= 1e-4 && a < 1e15) {
    const auto r = std::to_chars(p, p + FLOAT_TEXT_MAX, v);
    if (r.ec == std::errc() && std::find(p, r.ptr, 'e') == r.ptr) {
      if (std::find(p, r.ptr, '.') != r.ptr) return r.ptr;
      char* q = r.ptr;
      *q++ = '.';
      *q++ = '0';
      return q;
    }
  }
  return write_float_text(p, v);
}

char* number(char* p, double v) {
  p = float_cell_text(p, v);
  *p++ = ',';
  return p;
}

// The most a line of these cells can take.
std::size_t line_room(const RowCells& r, std::string_view eol) {
  std::size_t n = 64 + eol.size() + 14 * (FLOAT_TEXT_MAX + 1);
  for (std::string_view t : {r.ticker, r.as_of, r.zone_id, r.zone_type, r.base_type, r.status, r.role, r.created_at,
                             r.anchor_at, r.last_touch_at, r.broken_at, r.flipped_at, r.color, r.regime_label})
    n += t.size() + 1;
  if (r.hover) {
    const HoverParts& h = *r.hover;
    n += HOVER_TEXT_ROOM + h.title.size() + h.status.size() + h.created.size() + h.anchor.size() +
         h.origin_reason.size();
  } else {
    n += r.hover_text.size();
  }
  return n;
}

char* write_row(char* p, const RowCells& r, std::string_view eol) {
  p = cell(p, r.ticker);
  p = cell(p, r.as_of);
  p = cell(p, r.zone_id);
  p = cell(p, r.zone_type);
  p = cell(p, r.base_type);
  p = cell(p, r.status);
  p = cell(p, r.role);
  p = number(p, r.price_low);
  p = number(p, r.price_high);
  p = number(p, r.price_mid);
  p = number(p, r.strength_score);
  p = number(p, r.probability_score);
  p = std::to_chars(p, p + 16, r.touch_count).ptr;
  *p++ = ',';
  p = number(p, r.wick_rejection_score);
  p = number(p, r.volume_score);
  p = number(p, r.age_score);
  p = cell(p, r.created_at);
  p = cell(p, r.anchor_at);
  p = cell(p, r.last_touch_at);
  p = cell(p, r.broken_at);
  p = cell(p, r.flipped_at);
  p = cell(p, r.color);
  p = number(p, r.opacity);
  if (const HoverParts* h = r.hover) {
    p = write_hover_text(p, h->title, h->status, r.strength_score, r.probability_score, r.touch_count,
                         r.wick_rejection_score, r.volume_score, r.age_score, h->created, h->anchor, h->origin_reason);
    *p++ = ',';
  } else {
    p = cell(p, r.hover_text);
  }
  p = cell(p, r.regime_label);
  p = number(p, r.capped.low);
  p = number(p, r.capped.high);
  p = number(p, r.capped.center);
  p = number(p, r.capped.width);
  if (r.capped.width_pct) p = float_cell_text(p, *r.capped.width_pct);
  return put(p, eol);
}

// Lines are made in a buffer of their own size at the end of `out`, grown ahead of need.
void append_row(std::string& out, const RowCells& r, std::string_view eol) {
  const std::size_t old = out.size();
  const std::size_t room = line_room(r, eol);
  if (out.capacity() < old + room) out.reserve(std::max(out.capacity() * 2, old + room));
  out.resize(old + room);
  out.resize(static_cast<std::size_t>(write_row(out.data() + old, r, eol) - out.data()));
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
    auto text = [this](std::size_t k, std::string_view t) -> std::string_view {
      texts_[k] = csv_field(t);
      return texts_[k];
    };
    c_.ticker = text(0, r.ticker);
    c_.as_of = date(dates_[0], z.as_of);
    c_.zone_id = text(1, z.zone_id);
    c_.zone_type = text(2, z.zone_type);
    c_.base_type = text(3, z.base_type);
    c_.status = text(4, z.status);
    c_.role = text(5, z.role);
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
    c_.color = text(6, z.color);
    c_.opacity = z.opacity;
    c_.hover_text = text(7, z.hover_text);
    c_.regime_label = text(8, z.regime_label);
    c_.capped = {r.low, r.high, r.center, r.width, r.width_pct};
    return c_;
  }

 private:
  const std::vector<ZoneRow>& rows_;
  std::array<std::string, 6> dates_;
  std::array<std::string, 9> texts_;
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
      hover_cell_ = csv_field(hover_);
      c_.hover_text = hover_cell_;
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
  std::string hover_, hover_cell_;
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
void write_table(const std::filesystem::path& file, Cells cells, std::string_view eol,
                 const AtomicWriteOptions& options) {
  // Pieces of about a megabyte, made in one buffer that is used again: the file is written
  // as it is made, never held whole, and the buffer's pages are touched once.
  constexpr std::size_t kPieceRows = 1500;
  write_file_atomic_pieces(file, [&](const PieceWriter& write) {
    std::vector<char> buffer(kPieceRows * 720);
    std::size_t used = 0;
    auto flush = [&] {
      if (used > 0) write(std::string_view(buffer.data(), used));
      used = 0;
    };
    const std::string header = write_csv(zone_table_header(), {}, eol);
    if (header.size() > buffer.size()) buffer.resize(header.size());
    used = static_cast<std::size_t>(put(buffer.data(), header) - buffer.data());
    std::size_t piece_rows = 0;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      const RowCells& r = cells(i);
      const std::size_t room = line_room(r, eol);
      if (used + room > buffer.size()) {
        flush();
        if (room > buffer.size()) buffer.resize(room);
      }
      used = static_cast<std::size_t>(write_row(buffer.data() + used, r, eol) - buffer.data());
      if (++piece_rows == kPieceRows) {
        flush();
        piece_rows = 0;
      }
    }
    flush();
  }, options);
}

}  // namespace

std::string zone_table_csv(const std::vector<ZoneRow>& rows, std::string_view eol) {
  return table_csv(ZoneRowCells(rows), eol);
}

std::string zone_table_csv(const ZoneTable& table, std::string_view eol) {
  return table_csv(ZoneTableCells(table), eol);
}

void write_zone_table(const std::filesystem::path& file, const std::vector<ZoneRow>& rows, std::string_view eol) {
  write_table(file, ZoneRowCells(rows), eol, {});
}

void write_zone_table(const std::filesystem::path& file, const ZoneTable& table, std::string_view eol,
                      const AtomicWriteOptions& options) {
  write_table(file, ZoneTableCells(table), eol, options);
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
  std::vector<char> chosen(h.zones.size(), 1);
  if (zone_ids)
    for (std::size_t z = 0; z < h.zones.size(); ++z) chosen[z] = zone_ids->count(h.zones[z].zone_id) > 0;
  auto taken = [&](const ZoneHistoryTable::Row& r) { return chosen[r.zone] != 0; };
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

#include "orvik_trader/materials/zone_segments.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <numeric>
#include <tuple>
#include <unordered_map>

#include "orvik_trader/float_text.h"
#include "orvik_trader/materials/zone_files.h"

namespace orvik::materials {

namespace {

// Bounds compare at the fourth decimal, so a drift below that does not split a segment.
struct BoundKey {
  char text[330];  // room for the widest double: 309 digits, sign, point and four decimals
  std::size_t size = 0;
  explicit BoundKey(double v) {
    size = static_cast<std::size_t>(
        std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, 4).ptr - text);
  }
  bool operator==(const BoundKey& o) const {
    return std::string_view(text, size) == std::string_view(o.text, o.size);
  }
};

int status_weight(const std::string& status) {
  if (status == "active") return 4;
  if (status == "flipped") return 3;
  if (status == "weak") return 2;
  if (status == "broken") return 1;
  return 0;
}

}  // namespace

namespace {

// A row in the walk: by zone (the rank of its id), then day, then table order.
struct Order {
  std::uint32_t zone;
  DateTime as_of;
  std::size_t row;
};

// The rows of a zones table as the segment walk reads them, kept as ZoneRow.
class ZoneRowSource {
 public:
  explicit ZoneRowSource(const std::vector<ZoneRow>& rows) : rows_(rows) {
    row_slot_.reserve(rows.size());
    std::unordered_map<std::string_view, std::uint32_t> slot_of;
    for (const ZoneRow& r : rows) {
      const auto [it, added] = slot_of.try_emplace(r.zone.zone_id, static_cast<std::uint32_t>(ids_.size()));
      if (added) ids_.push_back(r.zone.zone_id);
      row_slot_.push_back(it->second);
    }
  }
  std::size_t size() const { return rows_.size(); }
  std::size_t zone_count() const { return ids_.size(); }
  std::string_view zone_id_of(std::uint32_t slot) const { return ids_[slot]; }
  std::uint32_t zone(std::size_t i) const { return row_slot_[i]; }
  DateTime as_of(std::size_t i) const { return rows_[i].zone.as_of; }
  // Status and shown type.
  std::pair<std::string_view, std::string_view> kind(std::size_t i) const {
    return {rows_[i].zone.status, rows_[i].zone.zone_type};
  }
  double strength(std::size_t i) const { return rows_[i].zone.strength_score; }
  int touch_count(std::size_t i) const { return rows_[i].zone.touch_count; }
  std::pair<double, double> bounds(std::size_t i) const { return {rows_[i].low, rows_[i].high}; }
  ZoneSegment open(std::size_t i) const {
    const ZoneRow& r = rows_[i];
    ZoneSegment s;
    s.ticker = r.ticker;
    s.zone_id = r.zone.zone_id;
    s.zone_type = r.zone.zone_type;
    s.status = r.zone.status;
    s.start = s.end = r.zone.as_of;
    s.low = r.low;
    s.high = r.high;
    s.role = r.zone.role;
    extend(s, i);
    return s;
  }
  void extend(ZoneSegment& s, std::size_t i) const {
    const ZoneRow& r = rows_[i];
    s.end = r.zone.as_of;
    s.strength = r.zone.strength_score;
    s.probability = r.zone.probability_score;
    s.touch_count = r.zone.touch_count;
  }
  std::optional<DateTime> latest() const { return latest_as_of(rows_); }
  std::vector<Order> walk_order(const std::vector<std::uint32_t>& rank) const {
    std::vector<Order> order;
    order.reserve(size());
    for (std::size_t i = 0; i < size(); ++i) order.push_back({rank[zone(i)], as_of(i), i});
    std::sort(order.begin(), order.end(), [](const Order& a, const Order& b) {
      return std::tie(a.zone, a.as_of, a.row) < std::tie(b.zone, b.as_of, b.row);
    });
    return order;
  }

 private:
  const std::vector<ZoneRow>& rows_;
  std::vector<std::string_view> ids_;
  std::vector<std::uint32_t> row_slot_;
};

// The same for the compact table; bounds are capped as they are read.
class ZoneTableSource {
 public:
  explicit ZoneTableSource(const ZoneTable& table) : table_(table), h_(table.history) {}
  std::size_t size() const { return h_.size(); }
  std::size_t zone_count() const { return h_.zones.size(); }
  std::string_view zone_id_of(std::uint32_t slot) const { return h_.zones[slot].zone_id; }
  std::uint32_t zone(std::size_t i) const { return h_.rows[i].zone; }
  DateTime as_of(std::size_t i) const { return h_.as_of(h_.rows[i]); }
  // Status and shown type, as words: one word, one text.
  std::pair<std::uint32_t, std::uint32_t> kind(std::size_t i) const {
    return {h_.rows[i].status, h_.rows[i].zone_type};
  }
  double strength(std::size_t i) const { return h_.rows[i].strength_score; }
  int touch_count(std::size_t i) const { return h_.rows[i].touch_count; }
  std::pair<double, double> bounds(std::size_t i) const {
    const CappedZone c = table_.capped(h_.rows[i]);
    return {c.low, c.high};
  }
  ZoneSegment open(std::size_t i) const {
    const ZoneHistoryTable::Row& r = h_.rows[i];
    ZoneSegment s;
    s.ticker = table_.ticker;
    s.zone_id = h_.zones[r.zone].zone_id;
    s.zone_type = h_.word(r.zone_type);
    s.status = h_.word(r.status);
    s.start = s.end = h_.as_of(r);
    std::tie(s.low, s.high) = bounds(i);
    s.role = h_.word(r.role);
    extend(s, i);
    return s;
  }
  void extend(ZoneSegment& s, std::size_t i) const {
    const ZoneHistoryTable::Row& r = h_.rows[i];
    s.end = h_.as_of(r);
    s.strength = r.strength_score;
    s.probability = r.probability_score;
    s.touch_count = r.touch_count;
  }
  std::optional<DateTime> latest() const { return latest_as_of(table_); }
  // The table's rows come bar by bar in date order, so each zone's rows are already in
  // day and table order: placing them zone by zone keeps that order without a sort.
  std::vector<Order> walk_order(const std::vector<std::uint32_t>& rank) const {
    std::vector<std::size_t> start(rank.size() + 1, 0);
    for (const ZoneHistoryTable::Row& r : h_.rows) ++start[rank[r.zone] + 1];
    for (std::size_t k = 1; k < start.size(); ++k) start[k] += start[k - 1];
    std::vector<Order> order(size());
    for (std::size_t i = 0; i < size(); ++i) {
      const std::uint32_t z = rank[h_.rows[i].zone];
      order[start[z]++] = {z, as_of(i), i};
    }
    return order;
  }

 private:
  const ZoneTable& table_;
  const ZoneHistoryTable& h_;
};

template <typename Source>
std::vector<ZoneSegment> lifecycle(const Source& rows, std::size_t max_inactive) {
  // Zone ids ranked by their text once, so the sort by zone and day compares numbers.
  std::vector<std::uint32_t> by_text(rows.zone_count());
  std::iota(by_text.begin(), by_text.end(), 0u);
  std::sort(by_text.begin(), by_text.end(),
            [&](std::uint32_t a, std::uint32_t b) { return rows.zone_id_of(a) < rows.zone_id_of(b); });
  std::vector<std::uint32_t> rank(by_text.size());
  for (std::uint32_t i = 0; i < by_text.size(); ++i) rank[by_text[i]] = i;

  const std::vector<Order> order = rows.walk_order(rank);

  // A row continues the open segment when zone, status, shown type and the bounds at the
  // fourth decimal are all the same. Most rows of a drifting zone open a segment of their
  // own, so the walk keeps only where each segment starts and ends and what it is sorted
  // by; the few segments chosen are made whole at the end.
  struct Walked {
    std::size_t first = 0, last = 0;  // rows
    std::uint32_t zone = 0;           // rank of the zone id
    DateTime start{}, end{};
    double strength = 0.0;  // of the last row
    int touch_count = 0;    // of the last row
    bool current = false;
  };
  std::vector<Walked> walked;
  bool open = false;
  std::size_t open_row = 0;
  std::uint32_t open_zone = 0;
  std::optional<BoundKey> open_low, open_high;
  double open_low_value = 0.0, open_high_value = 0.0;
  // The same double has the same text: bounds that did not move since the segment opened
  // are not formatted.
  auto same_bound = [](double v, double open_value, const BoundKey& open_key) {
    return v == open_value || BoundKey(v) == open_key;
  };
  for (const Order& o : order) {
    const auto [low_value, high_value] = rows.bounds(o.row);
    if (open && o.zone == open_zone && rows.kind(o.row) == rows.kind(open_row) &&
        same_bound(low_value, open_low_value, *open_low) && same_bound(high_value, open_high_value, *open_high)) {
      Walked& w = walked.back();
      w.last = o.row;
      w.end = o.as_of;
      w.strength = rows.strength(o.row);
      w.touch_count = rows.touch_count(o.row);
      continue;
    }
    walked.push_back({o.row, o.row, o.zone, o.as_of, o.as_of, rows.strength(o.row), rows.touch_count(o.row), false});
    open = true;
    open_row = o.row;
    open_zone = o.zone;
    open_low.emplace(low_value);
    open_high.emplace(high_value);
    open_low_value = low_value;
    open_high_value = high_value;
  }

  const std::optional<DateTime> latest = rows.latest();
  std::vector<Walked> chosen;
  std::vector<Walked> inactive;
  for (Walked& w : walked) {
    w.current = latest && w.end == *latest;
    (w.current ? chosen : inactive).push_back(w);
  }
  std::stable_sort(inactive.begin(), inactive.end(), [](const Walked& a, const Walked& b) {
    return std::make_tuple(b.end, b.strength, b.touch_count) < std::make_tuple(a.end, a.strength, a.touch_count);
  });
  if (inactive.size() > max_inactive) inactive.resize(max_inactive);
  chosen.insert(chosen.end(), inactive.begin(), inactive.end());
  // The rank orders zones as their ids' texts do.
  std::stable_sort(chosen.begin(), chosen.end(), [](const Walked& a, const Walked& b) {
    return std::tie(a.start, a.zone, a.end) < std::tie(b.start, b.zone, b.end);
  });
  std::vector<ZoneSegment> selected;
  selected.reserve(chosen.size());
  for (const Walked& w : chosen) {
    ZoneSegment& seg = selected.emplace_back(rows.open(w.first));
    rows.extend(seg, w.last);
    seg.is_current = w.current;
  }
  return selected;
}

}  // namespace

std::vector<ZoneSegment> segment_lifecycle(const std::vector<ZoneRow>& zones, std::size_t max_inactive) {
  return lifecycle(ZoneRowSource(zones), max_inactive);
}

std::vector<ZoneSegment> segment_lifecycle(const ZoneTable& table, std::size_t max_inactive) {
  return lifecycle(ZoneTableSource(table), max_inactive);
}

double segment_gap_pct(const ZoneSegment& a, const ZoneSegment& b) {
  const double gap = std::max({b.low - a.high, a.low - b.high, 0.0});
  const double centre_a = (a.low + a.high) / 2.0;
  const double centre_b = (b.low + b.high) / 2.0;
  const double ref = std::max((centre_a + centre_b) / 2.0, 1.0);
  return gap / ref;
}

PruneResult prune_segments(const std::vector<ZoneSegment>& segments) {
  std::vector<ZoneSegment> ordered(segments);
  // Most important first: current, status, strength, probability, touches (capped at 20),
  // later start, later end, narrower.
  std::stable_sort(ordered.begin(), ordered.end(), [](const ZoneSegment& a, const ZoneSegment& b) {
    auto importance = [](const ZoneSegment& s) {
      return std::make_tuple(s.is_current ? 1 : 0, status_weight(s.status), s.strength,
                             s.probability, std::min(s.touch_count, 20) / 20.0, s.start, s.end,
                             -(s.high - s.low));
    };
    return importance(b) < importance(a);
  });

  std::vector<ZoneSegment> kept;
  std::vector<ZoneSegment> removed;
  for (ZoneSegment& s : ordered) {
    const ZoneSegment* conflict = nullptr;
    for (const ZoneSegment& k : kept) {
      if (segment_gap_pct(s, k) < MIN_ZONE_GAP_PCT) {
        conflict = &k;
        break;
      }
    }
    if (conflict) {
      s.prune_status = "removed_close_lt_2pct";
      s.prune_reference = conflict->zone_id;
      removed.push_back(std::move(s));
    } else {
      s.prune_status = "kept";
      s.prune_reference.clear();
      kept.push_back(std::move(s));
    }
  }

  PruneResult result;
  result.audit = kept;
  result.audit.insert(result.audit.end(), removed.begin(), removed.end());
  std::stable_sort(result.audit.begin(), result.audit.end(), [](const ZoneSegment& a, const ZoneSegment& b) {
    return std::tie(a.prune_status, a.low, a.high) < std::tie(b.prune_status, b.low, b.high);
  });
  result.kept = std::move(kept);
  std::stable_sort(result.kept.begin(), result.kept.end(), [](const ZoneSegment& a, const ZoneSegment& b) {
    return std::tie(a.low, a.high, a.start) < std::tie(b.low, b.high, b.start);
  });
  return result;
}

std::vector<ZoneSegment> prune_close_zones(const std::vector<ZoneSegment>& segments,
                                           const std::filesystem::path& audit_path,
                                           const AtomicWriteOptions& options) {
  PruneResult result = prune_segments(segments);
  if (!result.audit.empty())
    write_csv_file(audit_path, segment_header(true), segment_rows(result.audit, true), options);
  return std::move(result.kept);
}

CsvRow segment_header(bool with_prune) {
  CsvRow h{"ticker", "zone_id", "zone_type", "status", "start",  "end",         "low",
           "high",   "strength", "probability", "touch_count", "role", "is_current"};
  if (with_prune) {
    h.emplace_back("prune_status");
    h.emplace_back("prune_reference");
  }
  return h;
}

std::vector<CsvRow> segment_rows(const std::vector<ZoneSegment>& segments, bool with_prune) {
  std::vector<CsvRow> out;
  out.reserve(segments.size());
  for (const ZoneSegment& s : segments) {
    CsvRow r{s.ticker,
             s.zone_id,
             s.zone_type,
             s.status,
             date_text(s.start),
             date_text(s.end),
             float_text(s.low),
             float_text(s.high),
             float_text(s.strength),
             float_text(s.probability),
             std::to_string(s.touch_count),
             s.role,
             s.is_current ? "True" : "False"};
    if (with_prune) {
      r.push_back(s.prune_status);
      r.push_back(s.prune_reference);
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace orvik::materials

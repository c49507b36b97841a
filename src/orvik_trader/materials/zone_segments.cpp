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

ZoneSegment open_segment(const ZoneRow& r) {
  ZoneSegment s;
  s.ticker = r.ticker;
  s.zone_id = r.zone.zone_id;
  s.zone_type = r.zone.zone_type;
  s.status = r.zone.status;
  s.start = s.end = r.zone.as_of;
  s.low = r.low;
  s.high = r.high;
  s.strength = r.zone.strength_score;
  s.probability = r.zone.probability_score;
  s.touch_count = r.zone.touch_count;
  s.role = r.zone.role;
  return s;
}

int status_weight(const std::string& status) {
  if (status == "active") return 4;
  if (status == "flipped") return 3;
  if (status == "weak") return 2;
  if (status == "broken") return 1;
  return 0;
}

}  // namespace

std::vector<ZoneSegment> segment_lifecycle(const std::vector<ZoneRow>& zones,
                                           std::size_t max_inactive) {
  // Zone ids ranked by their text once, so the sort by zone and day compares numbers.
  std::unordered_map<std::string_view, std::uint32_t> id_slot;
  std::vector<std::string_view> ids;
  std::vector<std::uint32_t> row_slot;
  row_slot.reserve(zones.size());
  for (const ZoneRow& r : zones) {
    const auto [it, added] = id_slot.try_emplace(r.zone.zone_id, static_cast<std::uint32_t>(ids.size()));
    if (added) ids.push_back(r.zone.zone_id);
    row_slot.push_back(it->second);
  }
  std::vector<std::uint32_t> by_text(ids.size());
  std::iota(by_text.begin(), by_text.end(), 0u);
  std::sort(by_text.begin(), by_text.end(), [&](std::uint32_t a, std::uint32_t b) { return ids[a] < ids[b]; });
  std::vector<std::uint32_t> rank(ids.size());
  for (std::uint32_t i = 0; i < by_text.size(); ++i) rank[by_text[i]] = i;

  struct Order {
    std::uint32_t zone;  // rank of the zone id
    DateTime as_of;
    std::size_t row;     // equal keys keep the table's order
  };
  std::vector<Order> order;
  order.reserve(zones.size());
  for (std::size_t i = 0; i < zones.size(); ++i) order.push_back({rank[row_slot[i]], zones[i].zone.as_of, i});
  std::sort(order.begin(), order.end(), [](const Order& a, const Order& b) {
    return std::tie(a.zone, a.as_of, a.row) < std::tie(b.zone, b.as_of, b.row);
  });

  // A row continues the open segment when zone, status, shown type and the bounds at the
  // fourth decimal are all the same.
  std::vector<ZoneSegment> walked;
  const ZoneRow* open_row = nullptr;
  std::uint32_t open_zone = 0;
  std::optional<BoundKey> open_low, open_high;
  for (const Order& o : order) {
    const ZoneRow* r = &zones[o.row];
    const BoundKey low(r->low);
    const BoundKey high(r->high);
    if (open_row && o.zone == open_zone && r->zone.status == open_row->zone.status &&
        r->zone.zone_type == open_row->zone.zone_type && low == *open_low && high == *open_high) {
      ZoneSegment& s = walked.back();
      s.end = r->zone.as_of;
      s.strength = r->zone.strength_score;
      s.probability = r->zone.probability_score;
      s.touch_count = r->zone.touch_count;
      continue;
    }
    walked.push_back(open_segment(*r));
    open_row = r;
    open_zone = o.zone;
    open_low = low;
    open_high = high;
  }

  const std::optional<DateTime> latest = latest_as_of(zones);
  std::vector<ZoneSegment> selected;
  std::vector<ZoneSegment> inactive;
  for (ZoneSegment& s : walked) {
    s.is_current = latest && s.end == *latest;
    (s.is_current ? selected : inactive).push_back(std::move(s));
  }
  std::stable_sort(inactive.begin(), inactive.end(), [](const ZoneSegment& a, const ZoneSegment& b) {
    return std::make_tuple(b.end, b.strength, b.touch_count) <
           std::make_tuple(a.end, a.strength, a.touch_count);
  });
  if (inactive.size() > max_inactive) inactive.resize(max_inactive);
  selected.insert(selected.end(), std::make_move_iterator(inactive.begin()),
                  std::make_move_iterator(inactive.end()));
  std::stable_sort(selected.begin(), selected.end(), [](const ZoneSegment& a, const ZoneSegment& b) {
    return std::tie(a.start, a.zone_id, a.end) < std::tie(b.start, b.zone_id, b.end);
  });
  return selected;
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
                                           const std::filesystem::path& audit_path) {
  PruneResult result = prune_segments(segments);
  if (!result.audit.empty())
    write_csv_file(audit_path, segment_header(true), segment_rows(result.audit, true));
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

#pragma once
// Records the zone engine passes between its steps: the feature columns, candidate zones,
// live zone state and the history rows it returns.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvik_trader/materials/series.h"

namespace orvik::materials {

// The bars sorted by date-time with the engine's per-bar feature columns beside them. Bar
// positions count rows from 0, including rows whose ATR is missing. An empty
// `rotation_score` or `regime_label` column counts as absent.
struct ZoneFeatures {
  std::vector<DateTime> index;
  Column open, high, low, close, volume;
  Column atr, volume_avg, volume_ratio, upper_wick_pct, lower_wick_pct, close_location,
      rolling_high_prev, rolling_low_prev, rolling_high, rolling_low, trend_efficiency,
      rotation_score;
  std::vector<std::string> regime_label;
  // Input columns other than the five bar columns, sorted along with the bars.
  Frame carried;

  std::size_t size() const { return index.size(); }
};

struct ZoneCandidate {
  std::string zone_type;  // support, resistance, range_high, range_low,
                          // liquidity_sweep_high, liquidity_sweep_low, breakout_zone
  std::string role;       // support or resistance
  double low = 0.0;
  double high = 0.0;
  DateTime created_at{};
  DateTime anchor_at{};
  double wick_rejection_score = 0.0;
  double volume_score = 0.0;
  double initial_strength = 0.0;
  std::string origin_reason;
  std::optional<std::string> break_direction;  // up / down for breakouts
};

struct ZoneState {
  std::string zone_id;
  std::string base_type;
  std::string zone_type;
  std::string role;
  double low = 0.0;
  double high = 0.0;
  DateTime created_at{};
  DateTime anchor_at{};
  std::string origin_reason;
  std::string status = "active";
  int touch_count = 1;
  double wick_rejection_score = 0.0;
  double volume_score = 0.0;
  double age_score = 1.0;
  double strength_score = 0.35;
  double probability_score = 0.35;
  std::optional<DateTime> last_touch_at;
  std::optional<DateTime> broken_at;
  std::optional<DateTime> flipped_at;
  std::optional<DateTime> expired_at;
  std::optional<std::string> break_direction;

  double mid() const { return (low + high) / 2.0; }
  double width() const;  // at least 0.01
};

// One live zone on one analysed bar.
struct ZoneHistoryRow {
  DateTime as_of{};
  std::string zone_id;
  std::string zone_type;
  std::string base_type;
  std::string status;
  std::string role;
  double price_low = 0.0;
  double price_high = 0.0;
  double price_mid = 0.0;
  double strength_score = 0.0;
  double probability_score = 0.0;
  int touch_count = 0;
  double wick_rejection_score = 0.0;
  double volume_score = 0.0;
  double age_score = 0.0;
  DateTime created_at{};
  DateTime anchor_at{};
  std::optional<DateTime> last_touch_at;
  std::optional<DateTime> broken_at;
  std::optional<DateTime> flipped_at;
  std::string color;
  double opacity = 0.0;
  std::string hover_text;
  std::string regime_label;
};

// The history as the zone builder keeps it: one small record per live zone per analysed
// bar, its texts kept once in `words`. Five years of one symbol are tens of thousands of
// rows; as ZoneHistoryRow, each with its own texts and hover text, they would be tens of
// megabytes of fresh memory, so the hover text and the derived columns (mid, colour,
// opacity) are made only when a row is written. expand() gives the row _snapshot gives.
struct ZoneHistoryTable {
  struct Bar {
    DateTime as_of{};
    std::uint32_t regime_label = 0;  // word
  };
  struct Zone {
    std::string zone_id;
    DateTime created_at{};
    DateTime anchor_at{};
  };
  // Which of a row's optional dates are there.
  enum DateFlag : std::uint8_t { kLastTouch = 1, kBroken = 2, kFlipped = 4 };
  struct Row {
    std::uint32_t bar = 0;   // into bars
    std::uint32_t zone = 0;  // into zones
    std::uint32_t zone_type = 0, base_type = 0, status = 0, role = 0, origin_reason = 0;  // words
    int touch_count = 0;
    double price_low = 0.0;
    double price_high = 0.0;
    double strength_score = 0.0;
    double probability_score = 0.0;
    double wick_rejection_score = 0.0;
    double volume_score = 0.0;
    double age_score = 0.0;
    DateTime last_touch_at{};
    DateTime broken_at{};
    DateTime flipped_at{};
    std::uint8_t dates = 0;  // DateFlag bits

    double price_mid() const { return (price_low + price_high) / 2.0; }
  };

  std::vector<std::string> words;
  std::vector<Bar> bars;    // analysed bars that have rows, in date order
  std::vector<Zone> zones;  // in order of first appearance
  std::vector<Row> rows;    // bar by bar, strongest first within a bar

  const std::string& word(std::uint32_t i) const { return words[i]; }
  DateTime as_of(const Row& r) const { return bars[r.bar].as_of; }
  bool empty() const { return rows.empty(); }
  std::size_t size() const { return rows.size(); }
  ZoneHistoryRow expand(const Row& r) const;
};

// Opacity of a zone drawn at this strength (0.12 to 0.54).
inline double zone_opacity(double strength) { return 0.12 + 0.42 * strength; }
// "liquidity_sweep_high" -> "Liquidity Sweep High".
std::string zone_type_title(std::string_view zone_type);
// The hover text of a history row; the dates as YYYY-MM-DD. write_hover_text needs room
// for the texts it is given and HOVER_TEXT_ROOM more characters, and returns the end.
inline constexpr std::size_t HOVER_NUMBER_MAX = 340;  // two decimals of the largest double
inline constexpr std::size_t HOVER_TEXT_ROOM = 160 + 6 * HOVER_NUMBER_MAX;
char* write_hover_text(char* out, std::string_view title, std::string_view status, double strength,
                       double probability, int touch_count, double wick, double volume, double age,
                       std::string_view created, std::string_view anchor, std::string_view origin_reason);
void append_hover_text(std::string& out, std::string_view title, std::string_view status, double strength,
                       double probability, int touch_count, double wick, double volume, double age,
                       std::string_view created, std::string_view anchor, std::string_view origin_reason);

// Column names of the history table, in order; an empty history has the short set.
const std::vector<std::string>& zone_history_columns();
const std::vector<std::string>& empty_zone_history_columns();

// Colour of a shown zone type ("#8a8f98" for any type not listed).
std::string_view zone_color(std::string_view zone_type);
// How specific a detected type is; a merge adopts a candidate's type of at least equal rank.
int zone_type_specificity(std::string_view zone_type);

// x limited to [low, high]; a non-finite x gives low.
double _clamp(double value, double low = 0.0, double high = 1.0);

}  // namespace orvik::materials

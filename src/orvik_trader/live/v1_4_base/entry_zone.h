#pragma once
// Which zones the strategy may trade and which zone a day's candle selects.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvik_trader/live/v1_4_base/records.h"
#include "orvik_trader/live/v1_4_base/zone_snapshot.h"

namespace orvik::live {

// The tradable rows, in the snapshot's order: status active or flipped, and a support role
// or a tradable zone or base type (letter case ignored). A snapshot without base_type
// matches on role and zone type alone; a missing zone_type, role or status column throws
// KeyError.
ZoneTable eligible_zones(const ZoneTable& snapshot);

// A hammer or a strong bullish candle.
bool anticipatory_strength(const DailyCandle& candle);

struct SelectedZone {
  std::vector<std::pair<std::string, std::string>> cells;  // every snapshot column, as read
  std::string zone_id;
  double low = 0.0;
  double high = 0.0;
  double center = 0.0;
  double strength_score = 0.0;
  double probability_score = 0.0;
  std::int64_t touch_count = 0;
  double close_distance = 0.0;  // |close - center|
};

// The touched zone the candle closed at or above, best by strength, probability, touches,
// then nearness of the close to the centre. Only when no zone is touched and the proximity
// is above 0 does a strong candle just above a zone select it.
std::optional<SelectedZone> select_entry_zone(const DailyCandle& candle, const ZoneTable& snapshot,
                                              double anticipatory_proximity = 0.0);

}  // namespace orvik::live

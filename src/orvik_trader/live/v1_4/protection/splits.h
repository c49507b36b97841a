#pragma once
// Keeps the managed book in step with stock splits: positions that a splits calendar names
// for the last few days and that the broker already shows with the split's share count are
// rescaled (quantity, prices, zone), and in a transmitting pass their protective stop is
// replaced at the rescaled price. Without the rescale the stop monitors would read the
// post-split price as a deep breach.
//
// A position is rescaled once per split: the applied marker in its notes closes the case.
// The marker is written only together with the stop change, so a pass that sends nothing
// leaves the record as it is and a later transmitting pass still replaces the old stop.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvik_trader/broker/ibkr.h"
#include "orvik_trader/clock.h"
#include "orvik_trader/decimal.h"
#include "orvik_trader/live/v1_4/state/records.h"
#include "orvik_trader/live/v1_4_v2/fmp_client.h"
#include "orvik_trader/status.h"

namespace orvik::live {

inline constexpr int SPLIT_LOOKBACK_DAYS = 5;
inline constexpr double SPLITS_CACHE_SECONDS = 21600.0;

using SplitMap = std::map<std::string, SplitRatio>;

// The splits calendar for the window: Financial Modeling Prep, else the week's bundled
// splits_window.json when it covers the window; throws Error "RuntimeError" otherwise.
SplitMap splits_for_window(const V13Config& config, Clock& clock, date::year_month_day start,
                           date::year_month_day end);

// The symbols rescaled in this pass.
std::vector<std::string> apply_split_adjustments(const V13Config& config, broker::IBKRBroker& broker,
                                                 const Status& say, bool transmit, Clock& clock,
                                                 int lookback_days = SPLIT_LOOKBACK_DAYS);

// (suspected, explanation): an unreadable or different broker share count is the split
// signature.
std::pair<bool, std::string> corporate_action_suspected(broker::IBKRBroker& broker, const std::string& symbol,
                                                        std::int64_t managed_qty);

// The ratio (new shares per old share) when a share count moved from `old_qty` to `new_qty`
// the way a split moves it: 2 to 10 for 1, 1 for 2 to 10, 3 for 2 or 2 for 3, within the
// split screen's tolerance (the larger of 1 share and 2 % of the expected count). None for
// any other change.
std::optional<Decimal> split_like_ratio(std::int64_t old_qty, std::int64_t new_qty);

// The symbol's live protective stop at the broker that already carries the rescale of
// `old_level` by `ratio`: sized for `held` (same tolerance) at old_level ÷ ratio (within a
// cent). The stop `preferred_id` is taken first when it fits; none when no stop fits or the
// open orders cannot be read.
std::optional<broker::OpenOrderListRow> broker_rescaled_stop(broker::IBKRBroker& broker, const std::string& symbol,
                                                             std::int64_t held, const Decimal& old_level,
                                                             const Decimal& ratio,
                                                             std::optional<long long> preferred_id = std::nullopt);

// A price level rescaled by a split ratio, in cents (half up); 0 for a level that is not
// above 0.
Decimal split_rescaled_level(const std::string& old, const Decimal& ratio);

// Tests: forget the splits cache and the announcement day.
void reset_split_memory_for_tests();

}  // namespace orvik::live

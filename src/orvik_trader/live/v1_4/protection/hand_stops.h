#pragma once
// A position under a stop typed in TWS. The API can neither cancel nor resize such a stop,
// so it counts only for the shares it covers: the shares it leaves uncovered get a stop of
// the bot's own beside it (the two never exceed the long), and a hand stop too big for the
// long, or at or above the market, is the investor's to change in TWS. No flow tries to
// cancel or resize it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvik_trader/broker/ibkr.h"
#include "orvik_trader/clock.h"
#include "orvik_trader/config.h"
#include "orvik_trader/decimal.h"
#include "orvik_trader/live/v1_4/protection/stops_confirmed.h"
#include "orvik_trader/live/v1_4/state/records.h"
#include "orvik_trader/status.h"

namespace orvik::live {

struct HandStopCover {
  // "none": no stop typed in TWS among the stops; "ambiguous": more than one, or more than
  // one other stop beside it; "above_market"; "oversized"; "full": it alone covers the long;
  // "gap_covered": it and the bot's own stop beside it cover the long; "gap_placed": that
  // stop was placed and confirmed now; "gap_missing": the uncovered shares have no stop.
  std::string outcome = "none";
  broker::OpenOrderListRow hand;
  Decimal hand_price;
  std::int64_t hand_qty = 0;
  std::int64_t held = 0;
  std::int64_t gap_qty = 0;
  // The bot's own stop beside the hand stop, to record ("" for none).
  std::string gap_stop_order_id;
  // What was found, for the check's row.
  std::string message;
  // The change the investor must make in TWS; "" when none is needed.
  std::string fix;
  bool protects() const { return outcome == "full" || outcome == "gap_covered" || outcome == "gap_placed"; }
  // The hand stop's level is a structural stop only when it is below the market.
  bool level_sound() const { return outcome != "none" && outcome != "ambiguous" && outcome != "above_market"; }
};

// `match`: the symbol's live protective stops (`_match_protective_stops`). `level`: the
// book's stop level, for the bot's stop beside the hand stop. `market`: the latest price,
// when one is known. Without `transmit` nothing is placed or cancelled. Never throws.
HandStopCover _cover_beside_hand_stop(broker::IBKRBroker& broker, const V13Config& config, const std::string& symbol,
                                      const StopMatch& match, std::int64_t held,
                                      const Decimal& level, const std::optional<Decimal>& market, bool transmit,
                                      const Settings* settings, const Status& say, Clock& clock);

// The important alert of a cover that leaves shares unprotected or able to oversell, with
// the change to make in TWS; nothing for one that protects.
void _alert_hand_stop(const V13Config& config, Clock& clock, const std::string& symbol, const HandStopCover& cover,
                      std::string_view context);

// The important alert of a sale that leaves `kept` of the bot's shares under the stop(s)
// typed in TWS `hand`: the API cannot cancel them, so those shares are not sold until the
// investor cancels the stop in TWS.
void _alert_hand_stop_keeps_shares(const V13Config& config, Clock& clock, const std::string& symbol,
                                   const std::vector<broker::OpenOrderListRow>& hand, std::int64_t kept,
                                   std::string_view context);

// The last trade, else the bid, else the ask; none when no quote comes (a short wait).
std::optional<Decimal> _latest_price(broker::IBKRBroker& broker, const std::string& symbol);
// The latest quote with a bid (delayed data allowed); none when no such quote comes.
std::optional<broker::Quote> _latest_quote(broker::IBKRBroker& broker, const std::string& symbol);

// The book's record after the cover: the hand stop linked (id 0), the bot's stop beside it,
// and the hand stop's price as the structural stop when that is below the market.
void _record_hand_stop_cover(V13ManagedPosition& p, const HandStopCover& cover, Clock& clock);

}  // namespace orvik::live

#pragma once
// Prices that cannot all be true at once. One bad tick or bar (a print 100 times or a
// hundredth of the market, a stray closing print) must neither move a stop nor price a sell,
// so every price-driven flow checks the price it acts on against the others it has:
//   - a candle's close lies inside its own low-high;
//   - a bar's price, and the bid, ask and last of a quote, agree with one another within
//     PRICE_AGREEMENT_BOUND;
//   - a SELL stop computed from prices lies below the latest bid: at or above it the stop
//     sells at once (the rule every flow that sets a level from prices shares).
// A flow that finds a price unsound says so once per episode (`first_unsound`) and acts
// again once the prices agree (`sound_again`).
#include <optional>
#include <string>

#include "orvik_trader/broker/ibkr.h"
#include "orvik_trader/decimal.h"
#include "orvik_trader/live/v1_4_base/records.h"

namespace orvik::live {

// The widest relative gap, against the larger price, at which two prices of one market at
// one moment still agree: far beyond a quarter hour's real move, far inside a bad print.
Decimal price_agreement_bound();
inline constexpr double MARKET_QUOTE_WAIT_S = 3.0;

// The market's quote: live data, else the delayed data a paper account may only have
// (a check within PRICE_AGREEMENT_BOUND holds on either); none when none comes or the
// request fails.
std::optional<broker::Quote> market_quote(broker::IBKRBroker& broker, const std::string& symbol) noexcept;

bool prices_agree(const Decimal& a, const Decimal& b);

// None when the bid, ask and last of the quote are all there and agree; else why not.
std::optional<std::string> quote_disagreement(const broker::Quote& quote);

// None when `price` agrees with the quote's bid, ask and last (those present) and the quote
// with itself; else why not.
std::optional<std::string> price_disagreement(const std::string& what, const Decimal& price,
                                              const broker::Quote& quote);

// None when the candle's close lies inside its own low-high; else why not.
std::optional<std::string> candle_disagreement(const DailyCandle& candle);

// The one rule for a SELL stop set from prices: none when `stop` lies below the bid; else
// why it would sell at once.
std::optional<std::string> sell_stop_not_below_bid(const Decimal& stop, const broker::Quote& quote);

// True the first time `flow` finds `symbol`'s prices unsound since they were last sound.
// Process memory of the engine thread.
bool first_unsound(const std::string& flow, const std::string& symbol);
void sound_again(const std::string& flow, const std::string& symbol);
void reset_price_check_memory_for_tests() noexcept;

}  // namespace orvik::live

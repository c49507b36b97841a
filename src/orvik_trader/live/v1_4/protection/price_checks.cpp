/*
 * Compares prices that should describe the same market and returns the reason they cannot be
 * trusted, or nothing when they can, so a caller can put the text straight into its message.
 * Quotes are tested against themselves first, then an outside price is tested against the quote,
 * all through one relative-gap test. The candle and stop checks compare levels directly instead. A
 * small process-wide memory lets a calling flow report a bad spell once.
 */
#include "orvik_trader/live/v1_4/protection/price_checks.h"

#include <set>
#include <utility>

#include <fmt/format.h>

namespace orvik::live {

namespace {

// Keyed by flow and symbol together, so one flow's report does not silence another flow on the
// same symbol.
std::set<std::pair<std::string, std::string>> g_unsound;

bool positive(const Decimal& d) { return d.is_finite() && d > Decimal(0); }

}  // namespace

Decimal price_agreement_bound() { return Decimal::from_string("0.10"); }

std::optional<broker::Quote> market_quote(broker::IBKRBroker& broker, const std::string& symbol) noexcept {
  try {
    return broker.get_quote(symbol, MARKET_QUOTE_WAIT_S, true);
  } catch (...) {
    return std::nullopt;
  }
}

// The gap is measured against the larger price, so argument order does not matter, and the bound
// itself still agrees: 100 and 90 differ by 10, not more than 100 * 0.10, while 100 and 89.99 do
// not agree. A zero, negative or non-finite price agrees with nothing.
bool prices_agree(const Decimal& a, const Decimal& b) {
  if (!positive(a) || !positive(b)) return false;
  const Decimal larger = a > b ? a : b;
  const Decimal gap = a > b ? a - b : b - a;
  return !(gap > larger * price_agreement_bound());
}

std::optional<std::string> quote_disagreement(const broker::Quote& quote) {
  if (!positive(quote.bid) || !positive(quote.ask)) return std::string("the quote has no bid or ask");
  if (!quote.last || !positive(*quote.last))
    return fmt::format("the quote (bid {}, ask {}) has no last trade to confirm it", quote.bid.to_string(),
                       quote.ask.to_string());
  const Decimal& last = *quote.last;
  // All three pairs are needed because agreement does not carry over: bid 91 and ask 110 each
  // agree with last 100, yet their own gap of 19 exceeds 11.
  if (!prices_agree(quote.bid, quote.ask) || !prices_agree(quote.bid, last) || !prices_agree(quote.ask, last))
    return fmt::format("the quote's bid {}, ask {} and last {} do not agree", quote.bid.to_string(),
                       quote.ask.to_string(), last.to_string());
  return std::nullopt;
}

std::optional<std::string> price_disagreement(const std::string& what, const Decimal& price,
                                              const broker::Quote& quote) {
  // Must come first: it refuses a quote without a last trade, which the next test dereferences.
  if (auto q = quote_disagreement(quote)) return q;
  if (!prices_agree(price, quote.bid) || !prices_agree(price, quote.ask) || !prices_agree(price, *quote.last))
    return fmt::format("{} {} is not the live market (bid {}, ask {}, last {})", what, price.to_string(),
                       quote.bid.to_string(), quote.ask.to_string(), quote.last->to_string());
  return std::nullopt;
}

std::optional<std::string> candle_disagreement(const DailyCandle& candle) {
  const Decimal& c = candle.close;
  // The ends count as inside: a close equal to the low or the high passes.
  if (!positive(c) || !candle.low.is_finite() || !candle.high.is_finite() || c < candle.low || c > candle.high)
    return fmt::format("the candle's close {} lies outside its own low {} - high {}", c.to_string(),
                       candle.low.to_string(), candle.high.to_string());
  return std::nullopt;
}

std::optional<std::string> sell_stop_not_below_bid(const Decimal& stop, const broker::Quote& quote) {
  if (!positive(quote.bid)) return std::string("there is no bid to place it under");
  // Strict on purpose of the rule: a stop equal to the bid is refused too.
  if (!(stop < quote.bid))
    return fmt::format("a SELL stop at {} is at or above the bid {} and would sell at once", stop.to_string(),
                       quote.bid.to_string());
  return std::nullopt;
}

bool first_unsound(const std::string& flow, const std::string& symbol) {
  return g_unsound.insert({flow, symbol}).second;
}

void sound_again(const std::string& flow, const std::string& symbol) { g_unsound.erase({flow, symbol}); }

void reset_price_check_memory_for_tests() noexcept { g_unsound.clear(); }

}  // namespace orvik::live

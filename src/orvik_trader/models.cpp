#include "orvik_trader/models.h"

#include "orvik_trader/symbols.h"
#include "orvik_trader/text.h"

namespace orvik {

std::string_view to_string(BotType v) noexcept {
  return v == BotType::DAY_TRADER ? "day-trader" : "swing-trader";
}

std::string_view to_string(OrderSide v) noexcept { return v == OrderSide::BUY ? "BUY" : "SELL"; }

std::string_view to_string(OrderKind v) noexcept { return v == OrderKind::MARKET ? "MKT" : "LMT"; }

std::string_view to_string(TimeInForce v) noexcept {
  switch (v) {
    case TimeInForce::DAY: return "DAY";
    case TimeInForce::GOOD_TIL_CANCELLED: return "GTC";
    case TimeInForce::MARKET_ON_OPEN: return "OPG";
  }
  return "DAY";
}

namespace {
template <typename E, std::size_t N>
std::optional<E> from_text(std::string_view text, const E (&members)[N]) noexcept {
  for (E m : members) {
    if (to_string(m) == text) return m;
  }
  return std::nullopt;
}
}  // namespace

std::optional<BotType> bot_type_from(std::string_view text) noexcept {
  static constexpr BotType all[] = {BotType::DAY_TRADER, BotType::SWING_TRADER};
  return from_text(text, all);
}

std::optional<OrderSide> order_side_from(std::string_view text) noexcept {
  static constexpr OrderSide all[] = {OrderSide::BUY, OrderSide::SELL};
  return from_text(text, all);
}

std::optional<OrderKind> order_kind_from(std::string_view text) noexcept {
  static constexpr OrderKind all[] = {OrderKind::MARKET, OrderKind::LIMIT};
  return from_text(text, all);
}

std::optional<TimeInForce> time_in_force_from(std::string_view text) noexcept {
  static constexpr TimeInForce all[] = {TimeInForce::DAY, TimeInForce::GOOD_TIL_CANCELLED,
                                        TimeInForce::MARKET_ON_OPEN};
  return from_text(text, all);
}

TradeSignal::TradeSignal(BotType bot_, std::string_view symbol_, OrderSide side_,
                         std::int64_t quantity_, OrderKind order_kind_,
                         std::optional<Decimal> limit_price_, bool outside_rth,
                         TimeInForce time_in_force_, std::string reason_)
    : bot(bot_),
      symbol(normalize_symbol(symbol_)),
      side(side_),
      quantity(quantity_),
      order_kind(order_kind_),
      limit_price(std::move(limit_price_)),
      outside_regular_trading_hours(outside_rth),
      time_in_force(time_in_force_),
      reason(std::move(reason_)) {}

bool operator==(const HistoricalBar& a, const HistoricalBar& b) {
  return a.timestamp.get_sys_time() == b.timestamp.get_sys_time() &&
         a.timestamp.get_time_zone() == b.timestamp.get_time_zone() && a.open == b.open &&
         a.high == b.high && a.low == b.low && a.close == b.close && a.volume == b.volume &&
         a.average == b.average && a.bar_count == b.bar_count;
}

}  // namespace orvik

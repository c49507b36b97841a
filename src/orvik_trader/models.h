#pragma once
// The small records the broker gateway and the strategy engine exchange: the broker's
// order vocabulary and the bot tag as text enumerations, the order request, positions,
// account-summary rows and bars. The enumeration texts reach the broker and order
// references, so they are fixed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvik_trader/clock.h"
#include "orvik_trader/decimal.h"

namespace orvik {

enum class BotType { DAY_TRADER, SWING_TRADER };
enum class OrderSide { BUY, SELL };
enum class OrderKind { MARKET, LIMIT };
enum class TimeInForce { DAY, GOOD_TIL_CANCELLED, MARKET_ON_OPEN };

// "day-trader", "swing-trader"; "BUY", "SELL"; "MKT", "LMT"; "DAY", "GTC", "OPG".
std::string_view to_string(BotType v) noexcept;
std::string_view to_string(OrderSide v) noexcept;
std::string_view to_string(OrderKind v) noexcept;
std::string_view to_string(TimeInForce v) noexcept;

// The member of an exact text (letter case counts); none for any other text.
std::optional<BotType> bot_type_from(std::string_view text) noexcept;
std::optional<OrderSide> order_side_from(std::string_view text) noexcept;
std::optional<OrderKind> order_kind_from(std::string_view text) noexcept;
std::optional<TimeInForce> time_in_force_from(std::string_view text) noexcept;

// One order the engine asks the gateway to place. The symbol is stored upper-cased and
// trimmed, whatever the caller passed.
struct TradeSignal {
  BotType bot;
  std::string symbol;
  OrderSide side;
  std::int64_t quantity;
  OrderKind order_kind = OrderKind::MARKET;
  std::optional<Decimal> limit_price;  // required for a limit order
  bool outside_regular_trading_hours = false;  // limit orders only
  TimeInForce time_in_force = TimeInForce::DAY;
  std::string reason;

  TradeSignal(BotType bot, std::string_view symbol, OrderSide side, std::int64_t quantity,
              OrderKind order_kind = OrderKind::MARKET,
              std::optional<Decimal> limit_price = std::nullopt,
              bool outside_regular_trading_hours = false,
              TimeInForce time_in_force = TimeInForce::DAY, std::string reason = {});

  bool operator==(const TradeSignal&) const = default;
};

struct RiskDecision {
  bool approved = false;
  std::vector<std::string> reasons;
  bool operator==(const RiskDecision&) const = default;
};

// One broker position as TWS reports it (negative quantity for a short position).
struct PositionSnapshot {
  std::string account;
  std::string symbol;  // the underlying's symbol for an option or a future
  Decimal quantity;
  Decimal average_cost;
  // The contract's security type as the broker names it ("STK", "OPT", "FUT", ...) and its
  // contract id (0 when not known). Only "STK" rows are shares of the symbol.
  std::string sec_type = "STK";
  long long con_id = 0;
  // The contract's currency: a listing of the symbol elsewhere (a Canadian "FLAT" in CAD)
  // is another security. "" when the broker did not say.
  std::string currency = "USD";
  bool operator==(const PositionSnapshot&) const = default;
};

// One account-summary row; `value` stays exactly as TWS sent it.
struct AccountValue {
  std::string account;
  std::string tag;
  std::string value;
  std::string currency;  // a currency code, "BASE" or ""
  bool operator==(const AccountValue&) const = default;
};

struct HistoricalBar {
  EasternTime timestamp;
  Decimal open;
  Decimal high;
  Decimal low;
  Decimal close;
  Decimal volume;
  Decimal average;
  std::int64_t bar_count = 0;
  friend bool operator==(const HistoricalBar& a, const HistoricalBar& b);
};

}  // namespace orvik

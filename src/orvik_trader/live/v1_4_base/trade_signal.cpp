/*
 * Maps a strategy decision onto the gateway's order type, field by field.
 */
#include "orvik_trader/live/v1_4_base/trade_signal.h"

#include "orvik_trader/error.h"

namespace orvik::live {

TradeSignal signal_to_trade_signal(const SignalDecision& decision) {
  // Must come first: the side chosen below treats any action other than BUY as SELL.
  if (decision.action != "BUY" && decision.action != "SELL") {
    throw ValueError("Cannot convert " + decision.action + " to an order");
  }
  return TradeSignal(BotType::SWING_TRADER, decision.symbol,
                     decision.action == "BUY" ? OrderSide::BUY : OrderSide::SELL, decision.quantity, OrderKind::LIMIT,
                     decision.limit_price, false, TimeInForce::DAY, decision.reason);
}

}  // namespace orvik::live

#pragma once
// A BUY or SELL decision as the order the gateway places: a DAY limit order of the swing bot.
#include "orvik_trader/live/v1_4_base/records.h"
#include "orvik_trader/models.h"

namespace orvik::live {

// Throws ValueError "Cannot convert <action> to an order" for any action but BUY and SELL.
TradeSignal signal_to_trade_signal(const SignalDecision& decision);

}  // namespace orvik::live

#pragma once
// Order builders of the gateway. An order built without transmission is a what-if preview:
// TWS evaluates it and places nothing. Prices travel as the exact decimals they are.
#include <cstdint>
#include <string>

#include "orvik_trader/broker/tws/types.h"
#include "orvik_trader/decimal.h"
#include "orvik_trader/models.h"

namespace orvik::broker {

tws::Order market_order(OrderSide side, std::int64_t quantity, TimeInForce tif = TimeInForce::DAY,
                        const std::string& order_ref = "", bool transmit = false);
tws::Order limit_order(OrderSide side, std::int64_t quantity, const Decimal& limit_price,
                       TimeInForce tif = TimeInForce::DAY, const std::string& order_ref = "", bool transmit = false,
                       bool outside_regular_trading_hours = false);
tws::Order stop_order(OrderSide side, std::int64_t quantity, const Decimal& stop_price,
                      TimeInForce tif = TimeInForce::GOOD_TIL_CANCELLED, const std::string& order_ref = "",
                      bool transmit = false, bool outside_regular_trading_hours = false);

}  // namespace orvik::broker

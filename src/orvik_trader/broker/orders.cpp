/*
 * Builds market, limit and stop orders for TWS from plain arguments. Each builder lets base_order
 * fill the common fields, then sets the order type, the price if it has one, and whether trading
 * outside regular hours is allowed. Nothing is sent here and no state is kept.
 */
#include "orvik_trader/broker/orders.h"

namespace orvik::broker {

namespace {

tws::Order base_order(OrderSide side, std::int64_t quantity, TimeInForce tif, const std::string& order_ref,
                      bool transmit) {
  tws::Order o;
  o.action = std::string(to_string(side));
  o.total_quantity = Decimal(static_cast<long long>(quantity));
  o.tif = std::string(to_string(tif));
  o.order_ref = order_ref;
  o.transmit = transmit;
  // Always the opposite of transmit, so an order cannot be both sent and previewed: transmit false
  // gives what_if true.
  o.what_if = !transmit;
  o.e_trade_only = false;
  o.firm_quote_only = false;
  return o;
}

}  // namespace

tws::Order market_order(OrderSide side, std::int64_t quantity, TimeInForce tif, const std::string& order_ref,
                        bool transmit) {
  tws::Order o = base_order(side, quantity, tif, order_ref, transmit);
  o.order_type = "MKT";
  o.outside_rth = false;
  return o;
}

tws::Order limit_order(OrderSide side, std::int64_t quantity, const Decimal& limit_price, TimeInForce tif,
                       const std::string& order_ref, bool transmit, bool outside_regular_trading_hours) {
  tws::Order o = base_order(side, quantity, tif, order_ref, transmit);
  o.order_type = "LMT";
  o.lmt_price = limit_price;
  o.outside_rth = outside_regular_trading_hours;
  return o;
}

tws::Order stop_order(OrderSide side, std::int64_t quantity, const Decimal& stop_price, TimeInForce tif,
                      const std::string& order_ref, bool transmit, bool outside_regular_trading_hours) {
  tws::Order o = base_order(side, quantity, tif, order_ref, transmit);
  o.order_type = "STP";
  // The stop price travels in aux_price, where openOrder reads it back as stop_price.
  o.aux_price = stop_price;
  o.outside_rth = outside_regular_trading_hours;
  return o;
}

}  // namespace orvik::broker

// What other parties put into the account beside the client under test: option positions
// on a stock's symbol, other listings under it, and orders of other API clients under order ids of their own.
#include <cstdio>

#include "tws_sim/sim_conn.h"

namespace orvik::tws_sim {

// Seeds the simulated account with state that the client under test did not create. The two
// position setters each build a contract, then under mutex_ either overwrite the holding with the
// same account and con_id or append a new one, so repeating a call replaces a quantity instead of
// adding to it. Orders go a different way: each call appends another entry to orders_ and returns
// its perm_id. This builder supplies the option contract, whose con_id comes from its local
// symbol.
tws::Contract Simulator::option_contract(const std::string& symbol, const std::string& right,
                                         const std::string& strike, const std::string& expiry) {
  tws::Contract c;
  c.symbol = symbol;
  c.sec_type = "OPT";
  c.last_trade_date_or_contract_month = expiry;
  c.strike = Decimal::from_string(strike);
  c.right = right;
  c.multiplier = "100";
  c.exchange = "SMART";
  c.currency = "USD";
  // The OCC form: the root padded to six, yymmdd, the right, the strike in thousandths.
  const auto thousandths = (Decimal::from_string(strike) * Decimal(1000)).to_integral(Rounding::HalfEven).to_int64();
  char occ[64];
  // Symbol XYZ, expiry 20250117, right C and strike 2.5 give "XYZ   250117C00002500": 2.5 * 1000
  // is 2500, zero-padded to eight digits. An expiry that is not eight characters long contributes
  // no date at all.
  std::snprintf(occ, sizeof occ, "%-6s%s%s%08lld", symbol.c_str(), expiry.size() == 8 ? expiry.substr(2).c_str() : "",
                right.c_str(), static_cast<long long>(thousandths.value_or(0)));
  c.local_symbol = occ;
  c.trading_class = symbol;
  c.con_id = contract_id(c.local_symbol);
  return c;
}

void Simulator::set_option_position(const std::string& account, const std::string& symbol, const std::string& right,
                                    const std::string& strike, const std::string& expiry, std::int64_t quantity,
                                    const std::string& avg_cost) {
  const tws::Contract contract = option_contract(symbol, right, strike, expiry);
  std::lock_guard lock(mutex_);
  for (auto& h : option_positions_) {
    if (h.account == account && h.contract.con_id == contract.con_id) {
      // A quantity of zero is stored like any other; the entry stays in the list.
      h.quantity = quantity;
      h.avg_cost = Decimal::from_string(avg_cost);
      return;
    }
  }
  option_positions_.push_back({account, contract, quantity, Decimal::from_string(avg_cost)});
}

void Simulator::set_listing_position(const std::string& account, const std::string& symbol, const std::string& currency,
                                     const std::string& exchange, std::int64_t quantity, const std::string& avg_cost,
                                     long long con_id, bool before_stock) {
  tws::Contract c;
  c.symbol = symbol;
  c.sec_type = "STK";
  c.strike = Decimal(0);
  c.exchange = exchange;
  c.currency = currency;
  c.local_symbol = symbol;
  c.trading_class = symbol;
  c.con_id = con_id > 0 ? con_id : contract_id(symbol + "@" + exchange + "." + currency);
  std::lock_guard lock(mutex_);
  for (auto& l : listing_positions_) {
    if (l.holding.account == account && l.holding.contract.con_id == c.con_id) {
      l.holding.quantity = quantity;
      l.holding.avg_cost = Decimal::from_string(avg_cost);
      l.before_stock = before_stock;
      return;
    }
  }
  listing_positions_.push_back({{account, c, quantity, Decimal::from_string(avg_cost)}, before_stock});
}

long long Simulator::add_api_order(int client_id, long long order_id, const std::string& account,
                                   const std::string& symbol, const std::string& action, std::int64_t quantity,
                                   const std::string& order_type, const std::string& price, const std::string& tif) {
  // Held to the end, so taking the perm_id, storing the order and checking sells form one step for
  // other holders of mutex_.
  std::lock_guard lock(mutex_);
  SimOrder o;
  o.order_id = order_id;
  o.client_id = client_id;
  o.perm_id = next_perm_id_++;
  o.contract.symbol = symbol;
  o.contract.sec_type = "STK";
  o.contract.exchange = "SMART";
  o.contract.currency = "USD";
  o.order.action = action;
  o.order.total_quantity = Decimal(static_cast<long long>(quantity));
  o.order.order_type = order_type;
  // The price text is parsed only for LMT and STP; other order types ignore it.
  if (order_type == "LMT") o.order.lmt_price = Decimal::from_string(price);
  if (order_type == "STP") o.order.aux_price = Decimal::from_string(price);
  o.order.tif = tif;
  o.order.account = account;
  o.notional = Decimal(0);
  o.status = regular_hours() ? "Submitted" : "PreSubmitted";
  orders_.push_back(o);
  // Runs after the push because it is handed the stored element, not the local o.
  check_sells(orders_.back());
  return o.perm_id;
}

}  // namespace orvik::tws_sim

/*
 * Fills in broker contract descriptions for stocks, currency pairs and futures. The public
 * builders differ in security type, defaults and symbol handling, and share one helper that sets
 * the common fields. historical_data_contract chooses among them by a text asset type and checks
 * the inputs that type needs before building.
 */
#include "orvik_trader/broker/contracts.h"

#include "orvik_trader/error.h"
#include "orvik_trader/symbols.h"
#include "orvik_trader/text.h"

namespace orvik::broker {

namespace {

// Sets just the four fields common to all kinds; the rest keep the defaults of tws::Contract.
tws::Contract contract(std::string symbol, const char* sec_type, const std::string& exchange,
                       const std::string& currency) {
  tws::Contract c;
  c.symbol = std::move(symbol);
  c.sec_type = sec_type;
  c.exchange = exchange;
  c.currency = currency;
  return c;
}

}  // namespace

tws::Contract stock_contract(const std::string& symbol, const std::string& exchange, const std::string& currency) {
  return contract(normalize_symbol(symbol), "STK", exchange, currency);
}

tws::Contract cash_contract(const std::string& symbol, const std::string& currency, const std::string& exchange) {
  // The symbol is passed on as given, unlike in the stock and futures builders, which normalize
  // it.
  return contract(symbol, "CASH", exchange, currency);
}

tws::Contract continuous_future_contract(const std::string& symbol, const std::string& exchange,
                                         const std::string& currency) {
  return contract(normalize_symbol(symbol), "CONTFUT", exchange, currency);
}

tws::Contract future_contract(const std::string& symbol, const std::string& exchange,
                              const std::string& contract_month, const std::string& currency,
                              bool include_expired) {
  tws::Contract c = contract(normalize_symbol(symbol), "FUT", exchange, currency);
  // The month text is copied unchecked; historical_data_contract rejects an empty one, but a
  // direct caller gets no such test.
  c.last_trade_date_or_contract_month = contract_month;
  c.include_expired = include_expired;
  return c;
}

tws::Contract historical_data_contract(const std::string& symbol, const std::string& asset_type,
                                       const std::optional<std::string>& exchange, const std::string& currency,
                                       const std::optional<std::string>& contract_month) {
  // An empty string counts as not given, so it leads to the default exchange or to the error, just
  // as an absent value does.
  auto given = [](const std::optional<std::string>& v) { return v && !v->empty(); };
  if (asset_type == "stock") return stock_contract(symbol, given(exchange) ? *exchange : "SMART", currency);
  if (asset_type == "cash") return cash_contract(symbol, currency, given(exchange) ? *exchange : "IDEALPRO");
  if (asset_type == "continuous_future") {
    if (!given(exchange)) throw ValueError("exchange is required for continuous futures.");
    return continuous_future_contract(symbol, *exchange, currency);
  }
  if (asset_type == "future") {
    if (!given(exchange) || !given(contract_month)) {
      throw ValueError("exchange and contract_month are required for futures.");
    }
    // Expired contracts are included explicitly, since past price data is often wanted for months
    // that have already ended.
    return future_contract(symbol, *exchange, *contract_month, currency, true);
  }
  // Names are matched exactly, so "Stock" or an empty type ends here as well.
  throw ValueError("Unsupported historical asset_type: " + asset_type);
}

}  // namespace orvik::broker

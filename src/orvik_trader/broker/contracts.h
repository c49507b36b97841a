#pragma once
// Contract builders of the gateway: stocks, currency pairs, continuous and dated futures.
#include <optional>
#include <string>

#include "orvik_trader/broker/tws/types.h"

namespace orvik::broker {

tws::Contract stock_contract(const std::string& symbol, const std::string& exchange = "SMART",
                             const std::string& currency = "USD");
tws::Contract cash_contract(const std::string& symbol, const std::string& currency,
                            const std::string& exchange = "IDEALPRO");
tws::Contract continuous_future_contract(const std::string& symbol, const std::string& exchange,
                                         const std::string& currency = "USD");
tws::Contract future_contract(const std::string& symbol, const std::string& exchange,
                              const std::string& contract_month, const std::string& currency = "USD",
                              bool include_expired = true);

// The builder of an asset type: "stock", "cash", "continuous_future" or "future". Throws
// ValueError for a missing exchange or month, or any other type.
tws::Contract historical_data_contract(const std::string& symbol, const std::string& asset_type = "stock",
                                       const std::optional<std::string>& exchange = std::nullopt,
                                       const std::string& currency = "USD",
                                       const std::optional<std::string>& contract_month = std::nullopt);

}  // namespace orvik::broker

#pragma once
// Requests that other clients of the platform send as they start (the account and
// portfolio download, its per-account form, the completed orders of the day, and the
// contract look-up), with the platform's answers. This system's own client does not send them; the simulator
// answers them so that such clients can run against it, and tests speak them.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "orvik_trader/broker/tws/types.h"
#include "orvik_trader/broker/tws/wire.h"

namespace orvik::broker::tws {

namespace out {
inline constexpr int REQ_ACCOUNT_UPDATES = 6, REQ_ACCOUNT_UPDATES_MULTI = 76, CANCEL_ACCOUNT_UPDATES_MULTI = 77;
inline constexpr int REQ_COMPLETED_ORDERS = 99, REQ_CONTRACT_DATA = 9;
}  // namespace out

namespace in {
inline constexpr int ACCT_VALUE = 6, PORTFOLIO_VALUE = 7, ACCT_UPDATE_TIME = 8, ACCT_DOWNLOAD_END = 54;
inline constexpr int ACCOUNT_UPDATE_MULTI = 73, ACCOUNT_UPDATE_MULTI_END = 74;
inline constexpr int COMPLETED_ORDER = 101, COMPLETED_ORDERS_END = 102;
inline constexpr int CONTRACT_DATA = 10, CONTRACT_DATA_END = 52;
}  // namespace in

// ---- requests ----------------------------------------------------------------------

// Starts (or stops) the account and portfolio download of one account.
struct ReqAccountUpdates {
  bool subscribe = true;
  std::string account;
  bool operator==(const ReqAccountUpdates&) const = default;
};
// The account values of one account, or of every account ("" or "All").
struct ReqAccountUpdatesMulti {
  long long req_id = 0;
  std::string account;
  std::string model_code;
  bool ledger_and_nlv = false;  // only the ledger and the net liquidation value
  bool operator==(const ReqAccountUpdatesMulti&) const = default;
};
struct CancelAccountUpdatesMulti {
  long long req_id = 0;
  bool operator==(const CancelAccountUpdatesMulti&) const = default;
};
struct ReqCompletedOrders {
  bool api_only = false;  // leave out orders placed by hand
  bool operator==(const ReqCompletedOrders&) const = default;
};

// The details of the contracts that match: by contract id, or by symbol, type and currency.
struct ReqContractDetails {
  long long req_id = 0;
  Contract contract;
  std::string issuer_id;
  bool operator==(const ReqContractDetails&) const = default;
};

using StartupRequest = std::variant<ReqAccountUpdates, ReqAccountUpdatesMulti, CancelAccountUpdatesMulti,
                                    ReqCompletedOrders, ReqContractDetails>;

// ---- answers -----------------------------------------------------------------------

struct UpdateAccountValue {
  std::string key;
  std::string value;
  std::string currency;
  std::string account;
  bool operator==(const UpdateAccountValue&) const = default;
};
// One holding of the account download. Its contract names the primary exchange and no
// routing exchange.
struct UpdatePortfolio {
  Contract contract;
  OptDecimal position;
  OptDecimal market_price;
  OptDecimal market_value;
  OptDecimal average_cost;
  OptDecimal unrealized_pnl;
  OptDecimal realized_pnl;
  std::string account;
  bool operator==(const UpdatePortfolio&) const = default;
};
struct UpdateAccountTime {
  std::string time;  // "HH:MM"
  bool operator==(const UpdateAccountTime&) const = default;
};
struct AccountDownloadEnd {
  std::string account;
  bool operator==(const AccountDownloadEnd&) const = default;
};
struct AccountUpdateMulti {
  long long req_id = 0;
  std::string account;
  std::string model_code;
  std::string key;
  std::string value;
  std::string currency;
  bool operator==(const AccountUpdateMulti&) const = default;
};
struct AccountUpdateMultiEnd {
  long long req_id = 0;
  bool operator==(const AccountUpdateMultiEnd&) const = default;
};
// An order that ended (filled, cancelled, refused). It carries no order id or client id:
// its perm id names it.
struct CompletedOrder {
  Contract contract;
  Order order;  // perm_id and filled_quantity set; order_id and client_id are not sent
  OrderState state;
  long long parent_perm_id = 0;
  std::string completed_time;
  std::string completed_status;
  bool operator==(const CompletedOrder&) const = default;
};
struct CompletedOrdersEnd {
  bool operator==(const CompletedOrdersEnd&) const = default;
};
// One contract that matched a look-up (a stock's fields; those of bonds and funds are not
// sent). Its contract names the primary exchange beside the routing exchange.
struct ContractDetailsData {
  long long req_id = 0;
  Contract contract;
  std::string market_name;
  OptDecimal min_tick;
  std::string order_types, valid_exchanges;
  int price_magnifier = 1;
  long long under_con_id = 0;
  std::string long_name;
  std::string contract_month, industry, category, subcategory;
  std::string time_zone_id, trading_hours, liquid_hours;
  std::string ev_rule;
  int ev_multiplier = 0;
  int agg_group = 0;
  std::string under_symbol, under_sec_type, market_rule_ids, real_expiration_date, stock_type;
  OptDecimal min_size, size_increment, suggested_size_increment;
  bool operator==(const ContractDetailsData&) const = default;
};
struct ContractDetailsEnd {
  long long req_id = 0;
  bool operator==(const ContractDetailsEnd&) const = default;
};

using StartupReply = std::variant<UpdateAccountValue, UpdatePortfolio, UpdateAccountTime, AccountDownloadEnd,
                                  AccountUpdateMulti, AccountUpdateMultiEnd, CompletedOrder, CompletedOrdersEnd,
                                  ContractDetailsData, ContractDetailsEnd>;

// Payloads (without their length frame) at a server version, and back. A payload of
// another message gives no value; one that does not fit its layout throws DecodeError.
std::string encode_startup(const StartupRequest& message, int server_version);
std::string encode_startup(const StartupReply& message, int server_version);
std::optional<StartupRequest> decode_startup_request(std::string_view payload, int server_version);
std::optional<StartupReply> decode_startup_reply(std::string_view payload, int server_version);

// The SDK's name of a message ("reqAccountUpdates", "updatePortfolio", ...), for logs.
const char* startup_message_name(const StartupRequest& message);
const char* startup_message_name(const StartupReply& message);

}  // namespace orvik::broker::tws

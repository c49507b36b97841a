#pragma once
// The records the broker's socket API carries, shaped like its SDK's Contract, Order,
// OrderState, Execution, CommissionReport and BarData. Prices and quantities are exact
// decimals; a number the broker leaves unset is missing (std::optional).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvik_trader/decimal.h"

namespace orvik::broker::tws {

using OptDecimal = std::optional<Decimal>;

struct TagValue {
  std::string tag;
  std::string value;
  bool operator==(const TagValue&) const = default;
};

struct Contract {
  long long con_id = 0;
  std::string symbol;
  std::string sec_type;
  std::string last_trade_date_or_contract_month;
  OptDecimal strike = Decimal(0);  // the broker's client sends 0 for contracts without one
  std::string right;
  std::string multiplier;
  std::string exchange;
  std::string primary_exchange;
  std::string currency;
  std::string local_symbol;
  std::string trading_class;
  bool include_expired = false;
  std::string sec_id_type;
  std::string sec_id;
  bool operator==(const Contract&) const = default;
};

// The order fields this system sends and reads. Order blocks it never uses (combo legs,
// scale, hedge, delta-neutral, algo, pegged, conditions) are read past on decoding and
// written empty on encoding.
struct Order {
  long long order_id = 0;
  int client_id = 0;
  long long perm_id = 0;
  std::string action;  // "BUY" / "SELL"
  OptDecimal total_quantity;
  std::string order_type;  // "MKT", "LMT", "STP", ...
  OptDecimal lmt_price;
  OptDecimal aux_price;  // the stop price of a stop order
  std::string tif;       // "DAY", "GTC", ...
  std::string oca_group;
  std::string account;
  std::string open_close;
  int origin = 0;
  std::string order_ref;
  bool transmit = true;
  long long parent_id = 0;
  bool outside_rth = false;
  bool hidden = false;
  std::string good_after_time;
  std::string good_till_date;
  bool what_if = false;
  // Flags that some broker versions want false on every order.
  bool e_trade_only = false;
  bool firm_quote_only = false;
  // Read from open orders only.
  OptDecimal filled_quantity;
  std::string algo_strategy;
  int conditions_count = 0;
  bool operator==(const Order&) const = default;
};

struct OrderState {
  std::string status;
  std::string init_margin_before;
  std::string maint_margin_before;
  std::string equity_with_loan_before;
  std::string init_margin_change;
  std::string maint_margin_change;
  std::string equity_with_loan_change;
  std::string init_margin_after;
  std::string maint_margin_after;
  std::string equity_with_loan_after;
  OptDecimal commission;
  OptDecimal min_commission;
  OptDecimal max_commission;
  std::string commission_currency;
  std::string margin_currency;  // from the full-preview version on
  std::string reject_reason;    // from the full-preview version on
  std::string warning_text;
  bool operator==(const OrderState&) const = default;
};

struct Execution {
  long long order_id = 0;
  std::string exec_id;
  std::string time;  // as the broker writes it, e.g. "20260302 09:31:05 US/Eastern"
  std::string acct_number;
  std::string exchange;
  std::string side;  // "BOT" / "SLD"
  OptDecimal shares;
  OptDecimal price;
  long long perm_id = 0;
  int client_id = 0;
  int liquidation = 0;
  OptDecimal cum_qty;
  OptDecimal avg_price;
  std::string order_ref;
  std::string ev_rule;
  OptDecimal ev_multiplier;
  std::string model_code;
  int last_liquidity = 0;
  bool pending_price_revision = false;
  std::string submitter;
  bool operator==(const Execution&) const = default;
};

struct CommissionReport {
  std::string exec_id;
  OptDecimal commission;
  std::string currency;
  OptDecimal realized_pnl;
  OptDecimal yield;
  std::optional<int> yield_redemption_date;
  bool operator==(const CommissionReport&) const = default;
};

struct Bar {
  std::string date;  // "YYYYMMDD" for daily bars, epoch seconds or "YYYYMMDD HH:MM:SS zone" for others
  OptDecimal open;
  OptDecimal high;
  OptDecimal low;
  OptDecimal close;
  OptDecimal volume;
  OptDecimal wap;
  int bar_count = 0;
  bool operator==(const Bar&) const = default;
};

struct ExecutionFilter {
  int client_id = 0;
  std::string acct_code;
  std::string time;
  std::string symbol;
  std::string sec_type;
  std::string exchange;
  std::string side;
  std::optional<int> last_n_days;    // sent from the parametrized-days version on
  std::vector<int> specific_dates;   // YYYYMMDD
  bool operator==(const ExecutionFilter&) const = default;
};

// The cancel's attributes; the manual-cancel time stays empty for API cancels.
struct OrderCancel {
  std::string manual_order_cancel_time;
  std::string ext_operator;
  std::optional<int> manual_order_indicator;
  bool operator==(const OrderCancel&) const = default;
};

struct TickAttrib {
  bool can_auto_execute = false;
  bool past_limit = false;
  bool pre_open = false;
  bool operator==(const TickAttrib&) const = default;
};

// The broker's tick-type numbers this system reads.
namespace tick {
inline constexpr int BID_SIZE = 0, BID = 1, ASK = 2, ASK_SIZE = 3, LAST = 4, LAST_SIZE = 5;
inline constexpr int CLOSE = 9, VOLUME = 8;
inline constexpr int DELAYED_BID = 66, DELAYED_ASK = 67, DELAYED_LAST = 68;
inline constexpr int DELAYED_BID_SIZE = 69, DELAYED_ASK_SIZE = 70, DELAYED_LAST_SIZE = 71;
inline constexpr int DELAYED_VOLUME = 74, DELAYED_CLOSE = 75;
// Text ticks: when the last trade happened, in unix seconds.
inline constexpr int LAST_TIMESTAMP = 45, DELAYED_LAST_TIMESTAMP = 88;
}  // namespace tick

}  // namespace orvik::broker::tws

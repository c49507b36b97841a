#pragma once
// What the strategy uses of the gateway for its common steps: one way to connect with a
// readable notice on failure, the one test that tells a broker connection failure from any
// other (the runner retries the one and not the other), account values in US dollars
// whatever the account's base currency, long positions by symbol, a one-line text of an
// order report, and a wait until a fill shows in the positions. The strategy's two failure
// kinds live here too.
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/ordered_map.hpp>

#include "orvik_trader/broker/ibkr.h"
#include "orvik_trader/config.h"
#include "orvik_trader/decimal.h"
#include "orvik_trader/error.h"
#include "orvik_trader/models.h"
#include "orvik_trader/status.h"

namespace orvik::broker {

// ---- failure kinds

// A connect that failed, as the strategy sees it: the text is the four-line notice of
// connect_ibkr_or_raise, and the failure of connect is its nested cause.
class IBKRUnavailable : public Error {
 public:
  explicit IBKRUnavailable(const std::string& message) : Error(message, "IBKRUnavailable") {}
};

// A symbol without usable broker bars at the cut-off time.
class MarketDataUnavailable : public Error {
 public:
  explicit MarketDataUnavailable(const std::string& message) : Error(message, "MarketDataUnavailable") {}
};

// The currency the strategy reasons about money in.
inline constexpr std::string_view ACCOUNT_VALUE_CURRENCY = "USD";

// ---- connecting

// Connects the gateway (connect's default time-out). A connect that fails with an
// IBKRConnectionError, a socket or other operating-system failure says the notice's four
// lines through `say`, one by one, and throws IBKRUnavailable with the whole notice, the
// failure of connect nested as its cause. Any other failure passes on unchanged.
// `context` names the step that needed the broker ("startup preflight", ...).
void connect_ibkr_or_raise(IBKRBroker& broker, const Settings& settings, const Status& say,
                           std::string_view context);

// The notice's four lines.
std::vector<std::string> ibkr_unavailable_notice(const Settings& settings, std::string_view context,
                                                 std::string_view error);
// The notice of a session TWS opened but this program refused (live without the
// acknowledgment, account pin mismatch, paper/live mismatch): the cause first, then where.
std::vector<std::string> ibkr_refused_notice(const Settings& settings, std::string_view context,
                                             std::string_view cause);

// True when the failure or any cause along its chain is an IBKRUnavailable, an
// IBKRConnectionError (or of a kind of either name), or an operating-system connection
// failure: refused, reset, aborted or broken pipe. A failure met twice ends the walk.
bool is_ibkr_connection_error(const std::exception& e);
bool is_ibkr_connection_error(std::exception_ptr e);
// A session TWS opened but this program refuses to use (IBKRSessionRefused) anywhere in the
// failure's cause chain: retrying cannot heal it, the investor has to act.
bool is_ibkr_session_refusal(const std::exception& e);

// Says "Running IBKR startup preflight at {host}:{port}.", connects a new gateway built from
// the settings through connect_ibkr_or_raise ("startup preflight"), says "IBKR startup
// preflight passed. TWS/Gateway is reachable." and disconnects in every case. Fails like
// connect_ibkr_or_raise.
void preflight_ibkr_or_raise(const Settings& settings, const Status& say, IBKRBrokerOptions options = {});

// ---- account values in US dollars (never throw; no value when not known)

// The value's exact decimal; none when it is not a finite number.
std::optional<Decimal> decimal_account_value(std::string_view value);
// Base-currency units per US dollar: the first ExchangeRate row in exactly "USD" above 0.
std::optional<Decimal> account_usd_exchange_rate_to_base(const std::vector<AccountValue>& summary);
// The tag's value in US dollars: the first readable "USD" row as it stands, else the first
// readable "CAD" or "BASE" row divided by the rate (28 digits, half-even). Currencies are
// compared exactly as the rows carry them.
std::optional<Decimal> account_value_in_usd(const std::vector<AccountValue>& summary, std::string_view tag);
std::optional<Decimal> account_available_funds(const std::vector<AccountValue>& summary);
std::optional<Decimal> account_buying_power(const std::vector<AccountValue>& summary);
std::optional<Decimal> account_total_cash_value(const std::vector<AccountValue>& summary);
std::optional<Decimal> account_net_liquidation(const std::vector<AccountValue>& summary);
std::optional<Decimal> account_gross_position_value(const std::vector<AccountValue>& summary);

// Raw texts of the tags the strategy looks at, keyed "{tag}:{currency}" ("NONE" for an
// empty currency) for rows in USD, BASE, CAD or none; a later row replaces an earlier one
// in its first place.
using AccountSnapshot = nlohmann::ordered_map<std::string, std::string>;
AccountSnapshot account_summary_snapshot(const std::vector<AccountValue>& summary);

// ---- positions

// A row of the stock the bot trades: security type "STK" (any case) or none given, in US
// dollars (or no currency given). An option, future or any other contract on the same
// symbol is not stock of it, nor is a listing of the symbol in another currency (the
// Canadian "FLAT" beside the US one): the bot's orders go to the US stock.
bool is_stock_position(const PositionSnapshot& p);
// The rows of the stock the bot trades, in broker order, one per symbol: the platform can
// report two contracts under one symbol, and one contract's row never stands for, merges
// with or replaces another's. Once a read showed one such row of a symbol, its contract id
// is the symbol's (for the process); a row of another contract id is left out. Before that
// the first contract id read is taken. Of rows of one contract (or without an id), the last
// stands.
std::vector<PositionSnapshot> stock_positions(const std::vector<PositionSnapshot>& positions);
// The rows stock_positions leaves out (other security types, other listings, a second
// contract under a symbol), in broker order.
std::vector<PositionSnapshot> other_contract_positions(const std::vector<PositionSnapshot>& positions);
// Tests: forget the contract ids learnt.
void reset_traded_contracts_for_tests();

// Long stock positions by upper-cased symbol in broker order, from stock_positions (shorts,
// flat rows, other security types and other contracts left out).
using PositionMap = nlohmann::ordered_map<std::string, PositionSnapshot>;
PositionMap ibkr_position_map(const std::vector<PositionSnapshot>& positions);

// The long stock quantity of the symbol (trimmed, upper-cased) from the gateway's positions
// (default time-out); 0 when it is not held long. Fails like positions().
Decimal ibkr_position_quantity(IBKRBroker& broker, std::string_view symbol);

// ---- orders

// "status={status}, filled={filled}, remaining={remaining}" and, when the report has errors,
// ", errors=[{'request_id': 12, 'code': 201, 'message': 'text'}, ...]". The status is the
// report's status, else its open-order state, else "no status callback"; filled and
// remaining "unknown" when empty.
std::string describe_order_report(const OrderReport& report);

struct PositionTarget {
  std::string symbol;  // upper-cased
  std::string action;
  std::string starting_quantity;
  std::string target_quantity;
  std::string final_quantity;
  std::string filled_delta_by_position;
  bool position_confirmed = false;
  double timeout_seconds = 0.0;
};

// Waits until the broker's positions show the order's effect: a BUY once the position
// rose above the start at all, anything else once it is at or below the target (start less
// the order, not below 0). Reads every 3 seconds of the gateway's clock until the time-out,
// saying each miss. A positions read that fails ends the wait with that failure.
PositionTarget wait_for_position_target(IBKRBroker& broker, std::string_view symbol, std::string_view action,
                                        const Decimal& starting_qty, const Decimal& order_qty,
                                        double timeout_seconds, const Status& say);

}  // namespace orvik::broker

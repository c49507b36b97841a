/*
 * Wraps the broker gateway in the steps the trading code repeats: connect with a readable notice,
 * sort failures, read account values and positions, and wait for a fill to show. Connect failures
 * are turned into IBKRUnavailable with the cause nested, and the chain walkers later look through
 * that nesting to classify them. Position reads go through one filter, traded_rows, so the lists,
 * the long-position map and the fill wait built on it agree on which contract a symbol means. That
 * filter keeps the only state here, a process-wide table of learnt contract ids behind a mutex.
 * The account functions work on rows already read and do not call the broker.
 */
#include "orvik_trader/broker/helpers.h"

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "orvik_trader/broker/tws/socket.h"
#include "orvik_trader/symbols.h"
#include "orvik_trader/text.h"

namespace orvik::broker {

namespace {

constexpr double POSITION_POLL_SECONDS = 3.0;

// What connect may fail with when the broker cannot be had: the gateway's own kind, and
// the operating system's (sockets included).
bool is_connect_outage(const std::exception& e) {
  if (dynamic_cast<const IBKRConnectionError*>(&e) != nullptr) return true;
  if (dynamic_cast<const std::system_error*>(&e) != nullptr) return true;
  if (dynamic_cast<const tws::SocketError*>(&e) != nullptr) return true;
  // The kind text is compared as well as the type, so an error that only carries the name, such as
  // a plain Error of kind "OSError", counts too.
  const std::string kind = error_kind(e);
  return kind == "IBKRConnectionError" || kind == "OSError";
}

// Narrower than is_connect_outage: a bare system_error with ETIMEDOUT is not matched here. Once
// connect_ibkr_or_raise has wrapped it, the IBKRUnavailable link makes the chain count anyway.
bool is_connection_errno(int code) {
  return code == ECONNREFUSED || code == ECONNRESET || code == ECONNABORTED || code == EPIPE;
}

bool is_connection_failure_link(const std::exception& e) {
  if (dynamic_cast<const IBKRUnavailable*>(&e) != nullptr) return true;
  if (dynamic_cast<const IBKRConnectionError*>(&e) != nullptr) return true;
  const std::string kind = error_kind(e);
  if (kind == "IBKRUnavailable" || kind == "IBKRConnectionError") return true;
  if (auto* sys = dynamic_cast<const std::system_error*>(&e)) {
    const std::error_category& cat = sys->code().category();
    // An error number has its errno meaning only within these categories; the same number in
    // another category would be a different failure.
    return (cat == std::system_category() || cat == std::generic_category()) && is_connection_errno(sys->code().value());
  }
  // The protocol layer's sockets: refused, or reset / aborted / broken pipe (closed).
  if (auto* sock = dynamic_cast<const tws::SocketError*>(&e)) {
    return sock->failure() == tws::SocketFailure::Refused || sock->failure() == tws::SocketFailure::Closed;
  }
  return false;
}

Decimal non_negative(const Decimal& d) { return d < Decimal(0) ? Decimal(0) : d; }

}  // namespace

// ---- connecting

std::vector<std::string> ibkr_unavailable_notice(const Settings& settings, std::string_view context,
                                                 std::string_view error) {
  return {
      fmt::format("IBKR connection failed during {}. No paper orders were placed.", context),
      fmt::format("Connection target: {}:{}, client id {}.", settings.host, settings.port, settings.client_id),
      "Please open IBKR TWS or IB Gateway in the paper account, confirm it is logged in, confirm API access is "
      "enabled on the expected port, then rerun the bot.",
      fmt::format("Original error: {}", error),
  };
}

std::vector<std::string> ibkr_refused_notice(const Settings& settings, std::string_view context,
                                             std::string_view cause) {
  // The cause says what to fix; the connection itself worked, so no advice to open TWS.
  return {
      std::string(cause),
      fmt::format("The session was refused during {}; no orders were placed. Connection target: {}:{}, client id {}.",
                  context, settings.host, settings.port, settings.client_id),
  };
}

void connect_ibkr_or_raise(IBKRBroker& broker, const Settings& settings, const Status& say,
                           std::string_view context) {
  try {
    broker.connect();
  } catch (const std::exception& e) {
    // The bare throw passes on the same exception object with its type intact, so errors that are
    // not outages reach the caller unwrapped and without a notice.
    if (!is_connect_outage(e)) throw;
    // A refusal derives from IBKRConnectionError and so passes the outage test above; it has to be
    // told apart here to get the notice that names its own cause.
    const std::vector<std::string> lines = is_ibkr_session_refusal(e)
                                               ? ibkr_refused_notice(settings, context, e.what())
                                               : ibkr_unavailable_notice(settings, context, e.what());
    std::string notice;
    for (const std::string& line : lines) {
      orvik::say(say, line);
      notice += (notice.empty() ? "" : "\n") + line;
    }
    // Works only inside the handler, because it captures the exception being handled. Keeping that
    // cause is what lets is_ibkr_session_refusal find a refusal beneath IBKRUnavailable. A wrapped
    // refusal also answers true to is_ibkr_connection_error, so a caller deciding on a retry must
    // ask both.
    std::throw_with_nested(IBKRUnavailable(notice));
  }
}

bool is_ibkr_connection_error(const std::exception& e) {
  std::set<const std::exception*> seen;
  bool found = false;
  // The visitor returns false to stop the walk, either at the first matching link or when a link's
  // address was seen before, which keeps a circular chain from looping forever.
  walk_chain(e, [&](const std::exception& link) {
    if (!seen.insert(&link).second) return false;
    found = is_connection_failure_link(link);
    return !found;
  });
  return found;
}

bool is_ibkr_session_refusal(const std::exception& e) {
  std::set<const std::exception*> seen;
  bool found = false;
  walk_chain(e, [&](const std::exception& link) {
    if (!seen.insert(&link).second) return false;
    found = dynamic_cast<const IBKRSessionRefused*>(&link) != nullptr;
    return !found;
  });
  return found;
}

bool is_ibkr_connection_error(std::exception_ptr e) {
  // Rethrowing a null exception_ptr is undefined behaviour, so null is answered first.
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return is_ibkr_connection_error(x);
  } catch (...) {
    return false;
  }
}

void preflight_ibkr_or_raise(const Settings& settings, const Status& say, IBKRBrokerOptions options) {
  orvik::say(say, fmt::format("Running IBKR startup preflight at {}:{}.", settings.host, settings.port));
  IBKRBroker broker(settings, std::move(options));
  // Declared after the broker, so it is destroyed before it and still has a live object to
  // disconnect. This covers the normal return as well as a throw from the connect. The catch-all
  // is needed because an exception leaving a destructor would end the process.
  struct Disconnect {
    IBKRBroker& b;
    ~Disconnect() {
      try {
        b.disconnect();
      } catch (...) {
      }
    }
  } disconnect_always{broker};
  connect_ibkr_or_raise(broker, settings, say, "startup preflight");
  orvik::say(say, "IBKR startup preflight passed. TWS/Gateway is reachable.");
}

// ---- account values

std::optional<Decimal> decimal_account_value(std::string_view value) {
  auto d = decimal_or_none(value);
  // Text such as "NaN" or "Infinity" can be a decimal without being an amount; dropping it here
  // keeps it out of the comparisons and the division below.
  if (d && d->is_finite()) return d;
  return std::nullopt;
}

std::optional<Decimal> account_usd_exchange_rate_to_base(const std::vector<AccountValue>& summary) {
  for (const AccountValue& row : summary) {
    if (row.tag != "ExchangeRate" || row.currency != "USD") continue;
    auto v = decimal_account_value(row.value);
    // An unreadable, zero or negative rate does not end the search, and a returned rate is above
    // zero, so account_value_in_usd can divide by it.
    if (v && *v > Decimal(0)) return v;
  }
  return std::nullopt;
}

// Two passes, so a readable USD row wins wherever it stands in the summary, even after a CAD or
// BASE row. No value means unknown and must not be read as zero.
std::optional<Decimal> account_value_in_usd(const std::vector<AccountValue>& summary, std::string_view tag) {
  for (const AccountValue& row : summary) {
    if (row.tag != tag || row.currency != "USD") continue;
    if (auto v = decimal_account_value(row.value)) return v;
  }
  std::optional<Decimal> base;
  for (const AccountValue& row : summary) {
    if (row.tag != tag || (row.currency != "CAD" && row.currency != "BASE")) continue;
    // The assignment inside the condition is intended: an unreadable row leaves base empty and the
    // search goes on, while a readable one stops it.
    if ((base = decimal_account_value(row.value))) break;
  }
  if (!base) return std::nullopt;
  auto rate = account_usd_exchange_rate_to_base(summary);
  if (!rate) return std::nullopt;
  // The rate is base units per dollar, hence a division: 1370 at a rate of 1.37 gives 1000 US
  // dollars.
  return *base / *rate;
}

std::optional<Decimal> account_available_funds(const std::vector<AccountValue>& summary) {
  return account_value_in_usd(summary, "AvailableFunds");
}
std::optional<Decimal> account_buying_power(const std::vector<AccountValue>& summary) {
  return account_value_in_usd(summary, "BuyingPower");
}
std::optional<Decimal> account_total_cash_value(const std::vector<AccountValue>& summary) {
  return account_value_in_usd(summary, "TotalCashValue");
}
std::optional<Decimal> account_net_liquidation(const std::vector<AccountValue>& summary) {
  return account_value_in_usd(summary, "NetLiquidation");
}
std::optional<Decimal> account_gross_position_value(const std::vector<AccountValue>& summary) {
  return account_value_in_usd(summary, "GrossPositionValue");
}

AccountSnapshot account_summary_snapshot(const std::vector<AccountValue>& summary) {
  // The views point at string literals, which live as long as the program, so a static set of them
  // stays valid.
  static const std::set<std::string_view> TAGS{
      "BuyingPower",    "CashBalance",      "ExchangeRate",       "AvailableFunds",          "NetLiquidation",
      "TotalCashValue", "ExcessLiquidity", "TotalCashBalance", "GrossPositionValue", "NetLiquidationByCurrency"};
  static const std::set<std::string_view> CURRENCIES{"USD", "BASE", "CAD", ""};
  AccountSnapshot out;
  for (const AccountValue& row : summary) {
    if (!TAGS.count(row.tag) || !CURRENCIES.count(row.currency)) continue;
    out[row.tag + ":" + (row.currency.empty() ? std::string("NONE") : row.currency)] = row.value;
  }
  return out;
}

// ---- positions

bool is_stock_position(const PositionSnapshot& p) {
  const std::string type = ascii_upper(trim(p.sec_type));
  const std::string currency = ascii_upper(trim(p.currency));
  return (type.empty() || type == "STK") && (currency.empty() || currency == "USD");
}

namespace {

// The contract id of each symbol's traded stock, learnt from reads that showed one row.
struct TradedContracts {
  std::mutex mutex;
  // Keyed by trimmed, upper-cased symbol. An entry is written once and stays until the test reset.
  std::map<std::string, long long> by_symbol;
};
TradedContracts& traded_contracts() {
  static TradedContracts t;
  return t;
}

// Per row: whether it is the traded stock's row of its symbol.
std::vector<bool> traded_rows(const std::vector<PositionSnapshot>& positions) {
  // By account and symbol: a login with several accounts reports the stock once per account.
  std::map<std::pair<std::string, std::string>, std::vector<std::size_t>> rows_of;
  // Rows that are not the stock are never grouped, so their flag stays false. A group exists only
  // once a row was added to it, which is why front() below is valid.
  for (std::size_t i = 0; i < positions.size(); ++i)
    if (is_stock_position(positions[i]))
      rows_of[{positions[i].account, ascii_upper(trim(positions[i].symbol))}].push_back(i);
  std::vector<bool> out(positions.size(), false);
  TradedContracts& t = traded_contracts();
  std::lock_guard lock(t.mutex);
  for (const auto& [key, rows] : rows_of) {
    const std::string& symbol = key.second;
    const long long first_id = positions[rows.front()].con_id;
    // Learnt once: when the traded stock is sold and only another contract is left, that
    // one's id must not take its place.
    if (rows.size() == 1 && first_id > 0) t.by_symbol.try_emplace(symbol, first_id);
    // Zero means no id is known. With nothing learnt and rows of ids 111 and 222, 111 is taken for
    // this read only and not stored, since two rows do not prove which is traded. Had 222 been
    // learnt earlier, the second row would be chosen instead.
    long long traded = 0;
    if (const auto known = t.by_symbol.find(symbol); known != t.by_symbol.end()) {
      traded = known->second;
    } else {
      for (std::size_t i : rows)
        if (positions[i].con_id > 0 && traded == 0) traded = positions[i].con_id;
    }
    // Rows without a contract id are no other contract: the last of the traded ones stands,
    // as a later report of one contract replaces its earlier one.
    std::optional<std::size_t> chosen;
    for (std::size_t i : rows) {
      const long long id = positions[i].con_id;
      if (traded == 0 || id == 0 || id == traded) chosen = i;
    }
    // Nothing is chosen when the learnt contract has no row: with 111 learnt and only 222 left,
    // the symbol yields no stock row and counts as not held.
    if (chosen) out[*chosen] = true;
  }
  return out;
}

}  // namespace

std::vector<PositionSnapshot> stock_positions(const std::vector<PositionSnapshot>& positions) {
  const std::vector<bool> traded = traded_rows(positions);
  std::vector<PositionSnapshot> out;
  for (std::size_t i = 0; i < positions.size(); ++i)
    if (traded[i]) out.push_back(positions[i]);
  return out;
}

// Non-stock rows come through here as well, because traded_rows never marks them. The call runs
// the filter afresh and so can itself learn ids.
std::vector<PositionSnapshot> other_contract_positions(const std::vector<PositionSnapshot>& positions) {
  const std::vector<bool> traded = traded_rows(positions);
  std::vector<PositionSnapshot> out;
  for (std::size_t i = 0; i < positions.size(); ++i)
    if (!traded[i]) out.push_back(positions[i]);
  return out;
}

void reset_traded_contracts_for_tests() {
  std::lock_guard lock(traded_contracts().mutex);
  traded_contracts().by_symbol.clear();
}

PositionMap ibkr_position_map(const std::vector<PositionSnapshot>& positions) {
  PositionMap out;
  for (const PositionSnapshot& p : stock_positions(positions)) {
    // Shorts and flat rows are dropped, so a symbol missing from the map means not held long,
    // which ibkr_position_quantity reports as 0.
    if (p.quantity > Decimal(0)) out[ascii_upper(p.symbol)] = p;
  }
  return out;
}

// Makes a fresh positions request on each call, so it can block and throw as that request does.
Decimal ibkr_position_quantity(IBKRBroker& broker, std::string_view symbol) {
  const PositionMap held = ibkr_position_map(broker.positions());
  auto it = held.find(normalize_symbol(symbol));
  return it == held.end() ? Decimal(0) : it->second.quantity;
}

// ---- orders

std::string describe_order_report(const OrderReport& report) {
  // One branch creates a new string, so the whole expression is a temporary; binding it to a const
  // reference keeps it alive until the function returns.
  const std::string& status = !report.status.empty()         ? report.status
                              : !report.state_status.empty() ? report.state_status
                                                             : std::string("no status callback");
  std::string out = fmt::format("status={}, filled={}, remaining={}", status,
                                report.filled.empty() ? "unknown" : report.filled,
                                report.remaining.empty() ? "unknown" : report.remaining);
  if (!report.errors.empty()) {
    out += ", errors=[";
    for (std::size_t i = 0; i < report.errors.size(); ++i) {
      const ErrorRow& e = report.errors[i];
      // Doubled braces print as single ones. Only the message goes through python_repr, which
      // supplies its quotes.
      out += fmt::format("{}{{'request_id': {}, 'code': {}, 'message': {}}}", i ? ", " : "", e.request_id, e.code,
                         python_repr(e.message));
    }
    out += "]";
  }
  return out;
}

PositionTarget wait_for_position_target(IBKRBroker& broker, std::string_view symbol, std::string_view action,
                                        const Decimal& starting_qty, const Decimal& order_qty,
                                        double timeout_seconds, const Status& say) {
  Clock& clock = broker.clock();
  const std::string sym = normalize_symbol(symbol);
  const std::string side = ascii_upper(trim(action));
  const bool buy = side == "BUY";
  // A BUY of 5 from 10 aims at 15; a SELL of 5 from 3 aims at 0, not -2.
  const Decimal target = buy ? starting_qty + order_qty : non_negative(starting_qty - order_qty);
  const double deadline = clock.monotonic() + timeout_seconds;

  // Read once before the loop, so a time-out of zero still reports a real position.
  Decimal latest = ibkr_position_quantity(broker, sym);
  while (clock.monotonic() < deadline) {
    latest = ibkr_position_quantity(broker, sym);
    // A partial fill is enough for a BUY: from 10 with target 15, a reading of 11 ends the wait as
    // confirmed with a delta of 1. A SELL has to reach its target.
    if (buy && latest > starting_qty) break;
    if (side == "SELL" && latest <= target) break;
    orvik::say(say, fmt::format("Waiting for IBKR position confirmation for {}. Current={}, start={}, target={}.", sym,
                                latest.to_string(), starting_qty.to_string(), target.to_string()));
    // The pause is not cut short at the deadline: with quick reads, a 10 second time-out reads at
    // 0, 3, 6 and 9 and returns at about 12.
    clock.sleep(Seconds(POSITION_POLL_SECONDS));
  }

  PositionTarget out;
  out.symbol = sym;
  out.action = std::string(action);
  out.starting_quantity = starting_qty.to_string();
  out.target_quantity = target.to_string();
  out.final_quantity = latest.to_string();
  // Judged again from the last reading, because the loop may have ended by the deadline and not by
  // a match.
  out.position_confirmed = buy ? latest > starting_qty : latest <= target;
  // Measures the movement of the whole position, not of this order alone. A move the wrong way
  // counts as 0: a BUY that sees 10 become 8 reports 0.
  out.filled_delta_by_position = (buy ? non_negative(latest - starting_qty) : non_negative(starting_qty - latest)).to_string();
  out.timeout_seconds = timeout_seconds;
  return out;
}

}  // namespace orvik::broker

#include "orvik_trader/broker/helpers.h"

#include <cerrno>
#include <chrono>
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
  const std::string kind = error_kind(e);
  return kind == "IBKRConnectionError" || kind == "OSError";
}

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
    if (!is_connect_outage(e)) throw;
    const std::vector<std::string> lines = is_ibkr_session_refusal(e)
                                               ? ibkr_refused_notice(settings, context, e.what())
                                               : ibkr_unavailable_notice(settings, context, e.what());
    std::string notice;
    for (const std::string& line : lines) {
      orvik::say(say, line);
      notice += (notice.empty() ? "" : "\n") + line;
    }
    std::throw_with_nested(IBKRUnavailable(notice));
  }
}

bool is_ibkr_connection_error(const std::exception& e) {
  std::set<const std::exception*> seen;
  bool found = false;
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
  if (d && d->is_finite()) return d;
  return std::nullopt;
}

std::optional<Decimal> account_usd_exchange_rate_to_base(const std::vector<AccountValue>& summary) {
  for (const AccountValue& row : summary) {
    if (row.tag != "ExchangeRate" || row.currency != "USD") continue;
    auto v = decimal_account_value(row.value);
    if (v && *v > Decimal(0)) return v;
  }
  return std::nullopt;
}

std::optional<Decimal> account_value_in_usd(const std::vector<AccountValue>& summary, std::string_view tag) {
  for (const AccountValue& row : summary) {
    if (row.tag != tag || row.currency != "USD") continue;
    if (auto v = decimal_account_value(row.value)) return v;
  }
  std::optional<Decimal> base;
  for (const AccountValue& row : summary) {
    if (row.tag != tag || (row.currency != "CAD" && row.currency != "BASE")) continue;
    if ((base = decimal_account_value(row.value))) break;
  }
  if (!base) return std::nullopt;
  auto rate = account_usd_exchange_rate_to_base(summary);
  if (!rate) return std::nullopt;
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
  return type.empty() || type == "STK";
}

std::vector<PositionSnapshot> stock_positions(const std::vector<PositionSnapshot>& positions) {
  std::vector<PositionSnapshot> out;
  for (const PositionSnapshot& p : positions)
    if (is_stock_position(p)) out.push_back(p);
  return out;
}

PositionMap ibkr_position_map(const std::vector<PositionSnapshot>& positions) {
  PositionMap out;
  for (const PositionSnapshot& p : positions) {
    if (is_stock_position(p) && p.quantity > Decimal(0)) out[ascii_upper(p.symbol)] = p;
  }
  return out;
}

Decimal ibkr_position_quantity(IBKRBroker& broker, std::string_view symbol) {
  const PositionMap held = ibkr_position_map(broker.positions());
  auto it = held.find(normalize_symbol(symbol));
  return it == held.end() ? Decimal(0) : it->second.quantity;
}

// ---- orders

std::string describe_order_report(const OrderReport& report) {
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
  const Decimal target = buy ? starting_qty + order_qty : non_negative(starting_qty - order_qty);
  const double deadline = clock.monotonic() + timeout_seconds;

  Decimal latest = ibkr_position_quantity(broker, sym);
  while (clock.monotonic() < deadline) {
    latest = ibkr_position_quantity(broker, sym);
    if (buy && latest > starting_qty) break;
    if (side == "SELL" && latest <= target) break;
    orvik::say(say, fmt::format("Waiting for IBKR position confirmation for {}. Current={}, start={}, target={}.", sym,
                                latest.to_string(), starting_qty.to_string(), target.to_string()));
    clock.sleep(Seconds(POSITION_POLL_SECONDS));
  }

  PositionTarget out;
  out.symbol = sym;
  out.action = std::string(action);
  out.starting_quantity = starting_qty.to_string();
  out.target_quantity = target.to_string();
  out.final_quantity = latest.to_string();
  out.position_confirmed = buy ? latest > starting_qty : latest <= target;
  out.filled_delta_by_position = (buy ? non_negative(latest - starting_qty) : non_negative(starting_qty - latest)).to_string();
  out.timeout_seconds = timeout_seconds;
  return out;
}

}  // namespace orvik::broker

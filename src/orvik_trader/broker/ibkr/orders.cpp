// Orders at the broker: placing behind the BUY backstop and the live rules, previews,
// protective stops, report waits, cancels and the open-order listings.
#include <algorithm>

#include "orvik_trader/broker/contracts.h"
#include "orvik_trader/broker/ibkr/internal.h"
#include "orvik_trader/broker/orders.h"
#include "orvik_trader/symbols.h"
#include "orvik_trader/text.h"

namespace orvik::broker {

using detail::bool_text;

namespace {

const char* const NO_ORDER_ID = "No order id is available. Connect before placing orders.";
// How long a report wait gives a working order's final status to follow the error that
// refused it.
constexpr double FINAL_STATUS_GRACE_S = 1.0;

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool is_preview(const OpenOrderRow& row) { return row.what_if || ends_with(row.order_ref, WHATIF_REF_SUFFIX); }

bool terminal_ci(std::string_view status) {
  std::string s = ascii_lower(trim(status));
  return s == "filled" || s == "inactive" || s == "cancelled" || s == "apicancelled";
}

std::string two_places(const Decimal& d) { return d.quantize(Decimal::from_string("0.01")).to_string(); }

// Real time left until a deadline, clamped to a poll step.
double step_left(detail::SteadyTime deadline, double lo, double hi) {
  double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
  return std::clamp(left, lo, hi);
}

OpenOrderListRow list_row(const OpenOrderRow& r, const std::string& status) {
  return OpenOrderListRow{r.order_id, r.symbol,    r.action,  r.order_type, r.total_quantity, r.stop_price,
                          status,     r.order_ref, r.perm_id, r.what_if,    r.client_id};
}

}  // namespace

void IBKRBroker::check_order_quantity(std::int64_t quantity, std::string_view what) const {
  if (quantity <= 0) {
    throw ValueError("Order quantity must be a whole number of shares above 0 (" + std::string(what) + ": " +
                     std::to_string(quantity) + "); nothing was sent.");
  }
}

long long IBKRBroker::place(const std::string& symbol, const tws::Order& order_in, bool drop_open_row) {
  IBKRApp& app = *app_;
  long long id;
  {
    std::lock_guard lock(app.mutex_);
    if (!app.next_order_id_) throw IBKRConnectionError(NO_ORDER_ID);
    id = *app.next_order_id_;
    if (id <= 0 || id >= READ_REQUEST_ID_BASE) {
      throw IBKRConnectionError("TWS granted order id " + std::to_string(id) +
                                ", outside the range this gateway keeps for orders. Reconnect (or reset the API "
                                "order ids in TWS) before placing orders.");
    }
    app.order_status_ready_by_id_[id] = {};
    app.order_errors_by_id_[id] = {};
    app.error_mark_by_id_[id] = 0;
    if (drop_open_row) app.open_orders_by_id_.erase(OrderKey::of(app.own_client_id_, id, 0));
    app.next_order_id_ = id + 1;
  }
  tws::Order order = order_in;
  order.order_id = id;
  if (settings_.account) order.account = trim(*settings_.account);
  app.client().placeOrder(id, stock_contract(symbol), order);
  return id;
}

long long IBKRBroker::place_signal_order(const TradeSignal& signal, bool transmit) {
  check_order_quantity(signal.quantity, signal.symbol);
  if (transmit) {
    settings_.validate_for_order_transmission();
    if (signal.side == OrderSide::BUY) {
      const RiskLimits& risk = settings_.risk;
      const std::string qty = std::to_string(signal.quantity);
      if (risk.max_order_shares > 0 && signal.quantity > risk.max_order_shares) {
        throw ValueError("BUY backstop: " + signal.symbol + " quantity " + qty + " exceeds MAX_ORDER_SHARES " +
                         std::to_string(risk.max_order_shares) + " (.env) — refusing to transmit.");
      }
      if (signal.limit_price) {
        Decimal notional = *signal.limit_price * Decimal(static_cast<long long>(signal.quantity));
        if (risk.max_order_notional_usd > Decimal(0) && notional > risk.max_order_notional_usd) {
          throw ValueError("BUY backstop: " + signal.symbol + " notional " + two_places(notional) +
                           " exceeds MAX_ORDER_NOTIONAL_USD " + risk.max_order_notional_usd.to_string() +
                           " (.env) — refusing to transmit.");
        }
        if (risk.max_order_pct_of_account > Decimal(0)) {
          const std::string pct = risk.max_order_pct_of_account.to_string();
          if (!buy_backstop_equity_usd || !(*buy_backstop_equity_usd > Decimal(0))) {
            throw ValueError("BUY backstop: " + signal.symbol + " — the account value was not read this session, so the " +
                             pct + "%-of-account limit (MAX_ORDER_PCT_OF_ACCOUNT) cannot be checked — refusing to "
                                   "transmit.");
          }
          Decimal cap = *buy_backstop_equity_usd * risk.max_order_pct_of_account / Decimal(100);
          if (notional > cap) {
            throw ValueError("BUY backstop: " + signal.symbol + " notional " + two_places(notional) + " exceeds " +
                             pct + "% of the account value (" + two_places(cap) + " of " +
                             two_places(*buy_backstop_equity_usd) + "; MAX_ORDER_PCT_OF_ACCOUNT) — refusing to transmit.");
          }
        }
      }
    }
  }
  if (signal.outside_regular_trading_hours && signal.order_kind == OrderKind::MARKET) {
    throw ValueError("Extended-hours orders must use limit orders.");
  }
  if (!app_->next_order_id()) throw IBKRConnectionError(NO_ORDER_ID);
  const std::string ref = settings_.order_ref_prefix + ":" + std::string(to_string(signal.bot));
  tws::Order order;
  if (signal.order_kind == OrderKind::LIMIT) {
    if (!signal.limit_price) throw ValueError("limit_price is required for limit orders");
    order = limit_order(signal.side, signal.quantity, *signal.limit_price, signal.time_in_force, ref, transmit,
                        signal.outside_regular_trading_hours);
  } else {
    order = market_order(signal.side, signal.quantity, signal.time_in_force, ref, transmit);
  }
  return place(signal.symbol, order, false);
}

WhatIfResult IBKRBroker::whatif_order(const std::string& symbol, OrderSide side, std::int64_t quantity,
                                      const Decimal& limit_price, double timeout_seconds) {
  check_order_quantity(quantity, symbol);
  if (!app_->next_order_id()) throw IBKRConnectionError(NO_ORDER_ID);
  tws::Order order = limit_order(side, quantity, limit_price, TimeInForce::DAY,
                                 settings_.order_ref_prefix + std::string(WHATIF_REF_SUFFIX), true);
  order.what_if = true;
  order.transmit = true;
  const long long id = place(symbol, order, true);
  IBKRApp& app = *app_;
  auto deadline = detail::deadline_after(timeout_seconds);
  std::unique_lock lock(app.mutex_);
  auto& flag = app.order_status_ready_by_id_[id];
  auto answered = [&] {
    auto it = app.open_orders_by_id_.find(OrderKey::of(app.own_client_id_, id, 0));
    if (it != app.open_orders_by_id_.end() &&
        (!it->second.maint_margin_after.empty() || !it->second.maint_margin_before.empty() ||
         !it->second.maint_margin_change.empty())) {
      return true;
    }
    const auto& errors = app.order_errors_by_id_[id];
    return std::any_of(errors.begin(), errors.end(), [](const ErrorRow& e) { return !is_informational(e.code); });
  };
  while (std::chrono::steady_clock::now() < deadline) {
    app.wait_locked(lock, step_left(deadline, 0.05, 0.5), [&] { return flag.raised; });
    flag.raised = false;
    if (answered() || app.session_gone_locked()) break;
  }
  WhatIfResult res;
  res.order_id = id;
  res.symbol = normalize_symbol(symbol);
  res.quantity = quantity;
  if (auto it = app.open_orders_by_id_.find(OrderKey::of(app.own_client_id_, id, 0)); it != app.open_orders_by_id_.end()) {
    const OpenOrderRow& r = it->second;
    res.maint_margin_change = r.maint_margin_change;
    res.init_margin_change = r.init_margin_change;
    res.equity_with_loan_change = r.equity_with_loan_change;
    res.maint_margin_before = r.maint_margin_before;
    res.equity_with_loan_before = r.equity_with_loan_before;
    res.maint_margin_after = r.maint_margin_after;
    res.equity_with_loan_after = r.equity_with_loan_after;
    res.commission = r.commission;
  }
  res.errors = app.order_errors_by_id_[id];
  return res;
}

long long IBKRBroker::place_stock_stop_order(const std::string& symbol, std::int64_t quantity,
                                             const Decimal& stop_price, bool transmit, const std::string& order_ref,
                                             bool outside_regular_trading_hours) {
  check_order_quantity(quantity, symbol);
  if (transmit) settings_.validate_for_order_transmission();
  if (!app_->next_order_id()) throw IBKRConnectionError(NO_ORDER_ID);
  const std::string ref = order_ref.empty() ? settings_.order_ref_prefix + std::string(STOP_REF_SUFFIX) : order_ref;
  return place(symbol,
               stop_order(OrderSide::SELL, quantity, stop_price, TimeInForce::GOOD_TIL_CANCELLED, ref, transmit,
                          outside_regular_trading_hours),
               false);
}

void IBKRBroker::request_open_orders() {
  try {
    app_->client().reqAllOpenOrders();
  } catch (...) {
    try {
      app_->client().reqOpenOrders();
    } catch (...) {
    }
  }
}

OrderReport IBKRBroker::build_report(long long order_id, bool observed_update) const {
  IBKRApp& app = *app_;
  std::lock_guard lock(app.mutex_);
  OrderReport rep;
  rep.order_id = order_id;
  rep.observed_update = observed_update;
  const OrderKey key = OrderKey::of(app.own_client_id_, order_id, 0);
  if (auto s = app.order_status_by_id_.find(key); s != app.order_status_by_id_.end()) {
    const OrderStatusRow& r = s->second;
    rep.status_seen = true;
    rep.status = r.status;
    rep.filled = r.filled;
    rep.remaining = r.remaining;
    rep.average_fill_price = r.average_fill_price;
    rep.last_fill_price = r.last_fill_price;
    rep.why_held = r.why_held;
    rep.market_cap_price = r.market_cap_price;
    rep.perm_id = std::to_string(r.perm_id);
    rep.parent_id = std::to_string(r.parent_id);
    rep.client_id = std::to_string(r.client_id);
  }
  if (auto o = app.open_orders_by_id_.find(key); o != app.open_orders_by_id_.end()) {
    const OpenOrderRow& r = o->second;
    rep.open_order_seen = true;
    rep.symbol = r.symbol;
    rep.action = r.action;
    rep.order_type = r.order_type;
    rep.total_quantity = r.total_quantity;
    rep.limit_price = r.limit_price;
    rep.stop_price = r.stop_price;
    rep.time_in_force = r.time_in_force;
    rep.outside_regular_trading_hours = bool_text(r.outside_regular_trading_hours);
    rep.transmit = bool_text(r.transmit);
    rep.order_ref = r.order_ref;
    rep.state_status = r.state_status;
    rep.state_warning = r.state_warning;
    rep.what_if = r.what_if;
  }
  if (auto e = app.order_errors_by_id_.find(order_id); e != app.order_errors_by_id_.end()) rep.errors = e->second;
  if (auto x = app.executions_by_order_id_.find(order_id); x != app.executions_by_order_id_.end()) {
    rep.executions = x->second;
  }
  return rep;
}

OrderReport IBKRBroker::wait_for_order_report(long long order_id, double timeout_seconds, bool ignore_warnings) {
  IBKRApp& app = *app_;
  auto deadline = detail::deadline_after(timeout_seconds);
  bool observed = false;
  {
    std::unique_lock lock(app.mutex_);
    auto& flag = app.order_status_ready_by_id_[order_id];
    auto& errors = app.order_errors_by_id_[order_id];
    // Errors that an earlier wait already saw, or that came before the request this wait
    // follows (an earlier cancel's 202, an old rejection), do not end this wait.
    auto mark_it = app.error_mark_by_id_.find(order_id);
    std::size_t mark = mark_it != app.error_mark_by_id_.end() ? mark_it->second : errors.size();
    // A working order's refusal (201 after it was taken) comes before its final status:
    // the status it had when the error came, and how long its successor may take.
    std::optional<OrderStatusRow> status_at_error;
    std::optional<detail::SteadyTime> final_status_by;
    auto done = [&] {
      auto s = app.order_status_by_id_.find(OrderKey::of(app.own_client_id_, order_id, 0));
      if (s != app.order_status_by_id_.end()) {
        if (TERMINAL_ORDER_STATUSES.count(s->second.status)) return true;
        auto remaining = decimal_or_none(s->second.remaining);
        auto filled = decimal_or_none(s->second.filled);
        if (remaining && filled && !remaining->is_nan() && !filled->is_nan() && *remaining <= Decimal(0) &&
            *filled > Decimal(0)) {
          return true;
        }
      }
      // The platform's informational messages (an order that waits for the open, an
      // attribute its type ignores) say nothing of the order's fate: they never end the
      // wait, asked or not, or a stop placed before the open would be read unconfirmed.
      (void)ignore_warnings;
      bool refused = false;
      for (std::size_t i = std::min(mark, errors.size()); i < errors.size(); ++i) {
        if (!is_informational(errors[i].code)) refused = true;
      }
      if (!refused) return false;
      if (s == app.order_status_by_id_.end()) return true;
      // Taken, then refused: a report that stops here would show the order working.
      if (!final_status_by) {
        status_at_error = s->second;
        final_status_by = std::min(deadline, detail::deadline_after(FINAL_STATUS_GRACE_S));
        return false;
      }
      return !(s->second == *status_at_error) || std::chrono::steady_clock::now() >= *final_status_by;
    };
    do {
      app.wait_locked(lock, step_left(deadline, 0.05, 0.5), [&] { return flag.raised; });
      observed = observed || flag.raised;
      flag.raised = false;
      if (done() || app.session_gone_locked()) break;
    } while (std::chrono::steady_clock::now() < deadline);
    app.error_mark_by_id_[order_id] = errors.size();
  }
  return build_report(order_id, observed);
}

OrderReport IBKRBroker::cancel_order(long long order_id, double timeout_seconds) {
  {
    std::lock_guard lock(app_->mutex_);
    app_->error_mark_by_id_[order_id] = app_->order_errors_by_id_[order_id].size();
  }
  app_->client().cancelOrder(order_id, tws::OrderCancel{});
  return wait_for_order_report(order_id, timeout_seconds, true);
}

OpenOrdersSnapshot IBKRBroker::open_orders_snapshot(double wait_seconds) {
  IBKRApp& app = *app_;
  {
    std::lock_guard lock(app.mutex_);
    app.open_order_end_event_.raised = false;
    app.open_orders_snapshot_.emplace();
    app.open_orders_dropped_ = false;
  }
  request_open_orders();
  OpenOrdersSnapshot out;
  std::map<OrderKey, OpenOrderRow> rows;
  {
    std::unique_lock lock(app.mutex_);
    bool complete = app.wait_locked(lock, wait_seconds, [&] { return app.open_order_end_event_.raised; });
    if (complete) {
      // Rows may still trail the first end marker (TWS can send it more than once).
      auto cap = detail::deadline_after(std::max(1.0, wait_seconds));
      for (;;) {
        std::size_t count = app.open_orders_snapshot_->size();
        app.open_order_end_event_.raised = false;
        app.wait_locked(lock, 0.5, [&] { return app.open_order_end_event_.raised; });
        if (app.session_gone_locked()) {
          complete = false;
          break;
        }
        bool quiet = !app.open_order_end_event_.raised && app.open_orders_snapshot_->size() == count;
        if (quiet) break;
        if (std::chrono::steady_clock::now() >= cap) {
          complete = false;
          break;
        }
      }
    }
    rows = std::move(*app.open_orders_snapshot_);
    app.open_orders_snapshot_.reset();
    // An open order that did not decode is missing from the rows: the listing is partial.
    out.complete = complete && !app.open_orders_dropped_;
    app.open_orders_dropped_ = false;
  }
  for (const auto& [key, r] : rows) out.rows.push_back(list_row(r, r.state_status));
  return out;
}

namespace {

// The snapshot's view, or when it saw nothing and did not finish, whatever the table holds
// after asking again.
void wait_for_any_open_order(IBKRBroker& broker, IBKRApp& app, double wait_seconds) {
  broker.request_open_orders();
  auto deadline = detail::deadline_after(wait_seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!app.open_orders().empty()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

std::vector<OpenOrderListRow> IBKRBroker::list_open_orders(double wait_seconds) {
  return open_orders_listing(wait_seconds).rows;
}

OpenOrdersSnapshot IBKRBroker::open_orders_listing(double wait_seconds) {
  OpenOrdersSnapshot snap = open_orders_snapshot(std::max(wait_seconds, 2.0));
  if (!snap.complete && snap.rows.empty()) wait_for_any_open_order(*this, *app_, wait_seconds);
  auto table = app_->open_orders();
  auto statuses = app_->order_statuses();
  std::vector<OpenOrderListRow> out;
  std::set<OrderKey> listed;
  for (auto& row : snap.rows) {
    OrderKey key = OrderKey::of(row.client_id, row.order_id, row.perm_id);
    listed.insert(key);
    if (row.what_if || ends_with(row.order_ref, WHATIF_REF_SUFFIX)) continue;
    if (auto s = statuses.find(key); s != statuses.end() && !s->second.status.empty()) row.status = s->second.status;
    out.push_back(row);
  }
  for (const auto& [key, r] : table) {
    if (listed.count(key) || is_preview(r)) continue;
    std::string status = r.state_status;
    if (auto s = statuses.find(key); s != statuses.end() && !s->second.status.empty()) status = s->second.status;
    // A complete listing that lacks an order proves it is not working at the broker,
    // whatever its last status said (a stop cancelled in TWS while we were away).
    if (snap.complete && !terminal_ci(status)) status = std::string(NOT_OPEN_STATUS);
    out.push_back(list_row(r, status));
  }
  return {std::move(out), snap.complete};
}

std::vector<CancelResultRow> IBKRBroker::cancel_open_buy_orders(const std::string& order_ref_contains,
                                                                double wait_seconds) {
  OpenOrdersSnapshot snap = open_orders_snapshot(std::max(wait_seconds, 2.0));
  if (!snap.complete && snap.rows.empty()) wait_for_any_open_order(*this, *app_, wait_seconds);
  auto table = app_->open_orders();
  auto statuses = app_->order_statuses();
  std::vector<OrderKey> keys;
  std::set<OrderKey> seen;
  for (const auto& r : snap.rows) {
    OrderKey key = OrderKey::of(r.client_id, r.order_id, r.perm_id);
    if (seen.insert(key).second) keys.push_back(key);
  }
  if (!snap.complete) {
    for (const auto& [key, r] : table) {
      if (seen.insert(key).second) keys.push_back(key);
    }
  }
  std::vector<CancelResultRow> out;
  for (const auto& key : keys) {
    auto it = table.find(key);
    if (it == table.end()) continue;
    const OpenOrderRow& r = it->second;
    if (ascii_upper(r.action) != "BUY" || is_preview(r)) continue;
    if (!order_ref_contains.empty() && r.order_ref.find(order_ref_contains) == std::string::npos) continue;
    std::string status = r.state_status;
    if (auto s = statuses.find(key); s != statuses.end() && !s->second.status.empty()) status = s->second.status;
    if (terminal_ci(status)) continue;
    if (r.order_id == 0) {
      out.push_back({0, r.symbol, r.order_ref,
                     "cancel_failed: placed by hand in TWS (perm id " + std::to_string(r.perm_id) +
                         "); the API cannot cancel it, cancel it in TWS"});
      continue;
    }
    if (r.client_id != app_->own_client_id()) {
      // A cancel by this id would reach this session's own order of the same number.
      out.push_back({r.order_id, r.symbol, r.order_ref,
                     "cancel_failed: placed by API client " + std::to_string(r.client_id) +
                         "; cancel it from that program or in TWS"});
      continue;
    }
    try {
      OrderReport rep = cancel_order(r.order_id, 5.0);
      out.push_back({r.order_id, r.symbol, r.order_ref, rep.status});
    } catch (const std::exception& e) {
      out.push_back({r.order_id, r.symbol, r.order_ref, std::string("cancel_failed: ") + e.what()});
    }
  }
  return out;
}

}  // namespace orvik::broker

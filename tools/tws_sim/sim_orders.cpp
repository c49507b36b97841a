// The simulator's order state machine: placement, what-if previews, rejections, fills
// and partial fills, cancels, listings, executions and commission reports; the record of
// sells the shares held cannot cover; stock splits.
#include <algorithm>
#include <cstdio>

#include "tws_sim/sim_conn.h"

namespace orvik::tws_sim {

namespace tws = broker::tws;

namespace {

// These four statuses end an order. Any other, PendingSubmit included, counts as still working, so
// the order can be modified, cancelled, filled or split.
bool is_terminal(const std::string& status) {
  return status == "Filled" || status == "Cancelled" || status == "ApiCancelled" || status == "Inactive";
}

// A missing size, or one that to_int64 cannot give, counts as 0, so such an order has nothing left
// to fill.
std::int64_t whole(const OptDecimal& d) {
  if (!d) return 0;
  auto v = d->to_int64();
  return v ? *v : 0;
}

// Commission of a fill: half a cent a share, at least 1.00, in cents rounded half up.
std::string commission_text(std::int64_t shares) {
  // Works in thousandths of a dollar to keep the half cents exact: 333 shares give 1665, then
  // (1665 + 5) / 10 = 167 cents, "1.67". Below 200 shares the minimum applies.
  std::int64_t millis = shares * 5;
  std::int64_t cents = millis < 1000 ? 100 : (millis + 5) / 10;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld.%02lld", static_cast<long long>(cents / 100), static_cast<long long>(cents % 100));
  return buf;
}

// How long after a refusal of an order it took the platform's final status follows.
constexpr std::chrono::milliseconds REFUSAL_STATUS_GAP{300};

std::string amount_text(const OptDecimal& d) { return d ? d->to_string() : std::string(); }

// A contract as the platform reports it back: with its contract id and local symbol.
tws::Contract reported(const tws::Contract& c) {
  // Works on a copy, so the contract stored with the order stays as the client sent it. The
  // contract id is replaced even when the client gave one, while a local symbol or trading class
  // it gave is kept.
  tws::Contract r = c;
  r.con_id = Simulator::contract_id(r.symbol);
  if (r.local_symbol.empty()) r.local_symbol = r.symbol;
  if (r.trading_class.empty() && r.sec_type == "STK") r.trading_class = "NMS";
  if (!r.strike) r.strike = Decimal(0);
  r.primary_exchange.clear();
  return r;
}

// The platform ignores the outside-hours flag of a stop or a market order: such an order
// waits for the regular session, whatever the flag says (and warns so with 2109).
bool honours_outside_rth(const tws::Order& order) {
  // Both the status given at placement and the matching in match_all rest on this test, so an
  // order that waits at one waits at the other.
  return order.outside_rth && order.order_type != "STP" && order.order_type != "MKT";
}

}  // namespace

// Goes to every started, open connection that carries the order's client id. If there is none, the
// message is dropped, though the order and its fills stay recorded for later listings.
void Simulator::send_to_owner(const SimOrder& o, const tws::ServerMessage& message) {
  for (auto& c : conns_) {
    if (c->started && !c->closed && c->client_id == o.client_id) send(*c, message);
  }
}

// The open-order and status messages of an order, to one connection or to its owner.
void Simulator::report_order(Conn* conn, const SimOrder& o) {
  // The stored order holds what the client sent, so the ids are filled in from the simulator's own
  // record before it goes out.
  tws::OpenOrder open;
  open.contract = reported(o.contract);
  open.order = o.order;
  open.order.order_id = o.order_id;
  open.order.client_id = o.client_id;
  open.order.perm_id = o.perm_id;
  // The filled quantity is left out here; it travels in the status message below, and in the order
  // itself only for completed orders.
  open.order.filled_quantity.reset();
  open.state.status = o.status;
  std::int64_t total = whole(o.order.total_quantity);
  OptDecimal avg;
  // The average is the money traded over the shares filled: 100 at 10.00 and 50 at 13.00 give 1650
  // / 150 = 11.00. With nothing filled there is no division, and the status reports 0.
  if (o.filled > 0) avg = o.notional / Decimal(static_cast<long long>(o.filled));
  tws::OrderStatus status{o.order_id,
                          o.status,
                          Decimal(static_cast<long long>(o.filled)),
                          Decimal(static_cast<long long>(total - o.filled)),
                          avg ? avg : OptDecimal(Decimal(0)),
                          o.perm_id,
                          o.order.parent_id,
                          o.last_fill_price ? o.last_fill_price : OptDecimal(Decimal(0)),
                          o.client_id,
                          "",
                          Decimal(0)};
  auto send_open = [&](Conn& c) {
    if (!o.tail_unreadable) return send(c, open);
    // The order's head (id, contract, action, size, type, prices, reference, client and
    // perm id) as ever; the field after the perm id, a flag, is made unreadable.
    std::vector<std::string> fields = tws::split_fields(tws::encode(tws::ServerMessage(open), c.version));
    const std::string client = std::to_string(o.client_id), perm = std::to_string(o.perm_id);
    // The client id and perm id are searched for as a neighbouring pair, because a lone number
    // could match another field. The bound keeps the field after the pair within the list.
    for (std::size_t i = 2; i + 2 < fields.size(); ++i) {
      if (fields[i] != client || fields[i + 1] != perm) continue;
      fields[i + 2] = "unreadable";
      break;
    }
    send_payload(c, tws::join_fields(fields));
  };
  // A given connection gets the report even if it does not own the order, which is how one client
  // lists another's orders. Either way the open order goes before its status.
  if (conn) {
    send_open(*conn);
    send(*conn, status);
  } else {
    for (auto& c : conns_)
      if (c->started && !c->closed && c->client_id == o.client_id) send_open(*c);
    send_to_owner(o, status);
  }
}

// Reckoned from the simulated clock in Eastern time: the next 04:00 for an order that may trade in
// extended hours, otherwise the next 09:30.
std::string Simulator::next_open_text(bool extended) const {
  auto local = eastern_zone()->to_local(std::chrono::floor<std::chrono::seconds>(now_));
  auto day = std::chrono::floor<date::days>(local);
  const auto open = std::chrono::hours(extended ? 4 : 9) + std::chrono::minutes(extended ? 0 : 30);
  // At or after today's opening the next one is tomorrow's at the earliest. Friday 10:00 moves to
  // Saturday, and the loop below carries it on to Monday 09:30. Only weekends are skipped.
  if (local - day >= open) day += date::days(1);
  for (;;) {
    date::weekday wd{day};
    if (wd != date::Saturday && wd != date::Sunday) break;
    day += date::days(1);
  }
  return date::format("%Y-%m-%d", day) + (extended ? " 04:00:00" : " 09:30:00") + " US/Eastern";
}

// The warnings the platform sends for an order it takes: the outside-hours flag ignored by
// the order's type, and an order that waits for the market to open.
std::vector<tws::ErrorMessage> Simulator::order_warnings(const PlaceOrder& m, const std::string& status) const {
  // The status is passed in, not read from an order, so the caller can hold back the waiting
  // warning for a stop that is PreSubmitted for another reason. Previews and orders not
  // transmitted get no warning.
  std::vector<tws::ErrorMessage> out;
  if (!order_warnings_ || m.order.what_if || !m.order.transmit) return out;
  const bool flag_ignored = m.order.outside_rth && !honours_outside_rth(m.order);
  if (flag_ignored) {
    out.push_back({m.order_id, 2109,
                   "Order Event Warning:Attribute 'Outside Regular Trading Hours' is ignored based on the order type "
                   "and destination. PlaceOrder is now being processed.",
                   "", 0});
  }
  if (status == "PreSubmitted") {
    // Extended opening applies only if the flag counts for this type. A market order with the
    // flag, placed at night, gets 2109 first and then a 399 that names 09:30, not 04:00.
    const bool extended = m.order.outside_rth && !flag_ignored;
    out.push_back({m.order_id, 399,
                   "Order Message:\n" + m.order.action + " " + amount_text(m.order.total_quantity) + " " +
                       m.contract.symbol + " NASDAQ.NMS\nWarning: your order will not be placed at the exchange until " +
                       next_open_text(extended),
                   "", 0});
  }
  return out;
}

// The checks run in a fixed order: a used id, a scripted refusal, a preview, a change to a working
// order, and last a new order. Each of the earlier cases returns, so an order reaches the end only
// if none applied.
void Simulator::on_place_order(Conn& c, const PlaceOrder& m) {
  // Keeps the next id above every id seen, even when the order is then refused or only previewed:
  // id 7 while the next is 5 makes the next 8.
  if (m.order_id >= next_order_id_) next_order_id_ = m.order_id + 1;
  // Order ids are the client's own: one that an ended order of the client used is taken.
  for (const auto& o : orders_) {
    // Id 0 is exempt because orders entered by hand share it, and a preview is exempt because it
    // places nothing.
    if (o.order_id == m.order_id && o.order_id != 0 && o.client_id == c.client_id && is_terminal(o.status) &&
        !m.order.what_if) {
      // If a working order of the client has the same id too, this is a modification, not a
      // duplicate, and the search further down finds it.
      const bool working_too = std::any_of(orders_.begin(), orders_.end(), [&](const SimOrder& w) {
        return w.order_id == m.order_id && w.client_id == c.client_id && !is_terminal(w.status);
      });
      if (!working_too) {
        send(c, tws::ErrorMessage{m.order_id, 103, "Duplicate order id", "", 0});
        return;
      }
    }
  }
  // A scripted refusal: the next order's, or a symbol's.
  for (auto it = rejections_.begin(); it != rejections_.end(); ++it) {
    // A rule without a symbol matches any order. The first rule that matches decides, in the order
    // they were added.
    if (!it->symbol.empty() && it->symbol != m.contract.symbol) continue;
    // Copied because the erase below destroys the entry while its code, text and status are still
    // needed. A rule without a symbol is used up by one order; a rule for a symbol stays in force.
    Rejection r = *it;
    if (r.symbol.empty()) rejections_.erase(it);
    // A preview has no acceptance to report first, so it takes the plain refusal below.
    if (r.after_accept && !m.order.what_if) {
      SimOrder o{m.order_id, c.client_id, next_perm_id_++, m.contract, m.order, "", 0, Decimal(0), {}, false, {}};
      const bool live = regular_hours() || (honours_outside_rth(m.order) && extended_hours());
      o.status = live && !(stops_presubmitted_ && m.order.order_type == "STP") ? "Submitted" : "PreSubmitted";
      orders_.push_back(o);
      // Refers to the stored order, so the final status is kept in the list as well as reported.
      // The reference holds because nothing is added to the list before the return.
      SimOrder& placed = orders_.back();
      report_order(&c, placed);
      send(c, tws::ErrorMessage{m.order_id, r.code, r.text, "", 0});
      complete(placed, r.status.empty() ? "Inactive" : r.status);
      // The final status follows the refusal a moment later, at the platform's pace.
      c.deferring = true;
      c.defer_gap = REFUSAL_STATUS_GAP;
      report_order(&c, placed);
      // Only the final reports are sent with this set. Left on, it would go on applying to later
      // messages of this connection.
      c.deferring = false;
      return;
    }
    send(c, tws::ErrorMessage{m.order_id, r.code, r.text, "", 0});
    // With a status, the refused order is stored as one that ended with nothing filled, and its id
    // is then taken. Without one, only the error is sent, no order is kept, and the id can be
    // placed again.
    if (!r.status.empty()) {
      SimOrder o{m.order_id, c.client_id, next_perm_id_++, m.contract, m.order, "", 0, Decimal(0), {}, false, {}};
      complete(o, r.status);
      orders_.push_back(o);
      send(c, tws::OrderStatus{m.order_id, r.status, Decimal(0), m.order.total_quantity, Decimal(0), o.perm_id, 0,
                               Decimal(0), c.client_id, "", Decimal(0)});
    }
    return;
  }
  // Returns before the order list is touched, so a preview uses no perm id, is never matched and
  // does not enter the sell checks. The margin figures are the scripted ones, not worked out from
  // the order.
  if (m.order.what_if) {
    // A preview: margins and commission, nothing placed.
    tws::OpenOrder open;
    open.contract = reported(m.contract);
    open.order = m.order;
    open.order.order_id = m.order_id;
    open.order.client_id = c.client_id;
    open.state.status = "PreSubmitted";
    open.state.init_margin_before = whatif_.init_margin_before;
    open.state.maint_margin_before = whatif_.maint_margin_before;
    open.state.equity_with_loan_before = whatif_.equity_with_loan_before;
    open.state.init_margin_change = whatif_.init_margin_change;
    open.state.maint_margin_change = whatif_.maint_margin_change;
    open.state.equity_with_loan_change = whatif_.equity_with_loan_change;
    open.state.init_margin_after = whatif_.init_margin_after;
    open.state.maint_margin_after = whatif_.maint_margin_after;
    open.state.equity_with_loan_after = whatif_.equity_with_loan_after;
    open.state.commission = Decimal::parse(whatif_.commission);
    open.state.commission_currency = whatif_.commission_currency;
    send(c, open);
    return;
  }
  // Only the order and contract are replaced; perm id, shares filled and money traded carry over.
  // Raising 100 to 150 after 40 have filled leaves 110 to fill.
  for (auto& o : orders_) {
    if (o.order_id == m.order_id && o.order_id != 0 && o.client_id == c.client_id && !is_terminal(o.status)) {
      // The same id again modifies the working order.
      o.order = m.order;
      o.contract = m.contract;
      report_order(&c, o);
      check_sells(o);
      if (auto_fill_) match_all();
      return;
    }
  }
  SimOrder o{m.order_id, c.client_id, next_perm_id_++, m.contract, m.order, "", 0, Decimal(0), {}, false, {}};
  // An order not transmitted stays PendingSubmit: match_all passes it by, and it is not counted
  // among the other working sells.
  if (!m.order.transmit) {
    o.status = "PendingSubmit";
  } else {
    bool live = regular_hours() || (honours_outside_rth(m.order) && extended_hours());
    // With this setting a stop reads PreSubmitted even in regular hours. It can still trigger,
    // since match_all looks at both statuses.
    if (stops_presubmitted_ && m.order.order_type == "STP") live = false;
    o.status = live ? "Submitted" : "PreSubmitted";
  }
  // A stop kept PreSubmitted by the setting during regular hours is not waiting for the market to
  // open, so its warnings are worked out as if it were Submitted and no 399 is sent.
  const std::vector<tws::ErrorMessage> warnings =
      order_warnings(m, stops_presubmitted_ && m.order.order_type == "STP" && regular_hours() ? "Submitted" : o.status);
  for (const auto& w : warnings) send(c, w);
  // The deferral begins after the warnings are sent, so they go ahead and only the reports that
  // follow are held for the gap. With no warnings or a gap of zero nothing is deferred.
  if (!warnings.empty() && warning_gap_.count() > 0) {
    c.deferring = true;
    c.defer_gap = warning_gap_;
  }
  orders_.push_back(o);
  // From here on the stored element is used, not the local copy: a fill must change the list, and
  // check_sells leaves the order out of the other sells by its address.
  report_order(&c, orders_.back());
  check_sells(orders_.back());
  // An order that fills at once reports its fill after its own first reports, never before
  // them: while the warnings hold those back, the fill waits with them.
  if (auto_fill_) match_all();
  c.deferring = false;
}

// A client can cancel only its own orders by id. An order with id 0 or one of another client is
// answered as not found, with 10147.
void Simulator::on_cancel_order(Conn& c, const tws::CancelOrder& m) {
  for (auto& o : orders_) {
    if (o.order_id != m.order_id || o.order_id == 0 || o.client_id != c.client_id) continue;
    if (is_terminal(o.status)) {
      send(c, tws::ErrorMessage{m.order_id, 10148,
                                "OrderId " + std::to_string(m.order_id) +
                                    " that needs to be cancelled cannot be cancelled, state: " + o.status + ".",
                                "", 0});
      return;
    }
    // The outcome is scripted. A status that does not end an order leaves it working, with no
    // completion time. The 202 message, when enabled, goes before the status.
    complete(o, cancel_status_);
    if (cancel_202_) send(c, tws::ErrorMessage{m.order_id, 202, "Order Canceled - reason:", "", 0});
    std::int64_t total = whole(o.order.total_quantity);
    send(c, tws::OrderStatus{o.order_id, o.status, Decimal(static_cast<long long>(o.filled)),
                             Decimal(static_cast<long long>(total - o.filled)), Decimal(0), o.perm_id,
                             o.order.parent_id, Decimal(0), o.client_id, "", Decimal(0)});
    return;
  }
  send(c, tws::ErrorMessage{m.order_id, 10147,
                            "OrderId " + std::to_string(m.order_id) + " that needs to be cancelled is not found.", "",
                            0});
}

// A new status; an order that ends keeps the time it ended.
void Simulator::complete(SimOrder& o, const std::string& status) {
  o.status = status;
  // The first end time is kept if a final status is set again. Partial fills also pass through
  // here with "Submitted", which records no time.
  if (is_terminal(status) && o.completed_time.empty()) o.completed_time = exec_time_text();
}

// The orders that ended, oldest first (with api_only, none placed by hand), then the end.
void Simulator::on_completed_orders(Conn& c, const tws::ReqCompletedOrders& m) {
  for (const auto& o : orders_) {
    if (!is_terminal(o.status)) continue;
    // Orders entered by hand are told apart by having both order id 0 and client id 0.
    if (m.api_only && o.order_id == 0 && o.client_id == 0) continue;
    tws::CompletedOrder done;
    done.contract = reported(o.contract);
    done.order = o.order;
    // Completed orders are reported without order and client ids, so the perm id is what
    // identifies them.
    done.order.order_id = 0;
    done.order.client_id = 0;
    done.order.perm_id = o.perm_id;
    done.order.filled_quantity = Decimal(static_cast<long long>(o.filled));
    done.state.status = o.status;
    done.completed_time = o.completed_time;
    done.completed_status = o.status;
    send(c, done);
  }
  send(c, tws::CompletedOrdersEnd{});
}

void Simulator::on_open_orders(Conn& c, bool all) {
  for (const auto& o : orders_) {
    if (is_terminal(o.status)) continue;
    // The flag widens the listing to every client's orders, but the reports still go only to the
    // connection that asked.
    if (!all && o.client_id != c.client_id) continue;
    report_order(&c, o);
  }
  for (int i = 0; i < undecodable_open_orders_; ++i) {
    // The message id of an open order, then an order id that is no number.
    const std::string fields = std::to_string(tws::in::OPEN_ORDER) + std::string(1, '\0') + "unreadable" +
                               std::string(1, '\0');
    // This frame is written straight to the socket instead of through send, so it takes the
    // connection's send lock itself to keep messages from mixing. A socket error marks the
    // connection closed and does not reach the caller.
    std::lock_guard lock(c.send_mutex);
    try {
      c.socket.send_all(tws::frame(fields));
    } catch (const tws::SocketError&) {
      c.closed = true;
    }
  }
  // Leaving out the end message shows how a client copes when the listing never finishes. A repeat
  // count of 0 has the same effect, and one above 1 sends extra ends.
  if (omit_end_.count(Request::OpenOrders)) return;
  for (int i = 0; i < open_order_end_repeats_; ++i) send(c, tws::OpenOrderEnd{});
}

void Simulator::on_executions(Conn& c, const tws::ReqExecutions& m) {
  for (const auto& f : fills_) {
    // The filters combine, and an empty text or a client id of 0 lets everything through.
    if (!m.filter.acct_code.empty() && f.execution.acct_number != m.filter.acct_code) continue;
    if (m.filter.client_id != 0 && f.execution.client_id != m.filter.client_id) continue;
    if (!m.filter.symbol.empty() && f.contract.symbol != m.filter.symbol) continue;
    // Repeats carry the same execution id, so a client has to recognise them as one fill. A
    // withheld commission is not given away by this listing.
    for (int i = 0; i < execution_repeats_; ++i) {
      send(c, tws::ExecDetails{m.req_id, f.contract, f.execution});
      if (f.commission_released) send(c, tws::CommissionReportMessage{f.commission});
    }
  }
  if (!omit_end_.count(Request::Executions)) send(c, tws::ExecDetailsEnd{m.req_id});
}

// A fill of part or all of an order at a price: execution, status, commission, position.
void Simulator::execute(SimOrder& o, std::int64_t quantity, const Decimal& price) {
  std::int64_t total = whole(o.order.total_quantity);
  // A fill is cut to what is left: 50 asked for on an order of 100 with 80 filled trades 20. If
  // nothing is left, no execution, status or position change follows.
  if (quantity > total - o.filled) quantity = total - o.filled;
  if (quantity <= 0) return;
  o.filled += quantity;
  o.notional += Decimal(static_cast<long long>(quantity)) * price;
  o.last_fill_price = price;
  // A partial fill sets "Submitted", so an order that was PreSubmitted counts as live from its
  // first fill.
  complete(o, o.filled >= total ? "Filled" : "Submitted");

  const std::string account = account_of(o);
  bool buy = o.order.action == "BUY";
  if (o.order.action == "SELL") {
    // Read before the position below is changed. A sell of 50 against 30 held is recorded as a
    // violation but still trades, leaving -20.
    const std::int64_t before = held(account, o.contract.symbol);
    if (before - quantity < 0) {
      // An order entered by hand has no order id, so the record names it by perm id.
      sell_violations_.push_back({now_, o.client_id, o.order_id != 0 ? o.order_id : o.perm_id, account,
                                  o.contract.symbol, "sell below zero", quantity, before, other_working_sells(o)});
    }
  }
  bool found = false;
  for (auto& h : positions_) {
    if (h.account != account || h.symbol != o.contract.symbol) continue;
    found = true;
    std::int64_t signed_qty = buy ? quantity : -quantity;
    std::int64_t after = h.quantity + signed_qty;
    // Only a buy added to a holding that is not short changes the average cost: 100 at 10.00 plus
    // 50 at 13.00 give 11.00. Sells leave the cost alone. A holding sold down to 0 stays in the
    // list, and the next buy gives it that buy's price.
    if (buy && h.quantity >= 0 && after != 0) {
      h.avg_cost = (Decimal(static_cast<long long>(h.quantity)) * h.avg_cost +
                    Decimal(static_cast<long long>(quantity)) * price) /
                   Decimal(static_cast<long long>(after));
    }
    h.quantity = after;
  }
  if (!found) positions_.push_back({account, o.contract.symbol, buy ? quantity : -quantity, price});

  Fill f;
  f.contract = reported(o.contract);
  tws::Execution& e = f.execution;
  char id[48];
  // The running number makes each execution id different, and the same id in the commission report
  // ties it to this execution.
  std::snprintf(id, sizeof id, "0000e0d5.%08x.01.01", ++exec_seq_);
  e.order_id = o.order_id;
  e.exec_id = id;
  e.time = exec_time_text();
  e.acct_number = account;
  e.exchange = "ISLAND";
  e.side = buy ? "BOT" : "SLD";
  e.shares = Decimal(static_cast<long long>(quantity));
  e.price = price;
  e.perm_id = o.perm_id;
  e.client_id = o.client_id;
  // These totals cover the whole order so far, while shares and price above describe this fill
  // alone.
  e.cum_qty = Decimal(static_cast<long long>(o.filled));
  e.avg_price = o.notional / Decimal(static_cast<long long>(o.filled));
  e.order_ref = o.order.order_ref;
  e.last_liquidity = 2;
  f.commission.exec_id = e.exec_id;
  f.commission.commission = Decimal::from_string(commission_text(quantity));
  f.commission.currency = "USD";
  // The choice is fixed per fill, so changing the setting later does not affect fills already
  // recorded.
  f.commission_released = !late_commissions_;
  fills_.push_back(f);

  // Request id -1 marks an execution no one asked for; a listing carries the id of its request.
  // The execution goes first, then the order's new status, then the commission.
  send_to_owner(o, tws::ExecDetails{-1, f.contract, e});
  report_order(nullptr, o);
  if (f.commission_released) send_to_owner(o, tws::CommissionReportMessage{f.commission});
}

// Marketable orders fill against the quote; stops trigger in regular hours only.
void Simulator::match_all() {
  // Works through the orders in placement order. Waiting orders are moved to Submitted even when
  // automatic filling is off; only the fills below depend on it.
  for (auto& o : orders_) {
    if (o.status != "Submitted" && o.status != "PreSubmitted") continue;
    const bool rth = regular_hours();
    // Outside regular hours only a limit order with the flag set can trade, and only within
    // extended hours.
    const bool tradable = rth || (honours_outside_rth(o.order) && extended_hours() && o.order.order_type == "LMT");
    if (o.status == "PreSubmitted" && tradable && o.order.order_type != "STP") {
      o.status = "Submitted";
      report_order(nullptr, o);
    } else if (o.status == "PreSubmitted" && rth && o.order.order_type == "STP" && !stops_presubmitted_) {
      // A stop goes live at the regular opening, unless the setting keeps it PreSubmitted until it
      // fills.
      o.status = "Submitted";
      report_order(nullptr, o);
    }
    if (!auto_fill_ || !tradable) continue;
    auto q = quotes_.find(o.contract.symbol);
    if (q == quotes_.end()) continue;
    const Quote& quote = q->second;
    const bool buy = o.order.action == "BUY";
    // A buy trades at the ask and a sell at the bid, with the last price standing in when that
    // side is missing. With neither, the order waits.
    OptDecimal touch = buy ? (quote.ask ? quote.ask : quote.last) : (quote.bid ? quote.bid : quote.last);
    if (!touch) continue;
    std::int64_t left = whole(o.order.total_quantity) - o.filled;
    const std::string& type = o.order.order_type;
    if (type == "MKT") {
      if (rth) execute(o, left, *touch);
    } else if (type == "LMT" && o.order.lmt_price) {
      // The fill is at the quote, not the limit: a buy limited to 10.05 with the ask at 10.02 pays
      // 10.02.
      if (buy ? *touch <= *o.order.lmt_price : *touch >= *o.order.lmt_price) execute(o, left, *touch);
    } else if (type == "STP" && o.order.aux_price && rth) {
      // The last trade triggers a stop, but the fill is at the quote. A sell stop at 9.50 with the
      // last at 9.48 and the bid at 9.45 triggers and sells at 9.45.
      OptDecimal trade = quote.last ? quote.last : touch;
      bool hit = buy ? *trade >= *o.order.aux_price : *trade <= *o.order.aux_price;
      if (hit) {
        o.triggered = true;
        execute(o, left, *touch);
      }
    }
  }
}

// match_all takes no lock of its own, so it runs under the one held here. Turning filling on tries
// the waiting orders against the present quotes at once.
void Simulator::set_auto_fill(bool on) {
  std::lock_guard lock(mutex_);
  auto_fill_ = on;
  if (on) match_all();
}

void Simulator::fill(long long order_id, std::int64_t quantity, const std::string& price) {
  std::lock_guard lock(mutex_);
  for (auto& o : orders_) {
    // An order entered by hand has order id 0 and is addressed by its perm id instead. An id of 0
    // matches nothing.
    bool match = order_id != 0 ? (o.order_id == order_id && o.client_id != 0) || (o.order_id == 0 && o.perm_id == order_id)
                               : false;
    if (match && !is_terminal(o.status)) {
      // A scripted fill does not look at the quote, the trading hours or the order's limit. The
      // quantity is still cut to what is left.
      execute(o, quantity, Decimal::from_string(price));
      return;
    }
  }
}

void Simulator::reject(const Rejection& rejection) {
  std::lock_guard lock(mutex_);
  // Rules are kept in the order given, so several without a symbol refuse that many orders, one
  // after another.
  rejections_.push_back(rejection);
}

void Simulator::set_cancel_outcome(const std::string& status, bool send_202) {
  std::lock_guard lock(mutex_);
  cancel_status_ = status;
  cancel_202_ = send_202;
}

void Simulator::set_whatif_margins(const WhatIfMargins& margins) {
  std::lock_guard lock(mutex_);
  whatif_ = margins;
}

void Simulator::set_order_warnings(bool on, std::chrono::milliseconds gap) {
  std::lock_guard lock(mutex_);
  order_warnings_ = on;
  warning_gap_ = gap;
}

void Simulator::set_stops_presubmitted(bool on) {
  std::lock_guard lock(mutex_);
  stops_presubmitted_ = on;
}

void Simulator::set_next_order_id(long long id) {
  std::lock_guard lock(mutex_);
  next_order_id_ = id;
}

void Simulator::repeat_executions(int times) {
  std::lock_guard lock(mutex_);
  // At least one copy is sent, so 0 or a negative number still lists each execution once.
  execution_repeats_ = times < 1 ? 1 : times;
}

void Simulator::set_late_commissions(bool on) {
  std::lock_guard lock(mutex_);
  // Turning this off does not send the commissions already withheld; release_commissions does
  // that.
  late_commissions_ = on;
}

void Simulator::release_commissions() {
  std::lock_guard lock(mutex_);
  for (auto& f : fills_) {
    if (f.commission_released) continue;
    // Marked as released even when the owner is not connected; it then gets the commission from
    // its next execution listing.
    f.commission_released = true;
    for (auto& c : conns_) {
      if (c->started && !c->closed && c->client_id == f.execution.client_id) {
        send(*c, tws::CommissionReportMessage{f.commission});
      }
    }
  }
}

long long Simulator::add_manual_order(const std::string& account, const std::string& symbol,
                                      const std::string& action, std::int64_t quantity, const std::string& order_type,
                                      const std::string& price, const std::string& tif) {
  // An order typed in TWS is one of client 0's, with no order id of its own.
  return add_api_order(0, 0, account, symbol, action, quantity, order_type, price, tif);
}

// The account an order trades: the one it names, else the first.
std::string Simulator::account_of(const SimOrder& o) const {
  // With no account named and none configured, the result is empty text.
  if (o.order.account.empty() && !accounts_.empty()) return accounts_.front().id;
  return o.order.account;
}

// A short position comes back negative, and an account with no holding of the symbol gives 0.
std::int64_t Simulator::held(const std::string& account, const std::string& symbol) const {
  for (const auto& h : positions_) {
    if (h.account == account && h.symbol == symbol) return h.quantity;
  }
  return 0;
}

// The remaining quantity of the working sells of an order's account and symbol, the
// order itself left out.
std::int64_t Simulator::other_working_sells(const SimOrder& o) const {
  const std::string account = account_of(o);
  std::int64_t others = 0;
  for (const auto& w : orders_) {
    // The order is left out by address, so the caller must pass the element stored in the list. A
    // copy would have its own shares counted among the others.
    if (&w == &o || w.order.action != "SELL" || w.contract.symbol != o.contract.symbol) continue;
    if (w.status != "Submitted" && w.status != "PreSubmitted") continue;
    if (account_of(w) == account) others += whole(w.order.total_quantity) - w.filled;
  }
  return others;
}

// A SELL just placed or changed, with the account's other working sells of its symbol,
// against the shares the account holds.
void Simulator::check_sells(const SimOrder& o) {
  if (o.order.action != "SELL") return;
  const std::string account = account_of(o);
  const std::int64_t others = other_working_sells(o);
  const std::int64_t own = whole(o.order.total_quantity) - o.filled;
  const std::int64_t position = held(account, o.contract.symbol);
  // The order is recorded, not refused. With 100 held and 60 in other working sells, a new sell of
  // 50 makes 110 and is noted; one of 40 makes exactly 100 and is not.
  if (own + others > position) {
    sell_violations_.push_back({now_, o.client_id, o.order_id != 0 ? o.order_id : o.perm_id, account,
                                o.contract.symbol, "working sells exceed position", own, position, others});
  }
}

std::vector<SellViolation> Simulator::sell_violations() const {
  std::lock_guard lock(mutex_);
  // Returns a copy made under the lock, so the caller can read it while the simulator runs on.
  return sell_violations_;
}

void Simulator::split(const std::string& symbol, std::int64_t numerator, std::int64_t denominator) {
  if (numerator <= 0 || denominator <= 0) {
    throw Error("a split needs two positive numbers, not " + std::to_string(numerator) + " for " +
                    std::to_string(denominator),
                "ConfigError");
  }
  std::lock_guard lock(mutex_);
  const Decimal num(static_cast<long long>(numerator));
  const Decimal den(static_cast<long long>(denominator));
  auto scaled = [&](std::int64_t shares) {
    // A fraction of a share is dropped: 25 shares split 3 for 2 give 37.5, kept as 37.
    auto v = (Decimal(static_cast<long long>(shares)) * num / den).to_integral(Rounding::Down).to_int64();
    if (!v) throw Error("a split of " + symbol + " takes " + std::to_string(shares) + " shares past any count", "ConfigError");
    return *v;
  };
  // Every count is worked out before any changes, so a count too large changes nothing.
  std::vector<std::pair<Holding*, std::int64_t>> holdings;
  // The pointers stay good because the lock is held and nothing is added to or removed from either
  // list before they are used.
  for (auto& h : positions_) {
    if (h.symbol == symbol) holdings.emplace_back(&h, scaled(h.quantity));
  }
  std::vector<std::pair<SimOrder*, std::int64_t>> working;
  // Shares already filled keep their count and only the rest is scaled. An order for 100 with 40
  // filled, split 2 for 1, becomes 40 + 120 = 160.
  for (auto& o : orders_) {
    if (o.contract.symbol == symbol && !is_terminal(o.status))
      working.emplace_back(&o, o.filled + scaled(whole(o.order.total_quantity) - o.filled));
  }
  for (auto& [h, quantity] : holdings) {
    h->quantity = quantity;
    // The cost per share moves the opposite way to the count: 10.00 becomes 5.00 in a split of 2
    // for 1.
    h->avg_cost = h->avg_cost * den / num;
  }
  for (auto& [o, total] : working) {
    // Kept to compare with afterwards, so an order the split leaves as it was, as in 1 for 1,
    // sends its owner no report.
    const tws::Order before = o->order;
    o->order.total_quantity = Decimal(static_cast<long long>(total));
    if (o->order.lmt_price) o->order.lmt_price = money(*o->order.lmt_price * den / num);
    if (o->order.aux_price) o->order.aux_price = money(*o->order.aux_price * den / num);
    const bool changed = whole(before.total_quantity) != total || before.lmt_price != o->order.lmt_price ||
                         before.aux_price != o->order.aux_price;
    if (changed) report_order(nullptr, *o);
  }
}

std::vector<SimOrder> Simulator::orders() const {
  std::lock_guard lock(mutex_);
  return orders_;
}

// Gives a copy of the first order placed with this id, whichever client it belongs to, or nothing
// if there is none.
std::optional<SimOrder> Simulator::order(long long order_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& o : orders_) {
    if (o.order_id == order_id) return o;
  }
  return std::nullopt;
}

}  // namespace orvik::tws_sim

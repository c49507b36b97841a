/*
 * Turns one server payload into EWrapper calls. dispatch_payload decodes the bytes into a
 * ServerMessage variant, dispatch visits it, and the Dispatcher overload for the held type makes
 * the matching callback or callbacks. Nothing is kept between calls, so callbacks follow the order
 * in which payloads are handed in. A decode failure or a throwing callback becomes text for
 * wrapper.error, and the caller can go on to the next payload.
 */
#include "orvik_trader/broker/tws/dispatch.h"

#include <exception>

namespace orvik::broker::tws {

namespace {

// The size tick the SDK derives from a price tick.
int size_tick_of(int price_tick) {
  switch (price_tick) {
    case tick::BID: return tick::BID_SIZE;
    case tick::ASK: return tick::ASK_SIZE;
    case tick::LAST: return tick::LAST_SIZE;
    case tick::DELAYED_BID: return tick::DELAYED_BID_SIZE;
    case tick::DELAYED_ASK: return tick::DELAYED_ASK_SIZE;
    case tick::DELAYED_LAST: return tick::DELAYED_LAST_SIZE;
    // The caller tests for >= 0, so a tick type without a size partner gives a price callback
    // alone.
    default: return -1;
  }
}

// std::visit needs a call for each alternative of ServerMessage, so a message type added to the
// variant without an overload here does not compile.
struct Dispatcher {
  EWrapper& w;
  void operator()(const TickPrice& m) {
    w.tickPrice(m.req_id, m.tick_type, m.price, m.attrib);
    int size_tick = size_tick_of(m.tick_type);
    // The price goes out before its size: a BID with size 5 gives tickPrice under BID, then
    // tickSize under BID_SIZE with 5. An unset size makes no second call.
    if (size_tick >= 0 && m.size) w.tickSize(m.req_id, size_tick, m.size);
  }
  void operator()(const TickSize& m) { w.tickSize(m.req_id, m.tick_type, m.size); }
  void operator()(const TickString& m) { w.tickString(m.req_id, m.tick_type, m.value); }
  void operator()(const OrderStatus& m) {
    w.orderStatus(m.order_id, m.status, m.filled, m.remaining, m.avg_fill_price, m.perm_id, m.parent_id,
                  m.last_fill_price, m.client_id, m.why_held, m.mkt_cap_price);
  }
  void operator()(const ErrorMessage& m) {
    w.error(m.id, m.error_time, m.code, m.message, m.advanced_order_reject_json);
  }
  void operator()(const OpenOrder& m) { w.openOrder(m.order.order_id, m.contract, m.order, m.state); }
  void operator()(const NextValidId& m) { w.nextValidId(m.order_id); }
  void operator()(const ExecDetails& m) { w.execDetails(m.req_id, m.contract, m.execution); }
  void operator()(const ManagedAccounts& m) { w.managedAccounts(m.accounts); }
  void operator()(const HistoricalData& m) {
    for (const Bar& bar : m.bars) w.historicalData(m.req_id, bar);
    // Older servers carry the end marker in the bars message itself.
    if (m.with_end) w.historicalDataEnd(m.req_id, m.start, m.end);
  }
  void operator()(const HistoricalDataEnd& m) { w.historicalDataEnd(m.req_id, m.start, m.end); }
  void operator()(const OpenOrderEnd&) { w.openOrderEnd(); }
  void operator()(const ExecDetailsEnd& m) { w.execDetailsEnd(m.req_id); }
  void operator()(const TickSnapshotEnd& m) { w.tickSnapshotEnd(m.req_id); }
  void operator()(const MarketDataType& m) { w.marketDataType(m.req_id, m.market_data_type); }
  void operator()(const CommissionReportMessage& m) { w.commissionReport(m.report); }
  void operator()(const Position& m) { w.position(m.account, m.contract, m.position, m.avg_cost); }
  void operator()(const PositionEnd&) { w.positionEnd(); }
  void operator()(const AccountSummary& m) { w.accountSummary(m.req_id, m.account, m.tag, m.value, m.currency); }
  void operator()(const AccountSummaryEnd& m) { w.accountSummaryEnd(m.req_id); }
};

void report(EWrapper& wrapper, const std::string& text) noexcept {
  try {
    wrapper.error(-1, 0, client_error::BAD_MESSAGE, text, "");
  } catch (...) {
    // A failing error callback must not take the reader down with it.
  }
}

}  // namespace

void dispatch(const ServerMessage& message, EWrapper& wrapper) { std::visit(Dispatcher{wrapper}, message); }

void dispatch_payload(std::string_view payload, int server_version, EWrapper& wrapper) {
  std::optional<ServerMessage> message;
  // Read from the raw bytes ahead of the decode, so that a payload that fails to decode can still
  // be named. An id that is not a whole number shows as "?" in the text and as -1 in
  // messageDropped.
  const std::optional<int> id = message_id(payload);
  const std::string id_text = id ? std::to_string(*id) : "?";
  try {
    message = decode_server(payload, server_version);
  } catch (const std::exception& e) {
    // An open order whose head reads is still an order of that symbol, side and id: told
    // as such, it leaves the rest of the listing whole.
    std::optional<OpenOrder> head;
    // A second, shorter pass over the same payload. It returns none instead of throwing, also when
    // the symbol or action is empty, and the message then counts as dropped.
    if (id && *id == in::OPEN_ORDER) head = decode_open_order_head(payload, server_version);
    if (head) {
      report(wrapper, "Bad message: open order " + std::to_string(head->order.order_id) + " (client " +
                          std::to_string(head->order.client_id) + ", perm id " + std::to_string(head->order.perm_id) +
                          ", " + head->contract.symbol + " " + head->order.action +
                          ") read only up to its perm id: " + e.what());
    } else {
      report(wrapper, "Bad message: message " + id_text + " dropped: " + e.what());
    }
    // Reached even if error() threw, because report swallows that. Exactly one of the two
    // callbacks is made.
    try {
      if (head)
        wrapper.openOrderReadInPart(head->order.order_id, head->contract, head->order, e.what());
      else
        wrapper.messageDropped(id ? *id : -1, e.what());
    } catch (...) {
      // As with error(): a failing callback must not take the reader down.
    }
    return;
  }
  if (!message) return;  // a message this system does not read
  // Kept apart from the decode's try so that a throwing callback is not reported as an unreadable
  // payload; messageDropped is not called here. A throw also ends the message's remaining
  // callbacks: if bar 3 of 10 throws, bars 4 to 10 are not delivered.
  try {
    dispatch(*message, wrapper);
  } catch (const std::exception& e) {
    report(wrapper, "Bad message: message " + id_text + " failed in its callback: " + e.what());
  } catch (...) {
    report(wrapper, "Bad message: message " + id_text + " failed in its callback");
  }
}

}  // namespace orvik::broker::tws

#include "orvik_trader/broker/tws/messages.h"

#include <charconv>
#include <type_traits>

#include "orvik_trader/broker/tws/codec_io.h"

namespace orvik::broker::tws {

using detail::In;
using detail::Out;

namespace {

// ---- contracts ---------------------------------------------------------------------

// A contract as messages carry it: requests name the primary exchange, reports do not.
template <class IO>
void contract_fields(IO& io, Contract& c, bool with_primary_exchange) {
  io.i(c.con_id);
  io.s(c.symbol);
  io.s(c.sec_type);
  io.s(c.last_trade_date_or_contract_month);
  io.d(c.strike);
  io.s(c.right);
  io.s(c.multiplier);
  io.s(c.exchange);
  if (with_primary_exchange) io.s(c.primary_exchange);
  io.s(c.currency);
  io.s(c.local_symbol);
  io.s(c.trading_class);
}

template <class IO>
void request_contract(IO& io, Contract& c) {
  contract_fields(io, c, true);
}

template <class IO>
void reported_contract(IO& io, Contract& c) {
  contract_fields(io, c, false);
}

// The order fields that placeOrder and openOrder share, in their common order.
template <class IO>
void order_head(IO& io, Order& o) {
  io.s(o.action);
  io.d(o.total_quantity);
  io.s(o.order_type);
  io.d(o.lmt_price);
  io.d(o.aux_price);
  io.s(o.tif);
  io.s(o.oca_group);
  io.s(o.account);
  io.s(o.open_close);
  io.i(o.origin);
  io.s(o.order_ref);
}

bool is_bag(const Contract& c) { return c.sec_type == "BAG"; }

// ---- client requests ---------------------------------------------------------------

// Messages with no fields but their version.
template <class IO, class M>
  requires std::is_empty_v<M>
void body(IO& io, M&) {
  io.lit("1");
}

// Messages of a version and a request id only (cancels and end markers).
template <class IO>
void version_and_id(IO& io, long long& req_id) {
  io.lit("1");
  io.i(req_id);
}

template <class IO>
void body(IO& io, CancelHistoricalData& m) { version_and_id(io, m.req_id); }
template <class IO>
void body(IO& io, CancelAccountSummary& m) { version_and_id(io, m.req_id); }
template <class IO>
void body(IO& io, ExecDetailsEnd& m) { version_and_id(io, m.req_id); }
template <class IO>
void body(IO& io, TickSnapshotEnd& m) { version_and_id(io, m.req_id); }
template <class IO>
void body(IO& io, AccountSummaryEnd& m) { version_and_id(io, m.req_id); }

template <class IO>
void body(IO& io, StartApi& m) {
  io.lit("2");
  io.i(m.client_id);
  io.s(m.optional_capabilities);
}

template <class IO>
void body(IO& io, ReqMktData& m) {
  io.lit("11");
  io.i(m.req_id);
  request_contract(io, m.contract);
  if (is_bag(m.contract)) {
    int legs = 0;
    io.n(legs, 4, "combo leg");
    io.skip(legs * 4);
  }
  bool delta_neutral = false;
  io.b(delta_neutral);
  if (delta_neutral) io.skip(3);
  io.s(m.generic_tick_list);
  io.b(m.snapshot);
  io.b(m.regulatory_snapshot);
  io.skip(1);  // market-data options (reserved)
}

template <class IO>
void body(IO& io, CancelMktData& m) {
  io.lit("2");
  io.i(m.req_id);
}

template <class IO>
void body(IO& io, PlaceOrder& m) {
  const int v = io.version();
  Order& o = m.order;
  Contract& c = m.contract;
  io.i(m.order_id);
  request_contract(io, c);
  io.s(c.sec_id_type);
  io.s(c.sec_id);
  order_head(io, o);
  io.b(o.transmit);
  io.i(o.parent_id);
  io.lit("0");  // block order
  io.lit("0");  // sweep to fill
  io.lit("0");  // display size
  io.lit("0");  // trigger method
  io.b(o.outside_rth);
  io.b(o.hidden);
  if (is_bag(c)) {
    int legs = 0, order_legs = 0, smart_params = 0;
    io.n(legs, 8, "combo leg");
    io.skip(legs * 8);
    io.n(order_legs, 1, "order combo leg");
    io.skip(order_legs);
    io.n(smart_params, 2, "smart combo routing parameter");
    io.skip(smart_params * 2);
  }
  io.skip(1);   // shares allocation (deprecated)
  io.lit("0");  // discretionary amount
  io.s(o.good_after_time);
  io.s(o.good_till_date);
  io.skip(3);  // FA group, method, percentage
  if (v < sv::FA_PROFILE_DESUPPORT) io.skip(1);
  io.skip(1);  // model code
  io.lit("0");  // short-sale slot
  io.skip(1);   // designated location
  io.lit("-1");  // exempt code
  io.lit("0");   // OCA type
  io.skip(2);    // rule 80A, settling firm
  io.lit("0");   // all or none
  io.skip(2);    // minimum quantity, percent offset
  io.b(o.e_trade_only);
  io.b(o.firm_quote_only);
  io.skip(1);   // NBBO price cap
  io.lit("0");  // auction strategy
  io.skip(5);   // starting price, stock ref price, delta, stock range low/high
  io.lit("0");  // override percentage constraints
  io.skip(2);   // volatility, volatility type
  std::string delta_neutral_type;
  io.s(delta_neutral_type);
  io.skip(1);  // delta-neutral aux price
  if (!delta_neutral_type.empty()) io.skip(8);
  io.lit("0");  // continuous update
  io.skip(1);   // reference price type
  io.skip(2);   // trail stop price, trailing percent
  io.skip(2);   // scale init / subs level size
  std::optional<Decimal> scale_increment;
  io.d(scale_increment);
  if (scale_increment && scale_increment->is_finite() && *scale_increment > Decimal(0)) io.skip(7);
  io.skip(3);  // scale table, active start / stop time
  std::string hedge_type;
  io.s(hedge_type);
  if (!hedge_type.empty()) io.skip(1);
  io.lit("0");  // opt out of smart routing
  io.skip(2);   // clearing account, clearing intent
  io.lit("0");  // not held
  bool delta_neutral_contract = false;
  io.b(delta_neutral_contract);
  if (delta_neutral_contract) io.skip(3);
  io.s(o.algo_strategy);
  if (!o.algo_strategy.empty()) {
    int params = 0;
    io.n(params, 2, "algo parameter");
    io.skip(params * 2);
  }
  io.skip(1);  // algo id
  io.b(o.what_if);
  io.skip(1);  // misc options
  io.lit("0");  // solicited
  io.lit("0");  // randomize size
  io.lit("0");  // randomize price
  if (o.order_type == "PEG BENCH" || o.order_type == "PEGBENCH") io.skip(5);
  int conditions = 0;
  io.n(conditions, 4, "order condition");
  if (conditions > 0) throw DecodeError("order conditions are not supported");
  io.skip(1);  // adjusted order type
  // Trigger price, limit price offset, adjusted stop / stop limit / trailing amount: unset,
  // which the broker's client library writes as empty fields.
  io.skip(5);
  io.lit("0");  // adjustable trailing unit
  io.skip(1);  // ext operator
  io.skip(2);  // soft dollar tier name, value
  io.skip(1);  // cash quantity
  io.skip(4);  // MiFID II decision maker / algo, execution trader / algo
  io.lit("0");  // don't use auto price for hedge
  io.lit("0");  // is OMS container
  io.lit("0");  // discretionary up to limit price
  io.skip(1);   // use price management algo
  io.skip(2);   // duration, post to ATS
  io.lit("0");  // auto-cancel parent
  io.skip(1);   // advanced error override
  io.skip(1);   // manual order time
  if (c.exchange == "IBKRATS") io.skip(1);
  if (o.order_type == "PEG BEST" || o.order_type == "PEG MID") io.skip(2);
  if (v >= sv::CUSTOMER_ACCOUNT) io.skip(1);
  if (v >= sv::PROFESSIONAL_CUSTOMER) io.lit("0");
  if (v >= sv::RFQ_FIELDS && v < sv::UNDO_RFQ_FIELDS) {
    io.skip(1);
    io.lit(UNSET_INT_TEXT);
  }
  if (v >= sv::INCLUDE_OVERNIGHT) io.lit("0");
  if (v >= sv::CME_TAGGING_FIELDS) io.skip(1);  // manual order indicator: unset, written empty
  if (v >= sv::IMBALANCE_ONLY) io.lit("0");
}

template <class IO>
void body(IO& io, CancelOrder& m) {
  const int v = io.version();
  if (v < sv::CME_TAGGING_FIELDS) io.lit("1");
  io.i(m.order_id);
  io.s(m.cancel.manual_order_cancel_time);
  if (v >= sv::RFQ_FIELDS && v < sv::UNDO_RFQ_FIELDS) {
    io.skip(2);
    io.lit(UNSET_INT_TEXT);
  }
  if (v >= sv::CME_TAGGING_FIELDS) {
    io.s(m.cancel.ext_operator);
    io.oi_filled(m.cancel.manual_order_indicator);
  }
}

template <class IO>
void body(IO& io, ReqExecutions& m) {
  io.lit("3");
  io.i(m.req_id);
  ExecutionFilter& f = m.filter;
  io.i(f.client_id);
  io.s(f.acct_code);
  io.s(f.time);
  io.s(f.symbol);
  io.s(f.sec_type);
  io.s(f.exchange);
  io.s(f.side);
  if (io.version() >= sv::PARAMETRIZED_DAYS_OF_EXECUTIONS) {
    io.oi(f.last_n_days);
    int count = static_cast<int>(f.specific_dates.size());
    io.n(count, 1, "specific date");
    if constexpr (IO::reading) f.specific_dates.assign(static_cast<std::size_t>(count), 0);
    for (int& day : f.specific_dates) io.i(day);
  }
}

template <class IO>
void body(IO& io, ReqIds& m) {
  io.lit("1");
  io.i(m.num_ids);
}

template <class IO>
void body(IO& io, ReqHistoricalData& m) {
  io.i(m.req_id);
  request_contract(io, m.contract);
  io.b(m.contract.include_expired);
  io.s(m.end_date_time);
  io.s(m.bar_size);
  io.s(m.duration);
  io.i(m.use_rth);
  io.s(m.what_to_show);
  io.i(m.format_date);
  if (is_bag(m.contract)) {
    int legs = 0;
    io.n(legs, 4, "combo leg");
    io.skip(legs * 4);
  }
  io.b(m.keep_up_to_date);
  io.skip(1);  // chart options
}

template <class IO>
void body(IO& io, ReqMarketDataType& m) {
  io.lit("1");
  io.i(m.market_data_type);
}

template <class IO>
void body(IO& io, ReqAccountSummary& m) {
  io.lit("1");
  io.i(m.req_id);
  io.s(m.group);
  io.s(m.tags);
}

// ---- server messages ---------------------------------------------------------------

template <class IO>
void body(IO& io, TickPrice& m) {
  io.lit("6");
  io.i(m.req_id);
  io.i(m.tick_type);
  io.d(m.price);
  io.d(m.size);
  int mask = (m.attrib.can_auto_execute ? 1 : 0) | (m.attrib.past_limit ? 2 : 0) | (m.attrib.pre_open ? 4 : 0);
  io.i(mask);
  m.attrib = TickAttrib{(mask & 1) != 0, (mask & 2) != 0, (mask & 4) != 0};
}

template <class IO>
void body(IO& io, TickSize& m) {
  io.lit("6");
  io.i(m.req_id);
  io.i(m.tick_type);
  io.d(m.size);
}

template <class IO>
void body(IO& io, TickString& m) {
  io.lit("6");
  io.i(m.req_id);
  io.i(m.tick_type);
  io.s(m.value);
}

template <class IO>
void body(IO& io, OrderStatus& m) {
  io.i(m.order_id);
  io.s(m.status);
  io.d(m.filled);
  io.d(m.remaining);
  io.d(m.avg_fill_price);
  io.i(m.perm_id);
  io.i(m.parent_id);
  io.d(m.last_fill_price);
  io.i(m.client_id);
  io.s(m.why_held);
  io.d(m.mkt_cap_price);
}

template <class IO>
void body(IO& io, ErrorMessage& m) {
  const int v = io.version();
  if (v < sv::ERROR_TIME) io.lit("2");
  io.i(m.id);
  io.i(m.code);
  io.s(m.message);
  io.s(m.advanced_order_reject_json);
  if (v >= sv::ERROR_TIME) io.i(m.error_time);
}

// The per-type field counts of an order condition after its type (conjunction first).
int condition_fields(int type) {
  switch (type) {
    case 1: return 6;  // price: conjunction, is more, price, con id, exchange, trigger method
    case 3: return 3;  // time: conjunction, is more, time
    case 4: return 3;  // margin: conjunction, is more, percent
    case 5: return 4;  // execution: conjunction, sec type, exchange, symbol
    case 6: return 5;  // volume: conjunction, is more, volume, con id, exchange
    case 7: return 5;  // percent change: conjunction, is more, change, con id, exchange
    default: throw DecodeError("unknown order condition type " + std::to_string(type));
  }
}

template <class IO>
void body(IO& io, OpenOrder& m) {
  const int v = io.version();
  Order& o = m.order;
  Contract& c = m.contract;
  OrderState& st = m.state;
  io.i(o.order_id);
  reported_contract(io, c);
  order_head(io, o);
  io.i(o.client_id);
  io.i(o.perm_id);
  io.b(o.outside_rth);
  io.b(o.hidden);
  io.skip(1);  // discretionary amount
  io.s(o.good_after_time);
  io.skip(1);  // shares allocation (deprecated)
  io.skip(3);  // FA group, method, percentage
  if (v < sv::FA_PROFILE_DESUPPORT) io.skip(1);
  io.skip(1);  // model code
  io.s(o.good_till_date);
  io.skip(3);  // rule 80A, percent offset, settling firm
  io.skip(3);  // short-sale slot, designated location, exempt code
  io.skip(1);  // auction strategy
  io.skip(3);  // starting price, stock ref price, delta
  io.skip(2);  // stock range lower / upper
  io.skip(1);  // display size
  io.skip(4);  // block order, sweep to fill, all or none, min quantity
  io.skip(1);  // OCA type
  io.b(o.e_trade_only);
  io.b(o.firm_quote_only);
  io.skip(1);  // NBBO price cap
  io.i(o.parent_id);
  io.skip(1);  // trigger method
  io.skip(2);  // volatility, volatility type
  std::string delta_neutral_type;
  io.s(delta_neutral_type);
  io.skip(1);  // delta-neutral aux price
  if (!delta_neutral_type.empty()) io.skip(8);
  io.skip(2);  // continuous update, reference price type
  io.skip(2);  // trail stop price, trailing percent
  io.skip(2);  // basis points, basis points type
  io.skip(1);  // combo legs description
  int legs = 0;
  io.n(legs, 8, "combo leg");
  io.skip(legs * 8);
  int order_legs = 0;
  io.n(order_legs, 1, "order combo leg");
  io.skip(order_legs);
  int smart_params = 0;
  io.n(smart_params, 2, "smart combo routing parameter");
  io.skip(smart_params * 2);
  io.skip(2);  // scale init / subs level size
  std::optional<Decimal> scale_increment;
  io.d(scale_increment);
  if (scale_increment && *scale_increment > Decimal(0)) io.skip(7);
  std::string hedge_type;
  io.s(hedge_type);
  if (!hedge_type.empty()) io.skip(1);
  io.skip(1);  // opt out of smart routing
  io.skip(2);  // clearing account, clearing intent
  io.skip(1);  // not held
  bool delta_neutral_contract = false;
  io.b(delta_neutral_contract);
  if (delta_neutral_contract) io.skip(3);
  io.s(o.algo_strategy);
  if (!o.algo_strategy.empty()) {
    int params = 0;
    io.n(params, 2, "algo parameter");
    io.skip(params * 2);
  }
  io.skip(1);  // solicited
  io.b(o.what_if);
  io.s(st.status);
  io.s(st.init_margin_before);
  io.s(st.maint_margin_before);
  io.s(st.equity_with_loan_before);
  io.s(st.init_margin_change);
  io.s(st.maint_margin_change);
  io.s(st.equity_with_loan_change);
  io.s(st.init_margin_after);
  io.s(st.maint_margin_after);
  io.s(st.equity_with_loan_after);
  io.d(st.commission);
  io.d(st.min_commission);
  io.d(st.max_commission);
  io.s(st.commission_currency);
  if (v >= sv::FULL_ORDER_PREVIEW_FIELDS) {
    io.s(st.margin_currency);
    io.skip(9);  // the outside-regular-hours margin figures
    io.skip(1);  // suggested size
    io.s(st.reject_reason);
    int allocations = 0;
    io.n(allocations, 7, "allocation");
    io.skip(allocations * 7);
  }
  io.s(st.warning_text);
  io.skip(2);  // randomize size, randomize price
  if (o.order_type == "PEG BENCH" || o.order_type == "PEGBENCH") io.skip(5);
  int conditions = o.conditions_count;
  io.n(conditions, 4, "order condition");
  if constexpr (IO::reading) o.conditions_count = conditions;
  for (int k = 0; k < conditions; ++k) {
    // The conditions themselves are not kept: read past, and written back as empty time
    // conditions, so that their count travels both ways.
    int type = 3;
    io.i(type);
    io.skip(condition_fields(type));
  }
  if (conditions > 0) io.skip(2);  // ignore RTH, cancel order
  io.skip(8);  // adjusted order type, trigger price, trail stop, limit offset, adjusted stop/limit/trail, unit
  io.skip(3);  // soft dollar tier
  io.skip(1);  // cash quantity
  io.skip(1);  // don't use auto price for hedge
  io.skip(1);  // is OMS container
  io.skip(1);  // discretionary up to limit price
  io.skip(1);  // use price management algo
  io.skip(1);  // duration
  io.skip(1);  // post to ATS
  io.skip(1);  // auto-cancel parent
  io.skip(5);  // min trade qty, min compete size, compete against best, mid offsets
  if (v >= sv::CUSTOMER_ACCOUNT) io.skip(1);
  if (v >= sv::PROFESSIONAL_CUSTOMER) io.skip(1);
  if (v >= sv::BOND_ACCRUED_INTEREST) io.skip(1);
  if (v >= sv::INCLUDE_OVERNIGHT) io.skip(1);
  if (v >= sv::CME_TAGGING_FIELDS_IN_OPEN_ORDER) io.skip(2);
  if (v >= sv::SUBMITTER) io.skip(1);
  if (v >= sv::IMBALANCE_ONLY) io.skip(1);
}

template <class IO>
void body(IO& io, NextValidId& m) {
  io.lit("1");
  io.i(m.order_id);
}

template <class IO>
void body(IO& io, ExecDetails& m) {
  const int v = io.version();
  Execution& e = m.execution;
  io.i(m.req_id);
  io.i(e.order_id);
  reported_contract(io, m.contract);
  io.s(e.exec_id);
  io.s(e.time);
  io.s(e.acct_number);
  io.s(e.exchange);
  io.s(e.side);
  io.d(e.shares);
  io.d(e.price);
  io.i(e.perm_id);
  io.i(e.client_id);
  io.i(e.liquidation);
  io.d(e.cum_qty);
  io.d(e.avg_price);
  io.s(e.order_ref);
  io.s(e.ev_rule);
  io.d(e.ev_multiplier);
  io.s(e.model_code);
  io.i(e.last_liquidity);
  if (v >= sv::PENDING_PRICE_REVISION) io.b(e.pending_price_revision);
  if (v >= sv::SUBMITTER) io.s(e.submitter);
}

template <class IO>
void body(IO& io, ManagedAccounts& m) {
  io.lit("1");
  io.s(m.accounts);
}

template <class IO>
void bar_fields(IO& io, Bar& b) {
  io.s(b.date);
  io.d(b.open);
  io.d(b.high);
  io.d(b.low);
  io.d(b.close);
  io.d(b.volume);
  io.d(b.wap);
  io.i(b.bar_count);
}

template <class IO>
void body(IO& io, HistoricalData& m) {
  const bool with_end = io.version() < sv::HISTORICAL_DATA_END;
  if constexpr (IO::reading) m.with_end = with_end;
  io.i(m.req_id);
  if (with_end) {
    io.s(m.start);
    io.s(m.end);
  }
  int count = static_cast<int>(m.bars.size());
  io.n(count, 8, "bar");
  if constexpr (IO::reading) m.bars.resize(static_cast<std::size_t>(count));
  for (Bar& b : m.bars) bar_fields(io, b);
}

template <class IO>
void body(IO& io, HistoricalDataEnd& m) {
  io.i(m.req_id);
  io.s(m.start);
  io.s(m.end);
}

template <class IO>
void body(IO& io, MarketDataType& m) {
  io.lit("1");
  io.i(m.req_id);
  io.i(m.market_data_type);
}

template <class IO>
void body(IO& io, CommissionReportMessage& m) {
  CommissionReport& r = m.report;
  io.lit("1");
  io.s(r.exec_id);
  io.d(r.commission);
  io.s(r.currency);
  io.d(r.realized_pnl);
  io.d(r.yield);
  io.oi(r.yield_redemption_date);
}

template <class IO>
void body(IO& io, Position& m) {
  io.lit("3");
  io.s(m.account);
  reported_contract(io, m.contract);
  io.d(m.position);
  io.d(m.avg_cost);
}

template <class IO>
void body(IO& io, AccountSummary& m) {
  io.lit("1");
  io.i(m.req_id);
  io.s(m.account);
  io.s(m.tag);
  io.s(m.value);
  io.s(m.currency);
}

// ---- message ids -------------------------------------------------------------------

template <class T> constexpr int id_of();
template <> constexpr int id_of<StartApi>() { return out::START_API; }
template <> constexpr int id_of<ReqMktData>() { return out::REQ_MKT_DATA; }
template <> constexpr int id_of<CancelMktData>() { return out::CANCEL_MKT_DATA; }
template <> constexpr int id_of<PlaceOrder>() { return out::PLACE_ORDER; }
template <> constexpr int id_of<CancelOrder>() { return out::CANCEL_ORDER; }
template <> constexpr int id_of<ReqOpenOrders>() { return out::REQ_OPEN_ORDERS; }
template <> constexpr int id_of<ReqAllOpenOrders>() { return out::REQ_ALL_OPEN_ORDERS; }
template <> constexpr int id_of<ReqExecutions>() { return out::REQ_EXECUTIONS; }
template <> constexpr int id_of<ReqIds>() { return out::REQ_IDS; }
template <> constexpr int id_of<ReqHistoricalData>() { return out::REQ_HISTORICAL_DATA; }
template <> constexpr int id_of<CancelHistoricalData>() { return out::CANCEL_HISTORICAL_DATA; }
template <> constexpr int id_of<ReqMarketDataType>() { return out::REQ_MARKET_DATA_TYPE; }
template <> constexpr int id_of<ReqPositions>() { return out::REQ_POSITIONS; }
template <> constexpr int id_of<CancelPositions>() { return out::CANCEL_POSITIONS; }
template <> constexpr int id_of<ReqAccountSummary>() { return out::REQ_ACCOUNT_SUMMARY; }
template <> constexpr int id_of<CancelAccountSummary>() { return out::CANCEL_ACCOUNT_SUMMARY; }
template <> constexpr int id_of<TickPrice>() { return in::TICK_PRICE; }
template <> constexpr int id_of<TickSize>() { return in::TICK_SIZE; }
template <> constexpr int id_of<TickString>() { return in::TICK_STRING; }
template <> constexpr int id_of<OrderStatus>() { return in::ORDER_STATUS; }
template <> constexpr int id_of<ErrorMessage>() { return in::ERR_MSG; }
template <> constexpr int id_of<OpenOrder>() { return in::OPEN_ORDER; }
template <> constexpr int id_of<NextValidId>() { return in::NEXT_VALID_ID; }
template <> constexpr int id_of<ExecDetails>() { return in::EXECUTION_DATA; }
template <> constexpr int id_of<ManagedAccounts>() { return in::MANAGED_ACCTS; }
template <> constexpr int id_of<HistoricalData>() { return in::HISTORICAL_DATA; }
template <> constexpr int id_of<HistoricalDataEnd>() { return in::HISTORICAL_DATA_END; }
template <> constexpr int id_of<OpenOrderEnd>() { return in::OPEN_ORDER_END; }
template <> constexpr int id_of<ExecDetailsEnd>() { return in::EXECUTION_DATA_END; }
template <> constexpr int id_of<TickSnapshotEnd>() { return in::TICK_SNAPSHOT_END; }
template <> constexpr int id_of<MarketDataType>() { return in::MARKET_DATA_TYPE; }
template <> constexpr int id_of<CommissionReportMessage>() { return in::COMMISSION_REPORT; }
template <> constexpr int id_of<Position>() { return in::POSITION_DATA; }
template <> constexpr int id_of<PositionEnd>() { return in::POSITION_END; }
template <> constexpr int id_of<AccountSummary>() { return in::ACCOUNT_SUMMARY; }
template <> constexpr int id_of<AccountSummaryEnd>() { return in::ACCOUNT_SUMMARY_END; }

template <class Variant>
std::string encode_variant(const Variant& message, int version) {
  return std::visit(
      [version](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        Out io(version);
        io.i(id_of<T>());
        T copy = m;  // layouts take mutable references; encoding leaves the copy unchanged
        body(io, copy);
        return io.take();
      },
      message);
}

template <class T, class Variant>
Variant decode_as(FieldReader& reader, int version) {
  T m{};
  In io(reader, version);
  body(io, m);
  return Variant(std::move(m));
}

template <class Variant, class... Ts>
struct Decoders;

template <class Variant, class... Ts>
struct Decoders<Variant, std::variant<Ts...>> {
  static std::optional<Variant> run(int id, FieldReader& reader, int version) {
    std::optional<Variant> out;
    const bool known = ((id == id_of<Ts>() && (out = decode_as<Ts, Variant>(reader, version), true)) || ...);
    return known ? out : std::nullopt;
  }
};

template <class Variant>
std::optional<Variant> decode_variant(std::string_view payload, int version) {
  FieldReader reader(payload);
  if (reader.at_end()) throw DecodeError("empty message");
  int id = reader.int32();
  return Decoders<Variant, Variant>::run(id, reader, version);
}

struct Names {
  const char* operator()(const StartApi&) const { return "startApi"; }
  const char* operator()(const ReqMktData&) const { return "reqMktData"; }
  const char* operator()(const CancelMktData&) const { return "cancelMktData"; }
  const char* operator()(const PlaceOrder&) const { return "placeOrder"; }
  const char* operator()(const CancelOrder&) const { return "cancelOrder"; }
  const char* operator()(const ReqOpenOrders&) const { return "reqOpenOrders"; }
  const char* operator()(const ReqAllOpenOrders&) const { return "reqAllOpenOrders"; }
  const char* operator()(const ReqExecutions&) const { return "reqExecutions"; }
  const char* operator()(const ReqIds&) const { return "reqIds"; }
  const char* operator()(const ReqHistoricalData&) const { return "reqHistoricalData"; }
  const char* operator()(const CancelHistoricalData&) const { return "cancelHistoricalData"; }
  const char* operator()(const ReqMarketDataType&) const { return "reqMarketDataType"; }
  const char* operator()(const ReqPositions&) const { return "reqPositions"; }
  const char* operator()(const CancelPositions&) const { return "cancelPositions"; }
  const char* operator()(const ReqAccountSummary&) const { return "reqAccountSummary"; }
  const char* operator()(const CancelAccountSummary&) const { return "cancelAccountSummary"; }
  const char* operator()(const TickPrice&) const { return "tickPrice"; }
  const char* operator()(const TickSize&) const { return "tickSize"; }
  const char* operator()(const TickString&) const { return "tickString"; }
  const char* operator()(const OrderStatus&) const { return "orderStatus"; }
  const char* operator()(const ErrorMessage&) const { return "error"; }
  const char* operator()(const OpenOrder&) const { return "openOrder"; }
  const char* operator()(const NextValidId&) const { return "nextValidId"; }
  const char* operator()(const ExecDetails&) const { return "execDetails"; }
  const char* operator()(const ManagedAccounts&) const { return "managedAccounts"; }
  const char* operator()(const HistoricalData&) const { return "historicalData"; }
  const char* operator()(const HistoricalDataEnd&) const { return "historicalDataEnd"; }
  const char* operator()(const OpenOrderEnd&) const { return "openOrderEnd"; }
  const char* operator()(const ExecDetailsEnd&) const { return "execDetailsEnd"; }
  const char* operator()(const TickSnapshotEnd&) const { return "tickSnapshotEnd"; }
  const char* operator()(const MarketDataType&) const { return "marketDataType"; }
  const char* operator()(const CommissionReportMessage&) const { return "commissionReport"; }
  const char* operator()(const Position&) const { return "position"; }
  const char* operator()(const PositionEnd&) const { return "positionEnd"; }
  const char* operator()(const AccountSummary&) const { return "accountSummary"; }
  const char* operator()(const AccountSummaryEnd&) const { return "accountSummaryEnd"; }
};

}  // namespace

const char* message_name(const ClientMessage& message) { return std::visit(Names{}, message); }

const char* message_name(const ServerMessage& message) { return std::visit(Names{}, message); }

std::string encode(const ClientMessage& message, int server_version) {
  return encode_variant(message, server_version);
}

std::string encode(const ServerMessage& message, int server_version) {
  return encode_variant(message, server_version);
}

std::optional<ClientMessage> decode_client(std::string_view payload, int server_version) {
  return decode_variant<ClientMessage>(payload, server_version);
}

std::optional<ServerMessage> decode_server(std::string_view payload, int server_version) {
  return decode_variant<ServerMessage>(payload, server_version);
}

std::optional<OpenOrder> decode_open_order_head(std::string_view payload, int server_version) {
  try {
    FieldReader reader(payload);
    if (reader.at_end() || reader.int32() != in::OPEN_ORDER) return std::nullopt;
    OpenOrder m{};
    In io(reader, server_version);
    // The fields of body(OpenOrder) up to the perm id, in the same order.
    io.i(m.order.order_id);
    reported_contract(io, m.contract);
    order_head(io, m.order);
    io.i(m.order.client_id);
    io.i(m.order.perm_id);
    if (m.contract.symbol.empty() || m.order.action.empty()) return std::nullopt;
    return m;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<int> message_id(std::string_view payload) {
  std::string_view first = payload.substr(0, payload.find('\0'));
  int id = 0;
  auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), id);
  if (ec != std::errc() || end != first.data() + first.size()) return std::nullopt;
  return id;
}

std::string client_greeting(int min_version, int max_version, std::string_view connect_options) {
  // Appended piece by piece: GCC 12 at -O3 misreads "literal" + std::string (-Wrestrict).
  std::string range("v");
  range.append(std::to_string(min_version));
  if (max_version != min_version) range.append("..").append(std::to_string(max_version));
  if (!connect_options.empty()) {
    range += " ";
    range.append(connect_options);
  }
  return std::string("API\0", 4) + frame(range);
}

std::optional<VersionRange> parse_version_range(std::string_view payload) {
  if (payload.empty() || payload[0] != 'v') return std::nullopt;
  std::string_view rest = payload.substr(1);
  std::string options;
  if (auto space = rest.find(' '); space != std::string_view::npos) {
    options = std::string(rest.substr(space + 1));
    rest = rest.substr(0, space);
  }
  auto read = [](std::string_view text, int& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
  };
  VersionRange range;
  range.options = options;
  if (auto dots = rest.find(".."); dots != std::string_view::npos) {
    if (!read(rest.substr(0, dots), range.min) || !read(rest.substr(dots + 2), range.max)) return std::nullopt;
  } else {
    if (!read(rest, range.min)) return std::nullopt;
    range.max = range.min;
  }
  if (range.min > range.max) return std::nullopt;
  return range;
}

std::string server_hello(int server_version, std::string_view connection_time) {
  FieldWriter w;
  w.integer(server_version).str(connection_time);
  return w.take();
}

ServerHello parse_server_hello(std::string_view payload) {
  FieldReader reader(payload);
  ServerHello hello;
  hello.server_version = reader.int32();
  if (!reader.at_end()) hello.connection_time = reader.str();
  return hello;
}

}  // namespace orvik::broker::tws

#include "orvik_trader/broker/tws/startup_messages.h"

#include <type_traits>

#include "orvik_trader/broker/tws/codec_io.h"

namespace orvik::broker::tws {

namespace {

// Server versions whose layout changes only these messages have.
constexpr int LAST_TRADE_DATE = 182;
constexpr int INELIGIBILITY_REASONS = 186;

// The shared field sink and source, with what a count read off the wire is checked
// against: the fields left in the message.
class Writer : public detail::Out {
 public:
  using Out::Out;
  std::size_t remaining() const { return static_cast<std::size_t>(-1); }
};

class Reader : public detail::In {
 public:
  Reader(FieldReader& reader, int version) : In(reader, version), reader_(reader) {}
  std::size_t remaining() const { return reader_.remaining(); }

 private:
  FieldReader& reader_;
};

// A count of repeated groups of `per` fields each.
template <class IO>
int group_count(IO& io, int per, const char* what) {
  int count = 0;
  io.i(count);
  if constexpr (IO::reading) {
    if (count < 0 || static_cast<std::size_t>(count) > io.remaining() / static_cast<std::size_t>(per)) {
      throw DecodeError(std::string("impossible ") + what + " count " + std::to_string(count));
    }
  }
  return count;
}

// ---- requests ----------------------------------------------------------------------

template <class IO>
void body(IO& io, ReqAccountUpdates& m) {
  io.lit("2");
  io.b(m.subscribe);
  io.s(m.account);
}

template <class IO>
void body(IO& io, ReqAccountUpdatesMulti& m) {
  io.lit("1");
  io.i(m.req_id);
  io.s(m.account);
  io.s(m.model_code);
  io.b(m.ledger_and_nlv);
}

template <class IO>
void body(IO& io, CancelAccountUpdatesMulti& m) {
  io.lit("1");
  io.i(m.req_id);
}

template <class IO>
void body(IO& io, ReqCompletedOrders& m) {
  io.b(m.api_only);
}

template <class IO>
void body(IO& io, ReqContractDetails& m) {
  Contract& c = m.contract;
  io.lit("8");
  io.i(m.req_id);
  io.i(c.con_id);
  io.s(c.symbol);
  io.s(c.sec_type);
  io.s(c.last_trade_date_or_contract_month);
  io.d(c.strike);
  io.s(c.right);
  io.s(c.multiplier);
  io.s(c.exchange);
  io.s(c.primary_exchange);
  io.s(c.currency);
  io.s(c.local_symbol);
  io.s(c.trading_class);
  io.b(c.include_expired);
  io.s(c.sec_id_type);
  io.s(c.sec_id);
  io.s(m.issuer_id);
}

// ---- answers -----------------------------------------------------------------------

template <class IO>
void body(IO& io, UpdateAccountValue& m) {
  io.lit("2");
  io.s(m.key);
  io.s(m.value);
  io.s(m.currency);
  io.s(m.account);
}

template <class IO>
void body(IO& io, UpdatePortfolio& m) {
  Contract& c = m.contract;
  io.lit("8");
  io.i(c.con_id);
  io.s(c.symbol);
  io.s(c.sec_type);
  io.s(c.last_trade_date_or_contract_month);
  io.d(c.strike);
  io.s(c.right);
  io.s(c.multiplier);
  io.s(c.primary_exchange);
  io.s(c.currency);
  io.s(c.local_symbol);
  io.s(c.trading_class);
  io.d(m.position);
  io.d(m.market_price);
  io.d(m.market_value);
  io.d(m.average_cost);
  io.d(m.unrealized_pnl);
  io.d(m.realized_pnl);
  io.s(m.account);
}

template <class IO>
void body(IO& io, UpdateAccountTime& m) {
  io.lit("1");
  io.s(m.time);
}

template <class IO>
void body(IO& io, AccountDownloadEnd& m) {
  io.lit("1");
  io.s(m.account);
}

template <class IO>
void body(IO& io, AccountUpdateMulti& m) {
  io.lit("1");
  io.i(m.req_id);
  io.s(m.account);
  io.s(m.model_code);
  io.s(m.key);
  io.s(m.value);
  io.s(m.currency);
}

template <class IO>
void body(IO& io, AccountUpdateMultiEnd& m) {
  io.lit("1");
  io.i(m.req_id);
}

template <class IO>
void body(IO&, CompletedOrdersEnd&) {}

// A contract's details at the versions this layer speaks (all past the size rules, so no
// message version): the fund block only for funds, which are not sent.
template <class IO>
void body(IO& io, ContractDetailsData& m) {
  const int v = io.version();
  Contract& c = m.contract;
  io.i(m.req_id);
  io.s(c.symbol);
  io.s(c.sec_type);
  io.s(c.last_trade_date_or_contract_month);
  if (v >= LAST_TRADE_DATE) io.skip(1);  // last trade date
  io.d(c.strike);
  io.s(c.right);
  io.s(c.exchange);
  io.s(c.currency);
  io.s(c.local_symbol);
  io.s(m.market_name);
  io.s(c.trading_class);
  io.i(c.con_id);
  io.d(m.min_tick);
  io.s(c.multiplier);
  io.s(m.order_types);
  io.s(m.valid_exchanges);
  io.i(m.price_magnifier);
  io.i(m.under_con_id);
  io.s(m.long_name);
  io.s(c.primary_exchange);
  io.s(m.contract_month);
  io.s(m.industry);
  io.s(m.category);
  io.s(m.subcategory);
  io.s(m.time_zone_id);
  io.s(m.trading_hours);
  io.s(m.liquid_hours);
  io.s(m.ev_rule);
  io.i(m.ev_multiplier);
  io.skip(group_count(io, 2, "security id") * 2);
  io.i(m.agg_group);
  io.s(m.under_symbol);
  io.s(m.under_sec_type);
  io.s(m.market_rule_ids);
  io.s(m.real_expiration_date);
  io.s(m.stock_type);
  io.d(m.min_size);
  io.d(m.size_increment);
  io.d(m.suggested_size_increment);
  if (c.sec_type == "FUND") throw DecodeError("fund contract details are not supported");
  if (v >= INELIGIBILITY_REASONS) io.skip(group_count(io, 2, "ineligibility reason") * 2);
}

template <class IO>
void body(IO& io, ContractDetailsEnd& m) {
  io.lit("1");
  io.i(m.req_id);
}

// The completed-order layout: the open-order fields without order id, client id, parent
// id and the what-if block, then the completion fields.
template <class IO>
void body(IO& io, CompletedOrder& m) {
  const int v = io.version();
  Contract& c = m.contract;
  Order& o = m.order;
  io.i(c.con_id);
  io.s(c.symbol);
  io.s(c.sec_type);
  io.s(c.last_trade_date_or_contract_month);
  io.d(c.strike);
  io.s(c.right);
  io.s(c.multiplier);
  io.s(c.exchange);
  io.s(c.currency);
  io.s(c.local_symbol);
  io.s(c.trading_class);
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
  io.i(o.perm_id);
  io.b(o.outside_rth);
  io.b(o.hidden);
  io.skip(1);  // discretionary amount
  io.s(o.good_after_time);
  io.skip(3);  // FA group, method, percentage
  if (v < sv::FA_PROFILE_DESUPPORT) io.skip(1);
  io.skip(1);  // model code
  io.s(o.good_till_date);
  io.skip(3);  // rule 80A, percent offset, settling firm
  io.skip(3);  // short-sale slot, designated location, exempt code
  io.skip(3);  // starting price, stock ref price, delta
  io.skip(2);  // stock range lower / upper
  io.skip(1);  // display size
  io.skip(3);  // sweep to fill, all or none, min quantity
  io.skip(1);  // OCA type
  io.skip(1);  // trigger method
  io.skip(2);  // volatility, volatility type
  std::string delta_neutral_type;
  io.s(delta_neutral_type);
  io.skip(1);  // delta-neutral aux price
  if (!delta_neutral_type.empty()) io.skip(4);  // con id, short sale, its slot, designated location
  io.skip(2);  // continuous update, reference price type
  io.skip(2);  // trail stop price, trailing percent
  io.skip(1);  // combo legs description
  io.skip(group_count(io, 8, "combo leg") * 8);
  io.skip(group_count(io, 1, "order combo leg"));
  io.skip(group_count(io, 2, "smart routing parameter") * 2);
  io.skip(2);  // scale init / subs level size
  std::optional<Decimal> scale_increment;
  io.d(scale_increment);
  if (scale_increment && *scale_increment > Decimal(0)) io.skip(7);
  std::string hedge_type;
  io.s(hedge_type);
  if (!hedge_type.empty()) io.skip(1);
  io.skip(2);  // clearing account, clearing intent
  io.skip(1);  // not held
  bool delta_neutral_contract = false;
  io.b(delta_neutral_contract);
  if (delta_neutral_contract) io.skip(3);
  io.s(o.algo_strategy);
  if (!o.algo_strategy.empty()) io.skip(group_count(io, 2, "algo parameter") * 2);
  io.skip(1);  // solicited
  io.s(m.state.status);
  io.skip(2);  // randomize size, randomize price
  if (o.order_type == "PEG BENCH" || o.order_type == "PEGBENCH") io.skip(5);
  int conditions = 0;
  io.i(conditions);
  if (conditions != 0) throw DecodeError("order conditions are not supported");
  io.skip(2);  // trail stop price, limit price offset
  io.skip(1);  // cash quantity
  io.skip(1);  // don't use auto price for hedge
  io.skip(1);  // is OMS container
  io.skip(1);  // auto-cancel date
  io.d(o.filled_quantity);
  io.skip(1);  // reference futures con id
  io.skip(1);  // auto-cancel parent
  io.skip(1);  // shareholder
  io.skip(1);  // imbalance only
  io.skip(1);  // route marketable to BBO
  io.i(m.parent_perm_id);
  io.s(m.completed_time);
  io.s(m.completed_status);
  io.skip(5);  // min trade qty, min compete size, compete against best, mid offsets
  if (v >= sv::CUSTOMER_ACCOUNT) io.skip(1);
  if (v >= sv::PROFESSIONAL_CUSTOMER) io.skip(1);
  if (v >= sv::SUBMITTER) io.skip(1);
}

// ---- ids and names -----------------------------------------------------------------

template <class T> constexpr int id_of();
template <> constexpr int id_of<ReqAccountUpdates>() { return out::REQ_ACCOUNT_UPDATES; }
template <> constexpr int id_of<ReqAccountUpdatesMulti>() { return out::REQ_ACCOUNT_UPDATES_MULTI; }
template <> constexpr int id_of<CancelAccountUpdatesMulti>() { return out::CANCEL_ACCOUNT_UPDATES_MULTI; }
template <> constexpr int id_of<ReqCompletedOrders>() { return out::REQ_COMPLETED_ORDERS; }
template <> constexpr int id_of<ReqContractDetails>() { return out::REQ_CONTRACT_DATA; }
template <> constexpr int id_of<ContractDetailsData>() { return in::CONTRACT_DATA; }
template <> constexpr int id_of<ContractDetailsEnd>() { return in::CONTRACT_DATA_END; }
template <> constexpr int id_of<UpdateAccountValue>() { return in::ACCT_VALUE; }
template <> constexpr int id_of<UpdatePortfolio>() { return in::PORTFOLIO_VALUE; }
template <> constexpr int id_of<UpdateAccountTime>() { return in::ACCT_UPDATE_TIME; }
template <> constexpr int id_of<AccountDownloadEnd>() { return in::ACCT_DOWNLOAD_END; }
template <> constexpr int id_of<AccountUpdateMulti>() { return in::ACCOUNT_UPDATE_MULTI; }
template <> constexpr int id_of<AccountUpdateMultiEnd>() { return in::ACCOUNT_UPDATE_MULTI_END; }
template <> constexpr int id_of<CompletedOrder>() { return in::COMPLETED_ORDER; }
template <> constexpr int id_of<CompletedOrdersEnd>() { return in::COMPLETED_ORDERS_END; }

struct Names {
  const char* operator()(const ReqAccountUpdates&) const { return "reqAccountUpdates"; }
  const char* operator()(const ReqAccountUpdatesMulti&) const { return "reqAccountUpdatesMulti"; }
  const char* operator()(const CancelAccountUpdatesMulti&) const { return "cancelAccountUpdatesMulti"; }
  const char* operator()(const ReqCompletedOrders&) const { return "reqCompletedOrders"; }
  const char* operator()(const UpdateAccountValue&) const { return "updateAccountValue"; }
  const char* operator()(const UpdatePortfolio&) const { return "updatePortfolio"; }
  const char* operator()(const UpdateAccountTime&) const { return "updateAccountTime"; }
  const char* operator()(const AccountDownloadEnd&) const { return "accountDownloadEnd"; }
  const char* operator()(const AccountUpdateMulti&) const { return "accountUpdateMulti"; }
  const char* operator()(const AccountUpdateMultiEnd&) const { return "accountUpdateMultiEnd"; }
  const char* operator()(const CompletedOrder&) const { return "completedOrder"; }
  const char* operator()(const CompletedOrdersEnd&) const { return "completedOrdersEnd"; }
  const char* operator()(const ReqContractDetails&) const { return "reqContractDetails"; }
  const char* operator()(const ContractDetailsData&) const { return "contractDetails"; }
  const char* operator()(const ContractDetailsEnd&) const { return "contractDetailsEnd"; }
};

template <class Variant>
std::string encode_any(const Variant& message, int version) {
  return std::visit(
      [version](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        Writer io(version);
        io.i(id_of<T>());
        T copy = m;  // layouts take mutable references
        body(io, copy);
        return io.take();
      },
      message);
}

template <class Variant, class... Ts>
std::optional<Variant> decode_one_of(int id, FieldReader& reader, int version, std::variant<Ts...>*) {
  std::optional<Variant> out;
  auto attempt = [&](auto tag) {
    using T = typename decltype(tag)::type;
    if (out || id != id_of<T>()) return;
    T m{};
    Reader io(reader, version);
    body(io, m);
    out.emplace(std::in_place_type<T>, std::move(m));
  };
  (attempt(std::type_identity<Ts>{}), ...);
  return out;
}

template <class Variant>
std::optional<Variant> decode_any(std::string_view payload, int version) {
  FieldReader reader(payload);
  if (reader.at_end()) throw DecodeError("empty message");
  const int id = reader.int32();
  return decode_one_of<Variant>(id, reader, version, static_cast<Variant*>(nullptr));
}

}  // namespace

std::string encode_startup(const StartupRequest& message, int server_version) {
  return encode_any(message, server_version);
}

std::string encode_startup(const StartupReply& message, int server_version) {
  return encode_any(message, server_version);
}

std::optional<StartupRequest> decode_startup_request(std::string_view payload, int server_version) {
  return decode_any<StartupRequest>(payload, server_version);
}

std::optional<StartupReply> decode_startup_reply(std::string_view payload, int server_version) {
  return decode_any<StartupReply>(payload, server_version);
}

const char* startup_message_name(const StartupRequest& message) { return std::visit(Names{}, message); }

const char* startup_message_name(const StartupReply& message) { return std::visit(Names{}, message); }

}  // namespace orvik::broker::tws

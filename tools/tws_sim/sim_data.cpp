// The simulator's read side: account summary and ledgers, positions, bars and quotes.
#include <sstream>

#include "tws_sim/sim_conn.h"

namespace orvik::tws_sim {

namespace tws = broker::tws;

namespace {

std::vector<std::string> split_tags(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

tws::Contract stock(const std::string& symbol) {
  tws::Contract c;
  c.con_id = 0;
  c.symbol = symbol;
  c.sec_type = "STK";
  c.strike = Decimal(0);
  c.exchange = "NASDAQ";
  c.currency = "USD";
  c.local_symbol = symbol;
  c.trading_class = "NMS";
  return c;
}

}  // namespace

void Simulator::on_account_summary(Conn& c, const tws::ReqAccountSummary& m) {
  for (const std::string& tag : split_tags(m.tags)) {
    if (tag.rfind("$LEDGER", 0) == 0) {
      std::string currency = tag.size() > 8 ? tag.substr(8) : "BASE";
      for (const auto& r : ledger_) {
        if (currency == "ALL" || r.currency == currency) {
          send(c, tws::AccountSummary{m.req_id, r.account, r.tag, r.value, r.currency});
        }
      }
      continue;
    }
    for (const auto& r : values_) {
      if (r.tag == tag) send(c, tws::AccountSummary{m.req_id, r.account, r.tag, r.value, r.currency});
    }
  }
  if (!omit_end_.count(Request::AccountSummary)) send(c, tws::AccountSummaryEnd{m.req_id});
}

void Simulator::on_positions(Conn& c) {
  for (const auto& h : positions_) {
    send(c, tws::Position{h.account, stock(h.symbol), Decimal(static_cast<long long>(h.quantity)), h.avg_cost});
  }
  if (!omit_end_.count(Request::Positions)) send(c, tws::PositionEnd{});
}

void Simulator::on_historical(Conn& c, const tws::ReqHistoricalData& m) {
  const std::string& symbol = m.contract.symbol;
  if (auto e = historical_errors_.find(symbol); e != historical_errors_.end()) {
    send(c, tws::ErrorMessage{m.req_id, e->second.first, e->second.second, "", 0});
    return;
  }
  auto it = bars_.find(symbol + "|" + m.what_to_show);
  if (it == bars_.end()) it = bars_.find(symbol);
  if (it == bars_.end()) {
    send(c, tws::ErrorMessage{m.req_id, 162,
                              "Historical Market Data Service error message:HMDS query returned no data: " + symbol,
                              "", 0});
    return;
  }
  std::string stamp = exec_time_text().substr(0, 17);
  const bool omit = omit_end_.count(Request::HistoricalData) > 0;
  if (c.version < tws::sv::HISTORICAL_DATA_END) {
    // Older servers carry the end marker inside the bars message: omitting it omits both.
    if (!omit) send(c, tws::HistoricalData{m.req_id, stamp, stamp, it->second, true});
  } else {
    send(c, tws::HistoricalData{m.req_id, "", "", it->second, false});
    if (!omit) send(c, tws::HistoricalDataEnd{m.req_id, stamp, stamp});
  }
}

void Simulator::on_market_data(Conn& c, const tws::ReqMktData& m) {
  auto it = quotes_.find(m.contract.symbol);
  if (it == quotes_.end()) {
    send(c, tws::ErrorMessage{m.req_id, 200, "No security definition has been found for the request", "", 0});
    return;
  }
  const Quote& q = it->second;
  const bool delayed_type = c.market_data_type == 3 || c.market_data_type == 4;
  if (q.delayed_only && !delayed_type) {
    send(c, tws::ErrorMessage{m.req_id, 354, "Requested market data is not subscribed.", "", 0});
    if (m.snapshot && !omit_end_.count(Request::MarketData)) send(c, tws::TickSnapshotEnd{m.req_id});
    return;
  }
  const bool delayed = delayed_type && q.delayed_only;
  send(c, tws::MarketDataType{m.req_id, delayed ? 3 : 1});
  auto price = [&](int live, int late, const OptDecimal& p, const OptDecimal& size) {
    if (p) send(c, tws::TickPrice{m.req_id, delayed ? late : live, p, size, tws::TickAttrib{}});
  };
  price(tws::tick::BID, tws::tick::DELAYED_BID, q.bid, q.bid_size);
  price(tws::tick::ASK, tws::tick::DELAYED_ASK, q.ask, q.ask_size);
  price(tws::tick::LAST, tws::tick::DELAYED_LAST, q.last, q.last_size);
  price(tws::tick::CLOSE, tws::tick::DELAYED_CLOSE, q.close, std::nullopt);
  if (q.volume) send(c, tws::TickSize{m.req_id, delayed ? tws::tick::DELAYED_VOLUME : tws::tick::VOLUME, q.volume});
  if (m.snapshot && !omit_end_.count(Request::MarketData)) send(c, tws::TickSnapshotEnd{m.req_id});
}

}  // namespace orvik::tws_sim

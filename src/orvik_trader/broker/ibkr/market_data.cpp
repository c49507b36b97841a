// Historical bars and snapshot quotes.
#include <algorithm>

#include "orvik_trader/broker/contracts.h"
#include "orvik_trader/broker/ibkr/internal.h"
#include "orvik_trader/text.h"

namespace orvik::broker {

std::vector<HistoricalBar> IBKRBroker::historical_bars(const HistoricalRequest& r) {
  IBKRApp& app = *app_;
  tws::Contract contract = historical_data_contract(r.symbol, r.asset_type, r.exchange, r.currency, r.contract_month);
  const long long id = next_request_id();
  {
    std::lock_guard lock(app.mutex_);
    app.historical_bars_by_request_[id] = {};
    app.historical_ready_by_request_[id] = {};
  }
  app.client().reqHistoricalData(id, contract, r.end_datetime, r.duration, r.bar_size, r.what_to_show,
                                 r.use_regular_trading_hours ? 1 : 0, 2, false);
  std::vector<HistoricalBar> bars;
  std::optional<ErrorRow> refusal;
  std::optional<std::string> unreadable;
  bool got;
  bool gone;
  std::vector<ErrorRow> recent;
  {
    std::unique_lock lock(app.mutex_);
    got = app.wait_locked(lock, r.timeout_seconds, [&] { return app.historical_ready_by_request_[id].raised; });
    gone = app.session_gone_locked();
    bars = std::move(app.historical_bars_by_request_[id]);
    if (auto e = app.historical_error_by_request_.find(id); e != app.historical_error_by_request_.end()) {
      refusal = e->second;
    }
    if (auto f = app.historical_failure_by_request_.find(id); f != app.historical_failure_by_request_.end()) {
      unreadable = f->second;
    }
    app.historical_bars_by_request_.erase(id);
    app.historical_ready_by_request_.erase(id);
    app.historical_error_by_request_.erase(id);
    app.historical_failure_by_request_.erase(id);
    for (const auto& e : app.errors_) {
      if (e.request_id == -1 || e.request_id == id) recent.push_back(e);
    }
  }
  if (!got && gone) {
    throw IBKRConnectionError(detail::read_failure_text(true, "historical bars for " + r.symbol));
  }
  if (!got) {
    app.client().cancelHistoricalData(id);
    std::string text = detail::read_failure_text(false, "historical bars for " + r.symbol);
    if (!recent.empty()) {
      std::size_t from = recent.size() > 3 ? recent.size() - 3 : 0;
      std::string list;
      for (std::size_t i = from; i < recent.size(); ++i) {
        if (!list.empty()) list.append(", ");
        list.append("(").append(std::to_string(recent[i].request_id)).append(", ");
        list.append(std::to_string(recent[i].code)).append(", ").append(python_repr(recent[i].message)).append(")");
      }
      text.append(" Recent IBKR errors: [").append(list).append("]");
    }
    throw IBKRConnectionError(text);
  }
  // A series with a bar missing is not the series: a gap would pass for a quiet day.
  if (unreadable) {
    throw IBKRConnectionError("IBKR sent a historical bar for " + r.symbol + " that cannot be read (" + *unreadable +
                              "); the bars were not used.");
  }
  if (refusal && bars.empty()) {
    throw IBKRConnectionError(
        "IBKR refused historical bars for " + r.symbol + " (error " + std::to_string(refusal->code) + ": " +
        refusal->message +
        "). If this names market data permissions: a paper account normally gets IBKR's free delayed data; check "
        "that TWS is logged in to the paper account and that the market-data settings in IBKR Client Portal are as "
        "the setup guide says.");
  }
  return bars;
}

std::optional<Quote> IBKRBroker::get_quote(const std::string& symbol, double timeout_seconds, bool allow_delayed) {
  IBKRApp& app = *app_;
  tws::Contract contract = stock_contract(symbol);
  auto attempt = [&](int market_data_type) -> std::optional<Quote> {
    const long long id = next_request_id();
    {
      std::lock_guard lock(app.mutex_);
      app.tick_data_by_id_[id] = {};
      app.tick_ready_by_id_[id] = {};
    }
    try {
      app.client().reqMarketDataType(market_data_type);
    } catch (...) {
    }
    TickMap ticks;
    try {
      app.client().reqMktData(id, contract, "", true, false);
      std::unique_lock lock(app.mutex_);
      app.wait_locked(lock, timeout_seconds, [&] { return app.tick_ready_by_id_[id].raised; });
      ticks = app.tick_data_by_id_[id];
    } catch (...) {
      std::lock_guard lock(app.mutex_);
      app.tick_data_by_id_.erase(id);
      app.tick_ready_by_id_.erase(id);
      return std::nullopt;
    }
    {
      std::lock_guard lock(app.mutex_);
      app.tick_data_by_id_.erase(id);
      app.tick_ready_by_id_.erase(id);
    }
    try {
      app.client().cancelMktData(id);
    } catch (...) {
    }
    if (!ticks.bid || !ticks.ask || !(*ticks.bid > Decimal(0)) || !(*ticks.ask > Decimal(0))) return std::nullopt;
    Quote q;
    q.symbol = contract.symbol;
    q.bid = *ticks.bid;
    q.ask = *ticks.ask;
    q.last = ticks.last;
    q.bid_size = ticks.bid_size;
    q.ask_size = ticks.ask_size;
    q.last_size = ticks.last_size;
    q.volume = ticks.volume;
    q.delayed = ticks.delayed;
    // The age is how long the market has stood still, by the platform's own time stamp: a
    // snapshot is always fresh, what it shows need not be.
    if (ticks.last_change) {
      const double changed = static_cast<double>(*ticks.last_change);
      const double now = std::chrono::duration<double>(clock_->utc_now().time_since_epoch()).count();
      q.age_seconds = std::max(0.0, now - changed);
    }
    return q;
  };
  auto q = attempt(1);
  if (!q && allow_delayed) q = attempt(4);
  return q;
}

}  // namespace orvik::broker

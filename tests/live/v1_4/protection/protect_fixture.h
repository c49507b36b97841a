#pragma once
// The order-protection tests' common steps on top of the stop fixture: one managed position
// in the state file, both clocks (engine and simulator) set together, and a live quote.
#include <fstream>
#include <string>
#include <vector>

#include "live/stops_fixture.h"
#include "orvik_trader/env.h"
#include "orvik_trader/live/v1_4/protection/margin_breaker.h"
#include "orvik_trader/live/v1_4/protection/safe_sell.h"
#include "orvik_trader/live/v1_4/protection/splits.h"
#include "orvik_trader/live/v1_4/state/numbers.h"

namespace orvik::live::testing {

class ProtectE2E : public StopsE2E {
 protected:
  // Thursday 4 June 2026 at the Eastern time given, on the engine clock and at the broker.
  void at(int h, int m, int s = 0) {
    const SysTime t = eastern_at(2026, 6, 4, h, m) + std::chrono::seconds(s);
    clock.set(t);
    sim().set_time(t);
  }
  // Thursday 11:00 in regular hours with the gateway on the engine clock, connected: no
  // split-calendar key, a week calendar without splits, and every pass's memory fresh.
  void quiet_regular_hours_session() {
    env_set("FMP_API_KEY", "");
    env_set("FINANCIAL_MODELING_PREP_API_KEY", "");
    reset_split_memory_for_tests();
    reset_safe_sell_memory_for_tests();
    reset_margin_breaker_memory_for_tests();
    std::ofstream(week / "splits_window.json") << R"({"from": "2026-05-28", "to": "2026-06-05", "splits": {}})";
    gateway_on_engine_clock = true;
    at(11, 0);
    broker();
  }
  // Moves both clocks on together.
  void step(int seconds) {
    clock.advance(Seconds(seconds));
    sim().advance(std::chrono::seconds(seconds));
  }
  V13ManagedPosition managed(const std::string& symbol, std::int64_t qty, const std::string& stop,
                             const std::string& stop_id = "", const std::string& eth = "") {
    V13ManagedPosition p;
    p.symbol = symbol;
    p.quantity = qty;
    p.entry_date = "2026-05-20";
    p.entry_price = "45.00";
    p.structural_stop = stop;
    p.initial_stop = stop;
    p.stop_order_id = stop_id;
    p.stop_status = stop_id.empty() ? "unknown" : "submitted";
    p.eth_exit_state = eth;
    return p;
  }
  void store(const V13ManagedPosition& p) {
    ManagedBook b = load_v13_state(config.paths.state_path, clock);
    b[p.symbol] = p;
    save_v13_state(config.paths.state_path, b, clock);
  }
  ManagedBook book() { return load_v13_state(config.paths.state_path, clock); }
  void quote(const std::string& symbol, const std::string& bid, const std::string& ask) {
    tws_sim::Quote q;
    q.bid = Decimal::from_string(bid);
    q.ask = Decimal::from_string(ask);
    q.last = Decimal::from_string(bid);
    sim().set_quote(symbol, q);
  }
  // One 15-minute bar of the session day closing at `close`: the intraday price a stop check reads.
  void fifteen_minute_bar(const std::string& symbol, const char* close,
                          const char* when = "20260604 10:45:00 US/Eastern") {
    broker::tws::Bar b;
    b.date = when;
    b.open = b.high = b.low = b.close = decimal_from(close);
    b.volume = Decimal(3);
    b.wap = b.close;
    b.bar_count = 1;
    sim().set_bars(symbol, {b}, "", "15 mins");
  }
  // The sell stops of `symbol` working at the broker.
  std::vector<tws_sim::SimOrder> working_stops(const std::string& symbol) {
    std::vector<tws_sim::SimOrder> out;
    for (const auto& o : sim().orders())
      if (o.contract.symbol == symbol && o.order.order_type == "STP" && o.order.action == "SELL" &&
          (o.status == "Submitted" || o.status == "PreSubmitted"))
        out.push_back(o);
    return out;
  }
  // The actions of a check's rows for `symbol`, in order.
  static std::vector<std::string> actions(const std::vector<V13StopCheck>& rows, const std::string& symbol) {
    std::vector<std::string> out;
    for (const auto& r : rows)
      if (r.symbol == symbol) out.push_back(r.action);
    return out;
  }
  // The settings file of a paper session at `port`, as the runner's own command line reads it.
  std::filesystem::path paper_env_file(int port) {
    const std::filesystem::path env = scratch() / "runner.env";
    std::ofstream(env) << "IBKR_PROFILE=tws-paper\nIBKR_HOST=127.0.0.1\nIBKR_PORT=" << port
                       << "\nIBKR_CLIENT_ID=31\nORDER_REF_PREFIX=orvik\nORVIK_PAPER_TRIAL_DELAYED=0\n";
    return env;
  }
  std::size_t signal_orders() {
    std::size_t n = 0;
    for (const auto& o : placed())
      if (o.order.order_type != "STP") ++n;
    return n;
  }
};

}  // namespace orvik::live::testing

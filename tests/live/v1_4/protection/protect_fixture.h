#pragma once
// The order-protection tests' common steps on top of the stop fixture: one managed position
// in the state file, both clocks (engine and simulator) set together, and a live quote.
#include <string>

#include "live/stops_fixture.h"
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
  std::size_t signal_orders() {
    std::size_t n = 0;
    for (const auto& o : placed())
      if (o.order.order_type != "STP") ++n;
    return n;
  }
};

}  // namespace orvik::live::testing

// Request-to-callback round trip through the gateway against a bare socket ping-pong to the
// same simulator, measured in the same run. Counter "ratio" is gateway time over bare time.
#include <benchmark/benchmark.h>

#include <chrono>

#include "orvik_trader/broker/ibkr.h"
#include "orvik_trader/broker/tws/frames.h"
#include "orvik_trader/broker/tws/messages.h"
#include "orvik_trader/broker/tws/socket.h"
#include "tws_sim/sim.h"

namespace {

using namespace orvik;
namespace tws = orvik::broker::tws;

// The protocol by hand: greeting, START_API, then reqPositions answered by positionEnd.
class BareSession {
 public:
  explicit BareSession(int port) : socket_(tws::Socket::connect_to("127.0.0.1", port, 5)), frames_(socket_) {
    socket_.send_all(tws::client_greeting());
    auto hello = tws::parse_server_hello(*frames_.next(5));
    version_ = hello.server_version;
    socket_.send_all(tws::frame(tws::encode(tws::StartApi{99, ""}, version_)));
    until<tws::NextValidId>();
  }
  void round_trip() {
    socket_.send_all(tws::frame(tws::encode(tws::ReqPositions{}, version_)));
    until<tws::PositionEnd>();
  }

 private:
  template <class T>
  void until() {
    for (;;) {
      auto payload = frames_.next(5);
      if (!payload) throw std::runtime_error("closed");
      auto m = tws::decode_server(*payload, version_);
      if (m && std::holds_alternative<T>(*m)) return;
    }
  }
  tws::Socket socket_;
  tws::FrameReader frames_;
  int version_ = 0;
};

void BM_GatewayVsBareRoundTrip(benchmark::State& state) {
  tws_sim::Simulator sim;
  sim.add_account("DU111");
  int port = sim.start();
  Settings s;
  s.port = port;
  s.client_id = 7;
  s.paper_trial_delayed = false;
  broker::IBKRBroker gateway(s);
  gateway.connect(5);
  BareSession bare(port);
  using clock = std::chrono::steady_clock;
  double bare_s = 0, gateway_s = 0;
  for (auto _ : state) {
    auto t0 = clock::now();
    bare.round_trip();
    auto t1 = clock::now();
    benchmark::DoNotOptimize(gateway.positions(5));
    auto t2 = clock::now();
    bare_s += std::chrono::duration<double>(t1 - t0).count();
    gateway_s += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
  }
  double n = static_cast<double>(state.iterations());
  state.counters["bare_us"] = bare_s / n * 1e6;
  state.counters["gateway_us"] = gateway_s / n * 1e6;
  state.counters["ratio"] = bare_s > 0 ? gateway_s / bare_s : 0;
  gateway.disconnect();
}
BENCHMARK(BM_GatewayVsBareRoundTrip)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

// A thousand orders placed and each confirmed by its report (filled at once).
void BM_ThousandOrdersPlaceAndConfirm(benchmark::State& state) {
  tws_sim::Simulator sim;
  sim.add_account("DU111");
  tws_sim::Quote q;
  q.bid = Decimal(100);
  q.ask = Decimal::from_string("100.05");
  sim.set_quote("AAPL", q);
  int port = sim.start();
  Settings s;
  s.port = port;
  s.client_id = 7;
  s.paper_trial_delayed = false;
  s.order_ref_prefix = "bench";
  broker::IBKRBroker gateway(s);
  gateway.connect(5);
  long long lost = 0;
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      TradeSignal sig(BotType::SWING_TRADER, "AAPL", OrderSide::BUY, 1 + i % 97, OrderKind::LIMIT, Decimal(101));
      long long id = gateway.place_signal_order(sig, true);
      auto rep = gateway.wait_for_order_report(id, 5);
      if (rep.order_id != id || rep.status != "Filled" || rep.filled != std::to_string(1 + i % 97)) ++lost;
    }
  }
  state.counters["lost_or_misrouted"] = static_cast<double>(lost);
  gateway.disconnect();
}
BENCHMARK(BM_ThousandOrdersPlaceAndConfirm)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

#pragma once
// The stop machinery against the loopback simulator: a paper account DU111 in regular hours,
// a connected gateway whose report and listing waits are cut short (the broker side is
// the real gateway and simulator), a week folder with the engine's paths in a temporary
// data folder, a simulated engine clock and the events it emits.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "orvik_trader/broker/ibkr.h"
#include "orvik_trader/live/v1_4/state/config.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "orvik_trader/live/v1_4/protection/no_stop_alerts.h"
#include "orvik_trader/live/v1_4/state/risk_state.h"
#include "orvik_trader/live/v1_4/state/state_files.h"
#include "support/data_folder.h"
#include "tws_sim/sim.h"

namespace orvik::live::testing {

inline SysTime eastern_at(int y, unsigned mo, unsigned d, int h, int mi) {
  return from_eastern(date::local_days{date::year{y} / mo / d} + std::chrono::hours(h) + std::chrono::minutes(mi));
}

// The real gateway with its waits capped, so a confirmed placement (which waits out its
// report time) and an incomplete listing cost about a second instead of their full time.
// Tests may hook a call to step the clocks or script a failure at that moment.
class QuickBroker : public broker::IBKRBroker {
 public:
  using IBKRBroker::IBKRBroker;
  broker::OpenOrdersSnapshot open_orders_snapshot(double w) override {
    broker::OpenOrdersSnapshot snap = IBKRBroker::open_orders_snapshot(std::min(w, 0.6));
    if (after_snapshot) after_snapshot(snap);
    return snap;
  }
  std::vector<broker::OpenOrderListRow> list_open_orders(double w) override {
    return IBKRBroker::list_open_orders(std::min(w, 0.6));
  }
  broker::OpenOrdersSnapshot open_orders_listing(double w) override {
    return IBKRBroker::open_orders_listing(std::min(w, 0.6));
  }
  broker::OrderReport wait_for_order_report(long long id, double t, bool ignore_warnings) override {
    if (before_wait) before_wait(id);
    return IBKRBroker::wait_for_order_report(id, std::min(t, 0.8), ignore_warnings);
  }
  std::vector<PositionSnapshot> positions(double t) override {
    if (before_positions) before_positions();
    return IBKRBroker::positions(std::min(t, 1.0));
  }
  broker::OrderReport cancel_order(long long id, double t) override {
    if (before_cancel) before_cancel(id);
    return IBKRBroker::cancel_order(id, std::min(t, 0.8));
  }
  long long place_signal_order(const TradeSignal& signal, bool transmit) override {
    const long long id = IBKRBroker::place_signal_order(signal, transmit);
    if (after_signal) after_signal(signal, id);
    return id;
  }

  std::function<void(broker::OpenOrdersSnapshot&)> after_snapshot;
  std::function<void()> before_positions;
  std::function<void(long long)> before_wait;
  std::function<void(long long)> before_cancel;
  std::function<void(const TradeSignal&, long long)> after_signal;
};

// The fixture's clock with a step run at the first sleep: what the broker shows once a
// confirming wait is over.
class SleepHookClock : public Clock {
 public:
  SleepHookClock(SimulatedClock& inner, std::function<void()> at_first_sleep)
      : inner_(inner), hook_(std::move(at_first_sleep)) {}
  SysTime utc_now() override { return inner_.utc_now(); }
  double monotonic() override { return inner_.monotonic(); }
  void sleep(Seconds d) override {
    inner_.sleep(d);
    if (auto hook = std::exchange(hook_, nullptr)) hook();
  }

 private:
  SimulatedClock& inner_;
  std::function<void()> hook_;
};

struct SentEvent {
  std::string type, message;
  json payload;
};

class StopsE2E : public orvik::test::DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    broker::reset_connect_stamps_for_tests();
    reset_no_stop_memory_for_tests();
    set_event_dispatcher([this](std::string_view t, std::string_view m, const json& p) {
      events.push_back({std::string(t), std::string(m), p});
    });
    week = data() / "weeks" / "June 1, 2026 week V1.3";
    std::filesystem::create_directories(week);
    config = make_v13_config(week, V1Limits{});
  }
  void TearDown() override {
    broker_.reset();
    sim_.reset();
    set_event_dispatcher({});
    DataFolderTest::TearDown();
  }

  // Regular hours on Thursday 4 June 2026 unless told otherwise.
  tws_sim::Simulator& sim() {
    if (!sim_) {
      sim_ = std::make_unique<tws_sim::Simulator>();
      port_ = sim_->start();
      sim_->add_account("DU111", "USD");
      sim_->set_time(eastern_at(2026, 6, 4, 11, 0));
    }
    return *sim_;
  }
  QuickBroker& quick() {
    broker();
    return *broker_;
  }
  broker::IBKRBroker& broker() {
    if (!broker_) {
      sim();
      Settings s;
      s.profile = IBKRProfile::TWS_PAPER;
      s.host = "127.0.0.1";
      s.port = port_;
      s.client_id = 7;
      s.order_ref_prefix = "orvik";
      s.paper_trial_delayed = false;
      settings = s;
      broker::IBKRBrokerOptions options;
      if (gateway_on_engine_clock) options.clock = &clock;
      broker_ = std::make_unique<QuickBroker>(s, options);
      broker_->connect(5);
    }
    return *broker_;
  }

  std::vector<tws_sim::PlaceOrder> placed() { return sim().placed_orders(); }
  // Waits (bounded) until the simulator holds an order the gateway sent.
  void await_sim_order(long long id) {
    for (int i = 0; i < 200 && !sim().order(id); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(sim().order(id).has_value()) << "order " << id;
  }
  // A transmitted GTC SELL stop with the bot's reference, held by the simulator on return.
  long long place_bot_stop(const std::string& symbol, std::int64_t qty, const std::string& price = "41.20") {
    const long long id = broker().place_stock_stop_order(symbol, qty, decimal_from(price), true, "orvik:v1.3-hard-stop");
    await_sim_order(id);
    return id;
  }
  std::size_t cancels_sent() {
    std::size_t n = 0;
    for (const auto& r : sim().received())
      if (std::holds_alternative<broker::tws::CancelOrder>(r.message)) ++n;
    return n;
  }
  std::vector<SentEvent> events_of(const std::string& type) {
    std::vector<SentEvent> out;
    for (const auto& e : events)
      if (e.type == type) out.push_back(e);
    return out;
  }
  bool any_event_contains(const std::string& type, const std::string& part) {
    for (const auto& e : events_of(type))
      if (e.message.find(part) != std::string::npos) return true;
    return false;
  }
  Status say() {
    return [this](std::string_view line) { lines.emplace_back(line); };
  }
  bool said(const std::string& part) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  json queue() {
    const auto state = load_risk_state(config.paths.risk_state_path, clock);
    return state.pending_stop_cancels.empty() ? json::array() : json::parse(state.pending_stop_cancels);
  }

  SimulatedClock clock{eastern_at(2026, 6, 4, 11, 0)};
  // The gateway's own waits between position reads pass on the engine clock (set before the
  // first broker() call), so a wait for a fill that never comes costs no real time.
  bool gateway_on_engine_clock = false;
  std::filesystem::path week;
  V13Config config;
  Settings settings;
  std::vector<SentEvent> events;
  std::vector<std::string> lines;

 private:
  std::unique_ptr<tws_sim::Simulator> sim_;
  std::unique_ptr<QuickBroker> broker_;
  int port_ = 0;
};

}  // namespace orvik::live::testing

#pragma once
// A simulator on loopback, a temporary data folder and a gateway aimed at the simulator.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orvik_trader/broker/ibkr.h"
#include "support/data_folder.h"
#include "tws_sim/sim.h"

namespace orvik::broker::testing {

// Collects the lines a gateway or a long operation reports.
class Lines {
 public:
  Status sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool any_contains(const std::string& part) {
    for (const auto& l : all()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// AAPL at 100.00 / 100.05: a limit BUY at 101 fills at once.
inline void quote_aapl_at_100(tws_sim::Simulator& s) {
  tws_sim::Quote q;
  q.bid = Decimal(100);
  q.ask = Decimal::from_string("100.05");
  s.set_quote("AAPL", q);
}

class GatewayTest : public orvik::test::DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    reset_connect_stamps_for_tests();
    // No rate lookup of a test may reach the real central bank: a closed loopback port.
    env_set("ORVIK_BOC_VALET_URL", "https://127.0.0.1:9");
  }
  void TearDown() override {
    brokers_.clear();
    sim_.reset();
    DataFolderTest::TearDown();
  }

  tws_sim::Simulator& sim(tws_sim::SimOptions options = {}) {
    if (!sim_) {
      sim_ = std::make_unique<tws_sim::Simulator>(options);
      port_ = sim_->start();
    }
    return *sim_;
  }

  Settings settings(IBKRProfile profile = IBKRProfile::TWS_PAPER, std::optional<std::string> account = std::nullopt) {
    sim();
    Settings s;
    s.profile = profile;
    s.host = "127.0.0.1";
    s.port = port_;
    s.client_id = 7;
    s.account = std::move(account);
    s.order_ref_prefix = "orvik";
    s.paper_trial_delayed = false;
    return s;
  }

  IBKRBroker& broker(Settings s, double account_wait = 10.0) {
    IBKRBrokerOptions o;
    o.log = log.sink();
    o.account_report_timeout_seconds = account_wait;
    brokers_.push_back(std::make_unique<IBKRBroker>(std::move(s), o));
    return *brokers_.back();
  }

  // A paper login DU111 (base USD) and a connected gateway on it.
  IBKRBroker& connected(std::optional<std::string> pin = std::nullopt) {
    auto& s = sim();
    if (!have_default_account_) {
      s.add_account("DU111", "USD");
      have_default_account_ = true;
    }
    auto& b = broker(settings(IBKRProfile::TWS_PAPER, std::move(pin)));
    b.connect(5);
    return b;
  }

  int port() const { return port_; }
  Lines log;

 private:
  std::unique_ptr<tws_sim::Simulator> sim_;
  int port_ = 0;
  bool have_default_account_ = false;
  std::vector<std::unique_ptr<IBKRBroker>> brokers_;
};

}  // namespace orvik::broker::testing

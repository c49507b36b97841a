// The strategy helpers over a real gateway session with the simulator on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "orvik_trader/broker/helpers.h"
#include "orvik_trader/env.h"
#include "support/data_folder.h"
#include "tws_sim/sim.h"

namespace orvik::broker {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class E2EHelpersTest : public test::DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    reset_connect_stamps_for_tests();
    // Nothing may reach the real central bank.
    env_set("ORVIK_BOC_VALET_URL", "https://127.0.0.1:9");
    sim_.add_account("DU111", "CAD");
    port_ = sim_.start();
  }
  void TearDown() override {
    broker_.reset();
    sim_.stop();
    DataFolderTest::TearDown();
  }

  Settings settings(int port) const {
    Settings s;
    s.host = "127.0.0.1";
    s.port = port;
    s.client_id = 7;
    s.paper_trial_delayed = false;
    return s;
  }
  IBKRBrokerOptions options() {
    IBKRBrokerOptions o;
    o.clock = &clock_;
    o.log = [](std::string_view) {};
    return o;
  }
  IBKRBroker& connected() {
    broker_ = std::make_unique<IBKRBroker>(settings(port_), options());
    connect_ibkr_or_raise(*broker_, broker_->settings(), {}, "test");
    return *broker_;
  }
  Status sink() {
    return [this](std::string_view l) { said.emplace_back(l); };
  }

  tws_sim::Simulator sim_;
  int port_ = 0;
  SimulatedClock clock_{date::sys_days{date::year{2026} / 3 / 2} + std::chrono::hours(15)};
  std::unique_ptr<IBKRBroker> broker_;
  std::vector<std::string> said;
};

TEST_F(E2EHelpersTest, PreflightPassesAndDisconnects) {
  preflight_ibkr_or_raise(settings(port_), sink(), options());
  EXPECT_THAT(said, ElementsAre("Running IBKR startup preflight at 127.0.0.1:" + std::to_string(port_) + ".",
                                "IBKR startup preflight passed. TWS/Gateway is reachable."));
  EXPECT_EQ(sim_.connections_accepted(), 1);
}

TEST_F(E2EHelpersTest, PreflightAgainstNoBrokerIsUnavailableAndRetryable) {
  sim_.set_connect_fault(tws_sim::ConnectFault::Refuse);
  try {
    preflight_ibkr_or_raise(settings(port_), sink(), options());
    FAIL() << "no failure";
  } catch (const IBKRUnavailable& e) {
    ASSERT_EQ(said.size(), 5u);
    EXPECT_EQ(said[1], "IBKR connection failed during startup preflight. No paper orders were placed.");
    EXPECT_EQ(said[2], "Connection target: 127.0.0.1:" + std::to_string(port_) + ", client id 7.");
    EXPECT_THAT(said[4], HasSubstr("Original error: Could not reach TWS or IB Gateway at 127.0.0.1:"));
    EXPECT_TRUE(is_ibkr_connection_error(e));
    EXPECT_THAT(describe(e), HasSubstr("IBKRUnavailable: IBKR connection failed"));
    EXPECT_THAT(describe(e), HasSubstr(" <- IBKRConnectionError: Could not reach TWS"));
  }
}

TEST_F(E2EHelpersTest, UsDollarValuesOfACadBaseAccount) {
  sim_.set_account_value("DU111", "NetLiquidation", "137000", "CAD");
  sim_.set_account_value("DU111", "AvailableFunds", "68500", "CAD");
  sim_.set_account_value("DU111", "ExchangeRate", "1.37", "USD");
  IBKRBroker& b = connected();
  const std::vector<AccountValue> summary = b.account_summary();
  EXPECT_EQ(account_net_liquidation(summary), Decimal(100000));
  EXPECT_EQ(account_available_funds(summary), Decimal(50000));
  EXPECT_EQ(account_buying_power(summary), std::nullopt);
  EXPECT_EQ(account_summary_snapshot(summary).at("NetLiquidation:CAD"), "137000");
}

TEST_F(E2EHelpersTest, PositionsAndTheirTarget) {
  sim_.set_position("DU111", "MSFT", -10, "300");
  sim_.set_position("DU111", "AAPL", 60, "150");
  IBKRBroker& b = connected();
  EXPECT_EQ(ibkr_position_quantity(b, "msft"), Decimal(0));
  EXPECT_EQ(ibkr_position_quantity(b, "AAPL"), Decimal(60));

  sim_.set_position("DU111", "AAPL", 0, "0");
  PositionTarget t = wait_for_position_target(b, "AAPL", "SELL", Decimal(60), Decimal(100), 30, sink());
  EXPECT_TRUE(t.position_confirmed);
  EXPECT_EQ(t.target_quantity, "0");
  EXPECT_EQ(t.filled_delta_by_position, "60");

}

}  // namespace
}  // namespace orvik::broker

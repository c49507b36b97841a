// The strategy helpers over a real gateway session with the simulator on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvik_trader/broker/helpers.h"
#include "orvik_trader/env.h"
#include "broker/gateway_fixture.h"

namespace orvik::broker {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class E2EHelpersTest : public testing::GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    // Nothing may reach the real central bank.
    env_set("ORVIK_BOC_VALET_URL", "https://127.0.0.1:9");
    sim().add_account("DU111", "CAD");
  }

  IBKRBroker& connected_gateway() {
    IBKRBroker& b = broker(settings());
    connect_ibkr_or_raise(b, b.settings(), {}, "test");
    return b;
  }
  IBKRBrokerOptions quiet() {
    IBKRBrokerOptions o;
    o.log = [](std::string_view) {};
    return o;
  }
  Status sink() {
    return [this](std::string_view l) { said.emplace_back(l); };
  }

  std::vector<std::string> said;
};

TEST_F(E2EHelpersTest, PreflightPassesAndDisconnects) {
  preflight_ibkr_or_raise(settings(), sink(), quiet());
  EXPECT_THAT(said, ElementsAre("Running IBKR startup preflight at 127.0.0.1:" + std::to_string(port()) + ".",
                                "IBKR startup preflight passed. TWS/Gateway is reachable."));
  EXPECT_EQ(sim().connections_accepted(), 1);
}

TEST_F(E2EHelpersTest, PreflightAgainstNoBrokerIsUnavailableAndRetryable) {
  sim().set_connect_fault(tws_sim::ConnectFault::Refuse);
  try {
    preflight_ibkr_or_raise(settings(), sink(), quiet());
    FAIL() << "no failure";
  } catch (const IBKRUnavailable& e) {
    ASSERT_EQ(said.size(), 5u);
    EXPECT_EQ(said[1], "IBKR connection failed during startup preflight. No paper orders were placed.");
    EXPECT_EQ(said[2], "Connection target: 127.0.0.1:" + std::to_string(port()) + ", client id 7.");
    EXPECT_THAT(said[4], HasSubstr("Original error: Could not reach TWS or IB Gateway at 127.0.0.1:"));
    EXPECT_TRUE(is_ibkr_connection_error(e));
    EXPECT_THAT(describe(e), HasSubstr("IBKRUnavailable: IBKR connection failed"));
    EXPECT_THAT(describe(e), HasSubstr(" <- IBKRConnectionError: Could not reach TWS"));
  }
}

TEST_F(E2EHelpersTest, ARefusedSessionSaysItsCauseFirstWithTheAccountMasked) {
  const Settings pinned = settings(IBKRProfile::TWS_PAPER, "DU7654321");
  IBKRBroker& b = broker(pinned);
  try {
    connect_ibkr_or_raise(b, pinned, sink(), "startup preflight");
    FAIL() << "no failure";
  } catch (const IBKRUnavailable&) {
    ASSERT_FALSE(said.empty());
    EXPECT_THAT(said[0], ::testing::StartsWith("ACCOUNT PIN MISMATCH: .env IBKR_ACCOUNT=...4321 is not among"));
    EXPECT_THAT(said[0], HasSubstr("(...U111)"));
    for (const std::string& line : said) {
      EXPECT_THAT(line, Not(HasSubstr("DU7654321"))) << line;
      EXPECT_THAT(line, Not(HasSubstr("paper account"))) << line;  // TWS was reached: no advice to open it
    }
  }
}

TEST_F(E2EHelpersTest, UsDollarValuesOfACadBaseAccount) {
  sim().set_account_value("DU111", "NetLiquidation", "137000", "CAD");
  sim().set_account_value("DU111", "AvailableFunds", "68500", "CAD");
  sim().set_account_value("DU111", "ExchangeRate", "1.37", "USD");
  IBKRBroker& b = connected_gateway();
  const std::vector<AccountValue> summary = b.account_summary();
  EXPECT_EQ(account_net_liquidation(summary), Decimal(100000));
  EXPECT_EQ(account_available_funds(summary), Decimal(50000));
  EXPECT_EQ(account_buying_power(summary), std::nullopt);
  EXPECT_EQ(account_summary_snapshot(summary).at("NetLiquidation:CAD"), "137000");
}

TEST_F(E2EHelpersTest, PositionsAndTheirTarget) {
  sim().set_position("DU111", "MSFT", -10, "300");
  sim().set_position("DU111", "AAPL", 60, "150");
  IBKRBroker& b = connected_gateway();
  EXPECT_EQ(ibkr_position_quantity(b, "msft"), Decimal(0));
  EXPECT_EQ(ibkr_position_quantity(b, "AAPL"), Decimal(60));

  sim().set_position("DU111", "AAPL", 0, "0");
  PositionTarget t = wait_for_position_target(b, "AAPL", "SELL", Decimal(60), Decimal(100), 30, sink());
  EXPECT_TRUE(t.position_confirmed);
  EXPECT_EQ(t.target_quantity, "0");
  EXPECT_EQ(t.filled_delta_by_position, "60");

}

}  // namespace
}  // namespace orvik::broker

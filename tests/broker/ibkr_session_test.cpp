// The callback object's tables, fed by hand as the reader thread would.
#include <gtest/gtest.h>

#include "orvik_trader/broker/ibkr.h"
#include "orvik_trader/env.h"

namespace orvik::broker {
namespace {

tws::OptDecimal d(const char* text) { return Decimal::from_string(text); }

class AppTables : public ::testing::Test {
 protected:
  Settings pinned(std::optional<std::string> account) {
    Settings s;
    s.account = std::move(account);
    s.client_id = 7;
    return s;
  }
  SimulatedClock clock{SysTime{}};
};

TEST_F(AppTables, AccountListIsStrippedAndAnEmptyListKeepsTheAccount) {
  IBKRApp app(clock);
  app.managedAccounts(" DU111 ,, DU222 ");
  EXPECT_EQ(app.managed_accounts(), (std::vector<std::string>{"DU111", "DU222"}));
  EXPECT_EQ(app.managed_account(), "DU111");
  app.managedAccounts("");
  EXPECT_EQ(app.managed_account(), "DU111");
}

TEST_F(AppTables, ErrorsLandUnderTheirIdAndNoRequestOnlyInTheLog) {
  IBKRApp app(clock);
  app.error(-1, 0, 2104, "farm ok", "");
  app.error(42, 0, 201, "rejected", "{\"reason\":1}");
  ASSERT_EQ(app.errors().size(), 2u);
  EXPECT_TRUE(app.order_errors(-1).empty());
  ASSERT_EQ(app.order_errors(42).size(), 1u);
  EXPECT_EQ(app.order_errors(42)[0].message, "rejected {\"reason\":1}");
}

tws::Order order(long long perm, int client, const std::string& account = "") {
  tws::Order o;
  o.action = "SELL";
  o.order_type = "STP";
  o.total_quantity = Decimal(10);
  o.aux_price = d("95.5");
  o.perm_id = perm;
  o.client_id = client;
  o.account = account;
  return o;
}

tws::Contract stock(const std::string& symbol) {
  tws::Contract c;
  c.symbol = symbol;
  c.sec_type = "STK";
  return c;
}

TEST_F(AppTables, HandPlacedOrdersAreKeptApartByPermId) {
  IBKRApp app(clock);
  tws::OrderState st;
  st.status = "Submitted";
  app.openOrder(0, stock("AAPL"), order(5001, 0), st);
  app.openOrder(0, stock("MSFT"), order(5002, 0), st);
  auto rows = app.open_orders();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(app.open_order(OrderKey::of(0, 0, 5001))->symbol, "AAPL");
  EXPECT_EQ(app.open_order(OrderKey::of(0, 0, 5002))->symbol, "MSFT");
}

TEST_F(AppTables, APinnedAccountDropsOtherAccountsAndForeignStatuses) {
  IBKRBroker broker(pinned(" du111 "));
  IBKRApp& app = *broker.app();
  tws::OrderState st;
  app.openOrder(3, stock("AAPL"), order(1, 7, "DU222"), st);
  EXPECT_TRUE(app.open_orders().empty());
  app.openOrder(0, stock("AAPL"), order(900, 0, "du111"), st);
  app.openOrder(4, stock("AAPL"), order(901, 3, "DU111"), st);
  // client id 0 only for an order whose open-order row says client id 0
  app.orderStatus(0, "Submitted", d("0"), d("10"), d("0"), 900, 0, d("0"), 0, "", d("0"));
  app.orderStatus(4, "Submitted", d("0"), d("10"), d("0"), 901, 0, d("0"), 0, "", d("0"));
  app.orderStatus(5, "Submitted", d("0"), d("10"), d("0"), 902, 0, d("0"), 99, "", d("0"));
  app.orderStatus(6, "Filled", d("10"), d("0"), d("1"), 903, 0, d("1"), 7, "", d("0"));
  auto statuses = app.order_statuses();
  EXPECT_EQ(statuses.size(), 2u);
  EXPECT_TRUE(statuses.count(OrderKey::of(0, 0, 900)));
  EXPECT_TRUE(statuses.count(OrderKey::of(7, 6, 0)));
}

TEST_F(AppTables, WithoutAPinEveryOrderAndStatusIsKept) {
  IBKRBroker broker(pinned(std::nullopt));
  IBKRApp& app = *broker.app();
  app.openOrder(3, stock("AAPL"), order(1, 12, "DU222"), {});
  app.orderStatus(5, "Submitted", d("0"), d("10"), d("0"), 902, 0, d("0"), 99, "", d("0"));
  EXPECT_EQ(app.open_orders().size(), 1u);
  EXPECT_EQ(app.order_statuses().size(), 1u);
}

TEST(BarTimestamp, ReadsTheBrokersForms) {
  auto at = [](std::string_view text) { return iso_eastern(parse_ibkr_bar_timestamp(text).get_sys_time()); };
  EXPECT_EQ(at("20240105"), "2024-01-05T00:00:00-05:00");
  EXPECT_EQ(at(" 20240105 09:30:00 US/Eastern "), "2024-01-05T09:30:00-05:00");
  EXPECT_EQ(at("20240105-09:30:00"), "2024-01-05T09:30:00-05:00");
  EXPECT_EQ(at("1704465000"), "2024-01-05T09:30:00-05:00");
  EXPECT_EQ(at("20240705 09:30:00"), "2024-07-05T09:30:00-04:00");
  for (const char* bad : {"2024-01-05", "x", "", "20241305 09:30:00", "20240105 9h30"}) {
    try {
      parse_ibkr_bar_timestamp(bad);
      ADD_FAILURE() << bad;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Unsupported IBKR historical bar timestamp: '") + bad + "'");
    }
  }
}

TEST(DecimalOrNone, EmptyAndNonNumbersGiveNone) {
  EXPECT_FALSE(decimal_or_none(""));
  EXPECT_FALSE(decimal_or_none("  "));
  EXPECT_FALSE(decimal_or_none("abc"));
  EXPECT_EQ(decimal_or_none(" 1.50 ")->to_string(), "1.50");
}

TEST(StartupGrace, ReadsTheSettingAndEndsOnceTWSAnswered) {
  env_reset_overlay();
  reset_connect_stamps_for_tests();
  EXPECT_EQ(tws_startup_grace_seconds(), 600);
  EXPECT_TRUE(tws_startup_grace_active(process_started_mono() + 599));
  EXPECT_FALSE(tws_startup_grace_active(process_started_mono() + 600));
  env_set("TWS_STARTUP_GRACE_SECONDS", " -5 ");
  EXPECT_EQ(tws_startup_grace_seconds(), 0);
  EXPECT_FALSE(tws_startup_grace_active(process_started_mono()));
  env_set("TWS_STARTUP_GRACE_SECONDS", "soon");
  EXPECT_EQ(tws_startup_grace_seconds(), 600);
  env_set("TWS_STARTUP_GRACE_SECONDS", "30.5");
  EXPECT_EQ(tws_startup_grace_seconds(), 30.5);
  env_reset_overlay();
}

TEST(ConnectFailureText, RefusedNamesError502WhenTWSReportedIt) {
  std::vector<ErrorRow> errors{{-1, 502, "Couldn't connect to TWS."}};
  EXPECT_EQ(describe_connect_failure("127.0.0.1:7497", "refused", errors, 15, 1001),
            "Could not reach TWS or IB Gateway at 127.0.0.1:7497: nothing accepted the connection (IBKR error 502). "
            "Make sure TWS/Gateway is running and logged in, that 'Enable ActiveX and Socket Clients' is ticked "
            "(Configure > API > Settings), and that its Socket Port is 7497.");
  EXPECT_EQ(describe_connect_failure("h:1", "connect_timeout", {}, 15.7, 1),
            "Could not reach TWS or IB Gateway at h:1: the connection attempt got no answer within 15s. Check the "
            "host address, that TWS/Gateway is running with API access enabled, and that no firewall is dropping "
            "the connection.");
  EXPECT_EQ(describe_connect_failure("h:1", "closed", {{-1, 507, "Bad message length"}}, 15, 1),
            "TWS at h:1 closed the API connection before it was ready (IBKR error 507: Bad message length). Check "
            "that API access is enabled in TWS/Gateway and that TWS is fully logged in.");
}

}  // namespace
}  // namespace orvik::broker

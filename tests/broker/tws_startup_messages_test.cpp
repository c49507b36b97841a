// The start-up requests of other clients and the platform's answers: their layouts as the
// platform writes them, read back whole, and counts that cannot fit refused.
#include "orvik_trader/broker/tws/startup_messages.h"

#include <gtest/gtest.h>

#include "broker/tws_recorder.h"
#include "orvik_trader/broker/tws/messages.h"

namespace orvik::broker::tws {
namespace {

using testing::dec;

CompletedOrder filled_stop() {
  CompletedOrder m;
  m.contract.con_id = 265598;
  m.contract.symbol = "AAPL";
  m.contract.sec_type = "STK";
  m.contract.strike = Decimal(0);
  m.contract.exchange = "SMART";
  m.contract.currency = "USD";
  m.contract.local_symbol = "AAPL";
  m.contract.trading_class = "NMS";
  m.order.action = "SELL";
  m.order.total_quantity = Decimal(40);
  m.order.order_type = "STP";
  m.order.aux_price = dec("95.10");
  m.order.tif = "GTC";
  m.order.account = "DU111";
  m.order.order_ref = "orvik:stop";
  m.order.perm_id = 1000007;
  m.order.outside_rth = false;
  m.order.filled_quantity = Decimal(40);
  m.state.status = "Filled";
  m.parent_perm_id = 1000006;
  m.completed_time = "20260302 10:15:00 US/Eastern";
  m.completed_status = "Filled";
  return m;
}

Contract aapl_stock() {
  Contract c;
  c.symbol = "AAPL";
  c.sec_type = "STK";
  c.exchange = "SMART";
  c.currency = "USD";
  return c;
}

ContractDetailsData aapl_details() {
  ContractDetailsData d;
  d.req_id = 31;
  d.contract = aapl_stock();
  d.contract.con_id = 265598;
  d.contract.strike = Decimal(0);
  d.contract.primary_exchange = "NASDAQ";
  d.contract.local_symbol = "AAPL";
  d.contract.trading_class = "NMS";
  d.market_name = "NMS";
  d.min_tick = dec("0.01");
  d.order_types = "LMT,MKT,STP";
  d.valid_exchanges = "SMART,NASDAQ";
  d.long_name = "APPLE INC";
  d.time_zone_id = "US/Eastern";
  d.agg_group = 1;
  d.stock_type = "COMMON";
  d.min_size = Decimal(1);
  d.size_increment = Decimal(1);
  d.suggested_size_increment = Decimal(100);
  return d;
}

TEST(TwsStartupMessages, RequestsTravelAsThePlatformReadsThem) {
  struct Case {
    StartupRequest message;
    std::vector<std::string> fields;
  };
  const Case cases[] = {
      {ReqAccountUpdates{true, "DU111"}, {"6", "2", "1", "DU111"}},
      {ReqAccountUpdates{false, ""}, {"6", "2", "0", ""}},
      {ReqAccountUpdatesMulti{9, "All", "", true}, {"76", "1", "9", "All", "", "1"}},
      {CancelAccountUpdatesMulti{9}, {"77", "1", "9"}},
      {ReqCompletedOrders{true}, {"99", "1"}},
      {ReqContractDetails{31, aapl_stock(), ""},
       {"9", "8", "31", "0", "AAPL", "STK", "", "0", "", "", "SMART", "", "USD", "", "", "0", "", "", ""}},
  };
  for (const Case& c : cases) {
    const std::string payload = encode_startup(c.message, MAX_CLIENT_VERSION);
    EXPECT_EQ(split_fields(payload), c.fields) << startup_message_name(c.message);
    EXPECT_EQ(decode_startup_request(payload, MAX_CLIENT_VERSION), c.message) << startup_message_name(c.message);
    // This system's own codec does not take them for one of its messages.
    EXPECT_FALSE(decode_client(payload, MAX_CLIENT_VERSION)) << startup_message_name(c.message);
  }
}

TEST(TwsStartupMessages, AnswersReadBackWholeAtEveryVersion) {
  UpdatePortfolio holding;
  holding.contract.con_id = 265598;
  holding.contract.symbol = "AAPL";
  holding.contract.sec_type = "STK";
  holding.contract.strike = Decimal(0);
  holding.contract.primary_exchange = "NASDAQ";
  holding.contract.currency = "USD";
  holding.contract.local_symbol = "AAPL";
  holding.contract.trading_class = "NMS";
  holding.position = Decimal(100);
  holding.market_price = dec("160");
  holding.market_value = dec("16000");
  holding.average_cost = dec("150.25");
  holding.unrealized_pnl = dec("975.00");
  holding.realized_pnl = Decimal(0);
  holding.account = "DU111";
  const StartupReply replies[] = {UpdateAccountValue{"NetLiquidation", "100000.00", "USD", "DU111"},
                                  holding,
                                  UpdateAccountTime{"10:00"},
                                  AccountDownloadEnd{"DU111"},
                                  AccountUpdateMulti{5, "U222", "", "CashBalance", "-12.5", "BASE"},
                                  AccountUpdateMultiEnd{5},
                                  filled_stop(),
                                  CompletedOrdersEnd{},
                                  aapl_details(),
                                  ContractDetailsEnd{31}};
  for (int version : {MIN_CLIENT_VERSION, sv::CUSTOMER_ACCOUNT, sv::SUBMITTER, MAX_CLIENT_VERSION}) {
    for (const StartupReply& reply : replies) {
      const std::string payload = encode_startup(reply, version);
      EXPECT_EQ(decode_startup_reply(payload, version), reply) << startup_message_name(reply) << " at " << version;
      EXPECT_FALSE(decode_server(payload, version)) << startup_message_name(reply) << " at " << version;
    }
  }
  EXPECT_EQ(split_fields(encode_startup(StartupReply{holding}, MAX_CLIENT_VERSION)),
            (std::vector<std::string>{"7", "8", "265598", "AAPL", "STK", "", "0", "", "", "NASDAQ", "USD", "AAPL",
                                      "NMS", "100", "160", "16000", "150.25", "975.00", "0", "DU111"}));
}

// The contract details as the platform lays them out from the last-trade-date and the
// ineligibility-reason versions on: the fields a strict reader counts sit where it reads them.
TEST(TwsStartupMessages, ContractDetailsFieldsSitWhereThePlatformPutsThem) {
  struct Case {
    int version;
    std::size_t fields;
    std::size_t con_id_at;
  };
  for (Case c : {Case{176, 40, 12}, Case{182, 41, 13}, Case{186, 42, 13}}) {
    const auto fields = split_fields(encode_startup(StartupReply{aapl_details()}, c.version));
    ASSERT_EQ(fields.size(), c.fields) << c.version;
    EXPECT_EQ(fields[0], "10");
    EXPECT_EQ(fields[1], "31");
    EXPECT_EQ(fields[2], "AAPL");
    EXPECT_EQ(fields[c.con_id_at], "265598") << c.version;
    EXPECT_EQ(fields[c.con_id_at + 7], "APPLE INC") << "long name at " << c.version;
    EXPECT_EQ(fields[c.con_id_at + 8], "NASDAQ") << "primary exchange at " << c.version;
  }
  EXPECT_EQ(split_fields(encode_startup(StartupReply{ContractDetailsEnd{31}}, MAX_CLIENT_VERSION)),
            (std::vector<std::string>{"52", "1", "31"}));
}

// The completed-order layout is long: where its last fields sit shows every block before
// them has the platform's length at that version.
TEST(TwsStartupMessages, CompletedOrderFieldsSitWhereThePlatformPutsThem) {
  struct Case {
    int version;
    std::size_t fields;
    std::size_t completed_time_at;
  };
  for (Case c : {Case{176, 97, 90}, Case{sv::CUSTOMER_ACCOUNT, 97, 89}, Case{sv::PROFESSIONAL_CUSTOMER, 98, 89},
                 Case{sv::SUBMITTER, 99, 89}}) {
    const auto fields = split_fields(encode_startup(StartupReply{filled_stop()}, c.version));
    ASSERT_EQ(fields.size(), c.fields) << c.version;
    EXPECT_EQ(fields[0], "101");
    EXPECT_EQ(fields[23], "1000007") << "perm id at " << c.version;
    EXPECT_EQ(fields[c.completed_time_at], "20260302 10:15:00 US/Eastern") << c.version;
    EXPECT_EQ(fields[c.completed_time_at + 1], "Filled") << c.version;
    EXPECT_EQ(fields[c.completed_time_at - 1], "1000006") << "parent perm id at " << c.version;
    EXPECT_EQ(fields[c.completed_time_at - 7], "40") << "filled quantity at " << c.version;
  }
}

TEST(TwsStartupMessages, CountsThatCannotFitAreRefused) {
  auto fields = split_fields(encode_startup(StartupReply{filled_stop()}, MAX_CLIENT_VERSION));
  // The combo-leg count sits after the combo description, 59 fields in.
  ASSERT_EQ(fields[59], "0");
  for (const char* count : {"2000000000", "-1", "12"}) {
    fields[59] = count;
    EXPECT_THROW(decode_startup_reply(join_fields(fields), MAX_CLIENT_VERSION), DecodeError) << count;
  }
  fields[59] = "0";
  fields[75] = "1";  // an order condition
  EXPECT_THROW(decode_startup_reply(join_fields(fields), MAX_CLIENT_VERSION), DecodeError);
  // A message cut short.
  fields[75] = "0";
  fields.resize(40);
  EXPECT_THROW(decode_startup_reply(join_fields(fields), MAX_CLIENT_VERSION), DecodeError);
}

}  // namespace
}  // namespace orvik::broker::tws

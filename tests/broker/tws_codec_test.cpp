// Golden byte fixtures for every message kind of the protocol layer, both directions,
// at the top of the negotiated range and at the versions where layouts change. The
// fixtures were generated once from the hand-checked field lists beside them
// (tests/data/tws/*.fields).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "broker/tws_recorder.h"
#include "orvik_trader/broker/tws/messages.h"

namespace orvik::broker::tws {
namespace {

using testing::dec;
using testing::stock;

std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(ORVIK_TEST_DATA_DIR) + "/tws/" + name + ".hex");
  EXPECT_TRUE(in.good()) << name;
  std::string hex, line;
  while (std::getline(in, line)) hex += line;
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

Contract reported_aapl(const char* exchange = "SMART") {
  Contract c;
  c.con_id = 265598;
  c.symbol = "AAPL";
  c.sec_type = "STK";
  c.strike = dec("0");
  c.exchange = exchange;
  c.currency = "USD";
  c.local_symbol = "AAPL";
  c.trading_class = "NMS";
  return c;
}

Order order(const char* action, const char* qty, const char* type, const char* tif, const char* account,
            const char* ref) {
  Order o;
  o.action = action;
  o.total_quantity = dec(qty);
  o.order_type = type;
  o.tif = tif;
  o.account = account;
  o.order_ref = ref;
  return o;
}

template <class Message>
struct Case {
  std::string fixture;
  int version;
  Message message;
};

std::vector<Case<ClientMessage>> client_cases() {
  std::vector<Case<ClientMessage>> cases;
  cases.push_back({"client_start_api_v200", 200, StartApi{7, ""}});
  cases.push_back({"client_req_mkt_data_v200", 200, ReqMktData{9001, stock("AAPL"), "", true, false}});
  cases.push_back({"client_cancel_mkt_data_v200", 200, CancelMktData{9001}});
  {
    Order o = order("BUY", "100", "LMT", "DAY", "DU111", "orvik:swing-trader");
    o.lmt_price = dec("187.25");
    cases.push_back({"client_place_order_lmt_v200", 200, PlaceOrder{12, stock("AAPL"), o}});
  }
  {
    Order o = order("SELL", "100", "STP", "GTC", "U222", "orvik:v1.3-stop");
    o.aux_price = dec("180.50");
    cases.push_back({"client_place_order_stp_gtc_v176", 176, PlaceOrder{13, stock("AAPL"), o}});
  }
  {
    Order o = order("BUY", "5", "MKT", "DAY", "", "orvik:v1.3-whatif");
    o.outside_rth = true;
    o.what_if = true;
    cases.push_back({"client_place_order_whatif_v188", 188, PlaceOrder{14, stock("AAPL"), o}});
  }
  cases.push_back({"client_cancel_order_v200", 200, CancelOrder{12, {}}});
  cases.push_back({"client_cancel_order_v188", 188, CancelOrder{12, {}}});
  cases.push_back({"client_cancel_order_v176", 176, CancelOrder{12, {}}});
  cases.push_back({"client_req_open_orders_v200", 200, ReqOpenOrders{}});
  cases.push_back({"client_req_all_open_orders_v200", 200, ReqAllOpenOrders{}});
  ExecutionFilter filter;
  filter.acct_code = "DU111";
  cases.push_back({"client_req_executions_v200", 200, ReqExecutions{9002, filter}});
  cases.push_back({"client_req_executions_v176", 176, ReqExecutions{9002, filter}});
  cases.push_back({"client_req_ids_v200", 200, ReqIds{1}});
  cases.push_back({"client_req_historical_data_v200", 200,
                   ReqHistoricalData{9003, stock("AAPL"), "", "1 day", "5 Y", 1, "TRADES", 2, false}});
  cases.push_back({"client_cancel_historical_data_v200", 200, CancelHistoricalData{9003}});
  cases.push_back({"client_req_market_data_type_v200", 200, ReqMarketDataType{3}});
  cases.push_back({"client_req_positions_v200", 200, ReqPositions{}});
  cases.push_back({"client_cancel_positions_v200", 200, CancelPositions{}});
  cases.push_back({"client_req_account_summary_v200", 200,
                   ReqAccountSummary{9004, "All", "NetLiquidation,TotalCashValue"}});
  cases.push_back({"client_cancel_account_summary_v200", 200, CancelAccountSummary{9004}});
  return cases;
}

OpenOrder open_lmt() {
  OpenOrder m;
  m.contract = reported_aapl();
  m.order = order("BUY", "100", "LMT", "DAY", "DU111", "orvik:swing-trader");
  m.order.order_id = 12;
  m.order.lmt_price = dec("187.25");
  m.order.client_id = 7;
  m.order.perm_id = 555001;
  m.order.parent_id = 0;
  m.state.status = "Submitted";
  return m;
}

OpenOrder open_whatif() {
  OpenOrder m;
  m.contract = reported_aapl();
  m.order = order("BUY", "5", "MKT", "DAY", "DU111", "orvik:v1.3-whatif");
  m.order.order_id = 14;
  m.order.client_id = 7;
  m.order.what_if = true;
  OrderState& s = m.state;
  s.status = "PreSubmitted";
  s.init_margin_before = "1000.00";
  s.maint_margin_before = "2000.00";
  s.equity_with_loan_before = "3000.00";
  s.init_margin_change = "100.50";
  s.maint_margin_change = "200.50";
  s.equity_with_loan_change = "-300.50";
  s.init_margin_after = "1100.50";
  s.maint_margin_after = "2200.50";
  s.equity_with_loan_after = "2699.50";
  s.commission = dec("1.00");
  s.commission_currency = "USD";
  return m;
}

OpenOrder open_manual_stop() {
  OpenOrder m;
  m.contract = reported_aapl();
  m.order = order("SELL", "40", "STP", "GTC", "U222", "");
  m.order.order_id = 0;
  m.order.aux_price = dec("95.10");
  m.order.client_id = 0;
  m.order.perm_id = 777000;
  m.state.status = "PreSubmitted";
  return m;
}

ExecDetails exec_details() {
  ExecDetails m;
  m.req_id = 9002;
  m.contract = reported_aapl();
  Execution& e = m.execution;
  e.order_id = 12;
  e.exec_id = "0000e0d5.67a1b2c3.01.01";
  e.time = "20260302 15:56:01 US/Eastern";
  e.acct_number = "DU111";
  e.exchange = "ISLAND";
  e.side = "BOT";
  e.shares = dec("100");
  e.price = dec("187.25");
  e.perm_id = 555001;
  e.client_id = 7;
  e.cum_qty = dec("100");
  e.avg_price = dec("187.25");
  e.order_ref = "orvik:swing-trader";
  e.last_liquidity = 2;
  return m;
}

std::vector<Bar> two_bars() {
  return {Bar{"20260302", dec("186.5"), dec("188.0"), dec("185.75"), dec("187.25"), dec("41234"), dec("187.01"), 512},
          Bar{"20260303", dec("187.25"), dec("189.5"), dec("186.0"), dec("189.0"), dec("39876"), dec("188.2"), 498}};
}

std::vector<Case<ServerMessage>> server_cases() {
  std::vector<Case<ServerMessage>> cases;
  cases.push_back({"server_tick_price_v200", 200, TickPrice{9001, 1, dec("187.24"), dec("300"), TickAttrib{true, false, false}}});
  cases.push_back({"server_tick_size_v200", 200, TickSize{9001, 8, dec("123456")}});
  cases.push_back({"server_tick_string_v200", 200, TickString{9001, 45, "1772466960"}});
  cases.push_back({"server_order_status_v200", 200,
                   OrderStatus{12, "Submitted", dec("0"), dec("100"), dec("0"), 555001, 0, dec("0"), 7, "", dec("0")}});
  cases.push_back({"server_error_v200", 200, ErrorMessage{12, 202, "Order Canceled - reason:", "", 1772466960000}});
  cases.push_back({"server_error_v176", 176, ErrorMessage{-1, 2104, "Market data farm connection is OK:usfarm", "", 0}});
  cases.push_back({"server_open_order_lmt_v200", 200, open_lmt()});
  cases.push_back({"server_open_order_whatif_v200", 200, open_whatif()});
  cases.push_back({"server_open_order_manual_stp_v176", 176, open_manual_stop()});
  cases.push_back({"server_next_valid_id_v200", 200, NextValidId{12}});
  cases.push_back({"server_exec_details_v200", 200, exec_details()});
  cases.push_back({"server_exec_details_v176", 176, exec_details()});
  cases.push_back({"server_managed_accounts_v200", 200, ManagedAccounts{"DU111,DU222"}});
  cases.push_back({"server_historical_data_v200", 200, HistoricalData{9003, "", "", two_bars(), false}});
  cases.push_back({"server_historical_data_v176", 176,
                   HistoricalData{9003, "20260301 00:00:00", "20260303 00:00:00", two_bars(), true}});
  cases.push_back({"server_historical_data_end_v200", 200, HistoricalDataEnd{9003, "20260301 00:00:00", "20260303 00:00:00"}});
  cases.push_back({"server_open_order_end_v200", 200, OpenOrderEnd{}});
  cases.push_back({"server_exec_details_end_v200", 200, ExecDetailsEnd{9002}});
  cases.push_back({"server_tick_snapshot_end_v200", 200, TickSnapshotEnd{9001}});
  cases.push_back({"server_market_data_type_v200", 200, MarketDataType{9001, 3}});
  cases.push_back({"server_commission_report_v200", 200,
                   CommissionReportMessage{CommissionReport{"0000e0d5.67a1b2c3.01.01", dec("1.00"), "USD", std::nullopt,
                                                            std::nullopt, std::nullopt}}});
  {
    Position p{"DU111", reported_aapl("NASDAQ"), dec("100"), dec("150.25")};
    cases.push_back({"server_position_v200", 200, p});
  }
  cases.push_back({"server_position_end_v200", 200, PositionEnd{}});
  cases.push_back({"server_account_summary_v200", 200, AccountSummary{9004, "DU111", "NetLiquidation", "100000.00", "CAD"}});
  cases.push_back({"server_account_summary_end_v200", 200, AccountSummaryEnd{9004}});
  return cases;
}

TEST(TwsCodecGolden, ClientRequestsEncodeToTheirFixturesAndDecodeBack) {
  for (const auto& c : client_cases()) {
    SCOPED_TRACE(c.fixture);
    std::string bytes = read_fixture(c.fixture);
    EXPECT_EQ(frame(encode(c.message, c.version)), bytes);
    auto decoded = decode_client(std::string_view(bytes).substr(4), c.version);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_TRUE(*decoded == c.message);
  }
}

TEST(TwsCodecGolden, ServerMessagesEncodeToTheirFixturesAndDecodeBack) {
  for (const auto& c : server_cases()) {
    SCOPED_TRACE(c.fixture);
    std::string bytes = read_fixture(c.fixture);
    EXPECT_EQ(frame(encode(c.message, c.version)), bytes);
    auto decoded = decode_server(std::string_view(bytes).substr(4), c.version);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_TRUE(*decoded == c.message);
  }
}

TEST(TwsCodec, BrokerSentinelsReadAsMissing) {
  // Java writes unset doubles as max double and unset decimals as 2**127-1.
  std::string payload = join_fields({"3", "12", "Filled", "100", "0", "1.7976931348623157E308", "1", "0",
                                     "170141183460469231731687303715884105727", "7", "", "1.7976931348623157E308"});
  auto m = decode_server(payload, 200);
  ASSERT_TRUE(m);
  const auto& s = std::get<OrderStatus>(*m);
  EXPECT_EQ(s.filled, dec("100"));
  EXPECT_FALSE(s.avg_fill_price.has_value());
  EXPECT_FALSE(s.last_fill_price.has_value());
  EXPECT_FALSE(s.mkt_cap_price.has_value());
  auto c = decode_server(join_fields({"59", "1", "x", "1.5", "USD", "1.7976931348623157E308", "", "2147483647"}), 200);
  ASSERT_TRUE(c);
  const auto& r = std::get<CommissionReportMessage>(*c).report;
  EXPECT_FALSE(r.realized_pnl.has_value());
  EXPECT_FALSE(r.yield_redemption_date.has_value());
}

TEST(TwsCodec, OpenOrderReadsPastBlocksThisSystemDoesNotKeep) {
  // An order placed by hand with an algo, a condition and a delta-neutral leg: the
  // optional blocks must be read past so that the fields after them land right.
  std::vector<std::string> f = split_fields(encode(open_manual_stop(), 200));
  auto at = [&](std::size_t index, std::vector<std::string> replacement) {
    f.erase(f.begin() + static_cast<long>(index));
    f.insert(f.begin() + static_cast<long>(index), replacement.begin(), replacement.end());
  };
  // Indices in this layout: 61 is the delta-neutral order type, 82 the algo strategy,
  // 85 the order state's status, 115 the conditions count.
  ASSERT_EQ(f[85], "PreSubmitted");
  ASSERT_EQ(f[115], "0");
  at(115, {"1", "1", "a", "1", "95.0", "265598", "SMART", "2", "0", "0"});  // one price condition
  at(82, {"Adaptive", "1", "adaptivePriority", "Normal"});
  f[61] = "LMT";  // a delta-neutral type brings eight more fields after its aux price
  f.insert(f.begin() + 63, {"0", "", "", "", "", "0", "0", ""});
  auto decoded = decode_server(join_fields(f), 200);
  ASSERT_TRUE(decoded);
  const auto& o = std::get<OpenOrder>(*decoded);
  EXPECT_EQ(o.order.algo_strategy, "Adaptive");
  EXPECT_EQ(o.order.conditions_count, 1);
  EXPECT_EQ(o.state.status, "PreSubmitted");
  EXPECT_EQ(o.order.aux_price, dec("95.10"));
  EXPECT_EQ(o.order.perm_id, 777000);
}

// Counts off the wire are checked against the fields left before anything is multiplied
// or allocated: a corrupt count is a decode error, never an overflow or a huge allocation.
TEST(TwsCodec, CorruptCountsAreDecodeErrors) {
  struct Mutation {
    const char* what;
    std::size_t index;                 // field of the manual stop's layout at version 200
    std::vector<std::string> fields;   // replace that field with these
  };
  const std::vector<Mutation> open_order_cases = {
      {"combo legs near 2^31", 70, {"2147483647"}},
      {"combo legs whose fields overflow an int", 70, {"268435456"}},
      {"negative combo legs", 70, {"-1"}},
      {"order combo legs", 71, {"2147483647"}},
      {"smart combo parameters", 72, {"1073741824"}},
      {"algo parameters", 82, {"Adaptive", "1073741824"}},
      {"allocations", 111, {"306783379"}},
      {"negative conditions", 115, {"-1"}},
      {"conditions beyond the message", 115, {"1000"}},
  };
  const std::vector<std::string> base = split_fields(encode(open_manual_stop(), 200));
  for (const auto& c : open_order_cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> f = base;
    f.erase(f.begin() + static_cast<long>(c.index));
    f.insert(f.begin() + static_cast<long>(c.index), c.fields.begin(), c.fields.end());
    EXPECT_THROW(decode_server(join_fields(f), 200), DecodeError);
  }
  // Bars: a short frame that claims millions of bars, at both end-marker layouts.
  for (const std::vector<std::string>& f : {std::vector<std::string>{"17", "9003", "20000000"},
                                            std::vector<std::string>{"17", "9003", "2147483647"},
                                            std::vector<std::string>{"17", "9003", "-1"}}) {
    SCOPED_TRACE(f[2]);
    EXPECT_THROW(decode_server(join_fields(f), 200), DecodeError);
    std::vector<std::string> old_layout = {f[0], f[1], "a", "b", f[2]};
    EXPECT_THROW(decode_server(join_fields(old_layout), 176), DecodeError);
  }
  // Requests, as the simulator decodes them.
  std::vector<std::string> dates = split_fields(encode(ReqExecutions{9002, {}}, 200));
  dates.back() = "2147483647";  // the specific-dates count ends the layout
  EXPECT_THROW(decode_client(join_fields(dates), 200), DecodeError);
  Contract bag = stock("AAPL");
  bag.sec_type = "BAG";
  std::vector<std::string> legs = split_fields(encode(ReqMktData{9001, bag, "", false, false}, 200));
  ASSERT_EQ(legs[15], "0");  // the combo-leg count after the contract
  legs[15] = "536870912";
  EXPECT_THROW(decode_client(join_fields(legs), 200), DecodeError);
  legs[15] = "-1";
  EXPECT_THROW(decode_client(join_fields(legs), 200), DecodeError);
  Order o = order("BUY", "1", "LMT", "DAY", "", "");
  std::vector<std::string> placed = split_fields(encode(PlaceOrder{1, bag, o}, 200));
  ASSERT_EQ(placed[35], "0");  // the combo-leg count after the hidden flag
  placed[35] = "268435456";
  EXPECT_THROW(decode_client(join_fields(placed), 200), DecodeError);
}

TEST(TwsCodec, AnOpenOrdersConditionCountTravelsBothWays) {
  OpenOrder m = open_manual_stop();
  m.order.conditions_count = 2;
  auto decoded = decode_server(encode(m, 200), 200);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(std::get<OpenOrder>(*decoded) == m);
}

TEST(TwsCodec, UnknownIdsGiveNoMessageAndBadLayoutsThrow) {
  EXPECT_FALSE(decode_server(join_fields({"49", "1", "1700000000"}), 200).has_value());  // current time
  EXPECT_THROW(decode_server(join_fields({"9", "1"}), 200), DecodeError);                 // cut short
  EXPECT_THROW(decode_server(join_fields({"9", "1", "twelve"}), 200), DecodeError);       // not a number
  EXPECT_THROW(decode_server(join_fields({"3", "12", "Filled", "1x"}), 200), DecodeError);
  // Extra trailing fields from a newer server are ignored.
  auto m = decode_server(join_fields({"9", "1", "12", "extra"}), 200);
  ASSERT_TRUE(m);
  EXPECT_EQ(std::get<NextValidId>(*m).order_id, 12);
}

TEST(TwsCodec, GreetingAndVersionRange) {
  std::string greeting = client_greeting();
  ASSERT_EQ(greeting.substr(0, 4), std::string("API\0", 4));
  // The offer stops at the highest version another client has been checked against.
  EXPECT_EQ(greeting.substr(4), frame("v176..193"));
  auto range = parse_version_range("v176..200");
  ASSERT_TRUE(range);
  EXPECT_EQ(range->min, 176);
  EXPECT_EQ(range->max, 200);
  auto single = parse_version_range("v100 +PACEAPI");
  ASSERT_TRUE(single);
  EXPECT_EQ(single->max, 100);
  EXPECT_EQ(single->options, "+PACEAPI");
  EXPECT_FALSE(parse_version_range("v200..176"));
  EXPECT_FALSE(parse_version_range("176"));
  auto hello = parse_server_hello(server_hello(200, "20260302 09:00:00 EST"));
  EXPECT_EQ(hello.server_version, 200);
  EXPECT_EQ(hello.connection_time, "20260302 09:00:00 EST");
}

}  // namespace
}  // namespace orvik::broker::tws

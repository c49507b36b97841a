#include "orvik_trader/broker/helpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <system_error>

#include "orvik_trader/broker/tws/socket.h"

namespace orvik::broker {
namespace {

using ::testing::ElementsAre;

std::optional<Decimal> dec(const char* text) { return Decimal::from_string(text); }

// A gateway whose connect and positions are scripted; nothing reaches a socket.
class ScriptedBroker : public IBKRBroker {
 public:
  ScriptedBroker(Settings s, Clock& clock) : IBKRBroker(std::move(s), options(clock)) {}
  std::function<void()> on_connect = [] {};
  std::deque<std::int64_t> quantities;  // one per positions read; the last one repeats
  int positions_reads = 0;

  void connect(double) override { on_connect(); }
  void disconnect() override { ++disconnects; }
  std::vector<PositionSnapshot> positions(double) override {
    ++positions_reads;
    if (quantities.empty()) throw IBKRConnectionError("Timed out waiting for positions from IBKR.");
    std::int64_t q = quantities.front();
    if (quantities.size() > 1) quantities.pop_front();
    return {{"DU1", "OTHER", Decimal(5), Decimal(1)}, {"DU1", "aapl", Decimal(q), Decimal(100)}};
  }
  int disconnects = 0;

 private:
  static IBKRBrokerOptions options(Clock& clock) {
    IBKRBrokerOptions o;
    o.clock = &clock;
    return o;
  }
};

class HelpersTest : public ::testing::Test {
 protected:
  Settings settings() const {
    Settings s;
    s.host = "10.0.0.5";
    s.port = 4002;
    s.client_id = 17;
    return s;
  }
  Status sink() {
    return [this](std::string_view l) { said.emplace_back(l); };
  }
  SimulatedClock clock{SysTime{} + std::chrono::hours(24 * 20000)};
  std::vector<std::string> said;
};

// ---- account values in US dollars

TEST_F(HelpersTest, UsDollarValuesOfACadAccount) {
  const std::vector<AccountValue> cad{{"DU1", "NetLiquidation", "137", "CAD"},
                                      {"DU1", "ExchangeRate", "1.37", "USD"}};
  EXPECT_EQ(account_net_liquidation(cad), dec("100"));
  EXPECT_EQ(account_net_liquidation({cad[0]}), std::nullopt);

  const std::vector<AccountValue> both{{"DU1", "NetLiquidation", "137", "CAD"},
                                       {"DU1", "NetLiquidation", "-5.5", "USD"},
                                       {"DU1", "ExchangeRate", "1.37", "USD"}};
  EXPECT_TRUE(account_net_liquidation(both)->same_representation(*dec("-5.5")));

  const std::vector<AccountValue> base{{"DU1", "AvailableFunds", "x", "BASE"},
                                       {"DU1", "AvailableFunds", "274", "BASE"},
                                       {"DU1", "AvailableFunds", "999", "EUR"},
                                       {"DU1", "ExchangeRate", "0", "USD"},
                                       {"DU1", "ExchangeRate", "2", "usd"},
                                       {"DU1", "ExchangeRate", "1.37", "USD"}};
  EXPECT_EQ(account_usd_exchange_rate_to_base(base), dec("1.37"));
  EXPECT_EQ(account_available_funds(base), dec("200"));
  EXPECT_EQ(account_value_in_usd({{"DU1", "BuyingPower", "999", "EUR"}, base[5]}, "BuyingPower"), std::nullopt);

  // 28 significant digits, half-even.
  EXPECT_EQ(account_total_cash_value({{"", "TotalCashValue", "1", "CAD"}, {"", "ExchangeRate", "3", "USD"}})->to_string(),
            "0.3333333333333333333333333333");
}

TEST_F(HelpersTest, EachReaderTakesItsOwnTag) {
  std::vector<AccountValue> rows;
  const char* tags[] = {"AvailableFunds", "BuyingPower", "TotalCashValue", "NetLiquidation", "GrossPositionValue"};
  for (int i = 0; i < 5; ++i) rows.push_back({"DU1", tags[i], std::to_string(i + 1), "USD"});
  EXPECT_EQ(account_available_funds(rows), dec("1"));
  EXPECT_EQ(account_buying_power(rows), dec("2"));
  EXPECT_EQ(account_total_cash_value(rows), dec("3"));
  EXPECT_EQ(account_net_liquidation(rows), dec("4"));
  EXPECT_EQ(account_gross_position_value(rows), dec("5"));
}

TEST_F(HelpersTest, ValuesThatAreNoFiniteNumberAreNoValue) {
  for (const char* text : {"", "  ", "abc", "NaN", "Infinity", "-inf"}) {
    EXPECT_EQ(decimal_account_value(text), std::nullopt) << text;
  }
  EXPECT_EQ(decimal_account_value(" 12.50 "), dec("12.50"));
  // A NaN row never stands for the account's value: the next readable row does.
  EXPECT_EQ(account_net_liquidation({{"", "NetLiquidation", "NaN", "USD"}, {"", "NetLiquidation", "7", "USD"}}),
            dec("7"));
}

TEST_F(HelpersTest, SnapshotKeysTagAndCurrency) {
  const std::vector<AccountValue> rows{{"DU1", "NetLiquidation", "100", ""},
                                       {"DU1", "NetLiquidation", "137", "CAD"},
                                       {"DU1", "CashBalance", "5", "BASE"},
                                       {"DU1", "CashBalance", "6", "EUR"},
                                       {"DU1", "Leverage-S", "1", "USD"},
                                       {"DU1", "ExcessLiquidity", "1", "USD"},
                                       {"DU1", "NetLiquidation", "101", ""}};
  AccountSnapshot snap = account_summary_snapshot(rows);
  std::vector<std::pair<std::string, std::string>> items(snap.begin(), snap.end());
  EXPECT_THAT(items, ElementsAre(std::pair<std::string, std::string>{"NetLiquidation:NONE", "101"},
                                 std::pair<std::string, std::string>{"NetLiquidation:CAD", "137"},
                                 std::pair<std::string, std::string>{"CashBalance:BASE", "5"},
                                 std::pair<std::string, std::string>{"ExcessLiquidity:USD", "1"}));
}

// ---- positions

TEST_F(HelpersTest, PositionMapHoldsLongsOnly) {
  const std::vector<PositionSnapshot> rows{{"DU1", "msft", Decimal(-10), Decimal(300)},
                                           {"DU1", "aapl", Decimal(5), Decimal(100)},
                                           {"DU1", "SPY", Decimal(0), Decimal(0)},
                                           {"DU1", "AAPL", Decimal(7), Decimal(110)}};
  PositionMap map = ibkr_position_map(rows);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at("AAPL").quantity, Decimal(7));
  EXPECT_EQ(map.count("MSFT"), 0u);

  ScriptedBroker b(settings(), clock);
  b.quantities = {-10};
  EXPECT_EQ(ibkr_position_quantity(b, " aapl "), Decimal(0));
  b.quantities = {12};
  EXPECT_EQ(ibkr_position_quantity(b, "AAPL"), Decimal(12));
  EXPECT_EQ(ibkr_position_quantity(b, "TSLA"), Decimal(0));
}

// Two contracts under one symbol: only the US stock is the bot's, one row per contract,
// whatever the order of the rows; a symbol whose traded contract id is known never takes
// another contract's row for it, even when that one is all that is left.
TEST_F(HelpersTest, StockRowsAreTheTradedContractOnly) {
  reset_traded_contracts_for_tests();
  auto row = [](const char* symbol, long long qty, long long con_id, const char* currency = "USD",
                const char* type = "STK") {
    return PositionSnapshot{"DU1", symbol, Decimal(qty), Decimal(20), type, con_id, currency};
  };
  // Known from a read that showed FLAT's US stock alone.
  EXPECT_EQ(stock_positions({row("FLAT", 400, 11)}).size(), 1u);
  struct Case {
    const char* name;
    std::vector<PositionSnapshot> rows;
    long long flat;  // FLAT's quantity in the map, -1 when none
  };
  const std::vector<Case> cases{
      {"CadAfter", {row("FLAT", 400, 11), row("FLAT", 50, 22, "CAD")}, 400},
      {"CadBefore", {row("FLAT", 50, 22, "CAD"), row("FLAT", 400, 11)}, 400},
      {"CadOnly", {row("FLAT", 50, 22, "CAD")}, -1},
      {"OtherUsdContractBefore", {row("FLAT", 50, 33), row("FLAT", 400, 11)}, 400},
      {"OtherUsdContractOnly", {row("FLAT", 50, 33)}, -1},
      {"OptionBeside", {row("FLAT", 400, 11), row("FLAT", -2, 44, "USD", "OPT")}, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PositionMap map = ibkr_position_map(c.rows);
    if (c.flat < 0) {
      EXPECT_EQ(map.count("FLAT"), 0u);
    } else {
      ASSERT_EQ(map.count("FLAT"), 1u);
      EXPECT_EQ(map.at("FLAT").quantity, Decimal(c.flat));
      EXPECT_EQ(map.at("FLAT").con_id, 11);
    }
    EXPECT_EQ(stock_positions(c.rows).size() + other_contract_positions(c.rows).size(), c.rows.size());
  }
  // The "only" cases above taught nothing: FLAT is still contract 11.
  EXPECT_EQ(ibkr_position_map({row("FLAT", 50, 33), row("FLAT", 400, 11)}).at("FLAT").con_id, 11);
  reset_traded_contracts_for_tests();
}

// ---- order report text

TEST_F(HelpersTest, OrderReportText) {
  OrderReport r;
  EXPECT_EQ(describe_order_report(r), "status=no status callback, filled=unknown, remaining=unknown");
  r.state_status = "PreSubmitted";
  EXPECT_EQ(describe_order_report(r), "status=PreSubmitted, filled=unknown, remaining=unknown");
  r.status = "Inactive";
  r.filled = "0";
  r.remaining = "100";
  r.errors = {{12, 201, "Order rejected - reason: it's late"}, {-1, 399, "a\\b 'x' \"y\""}};
  EXPECT_EQ(describe_order_report(r),
            "status=Inactive, filled=0, remaining=100, errors=[{'request_id': 12, 'code': 201, 'message': "
            "\"Order rejected - reason: it's late\"}, {'request_id': -1, 'code': 399, 'message': "
            "'a\\\\b \\'x\\' \"y\"'}]");
}

// ---- connection failures

template <class E>
std::exception_ptr nested_in(E outer, std::exception_ptr cause) {
  try {
    try {
      std::rethrow_exception(cause);
    } catch (...) {
      std::throw_with_nested(outer);
    }
  } catch (...) {
    return std::current_exception();
  }
  return {};
}

TEST_F(HelpersTest, ConnectionFailureAnywhereInTheChain) {
  auto refused = std::make_exception_ptr(std::system_error(ECONNREFUSED, std::system_category(), "connect"));
  auto reset = std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::connection_reset)));
  auto pipe = std::make_exception_ptr(std::system_error(EPIPE, std::generic_category()));
  auto no_file = std::make_exception_ptr(std::system_error(ENOENT, std::system_category()));
  auto sock_refused = std::make_exception_ptr(tws::SocketError(tws::SocketFailure::Refused, "refused"));
  auto sock_timeout = std::make_exception_ptr(tws::SocketError(tws::SocketFailure::TimedOut, "timed out"));
  struct Case {
    const char* name;
    std::exception_ptr e;
    bool expected;
  } cases[] = {
      {"refused socket as cause", nested_in(std::runtime_error("cycle failed"), refused), true},
      {"reset", reset, true},
      {"broken pipe", pipe, true},
      {"gateway error", std::make_exception_ptr(IBKRConnectionError("Timed out")), true},
      {"kind by name", std::make_exception_ptr(Error("x", "IBKRUnavailable")), true},
      {"unavailable two deep", nested_in(Error("phase"), nested_in(IBKRUnavailable("notice"), no_file)), true},
      {"protocol socket refused", nested_in(Error("phase"), sock_refused), true},
      {"invalid argument", std::make_exception_ptr(std::invalid_argument("bad")), false},
      {"file not found", nested_in(Error("phase"), no_file), false},
      {"socket time-out", sock_timeout, false},
      {"value error", std::make_exception_ptr(ValueError("bad")), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_ibkr_connection_error(c.e), c.expected) << c.name;
  EXPECT_FALSE(is_ibkr_connection_error(std::exception_ptr{}));
  EXPECT_FALSE(is_ibkr_connection_error(std::make_exception_ptr(42)));
}

TEST_F(HelpersTest, FailedConnectBecomesUnavailableWithTheNotice) {
  ScriptedBroker b(settings(), clock);
  b.on_connect = [] { throw IBKRConnectionError("Could not reach TWS or IB Gateway at 10.0.0.5:4002."); };
  try {
    connect_ibkr_or_raise(b, b.settings(), sink(), "V1.2 trading-day check");
    FAIL() << "no failure";
  } catch (const IBKRUnavailable& e) {
    const std::vector<std::string> lines{
        "IBKR connection failed during V1.2 trading-day check. No paper orders were placed.",
        "Connection target: 10.0.0.5:4002, client id 17.",
        "Please open IBKR TWS or IB Gateway in the paper account, confirm it is logged in, confirm API access is "
        "enabled on the expected port, then rerun the bot.",
        "Original error: Could not reach TWS or IB Gateway at 10.0.0.5:4002."};
    EXPECT_EQ(said, lines);
    EXPECT_EQ(std::string(e.what()), lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n" + lines[3]);
    EXPECT_EQ(e.kind(), "IBKRUnavailable");
    EXPECT_TRUE(is_ibkr_connection_error(e));
    bool cause_kept = false;
    walk_chain(e, [&](const std::exception& x) {
      cause_kept = cause_kept || dynamic_cast<const IBKRConnectionError*>(&x) != nullptr;
      return true;
    });
    EXPECT_TRUE(cause_kept);
  }

  // An operating-system failure is wrapped too; anything else passes on as it was.
  b.on_connect = [] { throw std::system_error(ECONNREFUSED, std::system_category(), "connect"); };
  EXPECT_THROW(connect_ibkr_or_raise(b, b.settings(), {}, "x"), IBKRUnavailable);
  b.on_connect = [] { throw ValueError("bad port"); };
  EXPECT_THROW(connect_ibkr_or_raise(b, b.settings(), {}, "x"), ValueError);
  b.on_connect = [] {};
  said.clear();
  EXPECT_NO_THROW(connect_ibkr_or_raise(b, b.settings(), sink(), "x"));
  EXPECT_TRUE(said.empty());
}

// ---- waiting for a position target

TEST_F(HelpersTest, BuyIsConfirmedAsSoonAsThePositionRose) {
  ScriptedBroker b(settings(), clock);
  b.quantities = {10, 10, 10, 40};
  PositionTarget t = wait_for_position_target(b, "aapl", "BUY", Decimal(10), Decimal(100), 30, sink());
  EXPECT_EQ(t.symbol, "AAPL");
  EXPECT_EQ(t.action, "BUY");
  EXPECT_EQ(t.starting_quantity, "10");
  EXPECT_EQ(t.target_quantity, "110");
  EXPECT_EQ(t.final_quantity, "40");
  EXPECT_EQ(t.filled_delta_by_position, "30");
  EXPECT_TRUE(t.position_confirmed);
  EXPECT_EQ(t.timeout_seconds, 30);
  EXPECT_THAT(said, ElementsAre("Waiting for IBKR position confirmation for AAPL. Current=10, start=10, target=110.",
                                "Waiting for IBKR position confirmation for AAPL. Current=10, start=10, target=110."));
  EXPECT_DOUBLE_EQ(clock.monotonic(), 6.0);
}

TEST_F(HelpersTest, SellTargetNeverGoesBelowZeroAndTimesOutUnconfirmed) {
  ScriptedBroker b(settings(), clock);
  b.quantities = {60, 0};
  PositionTarget t = wait_for_position_target(b, "AAPL", "SELL", Decimal(60), Decimal(100), 30, sink());
  EXPECT_EQ(t.target_quantity, "0");
  EXPECT_TRUE(t.position_confirmed);
  EXPECT_EQ(t.filled_delta_by_position, "60");
  EXPECT_TRUE(said.empty());

  b.quantities = {60};
  t = wait_for_position_target(b, "AAPL", "SELL", Decimal(60), Decimal(20), 7, sink());
  EXPECT_FALSE(t.position_confirmed);
  EXPECT_EQ(t.final_quantity, "60");
  EXPECT_EQ(t.filled_delta_by_position, "0");
  EXPECT_EQ(said.size(), 3u);  // reads at 0, 3 and 6 seconds, then the deadline

  // A zero time-out reads once and reports what it saw.
  b.quantities = {70};
  t = wait_for_position_target(b, "AAPL", "BUY", Decimal(60), Decimal(20), 0, sink());
  EXPECT_TRUE(t.position_confirmed);
  EXPECT_EQ(t.filled_delta_by_position, "10");
}

TEST_F(HelpersTest, PositionsReadThatFailsEndsTheWait) {
  ScriptedBroker b(settings(), clock);
  EXPECT_THROW(wait_for_position_target(b, "AAPL", "BUY", Decimal(0), Decimal(1), 30, {}), IBKRConnectionError);
  EXPECT_THROW(ibkr_position_quantity(b, "AAPL"), IBKRConnectionError);
}

}  // namespace
}  // namespace orvik::broker

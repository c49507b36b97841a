#include "orvik_trader/app/go_live.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "broker/gateway_fixture.h"
#include "orvik_trader/app/setup_logic.h"
#include "orvik_trader/broker/helpers.h"
#include "orvik_trader/files.h"
#include "orvik_trader/live_acknowledgment.h"
#include "orvik_trader/paths.h"
#include "support/data_folder.h"

namespace orvik::app {
namespace {

Decimal dec(const char* text) { return Decimal::from_string(text); }

TEST(GoLiveRules, PortsAndClientIds) {
  EXPECT_NE(paper_port_problem("4001").find("Port 4001 is a LIVE trading port"), std::string::npos);
  EXPECT_NE(paper_port_problem(7496).find("Go Live"), std::string::npos);
  EXPECT_EQ(paper_port_problem("4002"), "");
  EXPECT_EQ(paper_port_problem(" 7497 "), "");
  EXPECT_EQ(paper_port_problem("abc"), "The socket port must be a number.");
  EXPECT_EQ(probe_client_id("1098"), 1097);
  EXPECT_EQ(probe_client_id(1001), 1098);
  EXPECT_EQ(probe_client_id("x"), 1098);
}

TEST(GoLiveRules, ConnectErrorTextKeepsTheBrokersOwnWords) {
  EXPECT_EQ(connect_error_text(broker::IBKRConnectionError("TWS is not running.")), "TWS is not running.");
  EXPECT_EQ(connect_error_text(broker::IBKRUnavailable("IBKR unavailable.")), "IBKR unavailable.");
  EXPECT_EQ(connect_error_text(ValueError("bad")), "ValueError: bad");
}

TEST(GoLiveRules, NetLiquidationInBase) {
  struct Case {
    const char* name;
    std::vector<AccountValue> rows;
    std::string account;
    std::optional<Decimal> value;
    std::string currency;
  };
  const std::vector<Case> cases{
      {"own currency row first",
       {{"U1", "NetLiquidation", "9000", "CAD"}, {"U1", "NetLiquidation", "1", "USD"}},
       "",
       dec("9000"),
       "CAD"},
      {"scoped to the given account",
       {{"U1", "NetLiquidation", "1", "USD"}, {"U2", "NetLiquidation", "2", "EUR"}},
       " u2 ",
       dec("2"),
       "EUR"},
      {"an unknown account keeps every row",
       {{"U1", "NetLiquidation", "1", "USD"}},
       "U9",
       dec("1"),
       "USD"},
      {"BASE rows fall back to the USD value",
       {{"U1", "NetLiquidation", "1370", "BASE"}, {"U1", "ExchangeRate", "1.37", "USD"}},
       "U1",
       dec("1000"),
       "USD"},
      {"BASE without a rate has no value", {{"U1", "NetLiquidation", "1370", "BASE"}}, "U1", std::nullopt, ""},
      {"unreadable value", {{"U1", "NetLiquidation", "n/a", "USD"}}, "", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto [value, currency] = net_liquidation_in_base(c.rows, c.account);
    EXPECT_EQ(value, c.value) << c.name;
    EXPECT_EQ(currency, c.currency) << c.name;
  }
  EXPECT_EQ(net_liquidation_in_base(std::nullopt), std::make_pair(std::optional<Decimal>{}, std::string()));
}

TEST(GoLiveRules, DecisionAgainstTheFloor) {
  struct Case {
    const char* name;
    std::optional<Decimal> nlv;
    std::string currency;
    std::optional<Decimal> rate;
    bool allowed;
    std::optional<Decimal> cad;
    std::string reason;
  };
  const std::vector<Case> cases{
      {"CAD just below", dec("4999.99"), "CAD", std::nullopt, false, dec("4999.99"),
       "account value is about CAD 5,000 (account base currency CAD); Orvik Trader needs at least CAD 5,000 to "
       "trade as designed (recommended CAD 7,000+). Stay in paper mode until your deposit has settled."},
      {"CAD at the floor", dec("5000.00"), "cad", std::nullopt, true, dec("5000.00"),
       "account value about CAD 5,000 (account base currency CAD) - meets the CAD 5,000 minimum"},
      {"USD converted", dec("3650.00"), "USD", std::nullopt, true, dec("5000.50"),
       "account value about CAD 5,000 (USD account converted at USD/CAD 1.37 (approximate)) - meets the CAD "
       "5,000 minimum"},
      {"empty currency counts as USD", dec("10000"), "", std::nullopt, true, dec("13700.00"),
       "account value about CAD 13,700 (USD account converted at USD/CAD 1.37 (approximate)) - meets the CAD "
       "5,000 minimum"},
      {"other currency via USD", dec("4600"), "EUR", dec("0.92"), true, dec("6850.00"),
       "account value about CAD 6,850 (EUR account converted via USD (approximate)) - meets the CAD 5,000 "
       "minimum"},
      {"other currency without a rate", dec("4600"), "EUR", std::nullopt, false, std::nullopt,
       "cannot evaluate the account size (cannot convert EUR to CAD) - stay in paper and try again"},
      {"no value", std::nullopt, "USD", std::nullopt, false, std::nullopt,
       "cannot evaluate the account size (net liquidation value unavailable) - stay in paper and try again"},
  };
  for (const auto& c : cases) {
    BrokerProbe p;
    p.ok = true;
    p.nlv = c.nlv;
    p.base_currency = c.currency;
    p.usd_to_base = c.rate;
    GoLiveDecision d = golive_decision(p);
    EXPECT_EQ(d.allowed, c.allowed) << c.name;
    EXPECT_EQ(d.nlv_cad, c.cad) << c.name;
    EXPECT_EQ(d.reason, c.reason) << c.name;
  }
  BrokerProbe failed;
  failed.error = "TWS is not running.";
  EXPECT_EQ(golive_decision(failed).reason, "could not read the account: TWS is not running.");
  EXPECT_FALSE(golive_decision(failed).allowed);
}

// ---- against the simulator ----

class E2EGoLive : public broker::testing::GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    auto& s = sim();
    s.add_account("DU111", "USD");
    s.set_account_value("DU111", "NetLiquidation", "1000000", "USD");
    s.add_account("U2222222", "CAD");
    s.set_account_value("U2222222", "NetLiquidation", "8000.00", "CAD");
  }
  void only_login(const std::string& account) { sim().set_managed_accounts({account}); }
  void acknowledge(const std::string& account) {
    fs::create_directories(ack_path().parent_path());
    write_file_atomic(ack_path(), build_ack_record(account, "00112233445566778899aabbccddeeff",
                                                   SysTime{std::chrono::seconds(1'780'000'000)})
                                      .dump());
  }
  ProbeRequest request(const std::string& profile, const std::string& account = "") {
    ProbeRequest r;
    r.profile = profile;
    r.port = std::to_string(port());
    r.client_id = "1098";
    r.account = account;
    r.timeout = 5;
    return r;
  }
  void put_settings(const std::string& text) {
    fs::create_directories(env_file().parent_path());
    std::ofstream(env_file(), std::ios::binary) << text;
  }
  std::string settings_text() { return read_file(env_file()).text; }
};

TEST_F(E2EGoLive, ProbeOutcomes) {
  struct Case {
    const char* name;
    std::string login;
    std::string profile;
    std::string pin;
    bool acknowledged;
    bool ok;
    std::string error_part;
    std::string account;
  };
  const std::vector<Case> cases{
      {"paper login on the paper profile", "DU111", "tws-paper", "", false, true, "", "DU111"},
      {"live login with the acknowledgment", "U2222222", "tws-live", "U2222222", true, true, "", "U2222222"},
      {"live login without the acknowledgment", "U2222222", "tws-live", "U2222222", false, false,
       "LIVE TRADING BLOCKED - risk acknowledgment required", ""},
      {"live login on the paper profile", "U2222222", "tws-paper", "", true, false,
       "is PAPER but the connected TWS session is logged into LIVE account ...2222", ""},
      {"paper login on the live profile", "DU111", "tws-live", "", true, false,
       "is LIVE but the connected TWS session is logged into PAPER account ...U111", ""},
      {"pin the login does not hold", "DU111", "tws-paper", "DU999", false, false,
       "ACCOUNT PIN MISMATCH: .env IBKR_ACCOUNT=...U999", ""},
  };
  for (const auto& c : cases) {
    only_login(c.login);
    fs::remove(ack_path());
    if (c.acknowledged) acknowledge(c.login);
    BrokerProbe p = probe_broker(request(c.profile, c.pin));
    EXPECT_EQ(p.ok, c.ok) << c.name << ": " << p.error;
    EXPECT_EQ(p.account, c.account) << c.name;
    if (c.ok) {
      EXPECT_EQ(p.error, "") << c.name;
      EXPECT_TRUE(p.nlv.has_value()) << c.name;
    } else {
      EXPECT_NE(p.error.find(c.error_part), std::string::npos) << c.name << ": " << p.error;
      EXPECT_FALSE(p.nlv.has_value()) << c.name;
    }
  }
}

TEST_F(E2EGoLive, ProbeReadsTheValueAndPlacesNothing) {
  only_login("U2222222");
  acknowledge("U2222222");
  BrokerProbe p = probe_broker(request("tws-live", "u2222222"));
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.nlv, dec("8000.00"));
  EXPECT_EQ(p.base_currency, "CAD");
  EXPECT_EQ(p.accounts, std::vector<std::string>{"U2222222"});
  EXPECT_TRUE(golive_decision(p).allowed);

  ProbeRequest accounts_only = request("tws-live");
  accounts_only.accounts_only = true;
  BrokerProbe a = probe_broker(accounts_only);
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_FALSE(a.nlv.has_value());
  EXPECT_TRUE(sim().placed_orders().empty());
}

TEST_F(E2EGoLive, ProbeWithNothingListeningOrBadSettings) {
  ProbeRequest r = request("tws-paper");
  r.port = "9";  // nothing listens on loopback's discard port
  r.timeout = 2;
  BrokerProbe p = probe_broker(r);
  EXPECT_FALSE(p.ok);
  EXPECT_NE(p.error.find("127.0.0.1:9"), std::string::npos) << p.error;

  ProbeRequest bad = request("tws-demo");
  EXPECT_EQ(probe_broker(bad).error.rfind("settings: ", 0), 0u);
  bad = request("tws-paper");
  bad.port = "74x7";
  EXPECT_EQ(probe_broker(bad).error.rfind("settings: ", 0), 0u);
}

TEST_F(E2EGoLive, GoLiveThenBackToPaperRewriteOnlyTheModeKeys) {
  put_settings(
      "IBKR_PROFILE=tws-paper\nIBKR_PORT=7497\nIBKR_ACCOUNT=DU111\nIBKR_CLIENT_ID=1001\nALLOW_LIVE_TRADING=false\n"
      "MAX_DAILY_ORDERS=5\nMY_NOTE=keep me\n");
  only_login("u2222222");
  acknowledge("U2222222");
  BrokerProbe p = probe_broker([&] {
    ProbeRequest r = request("tws-live", "u2222222");
    r.client_id = std::to_string(GO_LIVE_PROBE_CLIENT_ID);
    return r;
  }());
  ASSERT_TRUE(p.ok) << p.error;
  ASSERT_TRUE(golive_decision(p).allowed);
  EXPECT_EQ(apply_go_live("u2222222"), env_file());
  EnvMap live = read_env();
  EXPECT_EQ(live["IBKR_PROFILE"], "tws-live");
  EXPECT_EQ(live["IBKR_PORT"], "7496");
  EXPECT_EQ(live["IBKR_HOST"], "127.0.0.1");
  EXPECT_EQ(live["IBKR_ACCOUNT"], "u2222222");
  EXPECT_EQ(live["ALLOW_LIVE_TRADING"], "true");
  EXPECT_EQ(live["IBKR_CLIENT_ID"], "1001");
  EXPECT_EQ(live["MAX_DAILY_ORDERS"], "5");
  EXPECT_EQ(live["MY_NOTE"], "keep me");
  EXPECT_EQ(current_mode(), "live");

  EXPECT_EQ(back_to_paper_client_id(), 1901);
  apply_back_to_paper("DU111");
  EnvMap paper = read_env();
  EXPECT_EQ(paper["IBKR_PROFILE"], "tws-paper");
  EXPECT_EQ(paper["IBKR_PORT"], "7497");
  EXPECT_EQ(paper["IBKR_ACCOUNT"], "DU111");
  EXPECT_EQ(paper["ALLOW_LIVE_TRADING"], "false");
  EXPECT_EQ(paper["MY_NOTE"], "keep me");
  EXPECT_EQ(current_mode(), "paper");

  apply_back_to_paper();
  EXPECT_EQ(read_env()["IBKR_ACCOUNT"], "");
}

TEST_F(E2EGoLive, RefusedSwitchesLeaveTheSettingsAsTheyWere) {
  const std::string before = "IBKR_PROFILE=tws-paper\nIBKR_ACCOUNT=DU111\nALLOW_LIVE_TRADING=false\n";
  put_settings(before);
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string error_part;
  };
  acknowledge("U2222222");
  const std::vector<Case> cases{
      {"paper id for go live", [] { apply_go_live("DU1234567"); }, "live account id looks wrong ('DU1234567')"},
      {"empty id for go live", [] { apply_go_live(""); }, "live account id looks wrong ('')"},
      {"live id without its acknowledgment", [] { apply_go_live("U3333333"); }, "live-risk acknowledgment not valid"},
      {"live id for back to paper", [] { apply_back_to_paper("U2222222"); }, "paper account id looks wrong"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.name << ": no refusal";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error_part), std::string::npos) << c.name << ": " << e.what();
    }
    EXPECT_EQ(settings_text(), before) << c.name;
  }
  fs::remove(ack_path());
  EXPECT_THROW(apply_go_live("U2222222"), ValueError);
  EXPECT_EQ(settings_text(), before);
}

TEST_F(E2EGoLive, BackToPaperClientIdFollowsTheBot) {
  put_settings("IBKR_CLIENT_ID=1005\n");
  EXPECT_EQ(back_to_paper_client_id(), 1905);
  put_settings("IBKR_CLIENT_ID=abc\n");
  EXPECT_EQ(back_to_paper_client_id(), 1901);
}

}  // namespace
}  // namespace orvik::app

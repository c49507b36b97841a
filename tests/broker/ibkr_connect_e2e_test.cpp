// Opening a session against the simulator: every way a start fails, and the checks that
// refuse a session TWS did open.
#include <gtest/gtest.h>

#include "broker/gateway_fixture.h"
#include "orvik_trader/files.h"
#include "orvik_trader/json_io.h"
#include "orvik_trader/live_acknowledgment.h"
#include "orvik_trader/broker/tws/socket.h"

namespace orvik::broker {
namespace {

using testing::GatewayTest;
using tws_sim::ConnectFault;

std::string where(int port) { return "127.0.0.1:" + std::to_string(port); }

struct FailureCase {
  const char* name;
  ConnectFault fault;
  IBKRProfile profile;
  std::vector<std::string> accounts;  // the login's accounts, in TWS's order
  std::optional<std::string> pin;
  // The expected text with {where} and {port} in place.
  std::string text;
  bool refusal;  // an IBKRSessionRefused
  bool tws_answered;
};

std::string fill(std::string text, int port) {
  auto put = [&](const std::string& key, const std::string& value) {
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) text.replace(at, key.size(), value);
  };
  put("{where}", where(port));
  put("{port}", std::to_string(port));
  return text;
}

class E2EConnectFailure : public GatewayTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(E2EConnectFailure, FailsWithItsOwnText) {
  const FailureCase& c = GetParam();
  auto& s = sim();
  for (const auto& a : c.accounts) s.add_account(a);
  s.set_connect_fault(c.fault);
  auto& b = broker(settings(c.profile, c.pin), 1.0);
  try {
    b.connect(1);
    FAIL() << "connect passed";
  } catch (const IBKRSessionRefused& e) {
    EXPECT_TRUE(c.refusal) << e.what();
    EXPECT_EQ(e.what(), fill(c.text, port()));
    EXPECT_EQ(e.kind(), "IBKRConnectionError");
  } catch (const IBKRConnectionError& e) {
    EXPECT_FALSE(c.refusal) << e.what();
    EXPECT_EQ(e.what(), fill(c.text, port()));
  }
  EXPECT_FALSE(b.app()->isConnected());
  EXPECT_TRUE(last_connect_failure().has_value());
  EXPECT_FALSE(last_successful_connect().has_value());
  EXPECT_EQ(has_connected(), c.tws_answered);
}

const std::string PIN_LOGIN = "ACCOUNT PIN MISMATCH: .env IBKR_ACCOUNT=...U999 is not among this login's accounts "
                              "(...U111, ...U222). Refusing to proceed.";

INSTANTIATE_TEST_SUITE_P(
    E2E, E2EConnectFailure,
    ::testing::Values(
        FailureCase{"NothingListening", ConnectFault::Refuse, IBKRProfile::TWS_PAPER, {"DU111"}, {},
                    "Could not reach TWS or IB Gateway at {where}: nothing accepted the connection. Make sure "
                    "TWS/Gateway is running and logged in, that 'Enable ActiveX and Socket Clients' is ticked "
                    "(Configure > API > Settings), and that its Socket Port is {port}.",
                    false, false},
        FailureCase{"SilentAccept", ConnectFault::SilentAccept, IBKRProfile::TWS_PAPER, {"DU111"}, {},
                    "TWS at {where} accepted the connection but did not answer the API handshake within 1s. Check "
                    "TWS for an 'Accept incoming API connection?' dialog, and that API access is enabled (Configure "
                    "> API > Settings).",
                    false, false},
        FailureCase{"ClientIdInUseThenClose", ConnectFault::ClientIdInUse, IBKRProfile::TWS_PAPER, {"DU111"}, {},
                    "TWS at {where} refused client id 7: another program is already connected with that id (IBKR "
                    "error 326). Close the other connection, or use a different client id.",
                    false, false},
        FailureCase{"CloseAfterGreeting", ConnectFault::CloseAfterGreeting, IBKRProfile::TWS_PAPER, {"DU111"}, {},
                    "TWS at {where} closed the API connection before it was ready. Check that API access is enabled "
                    "in TWS/Gateway and that TWS is fully logged in.",
                    false, false},
        FailureCase{"NoNextValidId", ConnectFault::NoNextValidId, IBKRProfile::TWS_PAPER, {"DU111"}, {},
                    "Connected to TWS at {where}, but it did not finish starting the API session within 1s (no "
                    "nextValidId). TWS may still be starting up; check that API access is enabled in TWS/Gateway.",
                    false, false},
        FailureCase{"NoAccounts", ConnectFault::NoAccounts, IBKRProfile::TWS_PAPER, {"DU111"}, {},
                    "Connected, but IBKR did not report a managed account id within 1s — cannot verify paper vs "
                    "live. Refusing to proceed.",
                    false, true},
        FailureCase{"PaperLoginOnLiveProfile", ConnectFault::None, IBKRProfile::TWS_LIVE, {"DU1234567"}, {},
                    "PROFILE/ACCOUNT MISMATCH: IBKR_PROFILE=tws-live is LIVE but the connected TWS session is "
                    "logged into PAPER account ...4567 (port {port}). Log TWS into the live account (API port "
                    "7496) or fix IBKR_PROFILE/IBKR_PORT in .env.",
                    true, true},
        FailureCase{"LiveLoginOnPaperProfile", ConnectFault::None, IBKRProfile::TWS_PAPER, {"U7654321"}, {},
                    "PROFILE/ACCOUNT MISMATCH: IBKR_PROFILE=tws-paper is PAPER but the connected TWS session is "
                    "logged into LIVE account ...4321 (port {port}). REFUSING to trade real money under a paper "
                    "profile — set IBKR_PROFILE=tws-live (and ALLOW_LIVE_TRADING=true) in .env if live trading is "
                    "intended.",
                    true, true},
        FailureCase{"PinNotInLogin", ConnectFault::None, IBKRProfile::TWS_PAPER, {"DU111", "DU222"},
                    std::string("du999 "), PIN_LOGIN, true, true},
        // Judged on the pinned account, not the first one TWS lists: a live pin under a
        // paper profile is refused although the login lists a paper account first.
        FailureCase{"LivePinOnPaperProfile", ConnectFault::None, IBKRProfile::TWS_PAPER, {"DU111", "U7654321"},
                    std::string("U7654321"),
                    "PROFILE/ACCOUNT MISMATCH: IBKR_PROFILE=tws-paper is PAPER but the connected TWS session is "
                    "logged into LIVE account ...4321 (port {port}). REFUSING to trade real money under a paper "
                    "profile — set IBKR_PROFILE=tws-live (and ALLOW_LIVE_TRADING=true) in .env if live trading is "
                    "intended.",
                    true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The live-gate text carries the acknowledgment's own reason for this data folder.
class E2EConnectLiveGate : public GatewayTest {};

TEST_F(E2EConnectLiveGate, ReasonComesFromTheAcknowledgment) {
  sim().add_account("U7654321");
  auto& b = broker(settings(IBKRProfile::TWS_LIVE));
  auto [valid, why] = record_valid_for_account("U7654321");
  ASSERT_FALSE(valid);
  try {
    b.connect(2);
    FAIL();
  } catch (const IBKRSessionRefused& e) {
    EXPECT_EQ(e.refusal(), SessionRefusal::LiveAcknowledgmentMissing);
    EXPECT_NE(std::string(e.what()).find("required: " + why + ". Run"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(has_connected());
}

TEST_F(E2EConnectLiveGate, ValidRecordForTheAccountOpensTheSession) {
  sim().add_account("U7654321");
  json record = build_ack_record("U7654321", "00112233445566778899aabbccddeeff", SysTime{} + std::chrono::hours(1));
  write_file_atomic(ack_path(), dump_json(record));
  ASSERT_TRUE(record_valid_for_account("U7654321").first);
  auto& b = broker(settings(IBKRProfile::TWS_LIVE));
  b.connect(2);
  EXPECT_FALSE(b.is_paper_account());
  EXPECT_EQ(b.managed_account(), "U7654321");
}

class E2EConnect : public GatewayTest {};

TEST_F(E2EConnect, AHostThatDropsTheAttemptIsAConnectTimeout) {
  // A listener whose accept queue is full drops further attempts, as a silent host does.
  tws::Listener full;
  full.open(0, 0);
  std::vector<tws::Socket> fillers;
  for (int i = 0; i < 2; ++i) {
    try {
      fillers.push_back(tws::Socket::connect_to("127.0.0.1", full.port(), 0.2));
    } catch (const tws::SocketError&) {
    }
  }
  Settings st = settings();
  st.port = full.port();
  auto& b = broker(st);
  try {
    b.connect(1);
    FAIL();
  } catch (const IBKRConnectionError& e) {
    EXPECT_EQ(std::string(e.what()), "Could not reach TWS or IB Gateway at " + where(full.port()) +
                                         ": the connection attempt got no answer within 1s. Check the host address, "
                                         "that TWS/Gateway is running with API access enabled, and that no firewall "
                                         "is dropping the connection.");
  }
  EXPECT_FALSE(has_connected());
}

TEST_F(E2EConnect, AServerVersionOutsideTheRangeIsNamedWithTheRange) {
  tws_sim::SimOptions old_tws;
  old_tws.server_version = 150;
  sim(old_tws).add_account("DU111");
  auto& b = broker(settings());
  try {
    b.connect(2);
    FAIL();
  } catch (const IBKRConnectionError& e) {
    EXPECT_EQ(std::string(e.what()), "TWS at " + where(port()) +
                                         " answered with API server version 150, outside the versions this program "
                                         "supports (176 to 193). Update TWS / IB Gateway to a newer release.");
  }
  EXPECT_FALSE(has_connected());
}

TEST_F(E2EConnect, PaperSessionOpensAndStampsTheProcess) {
  sim().add_account("DU111");
  auto& b = broker(settings());
  b.connect(2);
  EXPECT_TRUE(b.app()->isConnected());
  EXPECT_TRUE(b.is_paper_account());
  EXPECT_EQ(b.managed_account(), "DU111");
  EXPECT_TRUE(last_successful_connect().has_value());
  EXPECT_TRUE(has_connected());
  EXPECT_FALSE(tws_startup_grace_active());
  b.disconnect();
  b.disconnect();
  EXPECT_FALSE(b.app()->isConnected());
}

TEST_F(E2EConnect, PinnedPaperAccountIsJudgedEvenWhenALiveOneIsListedFirst) {
  auto& s = sim();
  s.add_account("U7654321");
  s.add_account("DU111");
  auto& b = broker(settings(IBKRProfile::TWS_PAPER, "du111"));
  b.connect(2);
  EXPECT_TRUE(b.is_paper_account());
}

TEST_F(E2EConnect, DelayedDataIsAskedForOnPaperWhenSet) {
  sim().add_account("DU111");
  Settings st = settings();
  st.paper_trial_delayed = true;
  auto& b = broker(st);
  b.connect(2);
  EXPECT_TRUE(b.paper_trial_delayed_active());
  EXPECT_TRUE(sim().wait_until([](const auto& got) {
    for (const auto& r : got) {
      if (auto* m = std::get_if<tws::ReqMarketDataType>(&r.message); m && m->market_data_type == 3) return true;
    }
    return false;
  }));
}

TEST_F(E2EConnect, AFailedGatewayConnectsAgainOnceTheFaultClears) {
  auto& s = sim();
  s.add_account("DU111");
  s.set_connect_fault(ConnectFault::ClientIdInUse);
  auto& b = broker(settings());
  EXPECT_THROW(b.connect(1), IBKRConnectionError);
  s.set_connect_fault(ConnectFault::None);
  b.connect(2);
  EXPECT_EQ(b.app()->next_order_id(), 1);
}

TEST_F(E2EConnect, ANonLoopbackHostIsAllowedButWarned) {
  sim().add_account("DU111");
  Settings st = settings();
  st.host = "0.0.0.0";  // this machine on Linux, but not a loopback name
  auto& b = broker(st);
  b.connect(2);
  EXPECT_TRUE(log.any_contains("WARNING: IBKR_HOST=0.0.0.0 is not this computer"));
  Settings loopback = settings();
  loopback.client_id = 8;
  auto& quiet = broker(loopback);
  quiet.connect(2);
  EXPECT_EQ(log.all().size(), 1u);
}

TEST_F(E2EConnect, AnotherThreadMayBreakTheSessionWhileTheGatewayGoes) {
  sim().add_account("DU111");
  auto b = std::make_unique<IBKRBroker>(settings());
  b->connect(2);
  std::shared_ptr<IBKRApp> app = b->app();
  std::thread breaker([app] { app->disconnect(); });
  b.reset();
  breaker.join();
  EXPECT_FALSE(app->isConnected());
}

}  // namespace
}  // namespace orvik::broker

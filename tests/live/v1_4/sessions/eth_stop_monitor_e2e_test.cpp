#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "live/v1_4/protection/protect_fixture.h"
#include "orvik_trader/env.h"
#include "orvik_trader/live/v1_4/protection/safe_sell.h"
#include "orvik_trader/live/v1_4/protection/splits.h"
#include "orvik_trader/live/v1_4/sessions/eth_stop_monitor.h"
#include "orvik_trader/live/v1_4/state/records.h"

namespace orvik::live::testing {
namespace {

using ::testing::HasSubstr;

// Thursday 4 June 2026 outside regular hours: AAPL (100 sh, stop 40.50) and MSFT (50 sh,
// stop 300.00) are held with their resting GTC stops; MSFT trades well above its stop.
class E2EEthMonitor : public ProtectE2E {
 protected:
  void SetUp() override {
    ProtectE2E::SetUp();
    env_set("FMP_API_KEY", "");
    env_set("FINANCIAL_MODELING_PREP_API_KEY", "");
    reset_eth_monitor_memory_for_tests();
    reset_safe_sell_memory_for_tests();
    reset_split_memory_for_tests();
    config.risk_rules.eth_stop_monitor_enabled = true;
    config.risk_rules.eth_stop_mode = "controlled";
  }
  void hold_both() {
    sim().set_position("DU111", "AAPL", 100, "45.00");
    sim().set_position("DU111", "MSFT", 50, "320.00");
    aapl_stop = place_bot_stop("AAPL", 100, "40.50");
    msft_stop = place_bot_stop("MSFT", 50, "300.00");
    store(managed("AAPL", 100, "40.50", std::to_string(aapl_stop)));
    store(managed("MSFT", 50, "300.00", std::to_string(msft_stop)));
    quote("MSFT", "330.00", "330.10");
  }
  void run(std::optional<std::string> until, bool transmit = true) {
    EthMonitorCall call;
    call.use_ibkr = true;
    call.transmit = transmit;
    call.settings = settings;
    call.status = say();
    call.until_time = std::move(until);
    call.broker = &broker();
    run_eth_stop_monitor_v1_4(config, call, clock);
  }
  std::vector<tws_sim::PlaceOrder> children_of(const std::string& symbol) {
    std::vector<tws_sim::PlaceOrder> out;
    for (const auto& o : placed())
      if (o.order.order_type == "LMT" && o.contract.symbol == symbol) out.push_back(o);
    return out;
  }
  std::size_t alerts_containing(const std::string& part) {
    std::size_t n = 0;
    for (const auto& e : events_of("risk_alert"))
      if (e.message.find(part) != std::string::npos) ++n;
    return n;
  }

  long long aapl_stop = 0;
  long long msft_stop = 0;
};

struct WindowCase {
  const char* name;
  int hour, minute;
  const char* until;
  const char* mode;
};

class E2EEthMonitorBreach : public E2EEthMonitor, public ::testing::WithParamInterface<WindowCase> {};

// A breach lasting through the window: confirmed after the fresh-confirmation span, sold in
// outside-hours children, the position closed; the healthy position is left alone.
TEST_P(E2EEthMonitorBreach, ConfirmedBreachRunsTheControlledExit) {
  const WindowCase c = GetParam();
  at(c.hour, c.minute);
  config.risk_rules.eth_stop_mode = c.mode;
  hold_both();
  quote("AAPL", "40.00", "40.05");
  const SysTime start = clock.utc_now();
  quick().after_signal = [&](const TradeSignal& s, long long) {
    // The exit waits for a confirmed breach: three samples over at least 45 seconds.
    if (s.symbol == "AAPL") {
      EXPECT_GE(clock.utc_now() - start, std::chrono::seconds(45));
    }
  };
  run(c.until);

  EXPECT_EQ(sim().position("DU111", "AAPL"), 0);
  EXPECT_FALSE(book().count("AAPL"));
  EXPECT_EQ(sim().order(aapl_stop)->status, "Cancelled");
  for (const auto& child : children_of("AAPL")) {
    EXPECT_TRUE(child.order.outside_rth);
    EXPECT_EQ(child.order.lmt_price, decimal_from("39.99"));
  }
  EXPECT_EQ(alerts_containing("ETH STOP BREACH: AAPL CONFIRMED ETH breach"), 1u);
  EXPECT_TRUE(said("ETH exit AAPL: sold 100/100 sh via 3 child order(s); 0 sh remain."));
  EXPECT_TRUE(children_of("MSFT").empty());
  EXPECT_EQ(sim().order(msft_stop)->status, "PreSubmitted");
  EXPECT_EQ(book()["MSFT"].quantity, 50);
  EXPECT_TRUE(said("V1.4 ETH stop monitor: window complete."));
  EXPECT_TRUE(any_event_contains("eth_monitor", "ETH monitor: watching 2 managed position(s): AAPL, MSFT."));
}

INSTANTIATE_TEST_SUITE_P(Windows, E2EEthMonitorBreach,
                         ::testing::Values(WindowCase{"PreMarket", 7, 0, "07:05", "controlled"},
                                           WindowCase{"CloseGapCover", 16, 0, "16:30", "controlled"},
                                           WindowCase{"AfterHoursEmergency", 19, 50, "20:00", "emergency"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A child may still work for AAPL (its guard is pending) and MSFT's outside-hours routing is
// rejected on the first try: neither gets another order for the rest of the window, however
// long the breach lasts.
TEST_F(E2EEthMonitor, GuardedSymbolsAreSkipped) {
  at(19, 0);
  hold_both();
  const long long resting = broker().place_signal_order(
      TradeSignal(BotType::SWING_TRADER, "AAPL", OrderSide::SELL, 34, OrderKind::LIMIT, decimal_from("45.00"), true),
      true);
  await_sim_order(resting);
  _set_eth_exit_state(config, clock, "AAPL", "pending_eth_exit");
  quote("AAPL", "40.00", "40.05");
  quote("MSFT", "299.00", "299.10");
  sim().reject({201, "Order rejected - reason:Outside of regular trading hours orders are not allowed", "Inactive",
                "MSFT"});
  run("19:10");

  EXPECT_EQ(children_of("AAPL").size(), 1u);  // the resting one only
  EXPECT_EQ(book()["AAPL"].eth_exit_state, "pending_eth_exit");
  EXPECT_EQ(sim().position("DU111", "AAPL"), 100);
  EXPECT_EQ(alerts_containing("ETH STOP BREACH: AAPL"), 0u);

  EXPECT_EQ(children_of("MSFT").size(), 1u);
  EXPECT_EQ(book()["MSFT"].eth_exit_state, "eth_routing_blocked");
  EXPECT_EQ(sim().position("DU111", "MSFT"), 50);
  EXPECT_EQ(alerts_containing("ETH STOP BREACH: MSFT"), 1u);

  // The next window starts with one fresh retry.
  quote("MSFT", "330.00", "330.10");
  run("19:11");
  EXPECT_EQ(book()["MSFT"].eth_exit_state, "");
}

struct EndCase {
  const char* name;
  int hour, minute;
  const char* until;
  int end_hour, end_minute;
  std::size_t statuses;  // margin status at the start and every 15 minutes after
};

class E2EEthMonitorEnd : public E2EEthMonitor, public ::testing::WithParamInterface<EndCase> {};

// The loop ends on the simulated clock at its end time or at the open, whichever comes
// first, with the margin status every 15 minutes and the day's trade cash at the end.
TEST_P(E2EEthMonitorEnd, WindowEndsOnTheSimulatedClock) {
  const EndCase c = GetParam();
  at(c.hour, c.minute);
  hold_both();
  quote("AAPL", "45.00", "45.05");
  sim().set_account_value("DU111", "NetLiquidation", "100000.00", "USD");
  sim().set_account_value("DU111", "ExcessLiquidity", "60000.00", "USD");
  run(c.until);
  EXPECT_EQ(clock.utc_now(), eastern_at(2026, 6, 4, c.end_hour, c.end_minute));
  EXPECT_EQ(events_of("margin_status").size(), c.statuses);
  EXPECT_EQ(placed().size(), 2u);  // the two stops, nothing else
  EXPECT_TRUE(said("V1.4 ETH stop monitor: window complete."));
}

INSTANTIATE_TEST_SUITE_P(Ends, E2EEthMonitorEnd,
                         ::testing::Values(EndCase{"AtItsEndTime", 16, 0, "16:30", 16, 30, 2},
                                           EndCase{"AtTheOpen", 9, 20, "10:00", 9, 30, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

struct SkipCase {
  const char* name;
  int hour, minute;
  const char* until;
  const char* line;
};

class E2EEthMonitorSkip : public E2EEthMonitor, public ::testing::WithParamInterface<SkipCase> {};

TEST_P(E2EEthMonitorSkip, OneLineAndNoConnection) {
  const SkipCase c = GetParam();
  at(c.hour, c.minute);
  settings.host = "127.0.0.1";
  settings.port = sim().port();
  EthMonitorCall call;
  call.use_ibkr = true;
  call.transmit = true;
  call.settings = settings;
  call.status = say();
  if (*c.until) call.until_time = c.until;
  run_eth_stop_monitor_v1_4(config, call, clock);
  EXPECT_EQ(lines, (std::vector<std::string>{c.line}));
  EXPECT_EQ(sim().connections_accepted(), 0);
  EXPECT_TRUE(any_event_contains("eth_monitor", c.line));
}

INSTANTIATE_TEST_SUITE_P(
    Starts, E2EEthMonitorSkip,
    ::testing::Values(
        SkipCase{"RegularHours", 11, 0, "20:00",
                 "V1.4 ETH stop monitor: RTH is open \xe2\x80\x94 ETH monitor is out-of-RTH only; skipping."},
        SkipCase{"PastItsEnd", 20, 5, "20:00",
                 "V1.4 ETH stop monitor: already past 20:00 ET \xe2\x80\x94 outside the ETH window; skipping."},
        SkipCase{"Overnight", 3, 30, "9:30",
                 "V1.4 ETH stop monitor: it is 03:30 ET, before the 04:00 ET extended-hours start -- not sampling "
                 "overnight quotes; skipping."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(E2EEthMonitor, DisabledOrWithoutTheBrokerSaysNothing) {
  at(19, 0);
  EthMonitorCall call;
  call.use_ibkr = true;
  config.risk_rules.eth_stop_monitor_enabled = false;
  run_eth_stop_monitor_v1_4(config, call, clock);
  config.risk_rules.eth_stop_monitor_enabled = true;
  call.use_ibkr = false;
  run_eth_stop_monitor_v1_4(config, call, clock);
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(events.empty());
}

// Alert-only: one alert per breach episode, also across windows; a usable quote back above
// the stop ends the episode. No order is ever sent.
TEST_F(E2EEthMonitor, AlertOnlyAlertsOncePerEpisode) {
  at(19, 0);
  config.risk_rules.eth_stop_mode = "alert_only";
  hold_both();
  quote("AAPL", "40.00", "40.05");
  run("19:05");
  run("19:10");
  EXPECT_EQ(alerts_containing("ETH STOP BREACH (alert-only): AAPL"), 1u);
  EXPECT_TRUE(said("ETH STOP BREACH (alert-only): AAPL CONFIRMED ETH breach"));
  quote("AAPL", "45.00", "45.05");
  run(std::nullopt);
  quote("AAPL", "40.00", "40.05");
  run("19:15");
  EXPECT_EQ(alerts_containing("ETH STOP BREACH (alert-only): AAPL"), 2u);
  EXPECT_EQ(placed().size(), 2u);
  EXPECT_EQ(sim().position("DU111", "AAPL"), 100);
}

// Every child's report wait fails: the exit fails, the queued child is confirmed gone by the
// next drain, and each fresh confirmation retries the exit without another alert.
TEST_F(E2EEthMonitor, FailingExitAlertsOnceAndRetriesSilently) {
  at(19, 0);
  hold_both();
  quote("AAPL", "40.00", "40.05");
  sim().set_auto_fill(false);
  std::set<long long> children;
  quick().after_signal = [&](const TradeSignal&, long long id) { children.insert(id); };
  quick().before_wait = [&](long long id) {
    if (children.count(id)) throw broker::IBKRConnectionError("report wait broke");
  };
  run("19:05");
  EXPECT_EQ(alerts_containing("AAPL: the extended-hours controlled exit FAILED (IBKRConnectionError: report wait broke)"),
            1u);
  const auto failed = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("ETH exit AAPL: FAILED (IBKRConnectionError: report wait broke); the monitor continues.", 0) == 0;
  });
  EXPECT_GE(failed, 2);
  EXPECT_EQ(sim().position("DU111", "AAPL"), 100);
}

// Transmitting is what turns a confirmed breach into orders.
TEST_F(E2EEthMonitor, WithoutTransmitABreachOnlyAlerts) {
  at(7, 0);
  hold_both();
  quote("AAPL", "40.00", "40.05");
  run("07:05", false);
  EXPECT_EQ(alerts_containing("ETH STOP BREACH (alert-only): AAPL"), 1u);
  EXPECT_TRUE(children_of("AAPL").empty());
}

struct UnusableCase {
  const char* name;
  const char* bid;
  const char* ask;
  const char* reason;
};

class E2EEthMonitorUnusable : public E2EEthMonitor, public ::testing::WithParamInterface<UnusableCase> {};

// At or below the stop on a quote no exit may be priced from: one alert per episode, never
// an order; a usable quote above the stop starts a new episode.
TEST_P(E2EEthMonitorUnusable, AlertsOnceAndDefersToTheGtcStop) {
  const UnusableCase c = GetParam();
  at(19, 0);
  hold_both();
  quote("AAPL", c.bid, c.ask);
  run("19:05");
  EXPECT_EQ(alerts_containing("ETH AAPL: price at/below stop 40.50 but quote UNUSABLE"), 1u);
  EXPECT_TRUE(any_event_contains("risk_alert", c.reason));
  EXPECT_TRUE(children_of("AAPL").empty());
  run("19:10");
  EXPECT_EQ(alerts_containing("ETH AAPL: price at/below stop 40.50 but quote UNUSABLE"), 1u);
  quote("AAPL", "45.00", "45.05");
  run(std::nullopt);
  quote("AAPL", c.bid, c.ask);
  run(std::nullopt);
  EXPECT_EQ(alerts_containing("ETH AAPL: price at/below stop 40.50 but quote UNUSABLE"), 2u);
  EXPECT_TRUE(children_of("AAPL").empty());
}

INSTANTIATE_TEST_SUITE_P(Quotes, E2EEthMonitorUnusable,
                         ::testing::Values(UnusableCase{"WideSpread", "40.00", "40.50", "spread 1.24% > max 1.00%"},
                                           UnusableCase{"Crossed", "40.00", "39.90", "crossed/locked market"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A deep drop with a broker share count different from the book is read as a split, not a
// breach: one important alert and no exit.
TEST_F(E2EEthMonitor, SuspectedSplitFreezesTheExit) {
  at(19, 0);
  hold_both();
  sim().set_position("DU111", "AAPL", 200, "22.50");
  quote("AAPL", "22.00", "22.05");
  run("19:05");
  const auto alerts = events_of("risk_alert");
  const auto split = std::find_if(alerts.begin(), alerts.end(),
                                  [](const SentEvent& e) { return e.message.find("POSSIBLE STOCK SPLIT") != std::string::npos; });
  ASSERT_NE(split, alerts.end());
  EXPECT_THAT(split->message, HasSubstr("ETH AAPL: bid 22.00 implausibly below stop 40.50 AND broker qty 200 != managed 100"));
  EXPECT_EQ(split->payload["alert_level"], "important");
  EXPECT_EQ(alerts_containing("POSSIBLE STOCK SPLIT"), 1u);
  EXPECT_TRUE(said("ETH AAPL: possible corporate action (broker qty 200 != managed 100 (split signature)); auto-exit frozen."));
  EXPECT_TRUE(children_of("AAPL").empty());
}

// The broker session is lost for good: every sample reports it, the fourth failure in a row
// alerts once, and the window still runs to its end.
TEST_F(E2EEthMonitor, StuckPositionReadsAlertOnce) {
  at(19, 0);
  hold_both();
  quote("AAPL", "40.00", "40.05");
  broker();
  sim().drop_on(tws_sim::Request::Positions);
  run("19:02");
  EXPECT_EQ(alerts_containing("ETH monitor: still cannot read positions from IBKR after 3 automatic reconnect"), 1u);
  EXPECT_TRUE(said("ETH monitor: broker positions fetch failed ("));
  EXPECT_TRUE(said("V1.4 ETH stop monitor: window complete."));
  EXPECT_EQ(sim().position("DU111", "AAPL"), 100);
}

// With its own connection, a dropped session is reconnected quietly and the breach is
// still acted on.
TEST_F(E2EEthMonitor, OwnConnectionReconnectsQuietly) {
  at(7, 0);
  hold_both();
  quote("AAPL", "40.00", "40.05");
  // The monitor's session takes the client id over, as the runner's sessions do one by one.
  broker().disconnect();
  sim().drop_on(tws_sim::Request::Positions);
  EthMonitorCall call;
  call.use_ibkr = true;
  call.transmit = true;
  call.settings = settings;
  call.status = say();
  call.until_time = "07:05";
  call.make_broker = [](const Settings& s, Clock&) { return std::make_unique<QuickBroker>(s, broker::IBKRBrokerOptions{}); };
  run_eth_stop_monitor_v1_4(config, call, clock);
  EXPECT_TRUE(said("quietly reconnected the broker (after 1 failed sample(s))."));
  EXPECT_TRUE(said("ETH monitor: broker positions readable again after 1 failed sample(s)."));
  EXPECT_FALSE(any_event_contains("eth_monitor", "quietly reconnected"));
  EXPECT_EQ(sim().position("DU111", "AAPL"), 0);
  EXPECT_EQ(sim().order(aapl_stop)->status, "Cancelled");
}

}  // namespace
}  // namespace orvik::live::testing

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "live/v1_4/protection/protect_fixture.h"
#include "orvik_trader/app/runner/config_builders.h"
#include "orvik_trader/app/runner/flatten_service.h"
#include "orvik_trader/app/runner/rth_monitor.h"
#include "orvik_trader/files.h"
#include "orvik_trader/live/user_controls.h"
#include "orvik_trader/live/v1_4/protection/no_stop_alerts.h"
#include "orvik_trader/live/v1_4/state/user_lists.h"

namespace orvik::app::runner {
namespace {

using live::testing::eastern_at;
using ::testing::HasSubstr;

// The engine clock with the simulator's clock moved along at every sleep, and a script
// step run after each one (what happens in the world while the monitor naps).
class TiedClock : public Clock {
 public:
  TiedClock(SimulatedClock& inner, tws_sim::Simulator& sim) : inner_(inner), sim_(sim) {}
  SysTime utc_now() override { return inner_.utc_now(); }
  double monotonic() override { return inner_.monotonic(); }
  void sleep(Seconds d) override {
    inner_.sleep(d);
    sim_.advance(std::chrono::duration_cast<std::chrono::seconds>(d));
    ++sleeps;
    if (after_sleep) after_sleep();
  }
  std::function<void()> after_sleep;
  int sleeps = 0;

 private:
  SimulatedClock& inner_;
  tws_sim::Simulator& sim_;
};

// The monitor's gateway, counted while its session is open.
class TrackedBroker : public live::testing::QuickBroker {
 public:
  TrackedBroker(Settings s, broker::IBKRBrokerOptions o, int& open, int& most_open)
      : QuickBroker(std::move(s), o), open_(open), most_open_(most_open) {}
  ~TrackedBroker() override { release(); }
  void connect(double timeout) override {
    QuickBroker::connect(timeout);
    counted_ = true;
    most_open_ = std::max(most_open_, ++open_);
  }
  void disconnect() override {
    release();
    QuickBroker::disconnect();
  }

 private:
  void release() {
    if (counted_) --open_;
    counted_ = false;
  }
  int& open_;
  int& most_open_;
  bool counted_ = false;
};

struct Call {
  std::string what;
  std::string context;
  int at;  // seconds after midnight, Eastern
  int monitor_connections_open;
};

class E2ERthMonitor : public live::testing::ProtectE2E {
 protected:
  void SetUp() override {
    ProtectE2E::SetUp();
    quiet_regular_hours_session();
    tied = std::make_unique<TiedClock>(clock, sim());
    options.week_dir = week;
    options.user_watchlist = data() / "config" / "UserWatchlist.txt";
    options.decision_time = "15:55";
    monitor_settings = settings;
    monitor_settings.client_id = 21;
    hooks.service_user_flatten = [this](const RunnerOptions&, const live::V13Config&, const std::optional<Settings>&,
                                        const Status&, std::string_view context) {
      record("flatten", context);
      if (serve_flatten) live::user_controls::clear_flatten();
      return true;
    };
    hooks.run_full_stop_check = [this](const RunnerOptions&, const live::V13Config&, const BuildZone&,
                                       const std::optional<Settings>&, const Status&) { record("full_check", ""); };
    hooks.poll_kill_switch = [this](const Status&, std::string_view context) {
      record("poll", context);
      return stop_from && now_of_day() >= *stop_from;
    };
    hooks.alert_entries_blocked = [this](const Status&, const std::optional<std::string>&) {
      record("entries_blocked", "");
      return true;
    };
    hooks.reconcile_user_watchlist_if_changed =
        [this](const RunnerOptions& o, const live::V13Config&, const BuildZone&, const std::optional<Settings>&,
               const Status&, std::optional<std::filesystem::file_time_type> mtime) {
          record("reconcile", "");
          // A reconcile builds a fresh configuration from the options, as the real one does.
          return std::make_pair(make_config(o), mtime);
        };
    hooks.clamp_new_entries_to_zero = [](const live::V13Config& c) {
      live::V13Config out = c;
      out.limits.max_new_entries_per_day = 0;
      return out;
    };
    hooks.probe_live_quotes_once = [this](const RunnerOptions&, const live::V13Config&, broker::IBKRBroker&,
                                          const Status&) { record("probe", ""); };
    hooks.alert_connection_lost = [this](const RunnerOptions&, const Status&, std::string_view context,
                                         const std::exception&) { record("connection_lost", context); };
    hooks.note_connection_ok = [this](const RunnerOptions&, const Status&, std::string_view context) {
      record("connection_ok", context);
      if (at_connection_ok) at_connection_ok();
    };
    hooks.make_broker = [this](const Settings& s, Clock& c) -> std::unique_ptr<broker::IBKRBroker> {
      record("make_broker", "");
      broker::IBKRBrokerOptions o;
      o.clock = &c;
      return std::make_unique<TrackedBroker>(s, o, open, most_open);
    };
  }

  int now_of_day() {
    const auto local = to_eastern(clock.utc_now()).get_local_time();
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::seconds>(local - date::floor<date::days>(local)).count());
  }
  static int hms(int h, int m, int s = 0) { return h * 3600 + m * 60 + s; }
  void record(const std::string& what, std::string_view context) {
    calls.push_back({what, std::string(context), now_of_day(), open});
  }
  std::vector<Call> calls_of(const std::string& what) {
    std::vector<Call> out;
    for (const Call& c : calls)
      if (c.what == what) out.push_back(c);
    return out;
  }
  std::size_t lines_with(const std::string& part) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  // Both clocks at the Eastern time given on Thursday 4 June 2026.
  void start_at(int h, int m) { at(h, m); }
  live::V13Config run() {
    const live::V13Config c = make_config(options);
    const std::optional<Settings> s = options.use_ibkr ? std::optional<Settings>(monitor_settings) : std::nullopt;
    live::V13Config out = _run_rth_monitor(options, c, BuildZone{}, s, say(), std::nullopt, *tied, hooks);
    ended_at = now_of_day();
    return out;
  }
  // 100 AAPL at the broker, managed, with its stop resting at 41.20 and a bid below it
  // while the last trade stays above, so the broker stop never fires by itself.
  void breached_position() {
    sim().set_position("DU111", "AAPL", 100, "45.00");
    const long long id = place_bot_stop("AAPL", 100, "41.20");
    store(managed("AAPL", 100, "41.20", std::to_string(id)));
    tws_sim::Quote q;
    q.bid = decimal_from("41.00");
    q.ask = decimal_from("41.05");
    q.last = decimal_from("41.50");
    sim().set_quote("AAPL", q);
  }
  std::vector<int> gaps(const std::vector<Call>& cs) {
    std::vector<int> out;
    for (std::size_t i = 1; i < cs.size(); ++i) out.push_back(cs[i].at - cs[i - 1].at);
    return out;
  }

  RunnerOptions options;
  Settings monitor_settings;
  RthMonitorHooks hooks;
  std::unique_ptr<TiedClock> tied;
  std::vector<Call> calls;
  std::optional<int> stop_from;  // the mailbox holds a STOP from this time of day on
  bool serve_flatten = true;
  std::function<void()> at_connection_ok;
  int open = 0;
  int most_open = 0;
  int ended_at = 0;
};

TEST_F(E2ERthMonitor, FailsafeStretchToTheDecisionTime) {
  breached_position();
  start_at(15, 20);
  const live::V13Config out = run();

  EXPECT_GE(ended_at, hms(15, 55));
  EXPECT_LT(ended_at, hms(15, 55, 10));
  EXPECT_EQ(out.limits.max_new_entries_per_day, 4);
  EXPECT_EQ(lines_with("V1.4 RTH monitor: stop failsafe polling every 10s + full stop check every 15m."), 1u);
  // A full check at the first tick and one interval later; the one due at 15:50 falls in
  // the last 10 minutes and is deferred, once said.
  const auto checks = calls_of("full_check");
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0].at, hms(15, 20));
  EXPECT_GE(checks[1].at - checks[0].at, 900);
  EXPECT_LT(checks[1].at - checks[0].at, 910);
  EXPECT_EQ(lines_with("V1.4 RTH monitor: deferring the full stop check/reconcile \u2014 under 10 min to the 15:55 "
                       "decision"),
            1u);
  // The monitor's own session is closed for every full check, reopened at the next tick
  // (probed each time), never two at once, and closed on the way out.
  for (const Call& c : checks) EXPECT_EQ(c.monitor_connections_open, 0);
  EXPECT_EQ(calls_of("make_broker").size(), 3u);
  EXPECT_EQ(calls_of("probe").size(), 3u);
  EXPECT_EQ(most_open, 1);
  EXPECT_EQ(open, 0);
  // The breach state lives across ticks: the failsafe confirmed the breach (what-if: alert only).
  EXPECT_TRUE(any_event_contains("risk_alert", "RTH STOP FAILSAFE (alert-only): AAPL"));
  // Heartbeats at most once a minute over 35 minutes of 10-second ticks.
  const auto beats = events_of("heartbeat");
  EXPECT_GE(beats.size(), 30u);
  EXPECT_LE(beats.size(), 36u);
  // Kill-switch timer polls every 2 minutes until 3 minutes before the decision.
  std::vector<Call> timer;
  for (const Call& p : calls_of("poll"))
    if (p.context == "RTH failsafe monitor kill-switch timer") timer.push_back(p);
  ASSERT_GE(timer.size(), 10u);
  for (const Call& p : calls_of("poll")) EXPECT_LT(p.at, hms(15, 52)) << p.context;
  for (int g : gaps(timer)) EXPECT_GE(g, 120);
}

TEST_F(E2ERthMonitor, StopAtTwoPmBlocksNewEntriesOnceAndTheWorkGoesOn) {
  breached_position();
  options.decision_time = "14:30";
  options.stop_check_minutes = 5;
  stop_from = hms(14, 0);
  start_at(13, 50);
  const live::V13Config out = run();

  EXPECT_EQ(out.limits.max_new_entries_per_day, 0);
  EXPECT_EQ(lines_with("V1.4 Trading Bot Has Been Deactivated, Please Contact Administrator \u2014 STOP received "
                       "mid-session. NO NEW POSITIONS will be opened today; exits, stop verify/repair, the 10s failsafe "
                       "and de-risk trims all keep running."),
            1u);
  std::vector<live::testing::SentEvent> stops;
  for (const auto& e : events_of("risk_alert"))
    if (e.message.find("Kill-switch STOP received mid-session") != std::string::npos) stops.push_back(e);
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].payload.value("alert_level", ""), "skip");
  EXPECT_THAT(stops[0].message, HasSubstr("(exits, stop verify/repair, the 10s failsafe, de-risk trims)"));
  EXPECT_EQ(calls_of("entries_blocked").size(), 1u);
  // Full checks and reconciles go on after the STOP, and the failsafe keeps watching.
  int checks_after = 0;
  for (const Call& c : calls_of("full_check")) checks_after += c.at > hms(14, 0, 10);
  EXPECT_GE(checks_after, 2);
  EXPECT_TRUE(any_event_contains("risk_alert", "RTH STOP FAILSAFE (alert-only): AAPL"));
}

TEST_F(E2ERthMonitor, AStopSeenOnlyByTheTimerInTheLastTenMinutesIsLeftToTheDecisionClamp) {
  stop_from = hms(15, 47);
  start_at(15, 40);
  const live::V13Config out = run();

  bool timer_saw_it = false;
  for (const Call& p : calls_of("poll"))
    timer_saw_it |= p.context == "RTH failsafe monitor kill-switch timer" && p.at >= hms(15, 47);
  EXPECT_TRUE(timer_saw_it);
  EXPECT_EQ(out.limits.max_new_entries_per_day, 4);
  EXPECT_TRUE(calls_of("entries_blocked").empty());
  EXPECT_EQ(lines_with("STOP received mid-session"), 0u);
}

TEST_F(E2ERthMonitor, FlattenArmedMidDayIsServedOnItsOwnSession) {
  options.decision_time = "11:30";
  start_at(11, 0);
  bool armed = false;
  tied->after_sleep = [&] {
    if (!armed && now_of_day() >= hms(11, 5)) {
      armed = true;
      live::user_controls::request_flatten("test");
    }
  };
  run();

  const auto served = calls_of("flatten");
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served[0].context, "RTH failsafe monitor");
  EXPECT_GE(served[0].at, hms(11, 5));
  EXPECT_LE(served[0].at, hms(11, 5, 10));
  EXPECT_EQ(served[0].monitor_connections_open, 0);
  EXPECT_EQ(most_open, 1);
  EXPECT_EQ(open, 0);
}

// A FLATTEN that stays armed after its attempt (a what-if preview, a partial fill that left
// shares) takes the monitor's tick only when the next attempt is due. In between, the
// failsafe watches the breached position, full checks run (the one that repairs a deferred
// remainder's stop) and the kill-switch timer polls, without a new session every tick.
struct ArmedFlattenCase {
  const char* name;
  bool real_preview;  // the runner's own service without --send; else a service that leaves it armed
};

class E2ERthMonitorArmedFlatten : public E2ERthMonitor, public ::testing::WithParamInterface<ArmedFlattenCase> {};

TEST_P(E2ERthMonitorArmedFlatten, TheTicksBetweenAttemptsRunAsUsual) {
  reset_flatten_service_memory_for_tests();
  breached_position();
  serve_flatten = false;
  if (GetParam().real_preview) {
    hooks.service_user_flatten = [this](const RunnerOptions& o, const live::V13Config& c,
                                        const std::optional<Settings>& s, const Status& st, std::string_view context) {
      record("flatten", context);
      return _service_user_flatten(o, c, s, st, context, *tied);
    };
  }
  live::user_controls::request_flatten("test");
  options.decision_time = "11:30";
  start_at(11, 0);
  run();

  ASSERT_TRUE(live::user_controls::flatten_requested());
  const auto attempts = calls_of("flatten");
  ASSERT_GE(attempts.size(), 5u);
  EXPECT_LE(attempts.size(), 7u);
  for (int g : gaps(attempts)) EXPECT_GE(g, 300);
  for (const Call& c : attempts) EXPECT_EQ(c.monitor_connections_open, 0);
  EXPECT_GE(calls_of("full_check").size(), 2u);
  EXPECT_TRUE(any_event_contains("risk_alert", "RTH STOP FAILSAFE (alert-only): AAPL"));
  std::size_t timer_polls = 0;
  for (const Call& p : calls_of("poll")) timer_polls += p.context == "RTH failsafe monitor kill-switch timer";
  EXPECT_GE(timer_polls, 5u);
  // One new session after each attempt or full check, not one per tick.
  EXPECT_LE(calls_of("make_broker").size(), attempts.size() + calls_of("full_check").size() + 1);
  EXPECT_EQ(most_open, 1);
  EXPECT_EQ(open, 0);
  if (GetParam().real_preview) {
    EXPECT_GE(lines_with("FLATTEN ran in WHAT-IF mode"), 5u);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, E2ERthMonitorArmedFlatten,
                         ::testing::Values(ArmedFlattenCase{"WhatIfPreview", true},
                                           ArmedFlattenCase{"LeftArmedByTheRun", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(E2ERthMonitor, UnderTenMinutesLeftTheFirstTickOnlyRunsFailsafePasses) {
  breached_position();
  write_file_atomic(live::sync_request_path(options.user_watchlist), "");
  start_at(15, 48);
  run();

  EXPECT_TRUE(calls_of("full_check").empty());
  EXPECT_TRUE(calls_of("reconcile").empty());
  EXPECT_EQ(lines_with("V1.4 RTH monitor: deferring the full stop check/reconcile"), 1u);
  EXPECT_TRUE(any_event_contains("risk_alert", "RTH STOP FAILSAFE (alert-only): AAPL"));
  // The Sync Now marker waits for a later reconcile.
  EXPECT_TRUE(std::filesystem::exists(live::sync_request_path(options.user_watchlist)));
}

TEST_F(E2ERthMonitor, EarlyRequestNinetySecondsAfterAFullCheckIsServedSixtySecondsLater) {
  options.decision_time = "11:30";
  start_at(11, 0);
  bool asked = false;
  at_connection_ok = [&] {
    if (!asked && now_of_day() >= hms(11, 1, 30)) {
      asked = true;
      live::request_early_stop_check(clock, "AAPL");
    }
  };
  run();

  const auto checks = calls_of("full_check");
  ASSERT_GE(checks.size(), 2u);
  EXPECT_EQ(checks[0].at, hms(11, 0));
  EXPECT_GE(checks[1].at, hms(11, 2, 30));
  EXPECT_LE(checks[1].at, hms(11, 2, 40));
}

TEST_F(E2ERthMonitor, RefusedConnectionsAlertAndRetryEveryTick) {
  options.decision_time = "11:15";
  sim().set_connect_fault(tws_sim::ConnectFault::Refuse);
  tied->after_sleep = [this] {
    if (now_of_day() >= hms(11, 1)) sim().set_connect_fault(tws_sim::ConnectFault::None);
  };
  start_at(11, 0);
  run();

  EXPECT_GE(lines_with("WARNING: RTH failsafe connect failed ("), 5u);
  const auto lost = calls_of("connection_lost");
  ASSERT_FALSE(lost.empty());
  EXPECT_EQ(lost[0].context, "RTH stop failsafe");
  // No full check while the broker is away; the first one after it comes back.
  const auto checks = calls_of("full_check");
  ASSERT_FALSE(checks.empty());
  EXPECT_GE(checks[0].at, hms(11, 1));
  EXPECT_EQ(calls_of("connection_ok").front().context, "RTH stop failsafe");
}

// --stop-check-minutes 0: the interval is the floored one in both forms, never a one-second
// loop of full checks against the broker.
struct ZeroMinutesCase {
  const char* name;
  bool use_ibkr;
  bool rth_failsafe;
  bool failsafe_form;
};

class E2ERthMonitorZeroMinutes : public E2ERthMonitor, public ::testing::WithParamInterface<ZeroMinutesCase> {};

TEST_P(E2ERthMonitorZeroMinutes, FullChecksAreAMinuteApart) {
  const ZeroMinutesCase c = GetParam();
  options.use_ibkr = c.use_ibkr;
  options.rth_failsafe = c.rth_failsafe;
  options.stop_check_minutes = 0;
  options.decision_time = "13:20";
  start_at(13, 0);
  run();

  // From 13:00 to 13:09 (more than 10 minutes left): one a minute.
  const auto checks = calls_of("full_check");
  EXPECT_EQ(checks.size(), 10u);
  for (int g : gaps(checks)) {
    EXPECT_GE(g, 60);
    EXPECT_LT(g, 70);
  }
  EXPECT_EQ(!calls_of("make_broker").empty(), c.failsafe_form);
  EXPECT_EQ(lines_with("full stop check every 1m."), c.failsafe_form ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Forms, E2ERthMonitorZeroMinutes,
                         ::testing::Values(ZeroMinutesCase{"failsafe", true, true, true},
                                           ZeroMinutesCase{"no_failsafe", true, false, false},
                                           ZeroMinutesCase{"broker_off", false, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(E2ERthMonitor, WithoutFailsafeTheLastTwentyMinutesNarrowDown) {
  options.rth_failsafe = false;
  start_at(15, 35);
  run();

  auto seq = [&](const std::string& what) {
    std::vector<std::pair<int, std::string>> out;
    for (const Call& c : calls_of(what)) out.emplace_back(c.at, c.context);
    return out;
  };
  using P = std::vector<std::pair<int, std::string>>;
  // 20 minutes before: full check, poll and reconcile, then a 15-minute nap; 5 minutes
  // before: a kill-switch poll and a 2-minute nap; 3 minutes or less: FLATTEN service and
  // heartbeat only, naps cut to what is left.
  EXPECT_EQ(seq("full_check"), (P{{hms(15, 35), ""}}));
  EXPECT_EQ(seq("reconcile"), (P{{hms(15, 35), ""}}));
  EXPECT_EQ(seq("poll"), (P{{hms(15, 35), "RTH monitor"}, {hms(15, 50), "RTH monitor kill-switch timer"}}));
  EXPECT_EQ(seq("flatten"), (P{{hms(15, 35), "RTH monitor"},
                               {hms(15, 50), "RTH monitor"},
                               {hms(15, 52), "RTH monitor"},
                               {hms(15, 54), "RTH monitor"}}));
  EXPECT_EQ(events_of("heartbeat").size(), 4u);
  EXPECT_EQ(ended_at, hms(15, 55));
  EXPECT_TRUE(calls_of("make_broker").empty());
}

TEST_F(E2ERthMonitor, WithoutFailsafeAStopIsWordedForThatForm) {
  options.rth_failsafe = false;
  options.decision_time = "14:30";
  stop_from = hms(14, 0);
  start_at(13, 50);
  const live::V13Config out = run();

  EXPECT_EQ(out.limits.max_new_entries_per_day, 0);
  EXPECT_EQ(lines_with("exits, stop verify/repair, the stop failsafe and de-risk trims all keep running."), 1u);
  EXPECT_TRUE(any_event_contains("risk_alert", "(exits, stop verify/repair, failsafe, de-risk trims)"));
  EXPECT_EQ(calls_of("entries_blocked").size(), 1u);
}

TEST_F(E2ERthMonitor, AMissingServiceIsRefusedBeforeAnyRound) {
  hooks.poll_kill_switch = nullptr;
  start_at(15, 0);
  EXPECT_THROW(run(), ValueError);
  EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace orvik::app::runner

#pragma once
// The runner's trading day against the simulator, on a simulated clock that carries the
// simulator along: the stop checks, the extended-hours watch, the regular-hours monitor
// and the nightly verification are the real ones; the decision cycle, maintenance, weekly
// build and watchlist merge (which need the week's materials and programs of their own)
// are recording stand-ins.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "live/v1_4/protection/protect_fixture.h"
#include "orvik_trader/app/runner/config_builders.h"
#include "orvik_trader/app/runner/connection_alerts.h"
#include "orvik_trader/app/runner/entry_clamps.h"
#include "orvik_trader/app/runner/flatten_service.h"
#include "orvik_trader/app/runner/frozen_monitor.h"
#include "orvik_trader/app/runner/operator_notices.h"
#include "orvik_trader/app/runner/trading_day.h"
#include "orvik_trader/env.h"
#include "orvik_trader/files.h"
#include "orvik_trader/live/alerts/remote_control.h"
#include "orvik_trader/live/v1_4/sessions/eth_stop_monitor.h"
#include "orvik_trader/live/v1_4/sessions/wakeup_plan.h"
#include "orvik_trader/live/v1_4/state/week_state.h"
#include "orvik_trader/live/v1_4_v2/active_week.h"
#include "support/test_tls.h"

namespace orvik::app::runner {
namespace {

using live::testing::eastern_at;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The engine clock with the simulator's clock moved along at every sleep. The market's
// scripted events (a quote move, a split, an order placed by hand) happen when a sleep
// passes their time. With `remote` set, a sleep is the parent process's to make (the
// simulator lives there) and the reply is the time it reached.
class TiedClock : public Clock {
 public:
  TiedClock(SimulatedClock& inner, tws_sim::Simulator& sim) : inner_(inner), sim_(sim) {}
  SysTime utc_now() override { return inner_.utc_now(); }
  double monotonic() override { return inner_.monotonic(); }
  void sleep(Seconds d) override {
    if (remote) {
      const SysTime reached = remote(d);
      inner_.advance(std::max(Seconds(0), std::chrono::duration_cast<Seconds>(reached - inner_.utc_now())));
      return;
    }
    advance_market(d);
  }
  // Both clocks on by `d`, firing every scripted event on the way at its own time.
  void advance_market(Seconds d) {
    const SysTime end = inner_.utc_now() + std::chrono::duration_cast<SysTime::duration>(d);
    while (!events_.empty() && events_.front().first <= end) {
      auto [at, what] = std::move(events_.front());
      events_.erase(events_.begin());
      move_to(std::max(at, inner_.utc_now()));
      what();
    }
    move_to(end);
  }
  // Runs `what` once the clocks pass `at` (at once when they already have, at the next sleep).
  void at(SysTime at, std::function<void()> what) {
    auto pos = std::upper_bound(events_.begin(), events_.end(), at,
                                [](SysTime t, const auto& e) { return t < e.first; });
    events_.insert(pos, {at, std::move(what)});
  }

  std::function<SysTime(Seconds)> remote;

 private:
  void move_to(SysTime t) {
    const auto by = std::chrono::duration_cast<Seconds>(t - inner_.utc_now());
    if (by <= Seconds(0)) return;
    inner_.sleep(by);
    sim_.set_time(t);
  }
  SimulatedClock& inner_;
  tws_sim::Simulator& sim_;
  std::vector<std::pair<SysTime, std::function<void()>>> events_;
};

// One phase as the day reached it: what, the Eastern time of day "HH:MM", and a detail.
struct Step {
  std::string what;
  std::string at;
  std::string detail;
  bool operator==(const Step&) const = default;
};
inline void PrintTo(const Step& s, std::ostream* os) { *os << "{" << s.what << " @" << s.at << " " << s.detail << "}"; }

class E2ETradingDay : public live::testing::ProtectE2E {
 protected:
  // The bot's stop as the runner's own sessions hold it: placed under the runner's client id
  // (31), since order ids are the placing client's own and only that client can cancel.
  long long place_bot_stop(const std::string& symbol, std::int64_t qty, const std::string& price = "41.20") {
    Settings own = settings;
    own.client_id = 31;
    live::testing::QuickBroker gateway(own, broker::IBKRBrokerOptions{});
    gateway.connect(5);
    const long long id = gateway.place_stock_stop_order(symbol, qty, decimal_from(price), true, "orvik:v1.3-hard-stop");
    await_sim_order(id);
    gateway.disconnect();
    return id;
  }
  void SetUp() override {
    ProtectE2E::SetUp();
    quiet_regular_hours_session();
    live::_reset_remote_control_for_tests();
    _reset_start_announcements_for_tests();
    _reset_frozen_alert_memory_for_tests();
    reset_entry_clamp_memory_for_tests();
    reset_flatten_service_memory_for_tests();
    live::reset_eth_monitor_memory_for_tests();
    _conn_episode() = ConnectionEpisode{};
    tied = std::make_unique<TiedClock>(clock, sim());

    const fs::path env = data() / "trading_day.env";
    std::ofstream(env) << "IBKR_PROFILE=tws-paper\nIBKR_HOST=127.0.0.1\nIBKR_PORT=" << settings.port
                       << "\nIBKR_CLIENT_ID=31\nORDER_REF_PREFIX=orvik\nORVIK_PAPER_TRIAL_DELAYED=0\n";
    options.env_file = env;
    options.week_dir = week;
    options.user_watchlist = data() / "config" / "UserWatchlist.txt";
    options.heartbeat_seconds = 60;
    options.rth_failsafe = false;  // the plain monitor: a full check every 15 minutes
    options.wake_time = "09:00";

    services.make_broker = [](const Settings& s, Clock& c) -> std::unique_ptr<broker::IBKRBroker> {
      broker::IBKRBrokerOptions o;
      o.clock = &c;
      return std::make_unique<live::testing::QuickBroker>(s, o);
    };
    services.preflight = [this](const Settings& s, const Status& st) {
      record("preflight");
      broker::IBKRBrokerOptions o;
      o.clock = tied.get();
      broker::preflight_ibkr_or_raise(s, st, o);
    };
    services.check_email_commands = [this](std::string_view, const Status&, bool, std::string_view) {
      record("mailbox");
      return std::string("no commands");
    };
    services.stop_safety_check = [this](const live::V13Config& c, bool use_ibkr, bool transmit, const Settings* s,
                                        const Status& st, const BuildZone& bz, const live::StopCheckOptions& o) {
      const std::string kind = o.premarket ? "premarket_check" : o.repair_only ? "repair_scan" : "stop_check";
      record(kind, transmit ? "transmit" : "what-if");
      if (fail_phase == kind) throw_failure();
      return live::run_stop_safety_check_v1_4(c, use_ibkr, transmit, s, st, bz, nullptr, *tied, o);
    };
    services.eth_stop_monitor = [this](const live::V13Config& c, const live::EthMonitorCall& call) {
      record("eth_monitor", call.until_time.value_or("one pass"));
      live::run_eth_stop_monitor_v1_4(c, call, *tied);
    };
    services.weekly_build = [this](const live::WeeklyBuildOptions& o) {
      record("weekly_build", o.as_of ? iso_date(*o.as_of) : "");
      if (build_writes_materials) write_materials();
      return week;
    };
    services.reconcile_user_watchlist = [this](const live::V13Config&, const BuildZone&, const Status&) {
      record("watchlist_merge");
    };
    services.decision_cycle = [this](const live::DecisionCycleCall& call) {
      record("decision_cycle", fmt::format("entries={} {}", call.config.limits.max_new_entries_per_day,
                                           call.transmit ? "transmit" : "what-if"));
      if (fail_phase == "decision_cycle") throw_failure();
      if (fail_decision) throw ValueError("price file unreadable");
      live::DecisionCycleResult r;
      r.market_regime.composite_regime_label = "risk_on/uptrend";
      r.risk_assessment.mode = "normal";
      r.decisions.emplace_back("AAPL", "BUY", true, "entry");
      r.decisions.emplace_back("MSFT", "HOLD", false, "no signal");
      r.html_report = week / "reports" / "decision.html";
      return r;
    };
    services.after_close_maintenance = [this](const live::V13Config&, const live::MaintenanceOptions& o) {
      record("maintenance", o.force ? "force" : "");
      if (fail_maintenance) throw_failure();
      return week / "maintenance" / "report.html";
    };
    services.verify_stops = [this](const live::V13Config& c, const live::StopVerifyOptions& o) {
      record("verify_stops", o.transmit ? "transmit" : "what-if");
      if (fail_verify) throw_failure();
      // The nightly check on a gateway whose waits are cut short, as every other pass here.
      broker::IBKRBrokerOptions on_clock;
      on_clock.clock = o.clock;
      live::testing::QuickBroker gateway(*o.settings, on_clock);
      gateway.connect(5);
      live::StopVerifyOptions on_gateway = o;
      on_gateway.broker = &gateway;
      auto rows = live::verify_v13_stops_after_close(c, on_gateway);
      gateway.disconnect();
      return rows;
    };
    services.rth_monitor.run_full_stop_check = [this](const RunnerOptions&, const live::V13Config&, const BuildZone&,
                                                      const std::optional<Settings>&, const Status&) {
      record("rth_full_check");
    };
    services.rth_monitor.poll_kill_switch = [this](const Status&, std::string_view) {
      if (stop_at && now_of_day() >= *stop_at && !live::is_frozen()) {
        live::set_control(true, "DU111", "STOP by e-mail", std::nullopt, iso_date(eastern_date(clock.utc_now())));
      }
      return live::is_frozen();
    };
    services.rth_monitor.reconcile_user_watchlist_if_changed =
        [](const RunnerOptions& o, const live::V13Config&, const BuildZone&, const std::optional<Settings>&,
           const Status&, std::optional<fs::file_time_type> mtime) { return std::make_pair(make_config(o), mtime); };
  }
  void TearDown() override {
    live::_reset_remote_control_for_tests();
    _reset_start_announcements_for_tests();
    ProtectE2E::TearDown();
  }

  // Both clocks at the Eastern wall time given.
  void start_at(int y, unsigned mo, unsigned d, int h, int mi) {
    const SysTime t = eastern_at(y, mo, d, h, mi);
    clock.set(t);
    sim().set_time(t);
  }
  // The week's watchlist, zones and a build record of the source Friday due now.
  void write_materials() {
    const live::V13Config c = make_config(options);
    write_file_atomic(c.paths.watchlist_path, "ticker\nAAPL\n");
    fs::create_directories(c.paths.zones_dir);
    const live::Date friday = live::watchlist_source_friday(to_eastern(clock.utc_now()));
    write_file_atomic(week / "weekly_build_meta.json", json{{"as_of", iso_date(friday)}}.dump());
  }

  // Today's (4 June) after-close maintenance report in the week's maintenance folder.
  void write_todays_report() {
    const fs::path dir = week / live::v13_state_subdir() / live::MAINTENANCE_DIR;
    fs::create_directories(dir);
    std::ofstream(dir / "after_close_maintenance_v1_4_2026-06-04_163012.html") << "<html></html>";
  }

  int run(bool immediate = false) {
    Status status = [this](std::string_view l) { lines.emplace_back(l); };
    return run_daily_session(options, status, *tied, immediate, services);
  }

  int now_of_day() {
    const auto local = to_eastern(clock.utc_now()).get_local_time();
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::seconds>(local - date::floor<date::days>(local)).count());
  }
  void record(const std::string& what, const std::string& detail = "") {
    const int s = now_of_day();
    steps.push_back({what, fmt::format("{:02}:{:02}", s / 3600, s % 3600 / 60), detail});
  }
  // The phases without the monitor's interval checks.
  std::vector<Step> phases() {
    std::vector<Step> out;
    for (const Step& s : steps)
      if (s.what != "rth_full_check") out.push_back(s);
    return out;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const Step& s : phases()) out.push_back(s.what);
    return out;
  }
  std::vector<Step> full_checks() {
    std::vector<Step> out;
    for (const Step& s : steps)
      if (s.what == "rth_full_check") out.push_back(s);
    return out;
  }
  void throw_failure() {
    if (connection_failures) throw broker::IBKRConnectionError("Could not connect to TWS at 127.0.0.1:7497");
    throw ValueError("book file unreadable");
  }
  std::vector<std::string> startup_steps() {
    std::vector<std::string> out;
    for (const auto& e : events_of("startup_step")) out.push_back(e.message);
    return out;
  }

  std::unique_ptr<TiedClock> tied;
  RunnerOptions options;
  TradingDayServices services;
  std::vector<Step> steps;

  std::string fail_phase;  // the stop check kind (or "decision_cycle") that fails
  bool fail_decision = false;
  bool fail_maintenance = false;
  bool fail_verify = false;
  bool connection_failures = true;
  bool build_writes_materials = true;
  std::optional<int> stop_at;  // seconds after midnight from which the mailbox holds a STOP
};

inline int hms(int h, int m) { return h * 3600 + m * 60; }

}  // namespace
}  // namespace orvik::app::runner

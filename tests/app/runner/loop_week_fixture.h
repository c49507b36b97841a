#pragma once
// The continuous loop as the program wires it (run_loop over run_one_cycle over the trading
// day) on the trading day fixture: the wake cycle's hooks in place, a run until a given
// wake, and what the simulator and the event log show afterwards.
#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/runner/trading_day_fixture.h"
#include "orvik_trader/app/runner/loop.h"
#include "orvik_trader/app/runner/reconnect.h"
#include "orvik_trader/app/runner/wake_cycle.h"
#include "orvik_trader/interrupt.h"
#include "orvik_trader/live/v1_4/state/state_files.h"

namespace orvik::app::runner {
namespace {

std::string weekday_hhmm(SysTime t) {
  return date::format("%a %H:%M", date::floor<std::chrono::minutes>(to_eastern(t).get_local_time()));
}

class LoopWeekE2E : public E2ETradingDay {
 protected:
  void SetUp() override {
    E2ETradingDay::SetUp();
    env_set("TWS_STARTUP_GRACE_SECONDS", "0");
    _reset_reconnect_memory();
    clear_interrupt();
    options.daily_summary = false;  // its own tests; here the evening wake is the mailbox's
    options.send = true;

    // The maintenance stand-in leaves the session's report, as the real one does, so the
    // next wake's catch-up finds the day maintained.
    services.after_close_maintenance = [this](const live::V13Config&, const live::MaintenanceOptions& m) {
      record("maintenance", m.force ? "force" : "");
      maintained(m.session_date ? *m.session_date : eastern_date(clock.utc_now()));
      return week / "maintenance" / "report.html";
    };

    // The program's wiring, with the day's services in place of the real passes.
    wake.run_daily_session = [this](RunnerOptions& o, const Status& say, bool immediate, Clock& c) {
      return run_daily_session(o, say, c, immediate, services);
    };
    wake.migrate_rollover_state = [](const RunnerOptions& o, const Status& say, Clock& c) {
      _migrate_rollover_state_if_needed(o, say, c);
    };
    wake.check_email_commands = services.check_email_commands;
    wake.send_notification = [](std::string_view, const live::NotificationOptions&) { return true; };
    wake.weekly_build = [this](const live::WeeklyBuildOptions& o) { return services.weekly_build(o); };
    wake.reconcile_user_watchlist = [this](const live::V13Config& c, const BuildZone& z, const Status& s) {
      services.reconcile_user_watchlist(c, z, s);
    };
    wake.apply_conviction_order = [](const live::V13Config&) { return false; };
    wake.after_close_maintenance = [this](const live::V13Config& c, const live::MaintenanceOptions& m) {
      return services.after_close_maintenance(c, m);
    };
    wake.verify_stops = [this](const live::V13Config& c, const live::StopVerifyOptions& o) {
      return services.verify_stops(c, o);
    };
    wake.eth_stop_monitor = [this](const live::V13Config& c, const live::EthMonitorCall& call) {
      services.eth_stop_monitor(c, call);
    };
  }
  void TearDown() override {
    clear_interrupt();
    _reset_reconnect_memory();
    E2ETradingDay::TearDown();
  }

  // The loop until its first wake cycle at or after `stop` (that cycle is not run). Every
  // cycle run is noted, a retry too; each evening one (from 16:00) notes the live stops.
  int run_loop_until(SysTime stop) {
    LoopHooks hooks;
    hooks.run_one_cycle = [this, stop](RunnerOptions& o, const Status& say) {
      wakes.push_back(weekday_hhmm(clock.utc_now()));
      if (clock.utc_now() >= stop) {
        request_interrupt();
        return 0;
      }
      const int code = run_one_cycle(o, say, *tied, wake);
      if (now_of_day() >= hms(16, 0)) evenings[wakes.back()] = live_stops();
      if (after_cycle) after_cycle(wakes.back());
      return code;
    };
    Status say = [this](std::string_view l) { lines.emplace_back(l); };
    return run_loop(options, say, *tied, hooks);
  }

  // Symbol -> the quantities of its working protective stops at the simulator.
  std::map<std::string, std::vector<long long>> live_stops() {
    std::map<std::string, std::vector<long long>> out;
    for (const tws_sim::SimOrder& o : sim().orders()) {
      if (o.order.order_type != "STP" || o.order.action != "SELL") continue;
      if (o.status != "Submitted" && o.status != "PreSubmitted") continue;
      out[o.contract.symbol].push_back(o.order.total_quantity ? o.order.total_quantity->to_int64().value_or(0) : 0);
    }
    return out;
  }
  void maintained(const live::Date& session) {
    const fs::path dir = week / live::v13_state_subdir() / live::MAINTENANCE_DIR;
    fs::create_directories(dir);
    std::ofstream(dir / ("after_close_maintenance_v1_4_" + iso_date(session) + "_163012.html")) << "<html></html>";
  }
  // A held position under its own stop, in the book and at the simulator.
  void hold(const std::string& symbol, std::int64_t qty, const std::string& stop, const std::string& bid) {
    sim().set_position("DU111", symbol, qty, "45.00");
    const long long id = place_bot_stop(symbol, qty, stop);
    store(managed(symbol, qty, stop, std::to_string(id)));
    quote(symbol, bid, bid);
  }
  std::size_t lines_with(const std::string& part) {
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
  }
  std::vector<std::string> risk_alerts_with(const std::string& part) {
    std::vector<std::string> out;
    for (const auto& e : events_of("risk_alert"))
      if (e.message.find(part) != std::string::npos) out.push_back(e.message);
    return out;
  }
  std::vector<Step> steps_named(const std::string& what) {
    std::vector<Step> out;
    for (const Step& s : steps)
      if (s.what == what) out.push_back(s);
    return out;
  }

  WakeCycleHooks wake;
  // Called after every cycle the loop ran, with its "Mon 21:00" start.
  std::function<void(const std::string&)> after_cycle;
  std::vector<std::string> wakes;
  std::map<std::string, std::map<std::string, std::vector<long long>>> evenings;
};

}  // namespace
}  // namespace orvik::app::runner

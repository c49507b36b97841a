/*
 * Runs one wake of the runner from start to finish. It first settles the book, configuration,
 * remote commands and freeze state, then readies the week's materials, and finally asks the
 * planner what this moment calls for. The plan leads to a weekly build, the after-close work and
 * extended-hours watch, the trading day, or nothing. The steps share one configuration that is
 * made again whenever the week or its zones may have changed, and flags that tell later steps what
 * this wake has already done, so their order matters. Failures in the guarded steps are reported
 * and the wake goes on; any other exception reaches the caller.
 */
#include "orvik_trader/app/runner/wake_cycle.h"

#include <optional>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "orvik_trader/app/runner/config_builders.h"
#include "orvik_trader/app/runner/connection_alerts.h"
#include "orvik_trader/app/runner/entry_clamps.h"
#include "orvik_trader/app/runner/kill_switch.h"
#include "orvik_trader/app/runner/session_helpers.h"
#include "orvik_trader/broker/helpers.h"
#include "orvik_trader/config.h"
#include "orvik_trader/json_io.h"
#include "orvik_trader/live/alerts/remote_control.h"
#include "orvik_trader/live/alerts/settings.h"
#include "orvik_trader/live/market_calendar.h"
#include "orvik_trader/live/v1_4/book/watchlist_merge.h"
#include "orvik_trader/live/v1_4/sessions/wakeup_plan.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "orvik_trader/live/v1_4_v2/eastern_clock.h"

namespace orvik::app::runner {
namespace {

// Guarded steps catch std::exception only: the investor's stop (Ctrl-C, the window) is not
// one and must end every wait and watch of the wake.

// The resolved wake time, else the default of the extended-hours setting.
std::string resolved_wake_time(const RunnerOptions& options) {
  // An explicit wake time wins even with the extended-hours monitor on; eth_premarket_start counts
  // only when none was given.
  if (options.wake_time) return *options.wake_time;
  return options.eth_stop_monitor ? options.eth_premarket_start : "09:00";
}

// The count is taken as minutes since midnight: 960 gives "16:00" and 545 gives "09:05". The zero
// padding keeps the two-digit hour form used for the other times here.
std::string hhmm(live::TimeOfDay t) {
  const auto minutes = t.count();
  return fmt::format("{:02}:{:02}", minutes / 60, minutes % 60);
}

json plan_json(const live::WakeupPlan& plan) {
  // Starting from json::array() makes a plan without notes write [] and not null.
  json notes = json::array();
  for (const std::string& n : plan.notes) notes.push_back(n);
  return json{{"current_time", plan.current_time},
              {"trading_day_status", plan.trading_day_status},
              {"phase", plan.phase},
              {"next_action", plan.next_action},
              {"wait_until", plan.wait_until},
              {"should_trade_today", plan.should_trade_today},
              {"should_run_maintenance", plan.should_run_maintenance},
              {"should_build_weekly", plan.should_build_weekly},
              {"should_run_stop_monitor", plan.should_run_stop_monitor},
              {"notes", notes}};
}

// Lives for a single run_one_cycle call. It keeps references to the options, status, clock and
// hooks, so all four must outlive it, and whatever it writes to the options stays visible to the
// caller.
class WakeCycle {
 public:
  WakeCycle(RunnerOptions& options, const Status& status, Clock& clock, const WakeCycleHooks& hooks)
      : o_(options), status_(status), clock_(clock), h_(hooks) {}

  // An early return ends the wake, so the order of the steps decides which work wins when several
  // are due. Every path of its own returns 0; only the trading day can supply another value.
  int run() {
    // 1. the book into a new week
    h_.migrate_rollover_state(o_, status_, clock_);

    // 2. configuration, settings, account, early-close shift
    config_ = make_config(o_);
    // Without the broker settings_ stays empty and is passed on empty to the later passes. The
    // read is unguarded, so a failure here ends the wake before any pass has started.
    if (o_.use_ibkr) settings_ = Settings::from_env(o_.env_file);
    _ensure_account_cached(o_, settings_, status_, clock_);
    session_date_ = session_date_arg(o_);
    // Needs the session date resolved just above, and must come before the first comparison of the
    // clock with the maintenance time or the other times in the options.
    config_ = _apply_market_hours(o_, config_, clock_, status_, session_date_);

    // 3. the calendar; the wake goes on either way
    const live::Date day = session_date_ ? *session_date_ : eastern_date(clock_.utc_now());
    // With the check skipped even a Saturday counts as a trading day. A closed day does not end
    // the wake: the flag only goes to the planner, because maintenance or a weekly build may still
    // be due.
    trading_day_ = o_.skip_trading_day_check || live::is_trading_day(day);
    if (!trading_day_) {
      say(status_, "V1.4 calendar: " + live::weekday_abbrev(day) + " " + iso_date(day) + " \xe2\x80\x94 " +
                       live::describe(day) + "; not a trading day.");
    }

    // 4. remote commands, then the freeze read once
    check_remote_commands();
    // Both branches below use this one reading, so they cannot disagree if the freeze state
    // changes while the wake is running.
    const FreezeToday freeze = _freeze_today(clock_);

    // 5. frozen: nothing of this wake runs; a STOP of today's session holds back only new
    // entries, and the positions are managed for the rest of the day
    if (freeze == FreezeToday::entries_only) {
      say(status_, "V1.4 " + std::string(live::DEACTIVATED_MESSAGE) + " (account " + account_ +
                       ") \xe2\x80\x94 the STOP arrived during today's session: NO NEW POSITIONS today; exits, stop "
                       "verify/repair, the failsafe and de-risk trims all keep running. The bot freezes COMPLETELY "
                       "at the end of today's session.");
      // The limit has to go into both places. The trading day is handed the options and not
      // config_, and later steps replace config_ with a new make_config(o_), which would drop a
      // change made to config_ alone.
      o_.max_new_entries = 0;
      config_ = _clamp_new_entries_to_zero(config_);
    }
    if (freeze == FreezeToday::full) {
      // Remote commands have already been read at this point, so a frozen wake still takes in
      // mail. Materials, maintenance, the plan and the trading day all lie below and are skipped.
      say(status_, "V1.4 " + std::string(live::DEACTIVATED_MESSAGE) + " (account " + account_ +
                       "). Trading AND position management are OFF for this wake \xe2\x80\x94 no stop verify/repair, "
                       "no failsafe, no extended-hours cover, no split screening, no exits. Send 'START " +
                       account_ + "' to " + live::command_mailbox_address() + " to re-enable.");
      (void)_alert_frozen_unmanaged(o_, status_, "wake cycle", clock_, h_.send_notification);
      return 0;
    }

    // 6. materials, watchlist, catch-up maintenance
    if (!session_date_) {
      // The order is fixed: the first step sets built_, and the other two read it to choose or
      // skip their own work. With a session date none of them runs and built_ stays false.
      ensure_materials();
      merge_watchlist();
      catch_up_maintenance();
    }

    // 7-8. the plan
    const live::WakeupPlan plan = make_plan();

    // 9. the plan's weekly build, when the wake's own build did not happen
    if (plan.should_build_weekly && !built_) return plan_weekly_build();

    // 10. after-close phase
    if (plan.should_run_maintenance && !o_.skip_after_close_maintenance) after_close_phase();

    // 11. after-hours window
    if (o_.eth_stop_monitor && o_.use_ibkr && !session_date_ && live::is_at_or_after(clock_, o_.maintenance_time) &&
        live::is_before(clock_, o_.eth_after_hours_end)) {
      // A wake that began before the maintenance time can also get here, since after_close_phase
      // has waited for that time and the clock is read again. Returning here keeps a wake in this
      // window from going on to a trading day.
      after_hours_window();
      return 0;
    }

    // 12-14.
    if (maintenance_ran_) return 0;
    // manual_open starts the day even when the plan advises against it, but not after maintenance,
    // which has returned just above. There is no guard, so a connection failure raised by the day
    // reaches the caller.
    if (plan.should_trade_today || o_.manual_open) return h_.run_daily_session(o_, status_, false, clock_);
    say(status_, "V1.4 no action required for this wakeup.");
    return 0;
  }

 private:
  // The account text kept here is used in the freeze messages, including the START command the
  // reader is told to send.
  void check_remote_commands() { account_ = _read_remote_commands(h_.check_email_commands, status_); }

  // Ends in one of three ways: materials already usable and nothing done, a read-only deployment
  // that gives up new entries, or a build attempt. A failed build does not stop the wake.
  void ensure_materials() {
    if (weekly_materials_ready(config_, clock_, o_.weekly_build_time)) return;
    if (o_.materials_readonly) {
      live::emit_event(config_, clock_, "risk_alert",
                       "V1.4-Risky: weekly materials missing/stale at wake and this deployment is materials-READONLY "
                       "(the main bot builds them). No entries until the main bot's build completes; open positions "
                       "remain protected.",
                       json{{"alert_level", "important"}});
      say(status_, "V1.4-Risky: weekly materials missing at wake; consumer deployment will not build.");
      // Set in the options as well as in config_, for the same reason as with a STOP: the trading
      // day gets the options, and config_ is made again later.
      o_.max_new_entries = 0;
      config_ = _clamp_new_entries_to_zero(config_);
      return;
    }
    // The source Friday and the week label both come from this one reading, so they stay
    // consistent even if the clock passes the weekly build time between the two calls.
    const EasternTime now = live::now_et(clock_);
    const live::Date src_friday = live::watchlist_source_friday(now, o_.weekly_build_time);
    const std::string target = live::watchlist_target_week_label(now, o_.weekly_build_time);
    say(status_, fmt::format("V1.4 STEP 1/3 \xe2\x80\x94 weekly watchlist missing or stale; building {}'s list now "
                             "(V1.4 own picks + UserWatchlist; scanner -> fundamentals -> 1d zones; data through Fri "
                             "{}).",
                             target, iso_date(src_friday)));
    live::emit_event(config_, clock_, "startup_step",
                     fmt::format("Weekly watchlist missing/stale; building {} (data through Fri {})", target,
                                 iso_date(src_friday)));
    // Remembered instead of acted on in the catch block, because config_ is replaced further down
    // and a clamp applied there would be lost.
    bool failed = false;
    try {
      live::WeeklyBuildOptions build = build_options(src_friday);
      build.hub_wait_minutes = 0.0;  // the plan's build wake may wait for the bundle; a wake does not
      (void)weekly_build(build);
      // Reached only when the build returned. After a failure the flag stays false, so the plan
      // may still ask for a build later in this same wake.
      built_ = true;
    } catch (const std::exception& e) {
      say(status_, fmt::format("WARNING: weekly watchlist build failed ({}).", e.what()));
      live::emit_event(config_, clock_, "risk_alert", fmt::format("Weekly watchlist build failed: {}", e.what()),
                       json{{"alert_level", "detail"}});
      failed = true;
    }
    // The build moves the active-week pointer (a bundle installed before its zone build failed
    // stays active): the book and risk state follow into the new week before this wake's
    // verification and extended-hours watch read positions there.
    h_.migrate_rollover_state(o_, status_, clock_);
    // Made after the migration, so that the rest of the wake works with the week that is active
    // now, whether the build succeeded or failed.
    config_ = make_config(o_);
    // Comes last so that its result is the config_ the wake keeps.
    if (failed) config_ = _clamp_if_materials_still_stale(o_, config_, status_, "wake", clock_);
  }

  // Without a build the investor's list is reconciled into the present week. After a build, only
  // the conviction order is applied.
  void merge_watchlist() {
    if (!built_) {
      try {
        // Created inside the guard, so a failure to set up the zone builder is reported like a
        // failed reconcile and does not end the wake.
        const BuildZone build_zone = make_zone_builder(config_, status_);
        if (h_.reconcile_user_watchlist) {
          h_.reconcile_user_watchlist(config_, build_zone, status_);
        } else {
          (void)live::reconcile_user_watchlist(config_, clock_, o_.user_watchlist, status_, build_zone);
        }
        // Reached only on success; after a failure the wake continues with the configuration it
        // had.
        config_ = make_config(o_);
      } catch (const std::exception& e) {
        say(status_, fmt::format("WARNING: user-watchlist reconcile failed ({}).", e.what()));
        live::emit_event(config_, clock_, "risk_alert", fmt::format("User-watchlist reconcile failed: {}", e.what()));
      }
      return;
    }
    try {
      const bool changed = h_.apply_conviction_order ? h_.apply_conviction_order(config_)
                                                     : live::apply_conviction_watchlist_order(config_, clock_,
                                                                                              o_.user_watchlist);
      // An unchanged order leaves config_ as it is. A failure in this step goes to the status line
      // only and raises no event, unlike a failed reconcile.
      if (changed) {
        say(status_,
            "User-watchlist reordered into conviction order (user picks by momentum) after the weekly build.");
        config_ = make_config(o_);
      }
    } catch (const std::exception& e) {
      say(status_, fmt::format("WARNING: watchlist conviction-ordering after build failed ({}).", e.what()));
    }
  }

  // Repairs a missed after-close run: when the last completed session has no maintenance report,
  // it rebuilds the zones for that session and then verifies the stops. A build in this wake makes
  // it unnecessary.
  void catch_up_maintenance() {
    if (built_ || o_.skip_after_close_maintenance) return;
    const live::Date last = live::last_completed_trading_session(live::now_et(clock_), o_.maintenance_time);
    // A report found for that date, whatever it contains, ends the step, so repeated wakes do not
    // redo the work.
    if (live::v13_maintenance_report_for_date(config_, last)) return;
    const std::string week = config_.paths.week_dir.filename().string();
    const std::string last_iso = iso_date(last);
    say(status_, "V1.4 STEP 2/3 \xe2\x80\x94 daily zones not current for the active week (" + week +
                     "); rebuilding with data through the " + last_iso + " close (+ stop verify) now.");
    live::emit_event(config_, clock_, "startup_step",
                     "Zones for the active week (" + week + ") rebuilding with data through the " + last_iso +
                         " close");
    try {
      (void)maintenance(last, false);
      // Made again between the two passes so that the stop verification works from the rebuilt
      // zones. One guard covers both, so a failed maintenance also skips this verification.
      config_ = make_config(o_);
      (void)verify_stops();
    } catch (const std::exception& e) {
      say(status_, fmt::format("WARNING: daily-zone maintenance catch-up failed ({}); zones may be stale.", e.what()));
      // A lost connection goes to the connection alert, anything else becomes a risk event.
      // Neither is thrown on, so the wake still reaches its plan.
      if (broker::is_ibkr_connection_error(e)) {
        _alert_connection_lost(o_, status_, "daily-zone maintenance catch-up", e, clock_);
      } else {
        live::emit_event(config_, clock_, "risk_alert",
                         fmt::format("Maintenance catch-up failed for {}: {}", last_iso, e.what()));
      }
    }
  }

  // Collects the facts of this moment, hands them to the planner and publishes the answer. It acts
  // on nothing itself; run() carries the plan out.
  live::WakeupPlan make_plan() {
    // Today's report, also under a dry-run date: the plan is about the wall clock.
    const bool maintenance_done =
        live::v13_maintenance_report_for_date(config_, eastern_date(clock_.utc_now())).has_value();
    // Asked again and not remembered from ensure_materials, because a build may have changed the
    // answer and a wake with a session date has not asked yet.
    const bool materials_ready = weekly_materials_ready(config_, clock_, o_.weekly_build_time);
    live::WakeupTimes times;
    times.wake_time = resolved_wake_time(o_);
    times.stop_monitor_start = o_.stop_monitor_start;
    times.decision_time = o_.decision_time;
    times.maintenance_time = o_.maintenance_time;
    times.sleep_time = o_.sleep_time;
    times.weekly_build_time = o_.weekly_build_time;
    const live::WakeupPlan plan =
        live::plan_v1_4_wakeup(live::now_et(clock_), trading_day_, maintenance_done, materials_ready, times);
    // One object feeds both the status line and the event, so the two cannot differ.
    const json fields = plan_json(plan);
    say(status_, "V1.4 wakeup plan: " + dump_json(fields, JsonStyle{-1, true, false}));
    live::emit_event(config_, clock_, "wakeup_plan", plan.next_action, fields);
    return plan;
  }

  // Unlike the build in ensure_materials this one is unguarded: a failure leaves the wake and
  // reaches the caller. It also keeps the default hub wait. Whether it builds or not, the wake
  // ends here.
  int plan_weekly_build() {
    if (o_.materials_readonly) {
      say(status_,
          "V1.4-Risky: build wake \xe2\x80\x94 consumer deployment skips the weekly build (the main bot owns it).");
      return 0;
    }
    const EasternTime now = live::now_et(clock_);
    const live::Date src_friday = live::watchlist_source_friday(now, o_.weekly_build_time);
    const std::string target = live::watchlist_target_week_label(now, o_.weekly_build_time);
    const fs::path built = weekly_build(build_options(src_friday));
    say(status_, fmt::format("V1.4 weekly build finished ({}'s list, data through Fri {}): {}", target,
                             iso_date(src_friday), built.string()));
    return 0;
  }

  // Waits for the maintenance time if needed, then runs maintenance and the stop verification
  // under separate guards, so that a failed report never costs the positions their verification.
  void after_close_phase() {
    if (!session_date_ && live::is_before(clock_, o_.maintenance_time)) {
      say(status_, "V1.4 after-close: holding maintenance until " + o_.maintenance_time +
                       " ET so the daily close bar is fully settled (intraday data can be ~15 min delayed).");
      // Comes before the wait because it watches the book during the same stretch of time. The
      // wait then takes up whatever remains if the cover did not apply, failed or ended early.
      close_gap_cover();
      live::wait_until_time(clock_, o_.maintenance_time, heartbeat(), status_, "V1.4 after-close maintenance");
    }
    try {
      const fs::path report = maintenance(session_date_, o_.force_maintenance);
      say(status_, "V1.4 maintenance report: " + report.string());
    } catch (const std::exception& e) {
      say(status_, fmt::format("WARNING: after-close maintenance failed ({}); continuing to the stop verify and "
                               "the extended-hours ETH monitor.",
                               e.what()));
      live::emit_event(config_, clock_, "risk_alert",
                       fmt::format("After-close maintenance FAILED ({}) \xe2\x80\x94 the report was not produced, but "
                                   "the stop verify and the extended-hours ETH monitor still run. Check the weekly "
                                   "materials.",
                                   e.what()),
                       json{{"alert_level", "important"}});
    }
    live::emit_event(config_, clock_, "startup_step", "After-close: verifying GTC stop orders on IBKR");
    try {
      const std::vector<live::V13StopCheck> rows = verify_stops();
      std::size_t alerts = 0;
      for (const live::V13StopCheck& r : rows) {
        // Only these two actions count as trouble; rows with any other action are included in the
        // confirmed total. An empty result gives no alerts and reports 0 stops.
        if (r.action == "ALERT" || r.action == "ERROR") ++alerts;
      }
      if (alerts > 0) {
        say(status_, fmt::format("V1.4 after-close stop verify: {} alert(s) \xe2\x80\x94 check gui_events.jsonl.",
                                 alerts));
      } else {
        say(status_, fmt::format("V1.4 after-close stop verify: all {} stop(s) confirmed OK.", rows.size()));
      }
    } catch (const std::exception& e) {
      say(status_, fmt::format("WARNING: after-close stop verify failed ({}); continuing to the extended-hours ETH "
                               "monitor \xe2\x80\x94 positions rely on their resting GTC stops meanwhile.",
                               e.what()));
      live::emit_event(config_, clock_, "risk_alert",
                       fmt::format("After-close GTC stop verification FAILED ({}) \xe2\x80\x94 stops were NOT "
                                   "confirmed for tonight, but the extended-hours ETH monitor still runs. VERIFY in "
                                   "TWS.",
                                   e.what()),
                       json{{"alert_level", "important"}});
    }
    // Set even when both passes above failed: it means the phase was gone through, not that it
    // succeeded. It keeps run() from starting a trading day and after_hours_window from verifying
    // a second time.
    maintenance_ran_ = true;
  }

  // Between the close and the maintenance time GTC stops do not trigger: the extended-hours
  // monitor watches the book meanwhile. Past the close it starts at once.
  void close_gap_cover() {
    if (!(o_.eth_stop_monitor && o_.use_ibkr)) return;
    const live::Date day = session_date_ ? *session_date_ : eastern_date(clock_.utc_now());
    const std::string close = hhmm(live::_session_close_time(day));
    // Compares parsed times, not text. With a 13:00 close and maintenance at 13:20 there are 20
    // minutes to cover; when both are equal there is no gap and the method returns.
    if (live::parse_hhmm(close) >= live::parse_hhmm(o_.maintenance_time)) return;
    live::wait_until_time(clock_, close, heartbeat(), status_, "V1.4 RTH close (ETH cover start)");
    say(status_, "V1.4 close-gap ETH cover: monitoring extended-hours quotes " + close + " -> " + o_.maintenance_time +
                     " ET (GTC stops do NOT trigger after " + close + ").");
    // A failure must not escape, or the maintenance and stop verification that follow in
    // after_close_phase would be lost with it.
    try {
      eth_monitor(o_.maintenance_time);
    } catch (const std::exception& e) {
      say(status_, fmt::format("WARNING: close-gap ETH cover failed ({}); positions are unwatched until the "
                               "after-hours monitor starts. GTC stops do not trigger outside RTH.",
                               e.what()));
    }
  }

  // Reached right after after_close_phase, with the verification just attempted, or by a wake that
  // starts inside the window, for instance after a restart. Only the second case verifies first.
  void after_hours_window() {
    if (!maintenance_ran_) {
      say(status_, "V1.4 after-hours resume: verifying GTC stops before ETH monitoring.");
      // Guarded apart from the monitor below, so that a failed verification still leaves the
      // positions watched.
      try {
        (void)verify_stops();
      } catch (const std::exception& e) {
        say(status_, fmt::format("WARNING: after-close stop verify (resume) failed ({}); positions remain protected "
                                 "by their GTC stops.",
                                 e.what()));
      }
    }
    say(status_, "V1.4 after-hours ETH monitor: monitoring extended-hours quotes until " + o_.eth_after_hours_end +
                     " ET.");
    try {
      eth_monitor(o_.eth_after_hours_end);
    } catch (const std::exception& e) {
      say(status_, fmt::format("WARNING: after-hours ETH monitor failed ({}); positions remain protected by their "
                               "GTC stops.",
                               e.what()));
    }
  }

  // ---- engine passes

  live::WeeklyBuildOptions build_options(const live::Date& src_friday) const {
    live::WeeklyBuildOptions build;
    build.as_of = src_friday;
    build.universe = o_.universe;
    build.user_watchlist = o_.user_watchlist;
    build.status = status_;
    // The build gets pointers to this object's configuration and to the clock, not copies. config_
    // must therefore not be replaced until the build has returned, and both callers keep to that.
    build.config = &config_;
    build.clock = &clock_;
    return build;
  }

  // A set hook replaces the engine's own pass and an empty one selects it. The maintenance, stop
  // verification and monitor wrappers below choose in the same way.
  fs::path weekly_build(const live::WeeklyBuildOptions& build) {
    return h_.weekly_build ? h_.weekly_build(build) : live::run_weekly_build_v1_4(build);
  }

  // The date is a parameter because the callers differ: the after-close phase passes the session
  // date, often empty, and the investor's force option, while the catch-up names the last
  // completed session and never forces.
  fs::path maintenance(std::optional<live::Date> session_date, bool force) {
    live::MaintenanceOptions m;
    m.use_ibkr = o_.use_ibkr;
    m.session_date = session_date;
    m.settings = settings_;
    m.status = status_;
    m.force = force;
    m.clock = &clock_;
    return h_.after_close_maintenance ? h_.after_close_maintenance(config_, m)
                                      : live::run_after_close_maintenance_v1_4(config_, m);
  }

  // Whether orders may be transmitted follows the send option unchanged. Only after_close_phase
  // looks at the returned rows; the other callers want the pass itself and drop them.
  std::vector<live::V13StopCheck> verify_stops() {
    live::StopVerifyOptions v;
    v.use_ibkr = o_.use_ibkr;
    v.settings = settings_;
    v.status = status_;
    v.transmit = o_.send;
    v.clock = &clock_;
    return h_.verify_stops ? h_.verify_stops(config_, v) : live::verify_v13_stops_after_close(config_, v);
  }

  // The end time is the maintenance time for the close gap and the after-hours end for the
  // evening. Exceptions pass through, so each caller adds its own guard and warning.
  void eth_monitor(const std::string& until) {
    live::EthMonitorCall call;
    call.use_ibkr = o_.use_ibkr;
    call.transmit = o_.send;
    call.settings = settings_;
    call.status = status_;
    call.until_time = until;
    if (h_.eth_stop_monitor) {
      h_.eth_stop_monitor(config_, call);
    } else {
      live::run_eth_stop_monitor_v1_4(config_, call, clock_);
    }
  }

  double heartbeat() const { return static_cast<double>(o_.heartbeat_seconds); }

  RunnerOptions& o_;
  const Status& status_;
  Clock& clock_;
  const WakeCycleHooks& h_;

  // Default-made until run() fills it, then replaced after a build attempt, a reconcile, a changed
  // order or a catch-up. A limit meant to last must also be written to the options.
  live::V13Config config_;
  std::optional<Settings> settings_;
  // Empty on a normal wake. When set it replaces today in the calendar check and turns off the
  // materials steps, the wait for the maintenance time and the after-hours window.
  std::optional<live::Date> session_date_;
  std::string account_;
  bool trading_day_ = false;
  // True only after a successful build in ensure_materials; plan_weekly_build leaves it alone
  // because the wake ends there.
  bool built_ = false;
  bool maintenance_ran_ = false;
};

}  // namespace

int run_one_cycle(RunnerOptions& options, const Status& status, Clock& clock, const WakeCycleHooks& hooks) {
  // These two hooks have no fallback here and are called without a test. Checking them first makes
  // an incomplete setup fail before the wake has done anything, not halfway through when the day
  // is due.
  if (!hooks.run_daily_session || !hooks.migrate_rollover_state) {
    throw std::invalid_argument("run_one_cycle needs the trading day and the rollover migration");
  }
  return WakeCycle(options, status, clock, hooks).run();
}

}  // namespace orvik::app::runner

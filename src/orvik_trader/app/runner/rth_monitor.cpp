#include "orvik_trader/app/runner/rth_monitor.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "orvik_trader/interrupt.h"
#include "orvik_trader/app/runner/config_builders.h"
#include "orvik_trader/app/runner/flatten_service.h"
#include "orvik_trader/broker/helpers.h"
#include "orvik_trader/error.h"
#include "orvik_trader/live/alerts/remote_control.h"
#include "orvik_trader/live/user_controls.h"
#include "orvik_trader/live/v1_4/protection/no_stop_alerts.h"
#include "orvik_trader/live/v1_4/protection/safe_sell.h"
#include "orvik_trader/live/v1_4/sessions/flatten.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "orvik_trader/live/v1_4/state/user_lists.h"

namespace orvik::app::runner {

namespace {

namespace fs = std::filesystem;
using FileTime = std::optional<fs::file_time_type>;

void require_hooks(const RthMonitorHooks& h) {
  const std::pair<bool, const char*> wired[] = {
      {bool(h.service_user_flatten), "service_user_flatten"},
      {bool(h.run_full_stop_check), "run_full_stop_check"},
      {bool(h.poll_kill_switch), "poll_kill_switch"},
      {bool(h.alert_entries_blocked), "alert_entries_blocked"},
      {bool(h.reconcile_user_watchlist_if_changed), "reconcile_user_watchlist_if_changed"},
      {bool(h.clamp_new_entries_to_zero), "clamp_new_entries_to_zero"},
      {bool(h.probe_live_quotes_once), "probe_live_quotes_once"},
      {bool(h.alert_connection_lost), "alert_connection_lost"},
      {bool(h.note_connection_ok), "note_connection_ok"},
  };
  for (const auto& [set, name] : wired)
    if (!set) throw ValueError(fmt::format("the regular-hours monitor's '{}' service is not wired", name));
}

std::unique_ptr<broker::IBKRBroker> default_broker(const Settings& settings, Clock& clock) {
  broker::IBKRBrokerOptions o;
  o.clock = &clock;
  return std::make_unique<broker::IBKRBroker>(settings, o);
}

bool sync_requested(const RunnerOptions& options) noexcept {
  try {
    std::error_code ec;
    return fs::exists(live::sync_request_path(options.user_watchlist), ec);
  } catch (...) {
    return false;
  }
}

bool flatten_armed_and_executable(Clock& clock) noexcept {
  try {
    return live::user_controls::flatten_requested() && live::flatten_is_executable_now(clock).may_run;
  } catch (...) {
    return false;
  }
}

bool since(const std::optional<double>& at, double now, double seconds) { return !at || now - *at >= seconds; }

// The monitor's state for one call and the steps both forms share.
class Monitor {
 public:
  Monitor(const RunnerOptions& options, live::V13Config config, const BuildZone& build_zone,
          const std::optional<Settings>& settings, const Status& status, FileTime mtime, Clock& clock,
          const RthMonitorHooks& hooks)
      : o_(options),
        config_(std::move(config)),
        build_zone_(build_zone),
        settings_(settings),
        status_(status),
        mtime_(mtime),
        clock_(clock),
        h_(hooks) {}

  live::V13Config run() {
    const bool failsafe = o_.use_ibkr && config_.risk_rules.rth_failsafe_enabled;
    if (failsafe) {
      // Every way out, an exception included, closes the monitor's own connection.
      struct Closer {
        Monitor& m;
        ~Closer() { m.close_connection(); }
      } closer{*this};
      run_failsafe_form();
    } else {
      run_plain_form();
    }
    if (entries_blocked_) config_ = h_.clamp_new_entries_to_zero(config_);
    return config_;
  }

 private:
  double remaining() { return _seconds_to_decision(o_, clock_); }

  void nap(double seconds) {
    sleep_or_raise(clock_, std::max(1.0, std::min(seconds, remaining())));
  }

  void heartbeat(std::string_view message) { live::emit_event(config_, clock_, "heartbeat", message); }

  void close_connection() noexcept {
    if (!conn_) return;
    try {
      conn_->disconnect();
    } catch (...) {
    }
    conn_.reset();
  }

  void connection_failure(const std::exception& e, std::string_view context) {
    if (broker::is_ibkr_connection_error(e)) h_.alert_connection_lost(o_, status_, context, e);
  }

  // The STOP reaction: once per call, when a poll reports trading frozen.
  void on_poll(bool frozen, bool failsafe) {
    if (!frozen || entries_blocked_) return;
    entries_blocked_ = true;
    say(status_, fmt::format("V1.4 {} \u2014 STOP received mid-session. NO NEW POSITIONS will be opened today; exits, "
                             "stop verify/repair, {} and de-risk trims all keep running. The bot freezes COMPLETELY at "
                             "the nightly super-user e-mail check.",
                             live::DEACTIVATED_MESSAGE, failsafe ? "the 10s failsafe" : "the stop failsafe"));
    live::emit_event(config_, clock_, "risk_alert",
                     fmt::format("Kill-switch STOP received mid-session \u2014 new entries are clamped to 0 for the "
                                 "rest of today. Existing positions are still fully managed (exits, stop "
                                 "verify/repair, {}, de-risk trims); the bot freezes completely at the ~21:00 check.",
                                 failsafe ? "the 10s failsafe" : "failsafe"),
                     json{{"alert_level", "skip"}});
    h_.alert_entries_blocked(status_, std::nullopt);
  }

  // Full check, the STOP poll, the watchlist reconcile and the clamp: the round both forms
  // run while more than the decision guard remains.
  void full_round(std::string_view poll_context, bool failsafe) {
    h_.run_full_stop_check(o_, config_, build_zone_, settings_, status_);
    if (!failsafe || remaining() > RTH_KILL_SWITCH_GUARD_S) on_poll(h_.poll_kill_switch(status_, poll_context), failsafe);
    auto [config, mtime] = h_.reconcile_user_watchlist_if_changed(o_, config_, build_zone_, settings_, status_, mtime_);
    config_ = std::move(config);
    mtime_ = mtime;
    if (entries_blocked_) config_ = h_.clamp_new_entries_to_zero(config_);
  }

  void run_plain_form() {
    const double interval = static_cast<double>(full_stop_check_interval(o_).count());
    while (remaining() > 0) {
      try {
        h_.service_user_flatten(o_, config_, settings_, status_, "RTH monitor");
        if (remaining() > RTH_DECISION_GUARD_S) {
          full_round("RTH monitor", false);
        } else if (remaining() > RTH_KILL_SWITCH_GUARD_S) {
          (void)h_.poll_kill_switch(status_, "RTH monitor kill-switch timer");
        }
        heartbeat("V1.4 alive; waiting for decision window");
      } catch (const Interrupted&) {
        throw;
      } catch (const std::exception& e) {
        say(status_, fmt::format("WARNING: RTH monitor round failed ({}); retrying \u2014 GTC stops protect.", e.what()));
      } catch (...) {
        say(status_, "WARNING: RTH monitor round failed (unknown failure); retrying \u2014 GTC stops protect.");
      }
      const double nap_s = remaining() <= RTH_DECISION_GUARD_S ? std::min(interval, RTH_NEAR_DECISION_NAP_CAP_S) : interval;
      nap(nap_s);
    }
  }

  void run_failsafe_form() {
    const double tick = static_cast<double>(std::max<std::int64_t>(1, config_.risk_rules.rth_failsafe_sample_seconds));
    const double interval = static_cast<double>(full_stop_check_interval(o_).count());
    say(status_, fmt::format("V1.4 RTH monitor: stop failsafe polling every {}s + full stop check every {}m.",
                             static_cast<long long>(tick), static_cast<long long>(interval / 60)));
    last_timer_poll_ = clock_.monotonic();
    while (remaining() > 0) {
      try {
        failsafe_tick();
      } catch (const Interrupted&) {
        throw;
      } catch (const std::exception& e) {
        say(status_, fmt::format("WARNING: RTH failsafe monitor tick failed ({}); retrying next tick \u2014 GTC stops "
                                 "still protect.",
                                 e.what()));
      } catch (...) {
        say(status_, "WARNING: RTH failsafe monitor tick failed (unknown failure); retrying next tick \u2014 GTC "
                     "stops still protect.");
      }
      nap(tick);
    }
  }

  void failsafe_tick() {
    const double interval = static_cast<double>(full_stop_check_interval(o_).count());
    // 1. The monitor's connection, opened again after every full check or FLATTEN.
    if (!conn_) {
      try {
        if (!settings_) throw ConfigError("no broker settings for the failsafe connection");
        conn_ = (h_.make_broker ? h_.make_broker : default_broker)(*settings_, clock_);
        broker::connect_ibkr_or_raise(*conn_, *settings_, status_, "V1.4 RTH failsafe monitor");
        h_.note_connection_ok(o_, status_, "RTH stop failsafe");
        h_.probe_live_quotes_once(o_, config_, *conn_, status_);
      } catch (const std::exception& e) {
        say(status_, fmt::format("WARNING: RTH failsafe connect failed ({}); retrying \u2014 GTC stops protect.", e.what()));
        connection_failure(e, "RTH stop failsafe");
        close_connection();
        return;
      }
    }
    // 2. FLATTEN runs on a session of its own, and takes the tick only when an attempt is
    //    due: a request left armed by a preview, a partial fill or a failed attempt waits out
    //    the retry spacing while the failsafe, the full checks and the polls go on as usual.
    if (flatten_armed_and_executable(clock_) && since(last_flatten_, clock_.monotonic(), FLATTEN_RETRY_SECS)) {
      last_flatten_ = clock_.monotonic();
      close_connection();
      h_.service_user_flatten(o_, config_, settings_, status_, "RTH failsafe monitor");
      return;
    }
    // 3. Is a full check due? The early request is consumed only when the spacing allows it.
    const double now = clock_.monotonic();
    const bool due = sync_requested(o_) ||
                     (since(last_full_, now, live::EARLY_STOP_CHECK_MIN_SPACING_S) &&
                      live::consume_early_stop_check(clock_)) ||
                     since(last_full_, now, interval);
    // 4. Not in the decision guard: the failsafe passes alone cover the last minutes.
    if (due && remaining() <= RTH_DECISION_GUARD_S) {
      if (!deferral_noticed_) {
        deferral_noticed_ = true;
        say(status_, fmt::format("V1.4 RTH monitor: deferring the full stop check/reconcile \u2014 under 10 min to "
                                 "the {} decision, and it could consume the order window (which would suppress EXITS, "
                                 "not just entries). GTC stops + the 10s failsafe keep running, and the post-decision "
                                 "stop scan still verifies/repairs stops this session.",
                                 o_.decision_time));
      }
    } else if (due) {
      // 5. The full check opens its own session; the next tick reconnects.
      last_full_ = now;
      close_connection();
      full_round("RTH failsafe monitor", true);
      heartbeat("V1.4 alive; RTH failsafe monitoring");
      last_heartbeat_ = clock_.monotonic();
      return;
    }
    // 6. One failsafe pass on the monitor's connection; it stays open after a failure.
    try {
      live::rth_stop_failsafe_pass(*conn_, config_, o_.send, settings_ ? &*settings_ : nullptr, status_, breach_,
                                   clock_);
      h_.note_connection_ok(o_, status_, "RTH stop failsafe");
    } catch (const std::exception& e) {
      say(status_, fmt::format("WARNING: RTH failsafe pass failed ({}); retrying next tick \u2014 GTC stops still "
                               "protect.",
                               e.what()));
      connection_failure(e, "RTH stop failsafe");
    }
    // 7. The kill-switch timer: a STOP it records is acted on by the next full check's poll
    //    or by the decision-time clamp.
    const double later = clock_.monotonic();
    if (later - last_timer_poll_ >= RTH_KILL_SWITCH_TIMER_S && remaining() > RTH_KILL_SWITCH_GUARD_S) {
      last_timer_poll_ = later;
      (void)h_.poll_kill_switch(status_, "RTH failsafe monitor kill-switch timer");
    }
    // 8. Heartbeat, at most once a minute.
    if (since(last_heartbeat_, clock_.monotonic(), RTH_HEARTBEAT_S)) {
      last_heartbeat_ = clock_.monotonic();
      heartbeat("V1.4 alive; RTH failsafe monitoring");
    }
  }

  const RunnerOptions& o_;
  live::V13Config config_;
  const BuildZone& build_zone_;
  const std::optional<Settings>& settings_;
  const Status& status_;
  FileTime mtime_;
  Clock& clock_;
  const RthMonitorHooks& h_;

  std::map<std::string, live::BreachRecord> breach_;
  bool entries_blocked_ = false;
  std::unique_ptr<broker::IBKRBroker> conn_;
  std::optional<double> last_full_;
  std::optional<double> last_flatten_;
  std::optional<double> last_heartbeat_;
  double last_timer_poll_ = 0.0;
  bool deferral_noticed_ = false;
};

}  // namespace

live::V13Config _run_rth_monitor(const RunnerOptions& options, live::V13Config config, const BuildZone& build_zone,
                                 const std::optional<Settings>& settings, const Status& status,
                                 std::optional<std::filesystem::file_time_type> user_watchlist_mtime, Clock& clock,
                                 const RthMonitorHooks& hooks) {
  require_hooks(hooks);
  return Monitor(options, std::move(config), build_zone, settings, status, user_watchlist_mtime, clock, hooks).run();
}

}  // namespace orvik::app::runner

#include "orvik_trader/app/runner/trading_day.h"

#include <algorithm>
#include <array>
#include <exception>
#include <stdexcept>
#include <set>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "orvik_trader/app/runner/config_builders.h"
#include "orvik_trader/app/runner/connection_alerts.h"
#include "orvik_trader/app/runner/entry_clamps.h"
#include "orvik_trader/app/runner/flatten_service.h"
#include "orvik_trader/app/runner/interval_stop_check.h"
#include "orvik_trader/app/runner/kill_switch.h"
#include "orvik_trader/app/runner/live_quote_probe.h"
#include "orvik_trader/app/runner/modes.h"
#include "orvik_trader/app/runner/operator_notices.h"
#include "orvik_trader/app/runner/session_helpers.h"
#include "orvik_trader/app/runner/watchlist_reconcile.h"
#include "orvik_trader/broker/helpers.h"
#include "orvik_trader/error.h"
#include "orvik_trader/interrupt.h"
#include "orvik_trader/live/alerts/remote_control.h"
#include "orvik_trader/live/alerts/settings.h"
#include "orvik_trader/live/market_calendar.h"
#include "orvik_trader/live/v1_4/book/watchlist_merge.h"
#include "orvik_trader/live/v1_4/risk/entry_sizing.h"
#include "orvik_trader/live/v1_4/risk/load_day.h"
#include "orvik_trader/live/v1_4/sessions/wakeup_plan.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "orvik_trader/live/v1_4/state/state_files.h"
#include "orvik_trader/live/v1_4/state/week_state.h"
#include "orvik_trader/live/v1_4_v2/eastern_clock.h"
#include "orvik_trader/symbols.h"
#include "orvik_trader/text.h"

namespace orvik::app::runner {

namespace {

namespace fs = std::filesystem;

// ---- small readings that count a failure as the safe answer

bool frozen_now() noexcept {
  try {
    return live::is_frozen();
  } catch (...) {
    return false;
  }
}

bool connection_failure(const std::exception& e) noexcept {
  try {
    return broker::is_ibkr_connection_error(e);
  } catch (...) {
    return false;
  }
}

std::string resolved_wake_time(const RunnerOptions& options) {
  if (options.wake_time) return *options.wake_time;
  return options.eth_stop_monitor ? options.eth_premarket_start : std::string("09:00");
}

live::Date eastern_today(Clock& clock) { return eastern_date(clock.utc_now()); }

std::string hhmm(live::TimeOfDay t) {
  return fmt::format("{:02}:{:02}", static_cast<long long>(t.count() / 60), static_cast<long long>(t.count() % 60));
}

// "Sat 2026-07-11".
std::string weekday_and_date(const live::Date& d) {
  static constexpr std::array<const char*, 7> names = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  return std::string(names[date::weekday{date::sys_days{d}}.c_encoding()]) + " " + iso_date(d);
}

// The first `n` characters of a UTF-8 text, never cutting one in two.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

// Blocks until today's Eastern `target` (H:MM); at or after it, returns at once.
void wait_until(const RunnerOptions& options, Clock& clock, const Status& status, const std::string& target,
                std::string_view label) {
  const auto local = to_eastern(clock.utc_now()).get_local_time();
  const auto midnight = date::floor<date::days>(local);
  const SysTime at = from_eastern(midnight + live::parse_hhmm(target));
  if (clock.utc_now() >= at) return;
  _sleep_until_dt(at, static_cast<double>(options.heartbeat_seconds), status, label, clock);
}

// A phase guarded on its own. A connection failure leaves the day when `raise_connection`;
// every other failure (all of them without it) goes to `report`.
template <typename Body, typename Report>
void guarded(bool raise_connection, Body&& body, Report&& report) {
  try {
    body();
  } catch (const std::exception& e) {
    if (raise_connection && connection_failure(e)) throw;
    report(e);
  } catch (...) {
    report(std::runtime_error("unknown failure"));
  }
}

// A risk_alert whose emit failure is one status line.
void alert(const live::V13Config& config, Clock& clock, const Status& status, std::string_view level,
           const std::string& message, std::string_view failed_emit) noexcept {
  try {
    live::emit_event(config, clock, "risk_alert", message, json{{"alert_level", level}});
  } catch (const std::exception& e) {
    if (!failed_emit.empty()) say(status, fmt::format(fmt::runtime(failed_emit), e.what()));
  } catch (...) {
    if (!failed_emit.empty()) say(status, fmt::format(fmt::runtime(failed_emit), "unknown failure"));
  }
}

// A pass's gateway maker from the day's one, bound to `clock`; empty (the real gateway)
// when the day has none.
live::BrokerFactory on_clock(
    const std::function<std::unique_ptr<broker::IBKRBroker>(const Settings&, Clock&)>& make, Clock& clock) {
  if (!make) return {};
  Clock* c = &clock;
  return [make, c](const Settings& settings) { return make(settings, *c); };
}

}  // namespace

RthMonitorHooks runner_rth_monitor_hooks(Clock& clock, RthMonitorHooks h) {
  Clock* c = &clock;
  if (!h.service_user_flatten)
    h.service_user_flatten = [c](const RunnerOptions& o, const live::V13Config& config,
                                 const std::optional<Settings>& settings, const Status& status,
                                 std::string_view context) {
      return _service_user_flatten(o, config, settings, status, context, *c);
    };
  if (!h.run_full_stop_check)
    h.run_full_stop_check = [c, make = h.make_broker](const RunnerOptions& o, const live::V13Config& config,
                                                      const BuildZone& build_zone,
                                                      const std::optional<Settings>& settings, const Status& status) {
      ConnectionNotices notices;
      notices.ok = [&o, &status, c](std::string_view context) { _note_connection_ok(o, status, context, *c); };
      notices.lost = [&o, &status, c](std::string_view context, const std::exception& failure) {
        _alert_connection_lost(o, status, context, failure, *c);
      };
      _run_full_stop_check(o, config, build_zone, settings, status, *c, notices, on_clock(make, *c));
    };
  if (!h.poll_kill_switch)
    h.poll_kill_switch = [c](const Status& status, std::string_view context) {
      return _poll_kill_switch(status, context, *c);
    };
  if (!h.alert_entries_blocked)
    h.alert_entries_blocked = [c](const Status& status, const std::optional<std::string>& account) {
      return _alert_entries_blocked(status, account, *c);
    };
  if (!h.reconcile_user_watchlist_if_changed)
    h.reconcile_user_watchlist_if_changed = [c](const RunnerOptions& o, const live::V13Config& config,
                                                const BuildZone& build_zone, const std::optional<Settings>& settings,
                                                const Status& status, std::optional<fs::file_time_type> last_mtime) {
      return _reconcile_user_watchlist_if_changed(o, config, build_zone, settings, status, last_mtime, *c);
    };
  if (!h.clamp_new_entries_to_zero) h.clamp_new_entries_to_zero = _clamp_new_entries_to_zero;
  if (!h.probe_live_quotes_once)
    h.probe_live_quotes_once = [c](const RunnerOptions& o, const live::V13Config& config, broker::IBKRBroker& broker,
                                   const Status& status) { _probe_live_quotes_once(o, config, broker, status, *c); };
  if (!h.alert_connection_lost)
    h.alert_connection_lost = [c](const RunnerOptions& o, const Status& status, std::string_view context,
                                  const std::exception& failure) {
      _alert_connection_lost(o, status, context, failure, *c);
    };
  if (!h.note_connection_ok)
    h.note_connection_ok = [c](const RunnerOptions& o, const Status& status, std::string_view context) {
      _note_connection_ok(o, status, context, *c);
    };
  return h;
}

void _migrate_rollover_state_if_needed(const RunnerOptions& options, const Status& status, Clock& clock) noexcept {
  try {
    if ((options.session_date && !options.session_date->empty()) || options.week_dir) return;
    const std::optional<fs::path> active = live::v1_4::read_active_week_dir(options.active_week_state);
    if (!active) return;
    const std::optional<fs::path> previous = live::find_previous_state_week(*active);
    if (!previous) return;
    std::vector<std::string> said;
    const Status collect = [&](std::string_view line) {
      said.emplace_back(line);
      say(status, line);
    };
    if (live::migrate_rollover_state(*previous, *active, collect, clock) && !said.empty()) {
      try {
        live::emit_event(make_config(options), clock, "reconcile", said.back(), json{{"alert_level", "important"}});
      } catch (...) {
        // The status lines already carry the news; the event is a copy for the window.
      }
    }
  } catch (const std::exception& e) {
    say(status, fmt::format("rollover state migration skipped ({}); the stop check's reconcile remains the backstop.",
                            e.what()));
  } catch (...) {
    say(status,
        "rollover state migration skipped (unknown failure); the stop check's reconcile remains the backstop.");
  }
}

bool _before_wake(const RunnerOptions& options, Clock& clock) noexcept {
  try {
    return options.use_ibkr && live::is_before(clock, resolved_wake_time(options));
  } catch (...) {
    return false;
  }
}

namespace {

// The day's working values and its phases, in the order they run.
class TradingDay {
 public:
  TradingDay(RunnerOptions& options, const Status& status, Clock& clock, bool immediate,
             const TradingDayServices& services)
      : o_(options), status_(status), clock_(clock), immediate_(immediate), s_(services) {}

  int run() {
    if (!immediate_) return run_day();
    // A one-shot that is asked to stop (Ctrl-C, the window, a shutdown) finishes the broker
    // step it is in, whose result is saved as always, and ends at the next phase boundary:
    // killed mid-step it would leave an order out and the book unwritten.
    try {
      return run_day();
    } catch (const Interrupted&) {
      if (!sent_not_recorded_.empty()) {
        (void)day_result();
      } else {
        say(status_, fmt::format("!!! STOPPED by a signal {}; what it sent is recorded in the book and nothing "
                                 "after it ran. Check the positions and their stops in TWS, or run again.",
                                 done_.empty() ? std::string("before any order was sent") : "after the " + done_));
      }
      return 1;
    }
  }

 private:
  // Where a one-shot stops when it is asked to: after the phase just done.
  void phase_done(std::string phase) {
    done_ = std::move(phase);
    if (immediate_) raise_if_interrupted();
  }

  int run_day() {
    _migrate_rollover_state_if_needed(o_, status_, clock_);
    set_up();
    // Nothing is transmitted that could not be recorded afterwards.
    if (o_.send && o_.use_ibkr) live::require_state_writable(config_, clock_);
    announce_start();
    if (o_.stop_check_now) {
      const auto rows = stop_check(o_.send, {});
      say(status_, fmt::format("V1.4 stop check complete: {} row(s).", rows.size()));
      const auto bare = report_unconfirmed_stops(rows);
      if (bare.empty()) {
        phase_done("stop check");
        return 0;
      }
      std::string names;
      for (const auto& [symbol, why] : bare) {
        names += (names.empty() ? "" : ", ") + symbol;
        if (why.find("without a record") != std::string::npos) names += " (" + why + ")";
      }
      // A what-if pass places nothing: say so, and what the same check with --send does.
      const std::string what_if =
          o_.send ? ""
          : config_.risk_rules.auto_repair_missing_stop
              ? " This was a what-if run: it placed nothing; run --stop-check-now --send to place and confirm the "
                "missing stop(s), or place them in TWS."
              : " This was a what-if run: it placed nothing; automatic stop repair is off, so --send would not place "
                "them either: place them in TWS.";
      say(status_, fmt::format("ERROR: the stop check left {} position(s) without a confirmed protective stop: {}. "
                               "Check them in TWS now and place or confirm their stops.{}",
                               bare.size(), names, what_if));
      return 1;
    }
    read_remote_commands();
    const FreezeToday freeze = _freeze_today(clock_);
    if (freeze == FreezeToday::entries_only) {
      // A STOP read during today's session, before this run started (a restart, the
      // window reopened): only new entries stop; the positions are managed to the end.
      say(status_, fmt::format("V1.4 {} (account {}) \u2014 the STOP arrived during today's session: NO NEW POSITIONS "
                               "today; exits, stop verify/repair, the failsafe and de-risk trims all keep running. "
                               "The bot freezes COMPLETELY at the end of today's session.",
                               live::DEACTIVATED_MESSAGE, account_));
      o_.max_new_entries = 0;
      config_ = _clamp_new_entries_to_zero(config_);
      (void)_alert_entries_blocked(status_, account_, clock_);
    }
    if (freeze == FreezeToday::full) {
      say(status_, fmt::format("V1.4 {} (account {}). Trading AND position management are disabled \u2014 no stop "
                               "verify/repair, no failsafe, no extended-hours cover, no split screening, no exits. "
                               "Send 'START {}' to {} to re-enable.",
                               live::DEACTIVATED_MESSAGE, account_, account_, live::command_mailbox_address()));
      _alert_frozen_unmanaged(o_, status_, "session entry", clock_);
      return 0;
    }
    if (o_.use_ibkr && settings_ && !o_.skip_trading_day_check && !session_date_) {
      const live::Date today = eastern_today(clock_);
      if (!live::is_trading_day(today)) {
        say(status_, "V1.4 calendar: " + weekday_and_date(today) + " is not a trading day. V1.4 will not trade.");
        return 0;
      }
      if (s_.preflight) {
        s_.preflight(*settings_, status_);
      } else {
        broker::IBKRBrokerOptions gateway;
        gateway.clock = &clock_;
        broker::preflight_ibkr_or_raise(*settings_, status_, gateway);
      }
    }
    if (!session_date_) {
      materials();
      merge_watchlist();
    }
    phase_done("");
    if (!immediate_ && !session_date_) morning_and_regular_hours();
    decision_time_clamps();
    decision_cycle();
    phase_done("3:55 decision cycle");
    if (!o_.skip_after_close_maintenance && !session_date_) repair_only_scan();
    phase_done("post-decision stop scan");
    if (o_.skip_after_close_maintenance) return day_result();
    maintenance();
    phase_done("after-close maintenance");
    verify_stops();
    phase_done("after-close stop verify");
    if (!immediate_ && !session_date_ && o_.use_ibkr) {
      guarded(
          false, [&] { eth_monitor(o_.eth_after_hours_end); },
          [&](const std::exception& e) {
            say(status_, fmt::format("WARNING: after-hours ETH monitor failed ({}); positions remain protected by "
                                     "their GTC stops.",
                                     e.what()));
          });
    }
    return day_result();
  }

  // The day's last word: orders the broker took that the book does not record leave the day
  // failed, with one line that names them (the later passes' "not writable" lines only say
  // what those passes did not send).
  int day_result() {
    if (sent_not_recorded_.empty()) return 0;
    std::string names;
    for (const std::string& order : sent_not_recorded_) names += (names.empty() ? "" : ", ") + order;
    say(status_, fmt::format("!!! SENT BUT NOT RECORDED: the broker took {}, and the book in {} does not record "
                             "{} (its save failed). Make the state folder writable, check these orders and their "
                             "stops in TWS, then run the stop check (--stop-check-now --send) to take them back "
                             "into the book.",
                             names, config_.paths.state_path.parent_path().string(),
                             sent_not_recorded_.size() == 1 ? "it" : "them"));
    return 1;
  }

  // ---- set-up

  void set_up() {
    session_date_ = session_date_arg(o_);
    config_ = make_config(o_);
    // Working in a week that is not there would make an empty one and take the positions
    // under management in it.
    if (auto missing = live::v1_4::missing_week_folder_text(config_.paths.week_dir, o_.week_dir,
                                                            o_.active_week_state))
      throw ConfigError(*missing);
    if (o_.use_ibkr) settings_ = Settings::from_env(o_.env_file);
    _ensure_account_cached(o_, settings_, status_, clock_);
    config_ = _apply_market_hours(o_, config_, clock_, status_, session_date_);
    rebuild_zone_builder();
    kind_ = settings_ && settings_->is_live() ? "LIVE (REAL MONEY)" : "paper";
    if (const std::string notice = live::warn_if_alert_settings_damaged(); !notice.empty()) say(status_, notice);
    say(status_, "V1.4 week folder: " + config_.paths.week_dir.string());
    say(status_, std::string("V1.4 mode: ") + (o_.use_ibkr ? "IBKR" : "saved data") + " / " +
                     (o_.send ? "SEND orders - " + kind_ + " account" : std::string("what-if")));
    say(status_, "V1.4 sizing rule: " + live::describe_entry_risk_rule(config_.risk_rules));
    say(status_, "V1.4 AVWAP load day: " + live::describe_avwap_load_rule(config_.risk_rules));
  }

  void rebuild_config() {
    config_ = make_config(o_);
    rebuild_zone_builder();
  }

  void rebuild_zone_builder() { build_zone_ = make_zone_builder(config_, status_); }

  void announce_start() {
    if (!_claim_start_announcement(iso_date(eastern_today(clock_)))) return;
    const std::string mode = std::string(o_.use_ibkr ? "IBKR" : "no-IBKR") + " / " +
                             (o_.send ? "SEND orders on the " + kind_ + " account" : std::string("what-if"));
    if (_freeze_today(clock_) == FreezeToday::full) {
      std::string account;
      try {
        account = live::frozen_account();
      } catch (...) {
      }
      if (account.empty()) account = "YOUR-ACCOUNT";
      live::emit_event(
          config_, clock_, "startup_step",
          fmt::format("Bot started, but trading is DEACTIVATED \u2014 a super-user STOP is in force, so this session "
                      "ends immediately: it will NOT trade and will NOT manage positions (no stop verify/repair, no "
                      "failsafe, no extended-hours cover, no split screening, no exits). Each position keeps its "
                      "resting GTC stop AT THE BROKER. Mode would be {} once re-enabled \u2014 send 'START {}' to {}.",
                      mode, account, live::command_mailbox_address()),
          json{{"alert_level", "important"}});
      return;
    }
    live::emit_event(
        config_, clock_, "startup_step",
        fmt::format("Bot started \u2014 week {}, mode {}. Routine monitoring is now running: stop checks every {} min "
                    "during RTH (+ a 10s stop failsafe), an ETH stop monitor pre-market, and the daily account "
                    "summary at ~{}. Those routine ticks are silenced \u2014 you'll only be e-mailed when something "
                    "needs your attention.",
                    config_.paths.week_dir.filename().string(), mode, o_.stop_check_minutes, o_.daily_summary_time),
        json{{"alert_level", "detail"}});
  }

  void read_remote_commands() { account_ = _read_remote_commands(s_.check_email_commands, status_); }

  // ---- materials and watchlist

  void materials() {
    if (weekly_materials_ready(config_, clock_, o_.weekly_build_time)) return;
    if (o_.materials_readonly) {
      alert(config_, clock_, status_, "important",
            "V1.4-Risky: weekly materials missing/stale and this deployment is materials-READONLY (the main bot "
            "builds them). No entries this session until the main bot's weekly build completes. Open positions remain "
            "protected (stops rest at the broker; stop checks run normally).",
            "");
      say(status_,
          "V1.4-Risky: weekly materials missing/stale; consumer deployment will not build. Skipping entries this "
          "session.");
      o_.max_new_entries = 0;
      config_ = _clamp_new_entries_to_zero(config_);
      return;
    }
    const live::Date src_friday = live::watchlist_source_friday(live::now_et(clock_), o_.weekly_build_time);
    say(status_, fmt::format("V1.4 weekly materials missing or stale \u2014 auto-rebuilding (watchlist + zones); "
                             "point-in-time data through Fri {}.",
                             iso_date(src_friday)));
    live::emit_event(config_, clock_, "startup_step", "Weekly materials missing/stale; auto-rebuilding before decision cycle");
    try {
      live::WeeklyBuildOptions build;
      build.as_of = src_friday;
      build.universe = o_.universe;
      build.user_watchlist = o_.user_watchlist;
      build.status = status_;
      build.config = &config_;
      build.hub_wait_minutes = 0.0;
      build.clock = &clock_;
      if (s_.weekly_build) {
        (void)s_.weekly_build(build);
      } else {
        (void)live::run_weekly_build_v1_4(build);
      }
    } catch (const std::exception& e) {
      say(status_, fmt::format("WARNING: weekly auto-rebuild failed ({}); proceeding with existing materials.", e.what()));
      alert(config_, clock_, status_, "detail", fmt::format("Weekly auto-rebuild failed: {}", e.what()), "");
    } catch (...) {
      say(status_, "WARNING: weekly auto-rebuild failed (unknown failure); proceeding with existing materials.");
      alert(config_, clock_, status_, "detail", "Weekly auto-rebuild failed: unknown failure", "");
    }
    // The build moves the active-week pointer, also when it fails after installing the bundle.
    // The session's rollover ran before it: the book and risk state follow into the new week
    // now, before anything of this session reads or checks positions there (an empty book
    // would adopt every position as opened outside the bot, and keep that for good).
    _migrate_rollover_state_if_needed(o_, status_, clock_);
    rebuild_config();
    // A build that says it succeeded may still leave the week unready (an older bundle, a
    // failed zone step): entries wait until the materials can be verified.
    config_ = _clamp_if_materials_still_stale(o_, config_, status_, "session", clock_);
  }

  void merge_watchlist() {
    try {
      if (s_.reconcile_user_watchlist) {
        s_.reconcile_user_watchlist(config_, build_zone_, status_);
      } else {
        (void)live::reconcile_user_watchlist(config_, clock_, o_.user_watchlist, status_, build_zone_);
      }
      rebuild_config();
    } catch (const std::exception& e) {
      say(status_, fmt::format("WARNING: user-watchlist reconcile failed ({}); proceeding with existing watchlist.",
                               e.what()));
    } catch (...) {
      say(status_, "WARNING: user-watchlist reconcile failed (unknown failure); proceeding with existing watchlist.");
    }
  }

  // ---- engine passes through the day's gateway maker

  // The positions the book manages that the pass left without a confirmed stop, each said
  // on the console with the pass's reason. With the broker off nothing can be confirmed, so
  // nothing is judged.
  std::vector<std::pair<std::string, std::string>> report_unconfirmed_stops(
      const std::vector<live::V13StopCheck>& rows) {
    std::vector<std::pair<std::string, std::string>> bare;
    if (!o_.use_ibkr) return bare;
    live::ManagedBook book;
    try {
      book = live::load_v13_state(config_.paths.state_path, clock_);
    } catch (const std::exception& e) {
      say(status_, fmt::format("ERROR: the position book could not be read after the stop check ({}).", e.what()));
      bare.emplace_back("(the book)", e.what());
      return bare;
    }
    for (const auto& [symbol, position] : book) {
      if (position.quantity <= 0) continue;
      bool settled = false;  // protected, sold, or no longer held
      std::string why;
      for (const live::V13StopCheck& r : rows) {
        if (normalize_symbol(r.symbol) != normalize_symbol(symbol)) continue;
        const std::string action = ascii_upper(r.action);
        // A skipped row settles the position only when the position is gone (its stop filled,
        // or the broker holds no long of it); any other skip left it unchecked.
        const bool gone = action == "SKIP" && (r.reason.find("FILLED") != std::string::npos ||
                                               r.reason.find("no live IBKR long position") != std::string::npos);
        // A pass cut short (no bars) still verifies the resting stop and says so.
        const bool verified = r.reason.find("stop VERIFIED at the broker") != std::string::npos;
        // A repair placed or found the covering stop (its record is checked below).
        const bool repaired = action == "REPAIR" && (r.reason.starts_with("auto-repair: repaired") ||
                                                     r.reason.starts_with("auto-repair: covered"));
        if (action == "OK" || gone || verified || repaired || ((action == "REPAIR" || action == "SELL") && r.approved)) {
          settled = true;
        } else if (!r.reason.empty()) {
          why = r.reason;
        }
      }
      if (settled) continue;
      if (why.empty()) why = "the stop check did not reach it";
      say(status_, fmt::format("!!! NO CONFIRMED STOP: {} ({} sh) -- {}.", symbol, position.quantity, why));
      bare.emplace_back(symbol, why);
    }
    // A stop this pass placed that the book does not record (its write failed, or the book
    // read back as missing) works at the broker without a record: the next pass could take
    // it for someone else's or place a second one.
    std::set<std::string> told;
    for (const live::V13StopCheck& r : rows) {
      if (r.order_id.empty() || r.order_id == "n/a" || ascii_upper(r.action) != "REPAIR") continue;
      const std::string symbol = normalize_symbol(r.symbol);
      if (!told.insert(symbol).second) continue;
      const auto it = book.find(symbol);
      if (it != book.end() && trim(it->second.stop_order_id) == r.order_id) continue;
      const std::string why = fmt::format("stop order {} is working at the broker without a record in the book ({})",
                                          r.order_id, config_.paths.state_path.string());
      say(status_, fmt::format("!!! STOP NOT RECORDED: {} ({} sh) -- {}.", symbol, r.quantity, why));
      std::erase_if(bare, [&](const auto& b) { return b.first == symbol; });
      bare.emplace_back(symbol, why);
    }
    return bare;
  }

  std::vector<live::V13StopCheck> stop_check(bool transmit, live::StopCheckOptions options) {
    if (s_.make_broker) options.make_broker = on_clock(s_.make_broker, clock_);
    options.session_date = session_date_;
    const Settings* settings = settings_ ? &*settings_ : nullptr;
    if (s_.stop_safety_check) return s_.stop_safety_check(config_, o_.use_ibkr, transmit, settings, status_, build_zone_, options);
    return live::run_stop_safety_check_v1_4(config_, o_.use_ibkr, transmit, settings, status_, build_zone_, nullptr,
                                            clock_, options);
  }

  void eth_monitor(const std::string& until) {
    live::EthMonitorCall call;
    call.use_ibkr = o_.use_ibkr;
    call.transmit = o_.send;
    call.settings = settings_;
    call.status = status_;
    call.until_time = until;
    call.make_broker = s_.make_broker;
    if (s_.eth_stop_monitor) {
      s_.eth_stop_monitor(config_, call);
    } else {
      live::run_eth_stop_monitor_v1_4(config_, call, clock_);
    }
  }

  // ---- the morning and regular hours

  void morning_and_regular_hours() {
    if (_before_wake(o_, clock_)) {
      const std::string wake = resolved_wake_time(o_);
      say(status_, "V1.4 started before the " + wake + " ET wake -- waiting for it before the pre-market routine.");
      wait_until(o_, clock_, status_, wake, "V1.4 pre-market wake");
    }
    const bool rth_open = live::is_rth_open(live::now_et(clock_));
    if (o_.use_ibkr) {
      const std::string label = rth_open ? "Startup: stop verify/repair (RTH already open)"
                                         : "Pre-market: data availability + stop verify/repair (alert-only)";
      say(status_, "V1.4 " + ascii_lower(label) + ".");
      live::emit_event(config_, clock_, "startup_step", label);
      guarded(
          true,
          [&] {
            live::StopCheckOptions premarket;
            premarket.premarket = true;
            (void)stop_check(o_.send, premarket);
          },
          [&](const std::exception& e) {
            say(status_, fmt::format("WARNING: pre-market check failed ({}); positions remain protected by their GTC "
                                     "stops.",
                                     e.what()));
            alert(config_, clock_, status_, "important",
                  fmt::format("Pre-market stop check FAILED ({}) \u2014 stop verify/repair did not run; positions rely "
                              "on their resting GTC stops at the open. VERIFY in TWS.",
                              e.what()),
                  "");
          });
      guarded(
          true, [&] { eth_monitor(o_.stop_monitor_start); },
          [&](const std::exception& e) {
            say(status_, fmt::format("WARNING: pre-market ETH monitor failed ({}); positions remain protected by their "
                                     "GTC stops.",
                                     e.what()));
            alert(config_, clock_, status_, "important",
                  fmt::format("Pre-market ETH monitor FAILED ({}) \u2014 NO extended-hours stop protection until the "
                              "09:30 open (GTC stops do not trigger outside RTH). VERIFY in TWS.",
                              e.what()),
                  "");
          });
    }
    if (live::is_before(clock_, o_.stop_monitor_start))
      wait_until(o_, clock_, status_, o_.stop_monitor_start, "V1.4 stop monitor start");

    const std::string scan_label =
        rth_open ? "Startup: initial stop check (RTH already open)" : "Pre-RTH: running initial stop/gap scan";
    try {
      live::emit_event(config_, clock_, "startup_step", scan_label);
    } catch (const std::exception& e) {
      say(status_, fmt::format("V1.4 startup_step GUI event write failed ({}); continuing into the stop/gap scan.",
                               e.what()));
    }
    say(status_, "V1.4 " + ascii_lower(scan_label) + " before the monitoring loop.");
    guarded(
        true, [&] { (void)stop_check(false, {}); },
        [&](const std::exception& e) {
          say(status_, fmt::format("WARNING: initial stop/gap scan failed ({}); continuing into the monitoring loop.",
                                   e.what()));
          alert(config_, clock_, status_, "important",
                fmt::format("Startup stop/gap scan FAILED ({}) \u2014 it did not run, but the session CONTINUES (RTH "
                            "failsafe + periodic stop checks + the 3:55 cycle are unaffected). Positions rely on their "
                            "resting GTC stops until the first periodic check. VERIFY in TWS.",
                            e.what()),
                "V1.4 startup scan risk_alert emit failed ({}); session continues.");
        });

    // The monitor's own passes open their gateways as every other pass of the day does.
    RthMonitorHooks given = s_.rth_monitor;
    if (!given.make_broker) given.make_broker = s_.make_broker;
    RthMonitorHooks hooks = runner_rth_monitor_hooks(clock_, given);
    config_ = _run_rth_monitor(o_, config_, build_zone_, settings_, status_, user_watchlist_mtime(o_), clock_, hooks);
    wait_until(o_, clock_, status_, o_.decision_time, "V1.4 3:55 decision cycle");
  }

  // ---- the decision

  void decision_time_clamps() {
    if (o_.send && frozen_now()) {
      say(status_, fmt::format("V1.4 {} (account {}) \u2014 STOP is active at decision time. NO NEW POSITIONS will be "
                               "opened, but the cycle CONTINUES so exits, excess-liquidity de-risk trims and all stop "
                               "work still run. The bot freezes COMPLETELY at the nightly super-user e-mail check. "
                               "Send 'START {}' to re-enable.",
                               live::DEACTIVATED_MESSAGE, account_, account_));
      if (config_.limits.max_new_entries_per_day > 0) {
        alert(config_, clock_, status_, "skip",
              "Kill-switch ACTIVE at the 3:55 decision cycle \u2014 new entries are clamped to 0, so NO NEW POSITIONS "
              "are opened today. Exits, excess-liquidity de-risk trims and all stop work still run; the bot freezes "
              "completely at the ~21:00 check.",
              "");
        (void)_alert_entries_blocked(status_, account_, clock_);
      }
      config_ = _clamp_new_entries_to_zero(config_);
    }
    (void)_service_user_flatten(o_, config_, settings_, status_, "pre-decision", clock_);
    config_ = _apply_user_pause_clamp(config_, status_, true, clock_);
    config_ = _apply_update_policy_clamp(config_, status_, clock_);
  }

  void decision_cycle() {
    guarded(
        true,
        [&] {
          live::DecisionCycleCall call;
          call.config = config_;
          call.use_ibkr = o_.use_ibkr;
          call.transmit = o_.send;
          call.session_date = session_date_;
          call.settings = settings_;
          call.status = status_;
          call.refresh_earnings = !o_.skip_earnings_refresh && !_hub_mode();
          call.block_unknown_earnings = !o_.allow_unknown_earnings;
          call.earnings_entry_blackout = o_.earnings_entry_blackout;
          call.build_zone = build_zone_;
          call.make_broker = s_.make_broker;
          const live::DecisionCycleResult result =
              s_.decision_cycle ? s_.decision_cycle(call) : live::run_decision_cycle_v1_4(call, clock_);
          const auto approved = std::count_if(result.decisions.begin(), result.decisions.end(),
                                              [](const live::SignalDecision& d) { return d.approved; });
          say(status_, "V1.4 3:55 market regime: " + result.market_regime.composite_regime_label);
          say(status_, "V1.4 risk mode: " + result.risk_assessment.mode);
          say(status_, fmt::format("V1.4 approved orders: {}", approved));
          say(status_, "V1.4 report: " + result.html_report.string());
          sent_not_recorded_ = result.sent_not_recorded;
        },
        [&](const std::exception& e) {
          say(status_, fmt::format("WARNING: the 3:55 decision cycle ABORTED ({}); no new orders. Continuing with the "
                                   "post-decision stop scan, after-close maintenance, stop verify and the after-hours "
                                   "ETH monitor.",
                                   e.what()));
          alert(config_, clock_, status_, "important",
                fmt::format("Today's 3:55 decision could NOT run ({}: {}). No new positions were opened today. Your "
                            "open positions keep their stops and are still being managed \u2014 the bot continues with "
                            "its normal after-close checks. Nothing to do; if this repeats tomorrow, check that TWS is "
                            "logged in and this PC has internet access.",
                            error_kind(e), first_chars(e.what(), 160)),
                "V1.4 decision-abort risk_alert emit failed ({}); the session continues.");
        });
  }

  void repair_only_scan() {
    say(status_, "V1.4 post-decision: running stop consistency scan (repair-only).");
    guarded(
        true,
        [&] {
          live::StopCheckOptions repair;
          repair.repair_only = true;
          (void)stop_check(o_.send, repair);
        },
        [&](const std::exception& e) {
          say(status_, fmt::format("WARNING: post-decision stop consistency scan failed ({}); after-close maintenance, "
                                   "the stop verify and the ETH monitor still run \u2014 positions rely on their "
                                   "resting GTC stops.",
                                   e.what()));
          alert(config_, clock_, status_, "important",
                fmt::format("Post-decision stop scan FAILED ({}) \u2014 a just-filled BUY's stop may be unrepaired. "
                            "The session CONTINUES: the after-close stop verify still runs. VERIFY in TWS.",
                            e.what()),
                "V1.4 post-decision scan risk_alert emit failed ({}); the session continues.");
        });
  }

  // ---- after the close: every failure is reported and the night goes on

  void maintenance_failed(const std::exception& e) {
    say(status_, fmt::format("WARNING: after-close maintenance failed ({}); continuing to the after-close stop verify "
                             "and the extended-hours ETH monitor.",
                             e.what()));
    alert(config_, clock_, status_, "important",
          fmt::format("After-close maintenance FAILED ({}) \u2014 the report was not produced, but the after-close stop "
                      "verify and the extended-hours ETH monitor still run. Check the weekly materials.",
                      e.what()),
          "V1.4 maintenance risk_alert emit failed ({}); the session continues.");
  }

  void maintenance() {
    const live::Date day = session_date_ ? *session_date_ : eastern_today(clock_);
    bool exists = false;
    bool looked = false;
    guarded(
        false,
        [&] {
          exists = live::v13_maintenance_report_for_date(config_, day).has_value();
          looked = true;
        },
        [&](const std::exception& e) { maintenance_failed(e); });
    if (!looked) return;
    if (exists && !o_.force_maintenance) {
      say(status_, "V1.4 after-close maintenance report already exists; skipping rebuild, continuing to stop verify + "
                   "ETH monitor.");
      return;
    }
    if (!immediate_ && !session_date_ && live::is_before(clock_, o_.maintenance_time)) {
      const live::TimeOfDay close = live::_session_close_time(day);
      if (o_.eth_stop_monitor && o_.use_ibkr && close < live::parse_hhmm(o_.maintenance_time)) {
        const std::string close_text = hhmm(close);
        wait_until(o_, clock_, status_, close_text, "V1.4 RTH close (ETH cover start)");
        say(status_, "V1.4 close-gap ETH cover: monitoring extended-hours quotes " + close_text + " -> " +
                         o_.maintenance_time + " ET (GTC stops do NOT trigger after " + close_text + ").");
        guarded(
            false, [&] { eth_monitor(o_.maintenance_time); },
            [&](const std::exception& e) {
              say(status_, fmt::format("WARNING: close-gap ETH cover failed ({}); positions are unwatched until the "
                                       "after-hours monitor starts. GTC stops do not trigger outside RTH.",
                                       e.what()));
            });
      }
      wait_until(o_, clock_, status_, o_.maintenance_time, "V1.4 after-close maintenance");
    }
    guarded(
        false,
        [&] {
          live::MaintenanceOptions run;
          run.use_ibkr = o_.use_ibkr;
          run.session_date = session_date_;
          run.settings = settings_;
          run.status = status_;
          run.force = o_.force_maintenance;
          run.clock = &clock_;
          const fs::path report = s_.after_close_maintenance ? s_.after_close_maintenance(config_, run)
                                                             : live::run_after_close_maintenance_v1_4(config_, run);
          say(status_, "V1.4 maintenance report: " + report.string());
        },
        [&](const std::exception& e) { maintenance_failed(e); });
  }

  void verify_stops() {
    live::emit_event(config_, clock_, "startup_step", "After-close: verifying GTC stop orders on IBKR");
    guarded(
        false,
        [&] {
          live::StopVerifyOptions verify;
          verify.use_ibkr = o_.use_ibkr;
          verify.settings = settings_;
          verify.status = status_;
          verify.transmit = o_.send;
          verify.clock = &clock_;
          const std::vector<live::V13StopCheck> rows =
              s_.verify_stops ? s_.verify_stops(config_, verify) : live::verify_v13_stops_after_close(config_, verify);
          const auto alerts = std::count_if(rows.begin(), rows.end(), [](const live::V13StopCheck& r) {
            return r.action == "ALERT" || r.action == "ERROR";
          });
          if (alerts > 0) {
            say(status_, fmt::format("V1.4 after-close stop verify: {} alert(s) \u2014 check gui_events.jsonl for "
                                     "details.",
                                     alerts));
          } else {
            say(status_, fmt::format("V1.4 after-close stop verify: all {} stop(s) confirmed OK.", rows.size()));
          }
        },
        [&](const std::exception& e) {
          say(status_, fmt::format("WARNING: after-close stop verify failed ({}); continuing to the extended-hours ETH "
                                   "monitor \u2014 positions rely on their resting GTC stops meanwhile.",
                                   e.what()));
          alert(config_, clock_, status_, "important",
                fmt::format("After-close GTC stop verification FAILED ({}) \u2014 stops were NOT confirmed for "
                            "tonight, but the extended-hours ETH monitor still runs. VERIFY in TWS.",
                            e.what()),
                "V1.4 after-close verify risk_alert emit failed ({}); the session continues.");
        });
  }

  RunnerOptions& o_;
  const Status& status_;
  Clock& clock_;
  const bool immediate_;
  const TradingDayServices& s_;

  std::optional<live::Date> session_date_;
  live::V13Config config_;
  std::optional<Settings> settings_;
  BuildZone build_zone_;
  std::string kind_ = "paper";
  std::string account_;
  std::vector<std::string> sent_not_recorded_;
  std::string done_;  // the last phase a one-shot finished
};

}  // namespace

int run_daily_session(RunnerOptions& options, const Status& status, Clock& clock, bool immediate,
                      const TradingDayServices& services) {
  return TradingDay(options, status, clock, immediate, services).run();
}

}  // namespace orvik::app::runner

#include "orvik_trader/app/runner/dispatch.h"

#include <exception>
#include <iostream>
#include <ostream>
#include <string>

#include <fmt/format.h>

#include "orvik_trader/app/runner/config_builders.h"
#include "orvik_trader/app/runner/exit_codes.h"
#include "orvik_trader/app/runner/flatten_service.h"
#include "orvik_trader/app/runner/kill_switch.h"
#include "orvik_trader/app/runner/frozen_monitor.h"
#include "orvik_trader/app/runner/loop.h"
#include "orvik_trader/app/runner/trading_day.h"
#include "orvik_trader/app/runner/wake_cycle.h"
#include "orvik_trader/app/support/diagnostics.h"
#include "orvik_trader/app/support/support_file.h"
#include "orvik_trader/app/support_logs.h"
#include "orvik_trader/app/updates/check.h"
#include "orvik_trader/app/updates/install.h"
#include "orvik_trader/app/updates/manifest.h"
#include "orvik_trader/app/zone_build.h"
#include "orvik_trader/config.h"
#include "orvik_trader/env.h"
#include "orvik_trader/error.h"
#include "orvik_trader/interrupt.h"
#include "orvik_trader/live/alerts/remote_control.h"
#include "orvik_trader/live/alerts/settings.h"
#include "orvik_trader/live/user_controls.h"
#include "orvik_trader/live/v1_4/book/watchlist_merge.h"
#include "orvik_trader/live/v1_4/engine.h"
#include "orvik_trader/live/v1_4/state/config.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "orvik_trader/live/v1_4/state/week_state.h"
#include "orvik_trader/live_acknowledgment.h"
#include "orvik_trader/program_info.h"
#include "orvik_trader/text.h"

namespace orvik::app::runner {
namespace {

// The updater waits this long for the programs it replaces to exit.
constexpr double UPDATE_WAIT_SECONDS = 60.0;

std::string failure_text(const std::exception& e) { return fmt::format("{}: {}", error_kind(e), e.what()); }

// Lines of the commands that run before the status line exists: plain, at once.
Status console_status(std::ostream& out) {
  return [&out](std::string_view line) {
    out << line << "\n";
    out.flush();
  };
}

// A failure said once more on standard error, in one line, with where the details are.
void tell_failure(std::ostream& err, std::string_view what, bool logged) {
  err << PROGRAM_NAME << ": " << what;
  if (logged) err << " (details: " << daily_log_path(RUNNER_LOG_NAME).string() << ")";
  err << "\n";
  err.flush();
}

// Remembers the last line said, so that a refusal reported through the status can be
// repeated on standard error.
Status remembering(const Status& status, std::string& last) {
  return [status, &last](std::string_view line) {
    last = std::string(line);
    status(line);
  };
}

void print_json(std::ostream& out, const json& value) {
  out << dump_json(value, JsonStyle{.indent = 1, .ensure_ascii = true, .sort_keys = false}) << "\n";
  out.flush();
}

int support_bundle(const RunnerOptions& options, std::ostream& out, std::ostream& err) {
  fs::path target = *options.support_bundle;
  if (trim(target.string()).empty()) target = unused_bundle_path(default_bundle_dir() / default_bundle_name());
  json diag = _diag_dict(options.env_file);
  try {
    const BundleResult result = build_bundle(target, diag, BUNDLE_DAYS, MAX_TOTAL_BYTES, BundleMaker::Runner);
    out << fmt::format(
        "support file saved: {} ({} files, {} KB). Nothing was sent anywhere - attach it to an e-mail to support.\n",
        result.path.string(), result.files, result.bytes / 1024);
    return 0;
  } catch (const std::exception& e) {
    err << "support file could NOT be saved: " << failure_text(e) << "\n";
    return 1;
  }
}

int acknowledge_live_risk(const RunnerOptions& options, std::ostream& err, Clock& clock) {
  std::optional<std::string> account;
  try {
    account = Settings::from_env(options.env_file).account;
  } catch (const std::exception& e) {
    err << "Cannot read the configured account from orvik.env (" << e.what() << ").\n";
    return 1;
  }
  return run_interactive_acknowledgment(account, clock);
}

json check_result_json(const updates::CheckResult& r) {
  json j = json::object();
  j["checked"] = r.checked;
  j["version"] = r.version;
  j["staged"] = r.staged;
  if (r.policy) {
    j["policy"] = json{{"frozen", r.policy->frozen},
                       {"unfrozen", r.policy->unfrozen},
                       {"entries_off", r.policy->entries_off},
                       {"reason", r.policy->reason}};
  } else {
    j["policy"] = nullptr;
  }
  if (!r.error.empty()) j["error"] = r.error;
  return j;
}

int check_update_now(std::ostream& out, std::ostream& err, Clock& clock) {
  if (trim(updates::update_url()).empty()) {
    err << "no update URL in this build (it was built without an update URL) - nothing to check\n";
    return 2;
  }
  try {
    updates::CheckOptions check;
    check.account = live::resolve_account();
    check.force = true;
    check.clock = &clock;
    const updates::CheckResult result = updates::on_wake(console_status(out), check);
    print_json(out, check_result_json(result));
    if (!result.error.empty()) {
      err << "update check FAILED: " << result.error << "\n";
      return 1;
    }
    if (!result.checked) {
      err << "update check: nothing was checked (see the lines above)\n";
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    err << "update check FAILED: " << e.what() << "\n";
    return 1;
  }
}

int flatten_now(const RunnerOptions& options, const Status& status, Clock& clock) {
  const live::V13Config config = make_config(options);
  std::optional<Settings> settings;
  if (options.use_ibkr) settings = Settings::from_env(options.env_file);
  try {
    live::user_controls::request_flatten("user (Orvik Trader FLATTEN)");
  } catch (const std::exception& e) {
    status(std::string("FLATTEN could not be recorded (") + e.what() + "); attempting anyway.");
  }
  const live::FlattenExecutable gate = live::flatten_is_executable_now(clock);
  if (!gate.may_run) {
    status("V1.4 FLATTEN armed but NOT executed now: " + gate.reason +
           ". New entries are STOPPED; the bot will close every position at market shortly after the next 09:30 "
           "open (start the bot / keep it running).");
    try {
      live::emit_event(config, clock, "risk_alert",
                       "FLATTEN is ARMED (" + gate.reason +
                           "). Nothing was sold yet \xe2\x80\x94 every open position keeps its protective stop "
                           "overnight, and no new positions will be opened. Orvik Trader will close everything at "
                           "market shortly after the next 09:30 ET open, as long as the bot is running and TWS is "
                           "logged in then. To cancel, press CANCEL FLATTEN in Orvik Trader.",
                       json{{"alert_level", "important"}});
    } catch (const std::exception& e) {
      status(std::string("V1.4 FLATTEN alert could not be written (") + e.what() + ").");
    }
    return 0;
  }
  _clear_flatten_retry_timer();
  const bool acted = _service_user_flatten(options, config, settings, status, "FLATTEN one-shot", clock);
  status(acted ? "V1.4 FLATTEN one-shot finished." : "V1.4 FLATTEN one-shot: nothing to do.");
  return 0;
}

int build_next_week(const RunnerOptions& options, const Status& status, Clock& clock) {
  if (options.materials_readonly) {
    status(
        "V1.4-Risky: Build-Next-Week REFUSED \xe2\x80\x94 this deployment is materials-readonly; run the build "
        "from the MAIN bot's GUI instead.");
    return 1;
  }
  live::WeeklyBuildOptions build;
  build.universe = options.universe;
  build.user_watchlist = options.user_watchlist;
  build.status = status;
  build.clock = &clock;
  const fs::path built = live::run_weekly_build_v1_4(build);
  status("V1.4 weekly build finished: " + built.string());
  return 0;
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + python_repr(names[i]);
  return out + "]";
}

int reconcile_watchlist_now(const RunnerOptions& options, const Status& status, Clock& clock) {
  try {
    const live::V13Config config = make_config(options);
    if (auto missing = live::v1_4::missing_week_folder_text(config.paths.week_dir, options.week_dir,
                                                            options.active_week_state))
      throw ConfigError(*missing);
    std::optional<Settings> settings;
    if (options.use_ibkr) settings = Settings::from_env(options.env_file);
    const BuildZone build_zone = make_zone_builder(config, status);
    status(
        "V1.4 one-shot: reconciling active watchlist with UserWatchlist.txt (add -> build 1d zones; remove -> "
        "close + delete zones).");
    const live::UserWatchlistReconcileResult result =
        live::reconcile_user_watchlist(config, clock, options.user_watchlist, status, build_zone);
    status(fmt::format("V1.4 user-watchlist reconcile done: added={} removed={} zones_built={} closed={} "
                       "zones_deleted={}.",
                       quoted_list(result.diff.to_add), quoted_list(result.diff.to_remove),
                       quoted_list(result.zones_built), quoted_list(result.closed), quoted_list(result.zones_deleted)));
    return 0;
  } catch (const std::exception& e) {
    status(std::string("ERROR: user-watchlist reconcile failed: ") + e.what());
    return 1;
  }
}

}  // namespace

std::optional<int> _second_deployment_guard(RunnerOptions& options, const Status& status, bool consumer,
                                            const std::optional<std::string>& sivra_env_file) {
  if (!consumer) return std::nullopt;
  const std::string named = sivra_env_file ? trim(*sivra_env_file) : std::string();
  bool env_exists = false;
  if (!named.empty()) {
    std::error_code ec;
    if (!fs::exists(named, ec)) {
      status("FATAL: SIVRA_ENV_FILE points at a missing file (" + named +
             ") \xe2\x80\x94 Settings would silently fall back to the MAIN account's .env. REFUSING to start.");
      return 2;
    }
    env_exists = true;
    options.env_file = named;
  }
  if (!(options.materials_readonly && env_exists)) {
    status(std::string("FATAL: SIVRA_STATE_SUBDIR is set (consumer deployment) but ") +
           (!options.materials_readonly ? "--materials-readonly is missing" : "SIVRA_ENV_FILE is not set") +
           ". Launch through the deployment's .bat, which sets the full identity. REFUSING to start.");
    return 2;
  }
  return std::nullopt;
}

std::optional<int> _run_one_shots(const RunnerOptions& options, std::ostream& out, std::ostream& err,
                                  Clock& clock) {
  if (options.diag) {
    print_json(out, _diag_dict(options.env_file));
    return 0;
  }
  if (options.support_bundle) return support_bundle(options, out, err);
  if (options.acknowledge_live_risk) return acknowledge_live_risk(options, err, clock);
  if (options.check_update_now) return check_update_now(out, err, clock);
  return std::nullopt;
}

std::optional<int> _run_one_shots(const RunnerOptions& options, std::ostream& out, Clock& clock) {
  return _run_one_shots(options, out, out, clock);
}

std::vector<std::string> settings_file_notes(const fs::path& env_file) {
  std::vector<std::string> notes;
  std::error_code ec;
  if (!fs::exists(env_file, ec)) {
    notes.push_back("NOTE: no settings file at " + env_file.string() +
                    " -- running on the defaults (paper profile tws-paper, 127.0.0.1:7497). Run Orvik Trader's "
                    "setup to write one.");
    return notes;
  }
  try {
    for (const UnknownSettingsKey& unknown : unknown_settings_keys(env_file))
      notes.push_back(unknown_settings_key_warning(env_file, unknown));
  } catch (const std::exception&) {
    // An unreadable file is reported by the settings loader itself, with what to do.
  }
  return notes;
}

int dispatch(RunnerOptions& options, std::ostream& out, std::ostream& err, Clock& clock) {
  // Said once per run, before anything reads the settings: a misspelt key would otherwise be
  // silently ignored, and a missing file silently means the defaults.
  const std::vector<std::string> notes = settings_file_notes(options.env_file);
  for (const std::string& note : notes) {
    err << note << "\n";
    (void)append_log_line(RUNNER_LOG_NAME, note);
  }
  err.flush();

  if (auto code = _run_one_shots(options, out, err, clock)) return *code;

  if (options.apply_update || options.rollback_update) {
    if (!options.install_dir) {
      err << usage_error_line(PROGRAM_NAME, "--install-dir is required") << "\n";
      return 2;
    }
    std::string last;
    const Status console = remembering(console_status(out), last);
    int code = 0;
    if (options.apply_update) {
      if (!options.staged_dir) {
        err << usage_error_line(PROGRAM_NAME, "--staged-dir is required") << "\n";
        return 2;
      }
      code = updates::apply_update(*options.install_dir, *options.staged_dir, options.relaunch, UPDATE_WAIT_SECONDS,
                                   console);
    } else {
      code = updates::rollback(*options.install_dir, options.relaunch, console);
    }
    if (code != 0) tell_failure(err, fmt::format("{} (exit {})", last.empty() ? "not done" : last, code), false);
    return code;
  }

  arm_hard_crash_dump("runner");
  options._orig_max_new_entries = options.max_new_entries;
  std::string last_said;
  const Status plain = status_factory(clock, out);
  const Status status = remembering(plain, last_said);
  // Lines said where no status reaches ("!!!" guards, warnings) carry its time stamp too.
  struct RestoreNotices {
    Status previous;
    ~RestoreNotices() { set_notice_sink(std::move(previous)); }
  } restore_notices{set_notice_sink(plain)};

  if (!options.wake_time) {
    options.wake_time = options.eth_stop_monitor ? options.eth_premarket_start : std::string("09:00");
    status("V1.4 wake time resolved to " + *options.wake_time + " ET (" +
           (options.eth_stop_monitor ? "ETH monitor on" : "ETH monitor off") + ").");
  }
  if (auto refused = _second_deployment_guard(options, status, live::v13_is_consumer_deployment(),
                                              env_get("SIVRA_ENV_FILE"))) {
    tell_failure(err, last_said, true);
    return *refused;
  }
  if (options.materials_readonly && !options.skip_after_close_maintenance) {
    options.skip_after_close_maintenance = true;
    status(
        "V1.4-Risky: --materials-readonly implies --skip-after-close-maintenance (the main bot owns all "
        "shared-materials writes; this deployment only consumes them).");
  }
  if (options.build_next_week_now) {
    const int code = build_next_week(options, status, clock);
    if (code != 0) tell_failure(err, last_said, true);
    return code;
  }
  // One run at a time sends orders for a data folder: a one-shot that can transmit holds the
  // folder's lock, as the loop does, until it ends.
  LoopSingleton folder_guard;
  if (!options.loop && options.send && options.use_ibkr) {
    folder_guard = _acquire_loop_singleton();
    if (folder_guard.state == LoopSingleton::State::held_elsewhere) {
      status("V1.4 one-shot: " + _folder_holder_text(folder_guard) +
             "; this run exits without sending any order.");
      tell_failure(err, last_said, false);
      return EXIT_LOOP_ALREADY_RUNNING;
    }
    if (folder_guard.state == LoopSingleton::State::unavailable) {
      status("V1.4 one-shot: the data folder's single-run guard is unavailable (" + folder_guard.error +
             "); this run exits without sending any order.");
      tell_failure(err, last_said, false);
      return EXIT_LOOP_GUARD_UNAVAILABLE;
    }
  }
  if (options.flatten_now) return flatten_now(options, status, clock);
  // A STOP read during today's session leaves the positions managed for the rest of the day.
  if ((options.stop_check_now || options.reconcile_user_watchlist_now) && _freeze_today(clock) == FreezeToday::full) {
    const std::string account = live::resolve_account();
    status("V1.4 " + std::string(live::DEACTIVATED_MESSAGE) + " (account " + account +
           "). Position management is disabled while frozen, so this one-shot request will NOT run \xe2\x80\x94 no "
           "stop check, no watchlist reconcile, no orders. Send 'START " + account + "' to " +
           live::command_mailbox_address() + " to re-enable.");
    (void)_alert_frozen_unmanaged(options, status, "one-shot request refused while frozen", clock);
    return 0;
  }
  if (options.reconcile_user_watchlist_now) {
    const int code = reconcile_watchlist_now(options, status, clock);
    if (code != 0) tell_failure(err, last_said, true);
    return code;
  }

  if (options.run_now || options.stop_check_now) {
    // Ctrl-C, the window's stop or a shutdown ends the one-shot between its broker steps,
    // with what it sent saved and one line, instead of killing it mid-step.
    install_interrupt_handlers();
    const int code = run_daily_session(options, status, clock, true);
    if (code != 0) tell_failure(err, last_said, true);
    return code;
  }

  WakeCycleHooks wake;
  wake.run_daily_session = [](RunnerOptions& o, const Status& say, bool immediate, Clock& c) {
    return run_daily_session(o, say, c, immediate);
  };
  wake.migrate_rollover_state = [](const RunnerOptions& o, const Status& say, Clock& c) {
    _migrate_rollover_state_if_needed(o, say, c);
  };
  if (options.loop) {
    install_interrupt_handlers();
    LoopHooks loop;
    loop.run_one_cycle = [&clock, wake](RunnerOptions& o, const Status& say) {
      return run_one_cycle(o, say, clock, wake);
    };
    const int code = run_loop(options, status, clock, loop);
    if (code != 0) tell_failure(err, last_said, true);
    return code;
  }
  const int code = run_one_cycle(options, status, clock, wake);
  if (code != 0) tell_failure(err, last_said, true);
  return code;
}

int dispatch(RunnerOptions& options, std::ostream& out, Clock& clock) { return dispatch(options, out, std::cerr, clock); }

}  // namespace orvik::app::runner

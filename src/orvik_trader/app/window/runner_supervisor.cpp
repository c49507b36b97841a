#include "orvik_trader/app/window/runner_supervisor.h"

#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <thread>

#include <fmt/core.h>

#include "orvik_trader/app/runner/exit_codes.h"
#include "orvik_trader/app/runner/loop.h"
#include "orvik_trader/app/setup_logic.h"
#include "orvik_trader/app/window/thread_mailbox.h"
#include "orvik_trader/error.h"
#include "orvik_trader/live/alerts/events.h"
#include "orvik_trader/live/alerts/remote_control.h"
#include "orvik_trader/live/alerts/settings.h"
#include "orvik_trader/live/market_calendar.h"
#include "orvik_trader/live/service_clock.h"
#include "orvik_trader/paths.h"
#include "orvik_trader/platform/platform.h"

namespace orvik::app::window {

namespace {

QString q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

bool has_option(const std::vector<std::string>& options, std::string_view name) {
  return std::find(options.begin(), options.end(), name) != options.end();
}

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string words_line(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

std::string rstrip(std::string s) {
  while (!s.empty() && (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r'))) s.pop_back();
  return s;
}

}  // namespace

std::vector<std::string> mode_options(bool send) { return {send ? "--send" : "--what-if"}; }

std::vector<std::string> eth_options(bool monitor_on, std::string_view mode) {
  if (!monitor_on) return {"--no-eth-stop-monitor"};
  return {"--eth-stop-monitor", "--eth-stop-mode", std::string(mode)};
}

std::vector<std::string> loop_options(bool send, bool eth_on, std::string_view eth_mode) {
  return joined(joined(mode_options(send), eth_options(eth_on, eth_mode)), {"--loop"});
}

std::vector<std::string> run_now_options(bool send) {
  return joined(mode_options(send), {"--run-now", "--skip-after-close-maintenance"});
}

std::vector<std::string> stop_check_options(bool send) { return joined({"--stop-check-now"}, mode_options(send)); }

std::vector<std::string> sync_watchlist_options(bool send) {
  return joined(mode_options(send), {"--reconcile-user-watchlist-now"});
}

std::vector<std::string> flatten_options(bool send) { return joined({"--flatten-now"}, mode_options(send)); }

std::optional<std::vector<std::string>> split_shell_words(std::string_view text, std::string* error) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote == '\'') {
      if (c == '\'') quote = 0;
      else word += c;
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= text.size()) {
        if (error) *error = "No escaped character";
        return std::nullopt;
      }
      const char n = text[i + 1];
      if (quote == '"' && n != '"' && n != '\\') {
        word += c;  // a backslash in double quotes escapes only a quote or a backslash
      } else {
        word += n;
        ++i;
      }
      in_word = true;
      continue;
    }
    if (quote == '"') {
      if (c == '"') quote = 0;
      else word += c;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      in_word = true;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    word += c;
    in_word = true;
  }
  if (quote != 0) {
    if (error) *error = "No closing quotation";
    return std::nullopt;
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

// One child and what the window knows about it.
struct RunnerSupervisor::Run {
  std::vector<std::string> options;
  std::function<void()> on_exit;
  std::unique_ptr<platform::ChildProcess> child;
  std::thread watcher;
  bool stopped_by_window = false;
  bool ended = false;
};

RunnerSupervisor::RunnerSupervisor(std::vector<std::string> program, Clock& clock, LineSink sink, Notifier notify,
                                   QObject* parent)
    : QObject(parent),
      program_(std::move(program)),
      clock_(clock),
      sink_(std::move(sink)),
      notify_(std::move(notify)),
      mailbox_(std::make_shared<ThreadMailbox>(this)) {
  scheduler_ = [this](std::chrono::milliseconds delay, std::function<void()> fn) {
    QTimer::singleShot(delay, this, std::move(fn));
  };
}

RunnerSupervisor::~RunnerSupervisor() {
  mailbox_->close();
  for (auto& run : runs_) {
    if (run->child) run->child->kill();
  }
  for (auto& run : runs_) {
    if (run->watcher.joinable()) run->watcher.join();
  }
}

void RunnerSupervisor::set_scheduler(Scheduler scheduler) { scheduler_ = std::move(scheduler); }
void RunnerSupervisor::set_hooks(Hooks hooks) { hooks_ = std::move(hooks); }
void RunnerSupervisor::set_working_dir(fs::path dir) { working_dir_ = std::move(dir); }
void RunnerSupervisor::set_extra_args(std::string text) { extra_args_ = std::move(text); }

void RunnerSupervisor::log(const QString& line) {
  if (sink_) sink_(line);
}

bool RunnerSupervisor::alive() const {
  return current_ != nullptr && !current_->ended && current_->child->running();
}

std::string RunnerSupervisor::eastern_hhmm() {
  auto local = clock_.eastern_now().get_local_time();
  auto tod = date::make_time(std::chrono::floor<std::chrono::minutes>(local - date::floor<date::days>(local)));
  return fmt::format("{:02}:{:02} ET", tod.hours().count(), tod.minutes().count());
}

void RunnerSupervisor::refresh_foreign_loop() {
  try {
    // The window's own loop holds the guard itself; only one without a child is foreign.
    if (alive() || starting_ || !hooks_.loop_guard_holder) {
      foreign_loop_.reset();
      return;
    }
    const std::optional<long> was = foreign_loop_;
    foreign_loop_ = hooks_.loop_guard_holder();
    if (foreign_loop_ && !was) {
      log(q(fmt::format("A bot loop that this window did not start is running on this data folder{} and keeps "
                        "watching your positions; its output does not reach this Runtime Log. Press Stop Bot to stop "
                        "it, then Start Bot to run it from this window.",
                        *foreign_loop_ > 0 ? fmt::format(" (process {})", *foreign_loop_) : std::string())));
    } else if (!foreign_loop_ && was) {
      log("The bot loop that this window did not start has ended.");
    }
  } catch (...) {
    foreign_loop_.reset();
  }
}

bool RunnerSupervisor::start(const std::vector<std::string>& options, std::function<void()> on_exit) {
  if (hooks_.hold_start && hooks_.hold_start(options)) return false;
  if (!alive() && !starting_) {
    refresh_foreign_loop();
    if (foreign_loop_ && has_option(options, "--loop")) {
      // A second loop would only find the guard taken and exit; the one running watches on.
      log("Not starting the bot: a bot loop that this window did not start is already running on this data folder. "
          "Press Stop Bot to stop it first.");
      return false;
    }
  }
  // A one-shot is refused beside a running loop, the window's own or not.
  if (starting_ || alive() || foreign_loop_) {
    log("Runner is already active.");
    if (!has_option(options, "--loop") && hooks_.info_box) {
      hooks_.info_box("The bot is already running",
                      "The bot is running and does this automatically on its schedule.\n\n"
                      "Stop the bot first if you really need to run this by hand.");
    }
    return false;
  }
  starting_ = true;
  std::vector<std::string> argv = joined(program_, options);
  if (!extra_args_.empty()) {
    std::string why;
    auto extra = split_shell_words(extra_args_, &why);
    if (!extra) {
      log(q("REFUSING to start: SIVRA_EXTRA_RUNNER_ARGS is malformed (" + why +
            "). Fix the launcher .bat and relaunch."));
      starting_ = false;
      return false;
    }
    argv = joined(std::move(argv), *extra);
  }
  log(q("Starting: " + words_line(argv)));
  user_stopped_ = false;
  runner_send_ = has_option(options, "--send");

  auto run = std::make_unique<Run>();
  run->options = options;
  run->on_exit = std::move(on_exit);
  platform::ChildOptions child_options;
  child_options.working_dir = working_dir_;
  try {
    // The reader thread hands each line to the window thread; the child's two streams
    // come out as one log.
    run->child = std::make_unique<platform::ChildProcess>(
        argv, child_options, [mailbox = mailbox_, this](const std::string& line, bool) {
          mailbox->post([this, text = rstrip(line)] { log(q(text)); });
        });
  } catch (const std::exception& e) {
    starting_ = false;
    runner_send_ = std::nullopt;
    const std::string error = e.what();
    const std::string kind = [&]() -> std::string {
      if (auto* err = dynamic_cast<const Error*>(&e)) return err->kind();
      return "Error";
    }();
    log(q("Runner FAILED to start: " + error));
    const std::string message =
        "Orvik Trader's trading engine could NOT start (" + kind + ": " + error +
        "). Nothing is watching your positions — they keep only their regular-hours stop orders at IBKR. WHAT "
        "TO DO: if your antivirus quarantined a Orvik Trader file, restore/allow it; otherwise reinstall Orvik "
        "Trader, then press Start Bot.";
    try {
      if (notify_) notify_({message, "Trading engine could not start", true});
    } catch (...) {
    }
    if (hooks_.error_box) hooks_.error_box("Could not start the bot", q(message));
    return false;
  }
  Run* raw = run.get();
  raw->watcher = std::thread([mailbox = mailbox_, child = raw->child.get(), raw, this] {
    std::optional<int> code;
    while (!(code = child->wait_for(std::chrono::hours(1)))) {
    }
    mailbox->post([this, raw, c = *code] { child_ended(raw, c); });
  });
  runs_.push_back(std::move(run));
  current_ = raw;
  starting_ = false;
  emit runner_started();
  return true;
}

void RunnerSupervisor::guarded_start(const std::vector<std::string>& options) {
  log(QString::fromUtf8("Checking for administrator STOP/START commands…"));
  start_pending_ = true;
  check_commands_then([this, options] {
    start_pending_ = false;
    if (hooks_.before_start) hooks_.before_start();
    start(options);
  });
}

void RunnerSupervisor::check_commands_then(std::function<void()> then) {
  auto check = hooks_.command_check;
  std::thread([mailbox = mailbox_, check, then = std::move(then), this] {
    auto post_line = [mailbox, this](const std::string& line) {
      mailbox->post([this, line] { log(q(line)); });
    };
    try {
      if (check) check(post_line);
    } catch (const std::exception& e) {
      post_line(std::string("remote-control check failed: ") + e.what());
    } catch (...) {
      post_line("remote-control check failed: unknown error");
    }
    mailbox->post(then);
  }).detach();
}

bool RunnerSupervisor::autostart_if_configured(const std::vector<std::string>& options) {
  bool on = false;
  try {
    on = hooks_.autostart_enabled && hooks_.autostart_enabled();
  } catch (...) {
    return false;  // a setting that cannot be read starts nothing
  }
  if (!on || alive() || starting_) return false;
  refresh_foreign_loop();
  if (foreign_loop_) {
    log("Auto-start: a bot loop that this window did not start is already running on this data folder; not "
        "starting a second one.");
    return false;
  }
  log("Auto-start: starting the bot (unattended mode). Untick 'Start the bot automatically' to disable.");
  guarded_start(options);
  return true;
}

void RunnerSupervisor::stop(bool by_user, std::chrono::milliseconds grace) {
  if (!alive()) {
    if (!foreign_loop_) return;
    if (by_user) user_stopped_ = true;
    stop_foreign_loop(grace);
    return;
  }
  if (by_user) user_stopped_ = true;
  Run* run = current_;
  run->stopped_by_window = true;
  // Asks politely and kills only once the grace is over.
  run->child->terminate(grace);
}

void RunnerSupervisor::stop_foreign_loop(std::chrono::milliseconds grace) {
  const long pid = *foreign_loop_;
  if (pid <= 0) {
    log("The bot loop that this window did not start cannot be stopped from here (its process id is unknown). "
        "Restart the PC, or end OrvikTraderRun in the task manager, then press Start Bot.");
    return;
  }
  log(q(fmt::format("Stopping the bot loop that this window did not start (process {})...", pid)));
  platform::signal_process(pid, false);
  // The wait is in real time, as the wait for the window's own child is: the clock the
  // supervisor keeps its books on may be a simulated one.
  const auto asked = std::chrono::steady_clock::now();
  while (platform::process_running(pid) && std::chrono::steady_clock::now() - asked < grace)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (platform::process_running(pid)) {
    platform::signal_process(pid, true);
    log(q(fmt::format("The bot loop (process {}) did not end in time and was killed.", pid)));
  } else {
    log(q(fmt::format("The bot loop (process {}) has ended.", pid)));
  }
  foreign_loop_.reset();
}

void RunnerSupervisor::stop_by_user(const std::string& reason) {
  if (!running()) return;
  log("Stopping the runner (user pressed Stop Bot)...");
  user_stopped_ = true;
  try {
    if (notify_) {
      notify_({"The Orvik Trader bot was stopped at " + eastern_hhmm() + " because " + reason +
                   ". Your open positions keep their regular-hours stop orders at IBKR, but nothing watches them "
                   "and no new trades happen until you open Orvik Trader and the bot starts again.",
               "Bot stopped (by you)", false});
    }
  } catch (...) {
  }
  stop(true);
  log("Runner stopped.");
}

void RunnerSupervisor::idle_tick() {
  try {
    refresh_foreign_loop();
    // A loop this window did not start watches the account as well as its own would.
    if (running() || starting_) {
      idle_since_.reset();
      return;
    }
    const double now = std::chrono::duration<double>(clock_.utc_now().time_since_epoch()).count();
    if (!idle_since_) {
      idle_since_ = now;
      return;
    }
    if (now - *idle_since_ < 1800.0) return;
    const auto local = clock_.eastern_now().get_local_time();
    const date::year_month_day today{date::floor<date::days>(local)};
    const std::string day = iso_date(today);
    if (day == idle_notice_day_) return;
    if (!hooks_.is_trading_day || !hooks_.is_trading_day(today)) return;
    const auto hour = date::make_time(local - date::floor<date::days>(local)).hours().count();
    if (hour < 4 || hour >= 16) return;
    if (!hooks_.autostart_enabled || !hooks_.autostart_enabled()) return;
    idle_notice_day_ = day;
    const std::string message =
        "Orvik Trader is open but the bot is NOT running (it has been stopped for 30+ minutes on a trading day). "
        "Nothing is watching your positions — they keep only their regular-hours stop orders at IBKR. WHAT TO DO: "
        "press Start Bot in Orvik Trader. If it will not start, make sure TWS is running and logged in, then try "
        "again.";
    log(q("SUPERVISOR: " + message));
    if (notify_) notify_({message, "Bot is not running", true});
  } catch (...) {
    // The heartbeat goes on; the next tick asks again.
  }
}

void RunnerSupervisor::child_ended(Run* run, int code) {
  run->ended = true;
  if (run->watcher.joinable()) run->watcher.join();
  log(q(fmt::format("Runner finished with exit code {}.", code)));
  if (!run->stopped_by_window) supervise(code, run->options);
  std::function<void()> on_exit = std::move(run->on_exit);
  if (current_ == run) current_ = nullptr;
  runs_.remove_if([run](const std::unique_ptr<Run>& r) { return r.get() == run; });
  if (on_exit) on_exit();
  emit runner_exited(code);
}

void RunnerSupervisor::supervise(int code, const std::vector<std::string>& options) {
  if (!has_option(options, "--loop")) return;
  if (code == runner::EXIT_LOOP_ALREADY_RUNNING) {
    log(q(fmt::format("SUPERVISOR: the bot did not start because another copy of it is already running for this "
                      "account (exit code {}). That copy keeps watching your positions; not restarting.",
                      code)));
    return;
  }
  if (code == runner::EXIT_LOOP_GUARD_UNAVAILABLE) {
    log(q(fmt::format("SUPERVISOR: the bot refused to start because it could not make sure it is the only copy "
                      "watching this account (exit code {}; it e-mailed the reason). Not restarting: a restart "
                      "would meet the same fault. Check the data folder, then press Start Bot.",
                      code)));
    return;
  }
  const double now =
      std::chrono::duration<double>(clock_.utc_now().time_since_epoch()).count();
  std::erase_if(restart_times_, [now](double t) { return now - t >= 3600.0; });
  const bool give_up = restart_times_.size() >= static_cast<std::size_t>(MAX_CRASH_RESTARTS_PER_HOUR);
  const std::string at = eastern_hhmm();
  std::string message;
  if (give_up) {
    message = fmt::format(
        "The Orvik Trader bot STOPPED unexpectedly at {} (exit code {}) and has already been restarted {} times in "
        "the last hour, so it will NOT be restarted again automatically. Nothing is watching your positions — they "
        "keep only their regular-hours stop orders at IBKR. WHAT TO DO: restart the PC, start TWS and log in, then "
        "open Orvik Trader and press Start Bot. If it stops again, contact support.",
        at, code, restart_times_.size());
  } else {
    message = fmt::format(
        "The Orvik Trader bot STOPPED unexpectedly at {} (exit code {}). Nothing is watching your positions right "
        "now — they keep their regular-hours stop orders at IBKR. It restarts by itself in 60 seconds; if you get "
        "this e-mail repeatedly, restart the PC and TWS, then open Orvik Trader.",
        at, code);
  }
  log(q("SUPERVISOR: " + message));
  try {
    if (notify_) {
      notify_({message,
               give_up ? "Bot stopped unexpectedly — NOT restarting" : "Bot stopped unexpectedly — restarting in 60 s",
               true});
    }
  } catch (const std::exception& e) {
    log(q(std::string("SUPERVISOR: could not e-mail (") + e.what() + ")."));
  }
  if (give_up) return;
  restart_times_.push_back(now);
  scheduler_(CRASH_RESTART_DELAY, [this, options] {
    if (user_stopped_ || alive() || starting_) return;
    log(QString::fromUtf8("SUPERVISOR: restarting the bot after the unexpected stop…"));
    guarded_start(options);
  });
}

RunnerSupervisor::Notifier default_runner_notifier() {
  return [](const RunnerSupervisor::Notice& notice) {
    live::NotificationOptions options;
    options.account = live::resolve_account();
    options.important = notice.important;
    options.subject_content = notice.subject_content;
    live::send_notification(notice.message, options);
  };
}

RunnerSupervisor::Hooks default_runner_hooks(QWidget* over, RunnerSupervisor::LineSink log) {
  RunnerSupervisor::Hooks hooks;
  hooks.command_check = [](const std::function<void(const std::string&)>& line) {
    live::check_email_commands(live::resolve_account(), [line](std::string_view text) { line(std::string(text)); });
  };
  QPointer<QWidget> owner(over);
  hooks.before_start = [owner, log] {
    if (!live::is_fully_frozen(iso_date(eastern_date(live::service_clock().utc_now())))) return;
    const std::string deactivated(live::DEACTIVATED_MESSAGE);
    QMessageBox::warning(owner, "Trading deactivated",
                         q(deactivated + "\n\nThe bot will run and watch for the administrator to re-enable it, but it "
                                         "will NOT trade until then.\n\n" + support_line()));
    if (log) {
      log(q(deactivated + " — starting in monitor-only mode (no trading) until the administrator sends a START "
                          "e-mail."));
    }
  };
  hooks.info_box = [owner](const QString& title, const QString& text) { QMessageBox::information(owner, title, text); };
  hooks.error_box = [owner](const QString& title, const QString& text) { QMessageBox::critical(owner, title, text); };
  hooks.is_trading_day = [](const date::year_month_day& d) { return live::is_trading_day(d); };
  hooks.autostart_enabled = [] { return autostart_enabled(); };
  hooks.loop_guard_holder = [] { return runner::loop_guard_holder(); };
  return hooks;
}

}  // namespace orvik::app::window

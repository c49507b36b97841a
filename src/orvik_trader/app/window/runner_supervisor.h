#pragma once
// The window's hold on the automation runner: it starts OrvikTraderRun as a child process
// from an argument list (never a shell line), hands every line the child prints to the
// Runtime Log, and watches the continuous loop. A loop that ends without the window having
// stopped it is restarted after a delay, at most five times in a rolling hour, with an
// e-mail each time; a loop that ends because another loop already holds the deployment's
// single-instance lock is only reported, never restarted or mailed about.
//
// Everything but the child's reader and the administrator's command check runs on the
// thread that owns the supervisor (the window thread); the workers hand their results back
// through a mailbox.
#include <QObject>
#include <QString>

class QWidget;

#include <chrono>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvik_trader/clock.h"

namespace orvik::app::window {

namespace fs = std::filesystem;

class ThreadMailbox;

inline constexpr int MAX_CRASH_RESTARTS_PER_HOUR = 5;
inline constexpr std::chrono::milliseconds CRASH_RESTART_DELAY{60000};
// How long a child asked to stop gets for its clean exit (its last status lines, the e-mail
// flush) before it is killed: Stop Bot and closing the window, and FLATTEN making way for
// its one-shot.
inline constexpr std::chrono::seconds RUNNER_STOP_GRACE{10};
inline constexpr std::chrono::seconds FLATTEN_STOP_GRACE{15};

// ---- The runner's options as the window passes them.
// "--send", or "--what-if" when orders are only previewed.
std::vector<std::string> mode_options(bool send);
// "--eth-stop-monitor --eth-stop-mode <mode>", or "--no-eth-stop-monitor".
std::vector<std::string> eth_options(bool monitor_on, std::string_view mode);
// The continuous loop: mode options, extended-hours options, "--loop".
std::vector<std::string> loop_options(bool send, bool eth_on, std::string_view eth_mode);
// The one-shot commands.
std::vector<std::string> run_now_options(bool send);
std::vector<std::string> stop_check_options(bool send);
std::vector<std::string> sync_watchlist_options(bool send);
std::vector<std::string> flatten_options(bool send);

// Words split as a shell would split them, without running one: blanks separate words,
// single and double quotes group them, a backslash escapes the next character (inside
// double quotes only before '"', '\\', '$' and '`'). None, with the reason in `error`,
// for an unclosed quote or a backslash at the end.
std::optional<std::vector<std::string>> split_shell_words(std::string_view text, std::string* error = nullptr);

class RunnerSupervisor : public QObject {
  Q_OBJECT

 public:
  // A Runtime Log line (window thread).
  using LineSink = std::function<void(const QString& line)>;
  // An e-mail to the investor. A throw is logged as "could not e-mail" by the supervisor's
  // restart notice and swallowed elsewhere.
  struct Notice {
    std::string message;
    std::string subject_content;
    bool important = true;
  };
  using Notifier = std::function<void(const Notice& notice)>;
  // Runs `fn` on the window thread after `delay` (a Qt timer unless a test hands its own).
  using Scheduler = std::function<void(std::chrono::milliseconds delay, std::function<void()> fn)>;

  struct Hooks {
    // On a worker thread before every guarded start: the administrator's STOP/START
    // e-mail check, reporting through the given log. A throw is logged; the start goes on.
    std::function<void(const std::function<void(const std::string&)>& log)> command_check;
    // On the window thread right before a guarded start: the warning when trading is
    // frozen (the loop starts anyway and keeps to the freeze itself).
    std::function<void()> before_start;
    // Message boxes (title, text); none: nothing is shown.
    std::function<void(const QString&, const QString&)> info_box;
    std::function<void(const QString&, const QString&)> error_box;
    // The idle notice's questions: whether a date is a trading day and whether the bot is
    // set to start by itself (read from the settings file each time). None: false.
    std::function<bool(const date::year_month_day&)> is_trading_day;
    std::function<bool()> autostart_enabled;
    // Asked first by every start (direct, guarded, restart): true when the window holds
    // the start back (a mode change is in progress); nothing is started then.
    std::function<bool(const std::vector<std::string>& options)> hold_start;
    // The process id of a loop that holds the data folder's loop guard (0 when its id
    // cannot be told); none when no loop holds it. None: never asked.
    std::function<std::optional<long>()> loop_guard_holder;
  };

  // `program`: the runner's command without options (runner_command()); `clock`: wall and
  // Eastern time of the restart bookkeeping and the messages.
  RunnerSupervisor(std::vector<std::string> program, Clock& clock, LineSink sink, Notifier notify,
                   QObject* parent = nullptr);
  ~RunnerSupervisor() override;  // a child still running is killed

  void set_scheduler(Scheduler scheduler);
  void set_hooks(Hooks hooks);
  void set_working_dir(fs::path dir);
  // The launcher's extra runner words (SIVRA_EXTRA_RUNNER_ARGS as read); appended after
  // the options of every start.
  void set_extra_args(std::string text);

  // The window's own child runs.
  bool alive() const;
  // A loop this window did not start holds the data folder's guard (left by a window that
  // ended abnormally, or started by hand): its process id, 0 when unknown. Looked at again
  // by refresh_foreign_loop().
  std::optional<long> foreign_loop() const { return foreign_loop_; }
  void refresh_foreign_loop();
  // The window's own child or a foreign loop runs: the bot is watching the account.
  bool running() const { return alive() || foreign_loop_.has_value(); }
  bool starting() const { return starting_; }
  // A guarded start waits for its command check or is spawning the child.
  bool start_pending() const { return start_pending_ || starting_; }
  bool user_stopped() const { return user_stopped_; }
  // Whether the running (or last) child got --send; none before the first start.
  std::optional<bool> runner_send() const { return runner_send_; }
  // Wall-clock seconds of the restarts made in the last hour (as last pruned).
  const std::vector<double>& restart_times() const { return restart_times_; }

  // Starts the runner with `options` now; `on_exit` runs on the window thread after the
  // supervisor has seen the child end. False when nothing was started.
  bool start(const std::vector<std::string>& options, std::function<void()> on_exit = {});
  // The administrator's command check on a worker thread, then the freeze warning and the
  // start.
  void guarded_start(const std::vector<std::string>& options);
  // The administrator's command check on a worker thread, then `then` on the window thread
  // (the freeze check when the window opens uses it with its own warning).
  void check_commands_then(std::function<void()> then);
  // The automatic start when the window opens: a guarded start of `options` when the bot is
  // set to start by itself and nothing runs or starts. False when nothing was started.
  bool autostart_if_configured(const std::vector<std::string>& options);
  // Stops the child for the window (Stop Bot, closing the window, FLATTEN): asks it to end
  // and kills it when it does not. The supervisor never restarts a child stopped so.
  // `by_user`: the investor asked, so a pending restart is dropped too. Blocks for up to
  // `grace` while the child ends by itself. Without a child of its own, a foreign loop is
  // asked to stop the same way.
  void stop(bool by_user = true, std::chrono::milliseconds grace = RUNNER_STOP_GRACE);
  // The investor's own stop (Stop Bot, closing the window): stop() and a detail-level
  // e-mail that says `reason` ("you pressed Stop Bot").
  void stop_by_user(const std::string& reason);

  // Called every second by the window's heartbeat: after 30 minutes without a child on a
  // trading day between 04:00 and 16:00 ET, with auto-start on, one important e-mail a day.
  void idle_tick();

 signals:
  void runner_started();
  // After the supervisor's step and the start's own on-exit step.
  void runner_exited(int code);

 private:
  struct Run;
  void log(const QString& line);
  void child_ended(Run* run, int code);
  void supervise(int code, const std::vector<std::string>& options);
  void stop_foreign_loop(std::chrono::milliseconds grace);
  std::string eastern_hhmm();

  std::vector<std::string> program_;
  Clock& clock_;
  LineSink sink_;
  Notifier notify_;
  Scheduler scheduler_;
  Hooks hooks_;
  std::optional<fs::path> working_dir_;
  std::string extra_args_;
  std::shared_ptr<ThreadMailbox> mailbox_;

  std::list<std::unique_ptr<Run>> runs_;
  Run* current_ = nullptr;
  bool starting_ = false;
  bool user_stopped_ = false;
  std::optional<bool> runner_send_;
  std::vector<double> restart_times_;
  std::optional<double> idle_since_;
  std::optional<long> foreign_loop_;
  std::string idle_notice_day_;
  bool start_pending_ = false;  // a guarded start waits for its command check
};

// The e-mails of the running program: send_notification for the configured account.
RunnerSupervisor::Notifier default_runner_notifier();
// The running program's hooks: the administrator's command check for the configured
// account, the freeze warning over `over` (also written to `log`), message boxes, the
// market calendar, the settings file's auto-start switch and the loop guard of the data
// folder.
RunnerSupervisor::Hooks default_runner_hooks(QWidget* over, RunnerSupervisor::LineSink log);

}  // namespace orvik::app::window

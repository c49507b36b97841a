#pragma once
// The investor's controls in the main window: Start/Stop Bot and the runner's supervision
// as the window drives it, the Go Live / Back to paper switch with the SEND / WHAT-IF
// banner and the header's mode chip, STOP TRADING / RESUME TRADING and FLATTEN / CANCEL
// FLATTEN.
//
// The window never places an order: a request goes into the user-controls file, which the
// running loop obeys, and a risk_alert event logs and mails it; the runner is started or
// restarted where a request needs it. Everything here runs on the window thread.
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <QObject>
#include <QTimer>
#include <QString>

#include "orvik_trader/app/window/runner_supervisor.h"
#include "orvik_trader/app/window/status_text.h"
#include "orvik_trader/app/window/updates_panel.h"
#include "orvik_trader/clock.h"

class QWidget;

namespace orvik::app::window {

class BotGui;
class StatusViews;

// The questions and boxes the controls show; tests hand their own.
struct Dialogs {
  std::function<void(const QString& title, const QString& text)> warning, information, error;
  // Yes/no; `warn_default_no`: warning icon and "no" as the default answer.
  std::function<bool(const QString& title, const QString& text, bool warn_default_no)> ask;
  // A line of text; none when the prompt was cancelled.
  std::function<std::optional<QString>(const QString& title, const QString& text)> ask_text;
};
// Message boxes over `over`.
Dialogs message_box_dialogs(QWidget* over);
// The width a typed-answer question wraps at.
inline constexpr int TEXT_PROMPT_WIDTH = 520;

// The Go Live and Back to paper dialogs; each returns whether it rewrote the settings.
// None: the switch tells the investor it is not available in this build.
struct ModeDialogs {
  std::function<bool(QWidget& window)> go_live;
  std::function<bool(QWidget& window)> back_to_paper;
};

// "FLAT, XYZ" (at most four names, then "and N more").
std::string unprotected_list(const std::vector<std::string>& symbols);
// The Stop Bot button's text. It promises protection only when the broker's listing shows a
// stop for every share held (`unprotected` empty); none: the window cannot tell.
std::string stop_button_text(bool foreign_loop, const std::optional<std::vector<std::string>>& unprotected);

class WindowControls : public QObject {
  Q_OBJECT
 public:
  // Connects to the window's request signals and takes over `runner`'s hooks (adding the
  // hold of starts during a mode change). `clock`: Eastern time of the FLATTEN timing and
  // of the notices.
  WindowControls(BotGui& gui, RunnerSupervisor& runner, RunnerSupervisor::Hooks hooks, Clock& clock, Dialogs dialogs,
                 ModeDialogs modes);

  // ---- runner options from the window's choices
  std::vector<std::string> _mode_args() const;
  std::vector<std::string> _eth_args() const;
  std::vector<std::string> _loop_args() const;

  // ---- supervision as the window drives it
  // The window's own child or a loop it did not start runs.
  bool _runner_alive() const;
  // Where the controls learn which held symbols lack a stop at the broker (the status views).
  void set_protection_view(std::function<std::optional<std::vector<std::string>>()> unprotected);
  // The one-shot run that applies the investor's watchlist picks now, in the window's mode.
  void _start_watchlist_sync();
  void _toggle_trading();
  void _stop_runner();
  void _on_close();
  void _update_trading_button();
  void _check_deactivation_on_open();
  void _toggle_autostart(bool on);

  // ---- mode switch and trading controls
  void _toggle_live_mode();
  void _update_mode_banner();
  void _update_mode_chip();
  void _user_event(const std::string& text, const std::string& level = "detail");
  void _toggle_pause();
  void _flatten();

  bool mode_switching() const { return _mode_switching; }
  const std::optional<std::vector<std::string>>& deferred_start() const { return _deferred_start; }
  RunnerSupervisor& runner() { return runner_; }

 private:
  bool hold_start(const std::vector<std::string>& options);
  std::optional<std::vector<std::string>> unprotected_symbols() const;
  bool settings_live() const;
  bool trading_live() const;
  void log(const std::string& line);
  void refresh_view();
  bool send_ticked() const;
  std::optional<bool> running_send() const;

  BotGui& gui_;
  RunnerSupervisor& runner_;
  Clock& clock_;
  Dialogs dialogs_;
  ModeDialogs modes_;

  bool _mode_switching = false;
  // Runs from a click on Start Bot until a double-click interval after the start: clicks
  // meanwhile are the rest of that click, not a request to stop.
  QTimer* _start_settle = nullptr;
  std::optional<std::vector<std::string>> _deferred_start;
  bool _chip_live = false;
  std::optional<ChipLook> _chip_shown;
  std::optional<std::tuple<bool, std::optional<bool>, bool>> _mode_key;
  std::function<std::optional<std::vector<std::string>>()> unprotected_;
};

// The Go Live / Back to paper dialogs of the packaged program.
ModeDialogs default_mode_dialogs();

// The running program's pieces on `gui`: the runner's supervisor (the install folder as its
// working folder, SIVRA_EXTRA_RUNNER_ARGS as its extra words), the controls, the status
// views with their timers, and the panels that answer to them once the layout exists (the
// version row, the watchlist and the e-mail alerts). All are children of the window.
void attach_window_controls(BotGui& gui, Clock& clock, ModeDialogs modes);
// The panels that answer to the controls and the views: the version row (with `services`)
// and the watchlist, put in their places on `gui` once the layout exists and refreshed with
// every view refresh. `end_program`: how the program ends with status 0 once the window has
// closed for an update's installer.
void attach_window_panels(BotGui& gui, Clock& clock, RunnerSupervisor& runner, WindowControls& controls,
                          StatusViews& views, UpdateServices services, std::function<void()> end_program);

}  // namespace orvik::app::window

/*
 * Carries out what the window's buttons and start-up signals ask for: starting and stopping the
 * trading loop, pausing entries, flattening, and changing between paper and live. BotGui emits a
 * signal, WindowControls asks the user through its Dialogs callbacks where a question is due, then
 * acts on the RunnerSupervisor or the saved user controls and repaints button, banner and chip.
 * While a mode dialog is open, hold_start parks any start the supervisor offers it, and the end of
 * the change replays or drops it. attach_window_controls builds supervisor, controls and status
 * views and joins them, so that the views' heartbeat keeps the trading button current. Panels are
 * filled at once if the layout exists, otherwise on layout_built.
 */
#include "orvik_trader/app/window/controls.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QInputDialog>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <algorithm>

#include <fmt/core.h>

#include "orvik_trader/app/setup_logic.h"
#include "orvik_trader/app/window/alert_panel.h"
#include "orvik_trader/app/window/go_live_dialogs.h"
#include "orvik_trader/app/window/header_bar.h"
#include "orvik_trader/app/window/main_window.h"
#include "orvik_trader/app/window/status_views.h"
#include "orvik_trader/config.h"
#include "orvik_trader/env.h"
#include "orvik_trader/paths.h"
#include "orvik_trader/app/window/theme.h"
#include "orvik_trader/app/window/theme_text.h"
#include "orvik_trader/app/window/updates_panel.h"
#include "orvik_trader/app/window/watchlist_panel.h"
#include "orvik_trader/error.h"
#include "orvik_trader/live/alerts/remote_control.h"
#include "orvik_trader/live/user_controls.h"
#include "orvik_trader/live/v1_4/sessions/flatten.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "orvik_trader/text.h"

namespace orvik::app::window {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// Takes the first list by value, so the caller's own list stays as it was. The order counts: the
// words of a come before those of b on the command line.
std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string error_text(const std::exception& e) { return e.what(); }

}  // namespace

// Names at most four symbols and counts the rest, so that a button label or question stays short.
// Six symbols A to F give "A, B, C, D and 2 more"; four give just the names, and an empty list
// gives "".
std::string unprotected_list(const std::vector<std::string>& symbols) {
  std::string out;
  const std::size_t shown = std::min<std::size_t>(symbols.size(), 4);
  for (std::size_t i = 0; i < shown; ++i) out += (i ? ", " : "") + symbols[i];
  if (symbols.size() > shown) out += fmt::format(" and {} more", symbols.size() - shown);
  return out;
}

// The order of the cases matters. A foreign loop is named before anything about stops; no value
// means the protection is unknown and gets the cautious wording; only a known, empty list may
// promise that the stops are in place. With the single symbol XYZ the label reads "XYZ has NO stop
// at IBKR — it is left unprotected", with two it turns to "have" and "they are".
std::string stop_button_text(bool foreign_loop, const std::optional<std::vector<std::string>>& unprotected) {
  if (foreign_loop) return "■ Stop Bot (a loop started by an earlier window is running)";
  if (!unprotected) return "■ Stop Bot (nothing watches your positions while it is stopped)";
  if (unprotected->empty()) return "■ Stop Bot (positions stay protected by their stops, but unwatched)";
  const bool one = unprotected->size() == 1;
  return "■ Stop Bot (" + unprotected_list(*unprotected) + (one ? " has" : " have") + " NO stop at IBKR — " +
         (one ? "it is" : "they are") + " left unprotected)";
}

// The callbacks hold the owner as a QPointer, so a box opened after that widget is gone gets a
// null parent instead of a dangling one.
Dialogs message_box_dialogs(QWidget* over) {
  QPointer<QWidget> owner(over);
  Dialogs d;
  d.warning = [owner](const QString& title, const QString& text) { QMessageBox::warning(owner, title, text); };
  d.information = [owner](const QString& title, const QString& text) {
    QMessageBox::information(owner, title, text);
  };
  d.error = [owner](const QString& title, const QString& text) { QMessageBox::critical(owner, title, text); };
  d.ask = [owner](const QString& title, const QString& text, bool warn_default_no) {
    // With warn_default_no the preselected button is No, so a stray Enter declines; the other form
    // preselects Yes. In both, any result but Yes counts as a refusal.
    if (warn_default_no)
      return QMessageBox::warning(owner, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
             QMessageBox::Yes;
    return QMessageBox::question(owner, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes) ==
           QMessageBox::Yes;
  };
  d.ask_text = [owner](const QString& title, const QString& text) -> std::optional<QString> {
    QInputDialog dialog(owner);
    dialog.setWindowTitle(title);
    dialog.setInputMode(QInputDialog::TextInput);
    dialog.setLabelText(text);
    // A long question (the FLATTEN prompt) wraps at a readable width: unwrapped it made the
    // dialog as wide as the screen.
    if (auto* label = dialog.findChild<QLabel*>()) {
      label->setWordWrap(true);
      // Equal minimum and maximum pin the width, so longer text makes the label taller rather than
      // wider.
      label->setMinimumWidth(TEXT_PROMPT_WIDTH);
      label->setMaximumWidth(TEXT_PROMPT_WIDTH);
    }
    // A cancelled prompt gives no value, which differs from an accepted empty text: _flatten
    // leaves silently on the first and says "Not confirmed" on the second.
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.textValue();
  };
  return d;
}

// Becomes a QObject child of gui, so Qt deletes it with the window. The connections use this as
// their context and end with it.
WindowControls::WindowControls(BotGui& gui, RunnerSupervisor& runner, RunnerSupervisor::Hooks hooks, Clock& clock,
                               Dialogs dialogs, ModeDialogs modes)
    : QObject(&gui), gui_(gui), runner_(runner), clock_(clock), dialogs_(std::move(dialogs)), modes_(std::move(modes)) {
  // Set before the hooks are moved into the supervisor, and in place of whatever the caller had
  // there, so that starts can be held during a mode change.
  hooks.hold_start = [this](const std::vector<std::string>& options) { return hold_start(options); };
  runner_.set_hooks(std::move(hooks));

  connect(&gui_, &BotGui::trading_toggle_requested, this, [this] { _toggle_trading(); });
  connect(&gui_, &BotGui::one_shot_requested, this, [this](const QStringList& args, bool guarded) {
    std::vector<std::string> words;
    for (const QString& a : args) words.push_back(a.toStdString());
    // A guarded one-shot takes the mode options first, a direct one after its command.
    if (guarded) runner_.guarded_start(joined(_mode_args(), words));
    else runner_.start(joined(words, _mode_args()));
  });
  connect(&gui_, &BotGui::autostart_toggled, this, [this](bool on) { _toggle_autostart(on); });
  connect(&gui_, &BotGui::close_requested, this, [this] { _on_close(); });
  connect(&gui_, &BotGui::deactivation_check_due, this, [this] { _check_deactivation_on_open(); });
  // The options are built when the signal arrives, so an automatic start follows the boxes as they
  // are ticked at that moment.
  connect(&gui_, &BotGui::autostart_due, this, [this] { runner_.autostart_if_configured(_loop_args()); });
  connect(&gui_, &BotGui::pause_toggle_requested, this, [this] { _toggle_pause(); });
  connect(&gui_, &BotGui::flatten_toggle_requested, this, [this] { _flatten(); });
  connect(&gui_, &BotGui::live_mode_toggle_requested, this, [this] { _toggle_live_mode(); });
  connect(&gui_, &BotGui::mode_banner_update_requested, this, [this] { _update_mode_banner(); });
  connect(&gui_, &BotGui::layout_built, this, [this] { _update_mode_banner(); });
  _start_settle = new QTimer(this);
  _start_settle->setSingleShot(true);
  // One double-click interval is the time in which _toggle_trading ignores further clicks after a
  // start.
  _start_settle->setInterval(QApplication::doubleClickInterval());
  // The command check before a start may take longer than the interval itself.
  connect(_start_settle, &QTimer::timeout, this, [this] {
    if (runner_.start_pending()) _start_settle->start();
  });
  connect(&runner_, &RunnerSupervisor::runner_started, this, [this] {
    // Counts the interval again from the moment the bot really started. Only a running timer is
    // renewed, so a start that did not come from the button does not lock the button.
    if (_start_settle->isActive()) _start_settle->start();
    QTimer::singleShot(200, this, [this] { _update_trading_button(); });
  });
  connect(&runner_, &RunnerSupervisor::runner_exited, this, [this](int) { _update_trading_button(); });
  // If the banner is already there, the layout was built earlier and its signal may be past, so
  // the first painting happens here.
  if (gui_.mode_banner != nullptr) _update_mode_banner();
}

void WindowControls::log(const std::string& line) { gui_._append_log(line); }

void WindowControls::refresh_view() { emit gui_.refresh_requested(); }

// Without the checkbox the answer is true, the same as ticked; the banner, the chip and the
// runner's mode options all follow this one answer.
bool WindowControls::send_ticked() const { return gui_.send_mode == nullptr || gui_.send_mode->isChecked(); }

// No value means that this window has no live child, so there is no running send mode to compare
// with the checkbox. A loop started elsewhere does not count here.
std::optional<bool> WindowControls::running_send() const {
  if (!runner_.alive()) return std::nullopt;
  return runner_.runner_send();
}

std::vector<std::string> WindowControls::_mode_args() const { return mode_options(send_ticked()); }

// Before the two controls exist the defaults are on and "controlled".
std::vector<std::string> WindowControls::_eth_args() const {
  const bool on = gui_.eth_on == nullptr || gui_.eth_on->isChecked();
  const std::string mode = gui_.eth_mode != nullptr ? gui_.eth_mode->currentText().toStdString() : "controlled";
  return eth_options(on, mode);
}

// Built afresh from the controls on each call. A caller that needs the same options later must
// keep the result, as _flatten does for its restart.
std::vector<std::string> WindowControls::_loop_args() const {
  return joined(joined(_mode_args(), _eth_args()), {"--loop"});
}

// True for a loop from another window as well, whereas runner_.alive() covers just this window's
// own child. Running without alive is how the button recognises a foreign loop.
bool WindowControls::_runner_alive() const { return runner_.running(); }

void WindowControls::set_protection_view(std::function<std::optional<std::vector<std::string>>()> unprotected) {
  unprotected_ = std::move(unprotected);
}

// No value means "not known": no view has been set yet, or it threw. Callers must keep that apart
// from an empty list, which says that no position lacks a stop.
std::optional<std::vector<std::string>> WindowControls::unprotected_symbols() const {
  try {
    if (unprotected_) return unprotected_();
  } catch (...) {
  }
  return std::nullopt;
}

void WindowControls::_start_watchlist_sync() { runner_.start(sync_watchlist_options(send_ticked())); }

// Called by the supervisor through its hook before a start; true tells it that the start has been
// taken over. One set of options is kept, so a second held start replaces the first.
// _toggle_live_mode collects it when the dialog returns.
bool WindowControls::hold_start(const std::vector<std::string>& options) {
  if (!_mode_switching) return false;
  _deferred_start = options;
  log("Not starting the bot yet: a Go Live / Back to paper change is in progress.");
  return true;
}

// ---- supervision

void WindowControls::_toggle_trading() {
  // A start in progress takes no second click: the second half of a double click on Start
  // Bot would otherwise meet the just-started bot and ask whether to stop it.
  if (runner_.start_pending() || _start_settle->isActive()) return;
  // A foreign loop counts as running too, so a click then offers to stop it instead of starting a
  // second one.
  if (_runner_alive()) {
    _stop_runner();
    return;
  }
  // Running before the supervisor is called, so that a runner_started signal arriving during the
  // call still finds an active timer to renew.
  _start_settle->start();
  runner_.guarded_start(_loop_args());
}

// Checks again that something runs, asks, and stops through stop_by_user. That marks the stop as
// the user's own, which a held start later looks at through user_stopped().
void WindowControls::_stop_runner() {
  if (!_runner_alive()) return;
  std::string text =
      "Stop the bot process?\n\nYour open positions keep their resting stop orders at IBKR, but NOTHING will watch "
      "them (no stop ratchets, no failsafe, no exits, no e-mails) until you start the bot again.";
  // The promise above does not hold for a position without a stop at the broker: say so.
  if (auto bare = unprotected_symbols(); bare && !bare->empty())
    text += "\n\n⚠ " + unprotected_list(*bare) + " " + (bare->size() == 1 ? "has" : "have") +
            " NO stop order at IBKR: once the bot stops, nothing protects " + (bare->size() == 1 ? "it." : "them.");
  text += "\n\nIf you only want to stop NEW trades, use STOP TRADING instead — it keeps the bot running.";
  // The question preselects No. With no ask callback the answer is No as well, so nothing is
  // stopped unasked.
  const bool yes = dialogs_.ask && dialogs_.ask(QStringLiteral("Stop the bot?"), q(text), true);
  if (!yes) return;
  runner_.stop_by_user("you pressed Stop Bot");
  _update_trading_button();
}

// Closing goes through three gates: no mode change in progress, consent if this window's own bot
// is running, and that bot stopped. Only then is close_confirmed called; an early return leaves
// the window open.
void WindowControls::_on_close() {
  // _toggle_live_mode is still on the stack at this point and goes on using the window once its
  // dialog returns, so the window must stay.
  if (_mode_switching) {
    if (dialogs_.information)
      dialogs_.information(QStringLiteral("Please wait"),
                           QStringLiteral("Orvik Trader is changing between paper and live. Close it once that is done."));
    return;
  }
  // Only the window's own child: a loop it did not start is not its to end on closing.
  if (runner_.alive()) {
    const bool yes =
        dialogs_.ask &&
        dialogs_.ask(QStringLiteral("Stop the bot and exit?"),
                     QStringLiteral("The bot is running.\n\nClosing this window STOPS it: your open positions keep "
                                    "their stop orders at IBKR, but nothing will watch them and no new trades happen "
                                    "until you open Orvik Trader again.\n\nTip: to keep the bot running, just "
                                    "minimize this window. Exit anyway?"),
                     true);
    if (!yes) return;
    // The bot is stopped before the window is let go, while the supervisor that owns the process
    // still exists.
    runner_.stop_by_user("you closed the Orvik Trader window");
  }
  gui_.close_confirmed();
}

// Runs on each heartbeat and after starts, exits and stops, so it has to be cheap and must not
// throw into the event loop. On an exception the button keeps its last text.
void WindowControls::_update_trading_button() {
  try {
    const bool running = _runner_alive();
    auto key = std::make_tuple(running, runner_.runner_send(), send_ticked());
    // Painting the banner reads the settings file, so it is done only when the running state, the
    // runner's send mode or the checkbox has changed since the last call. Ticking SEND while the
    // bot is stopped changes the third part and repaints once.
    if (!_mode_key || *_mode_key != key) {
      _mode_key = key;
      _update_mode_banner();
    }
    // Called on every pass because it does its own comparison and uses the live flag kept from the
    // last banner painting, without reading a file.
    _update_mode_chip();
    if (gui_.start_button == nullptr) return;
    if (running) {
      // This branch already knows that a loop runs, so a child that is not alive means the loop
      // belongs to someone else.
      gui_.start_button->setText(q(stop_button_text(!runner_.alive(), unprotected_symbols())));
      set_style(gui_.start_button, "Halt.TButton");
    } else {
      gui_.start_button->setText(QStringLiteral("▶ Start Bot (runs continuously)"));
      set_style(gui_.start_button, "Go.TButton");
    }
  } catch (...) {
  }
}

// The check runs as a callback after the supervisor has looked for commands, so a deactivation
// that has just come in is seen too. By then the window may be gone, hence the QPointer.
void WindowControls::_check_deactivation_on_open() {
  QPointer<WindowControls> self(this);
  runner_.check_commands_then([self] {
    if (self.isNull()) return;
    bool frozen = false;
    try {
      // A STOP of today's session leaves the positions managed today: nothing to warn of yet.
      frozen = live::is_fully_frozen(iso_date(eastern_date(self->clock_.utc_now())));
    } catch (...) {
    }
    // frozen starts as false, so a state that cannot be read brings up no warning.
    if (!frozen) return;
    const std::string deactivated(live::DEACTIVATED_MESSAGE);
    std::string support;
    // The support line is an extra: if it cannot be built it stays empty and the warning is shown
    // all the same.
    try {
      support = support_line(self->gui_.settings_path());
    } catch (...) {
    }
    if (self->dialogs_.warning)
      self->dialogs_.warning(QStringLiteral("Trading deactivated"),
                             q(deactivated + "\n\nTrading will NOT resume until the administrator re-enables it — "
                                             "reopening the app does not re-enable it.\n\n" + support));
    self->log(deactivated + " (shown on open).");
  });
}

void WindowControls::_toggle_autostart(bool on) {
  try {
    // Saved before it is logged, so the log does not announce a setting that failed to reach the
    // file.
    set_autostart(on, gui_.settings_path());
    log(on ? "Auto-start ON: the bot starts by itself whenever Orvik Trader opens."
           : "Auto-start OFF: you must press Start Bot after opening Orvik Trader.");
  } catch (const std::exception& e) {
    log("Could not save the auto-start setting: " + error_text(e));
  }
}

// ---- mode switch

bool WindowControls::settings_live() const {
  // The login the settings point at: the button and the chip name it even when live trading
  // is not allowed there, so a window connected to the live login never reads "paper".
  // Read from the file itself: the process's settings keep what was loaded first.
  try {
    const EnvMap values = read_env(gui_.settings_path(), nullptr);
    auto it = values.find("IBKR_PROFILE");
    // A file without IBKR_PROFILE counts as "tws-paper", so the result is false. An exception
    // while reading or parsing gives false as well.
    const std::string profile = it == values.end() ? "tws-paper" : trim(it->second);
    return profile_from_text(profile) == IBKRProfile::TWS_LIVE || profile_from_text(profile) == IBKRProfile::GATEWAY_LIVE;
  } catch (...) {
    return false;
  }
}

bool WindowControls::trading_live() const {
  // The mode the runner trades in: a live profile needs ALLOW_LIVE_TRADING as well.
  try {
    // Stricter than settings_live: with a live profile but live trading not allowed, settings_live
    // gives true and this gives false. _update_mode_banner passes that very difference on to the
    // banner.
    return current_mode(gui_.settings_path()) == "live";
  } catch (...) {
    return false;
  }
}

// Refuses while a loop runs, runs the dialog for the other mode with _mode_switching set, takes up
// the new settings if the dialog returned true, and last deals with a start that was held
// meanwhile. A false result means that nothing was rewritten, so the held start may still go
// ahead.
void WindowControls::_toggle_live_mode() {
  if (_runner_alive()) {
    if (dialogs_.warning)
      dialogs_.warning(QStringLiteral("Bot is running"),
                       QStringLiteral("Stop the bot first (■ Stop Bot), then change the mode, then start again."));
    return;
  }
  const bool live = trading_live();
  const auto& dialog = live ? modes_.back_to_paper : modes_.go_live;
  bool rewritten = false;
  // While this is set, hold_start parks starts, _on_close refuses to close and the update panel's
  // busy hook answers true.
  _mode_switching = true;
  try {
    if (dialog) {
      rewritten = dialog(gui_);
    } else if (dialogs_.information) {
      dialogs_.information(live ? QStringLiteral("Back to paper") : QStringLiteral("Go Live"),
                           QStringLiteral("Changing the mode is not available in this build."));
    }
  } catch (...) {
    // Cleared before the exception travels on; left set, it would hold every later start and keep
    // the window from closing.
    _mode_switching = false;
    throw;  // the window's callback-error handler reports it
  }
  _mode_switching = false;

  if (rewritten) {
    try {
      // The process keeps the settings it loaded first, so a rewritten file has to be taken up
      // explicitly. A failure is logged and the rest of the change still goes through.
      sync_process_env(gui_.settings_path());
    } catch (const std::exception& e) {
      log(std::string("Could not take up the new mode settings: ") + e.what());
    }
    // The rewritten settings may point at another host or port, so the window's copies are read
    // again.
    std::tie(gui_._ibkr_host, gui_._ibkr_port) = _load_ibkr_endpoint(gui_.settings_path());
    std::string mode = "paper";
    try {
      mode = current_mode(gui_.settings_path());
    } catch (...) {
    }
    log("Mode is now " + ascii_upper(mode) + " (settings rewritten). Start Trading to run in this mode.");
    _update_mode_banner();
  }

  std::optional<std::vector<std::string>> held = std::move(_deferred_start);
  // Moving from an optional leaves it holding a value. Without this reset the next mode change
  // would find the old start again and replay it.
  _deferred_start.reset();
  if (!held) return;
  // The held options were built before the change, so they are dropped rather than run in the new
  // mode.
  if (rewritten) {
    const std::string text =
        "An automatic bot start was waiting while you changed the mode, and it was cancelled so the bot does not "
        "start in the new mode without you. Press Start Bot when you are ready.";
    log(text);
    // The text is already in the log, so a message box that fails may be ignored.
    try {
      if (dialogs_.warning) dialogs_.warning(QStringLiteral("Start the bot again"), q(text));
    } catch (...) {
    }
    return;
  }
  // Started from the event loop, after this handler has returned. The user may have stopped the
  // bot, or another start may have come first in the meantime, so all three conditions are checked
  // at that moment. The options are copied into the lambda because held ends with this function.
  QTimer::singleShot(0, this, [this, options = *held] {
    if (runner_.user_stopped() || _runner_alive() || runner_.starting()) return;
    runner_.guarded_start(options);
  });
}

// Repaints button, chip and banner from the settings file. Each widget may still be missing, so
// the function can be called before the layout is built.
void WindowControls::_update_mode_banner() {
  const bool live = settings_live();
  if (gui_.mode_button != nullptr)
    gui_.mode_button->setText(live ? QStringLiteral("Back to paper…") : QStringLiteral("Go Live… (real money)"));
  // Kept for _update_mode_chip, which runs on each heartbeat and would otherwise have to read the
  // file each time.
  _chip_live = live;
  _update_mode_chip();
  if (gui_.mode_banner == nullptr) return;
  // The last argument is true when the settings name a live login but live trading is not allowed
  // there. A profile of tws-live without ALLOW_LIVE_TRADING gives live = true and trading_live() =
  // false, so true.
  const BannerLook look = mode_banner_look(send_ticked(), live, running_send(), live && !trading_live());
  gui_.mode_banner->setText(q(look.text));
  gui_.mode_banner->setStyleSheet(
      QStringLiteral("QLabel { font-family: \"%1\"; font-size: 10pt; font-weight: bold; padding: 4px 0px; "
                     "background-color: %2; color: %3; }")
          .arg(UI_FONT, q(look.background), q(look.colour)));
}

void WindowControls::_update_mode_chip() {
  try {
    const ChipLook chip = mode_chip_look(send_ticked(), _chip_live, running_send());
    // An unchanged chip is not set again, which keeps the heartbeat from restyling the header for
    // nothing.
    if (_chip_shown && *_chip_shown == chip) return;
    if (gui_.header == nullptr) return;
    gui_.header->set_mode(q(chip.text), q(chip.kind));
    // Remembered only after the header took it. With no header yet, or after an exception, the
    // next call tries again.
    _chip_shown = chip;
  } catch (...) {
  }
}

// ---- trading controls

void WindowControls::_user_event(const std::string& text, const std::string& level) {
  // Logged first, so the notice is in the window even if the event cannot be written.
  log(text);
  try {
    // The action itself is already saved when this runs, so a failure here is only logged and does
    // not undo it.
    live::emit_event(gui_.config_obj, clock_, "risk_alert", text, json{{"alert_level", level}});
  } catch (const std::exception& e) {
    log(std::string("(could not e-mail that notice: ") + e.what() + ")");
  }
}

// One button for both directions: the saved state decides whether the click resumes or stops new
// entries. Each direction asks first, saves, and only then reports.
void WindowControls::_toggle_pause() {
  bool paused = true;
  try {
    // paused starts as true, so if the state cannot be read the click leads to the resume
    // question.
    paused = live::user_controls::entries_paused();
  } catch (...) {
  }
  if (paused) {
    bool armed = false;
    try {
      armed = live::user_controls::flatten_requested();
    } catch (...) {
    }
    // Resuming is refused while a FLATTEN waits, because entries would reopen ahead of a sale of
    // everything. The user has to cancel the FLATTEN first.
    if (armed) {
      if (dialogs_.warning)
        dialogs_.warning(QStringLiteral("FLATTEN is armed"),
                         QStringLiteral("A FLATTEN is armed, so trading cannot be resumed yet.\n\nPress 'CANCEL the "
                                        "armed FLATTEN' first if you changed your mind."));
      return;
    }
    if (!dialogs_.ask || !dialogs_.ask(QStringLiteral("Resume trading?"),
                                       QStringLiteral("Allow the bot to open NEW positions again?\n\nIt resumes at "
                                                      "the next 15:55 ET decision cycle (nothing is bought right now)."),
                                       false))
      return;
    try {
      // A failed save returns from here, so no notice goes out about a change that did not happen.
      // The pause branch below keeps the same order.
      live::user_controls::resume_entries("user");
    } catch (const std::exception& e) {
      if (dialogs_.error)
        dialogs_.error(QStringLiteral("Could not save"),
                       q("RESUME was NOT saved: " + error_text(e) + "\n\nPlease try again."));
      return;
    }
    _user_event("RESUME TRADING pressed in Orvik Trader — the bot may open new positions again from the next 15:55 "
                "ET decision cycle.");
  } else {
    if (!dialogs_.ask ||
        !dialogs_.ask(QStringLiteral("STOP TRADING?"),
                      QStringLiteral("Stop opening NEW positions?\n\n• No new trades until you press RESUME TRADING.\n"
                                     "• Your open positions KEEP their protective stops and keep being managed (stops "
                                     "still ratchet up, the failsafe still runs, exits still happen).\n• The bot keeps "
                                     "running — do not close this window.\n\nTo close every position instead, use "
                                     "FLATTEN."),
                      false))
      return;
    try {
      live::user_controls::pause_entries("STOP TRADING pressed in Orvik Trader", "user");
    } catch (const std::exception& e) {
      if (dialogs_.error)
        dialogs_.error(QStringLiteral("Could not save"),
                       q("STOP TRADING was NOT saved: " + error_text(e) + "\n\nPlease try again."));
      return;
    }
    _user_event("STOP TRADING pressed in Orvik Trader — no new positions will be opened until RESUME TRADING is "
                "pressed. Open positions keep their stops and are still managed.");
  }
  // Reached only after a saved change; a declined question or a failed save has already returned.
  gui_._update_user_control_buttons();
  refresh_view();
}

// The button has two meanings. With a FLATTEN armed it offers to cancel it; otherwise it asks for
// the typed confirmation, saves the request, and then either leaves it for the next open or runs a
// one-shot at once.
void WindowControls::_flatten() {
  bool armed = false;
  try {
    armed = live::user_controls::flatten_requested();
  } catch (...) {
  }
  if (armed) {
    std::string at;
    try {
      json info = live::user_controls::flatten_request_info();
      if (info.is_object() && info.contains("requested_at") && info["requested_at"].is_string())
        at = info["requested_at"].get<std::string>();
    } catch (...) {
    }
    // The time is shown only if the request holds requested_at as text. A missing field, another
    // type or a failed read all end up as "?", and the cancel is still offered.
    if (at.empty()) at = "?";
    if (!dialogs_.ask || !dialogs_.ask(QStringLiteral("Cancel the armed FLATTEN?"),
                                       q("A FLATTEN was armed at " + at +
                                         " and has NOT run yet (the market was closed).\n\nCancel it? New entries stay "
                                         "STOPPED until you press RESUME TRADING."),
                                       false))
      return;
    try {
      // Cancels the FLATTEN alone. Entries stay paused, since nothing here calls resume_entries;
      // the user does that with the other button.
      live::user_controls::cancel_flatten("user");
    } catch (const std::exception& e) {
      if (dialogs_.error)
        dialogs_.error(QStringLiteral("Could not save"),
                       q("The cancel was NOT saved: " + error_text(e) + "\n\nPlease try again."));
      return;
    }
    _user_event("Armed FLATTEN was CANCELLED in Orvik Trader — nothing was sold; new entries stay STOPPED.");
    gui_._update_user_control_buttons();
    refresh_view();
    return;
  }

  // Market state and SEND tick are read once, so the wording of the prompt and the branch taken
  // after it rest on the same values.
  const live::FlattenExecutable when = live::flatten_is_executable_now(clock_);
  const bool open = when.may_run;
  const bool send = send_ticked();
  std::string timing = open ? "The market is OPEN — the sell orders go out IMMEDIATELY."
                            : "The market is CLOSED (" + when.reason +
                                  ") — the sells go out shortly after the next 09:30 ET open; until then every "
                                  "position keeps its protective stop. The bot must be running at that time.";
  std::string prompt = "This SELLS EVERY position at MARKET price, cancels their stops, and STOPS new entries.\n\n" +
                       timing;
  if (!send) prompt += "\n\n⚠ 'SEND orders to IBKR' is UNCHECKED: FLATTEN will only PREVIEW, nothing is sold.";
  prompt += "\n\nThis cannot be undone. Type   CLOSE ALL   to confirm:";
  std::optional<QString> answer =
      dialogs_.ask_text ? dialogs_.ask_text(QStringLiteral("FLATTEN — sell ALL positions"), q(prompt)) : std::nullopt;
  if (!answer) return;
  // Case and surrounding blanks are forgiven: " close all " becomes "CLOSE ALL" and passes, while
  // "close" or an empty answer does not.
  if (ascii_upper(trim(answer->toStdString())) != "CLOSE ALL") {
    if (dialogs_.information)
      dialogs_.information(QStringLiteral("Not confirmed"),
                           QStringLiteral("FLATTEN was NOT armed (you must type CLOSE ALL)."));
    return;
  }
  try {
    // Saved before any loop is stopped or started. If this fails the function returns and the bot
    // goes on as it was.
    live::user_controls::request_flatten("user (Orvik Trader FLATTEN button)");
  } catch (const std::exception& e) {
    if (dialogs_.error)
      dialogs_.error(QStringLiteral("Could not save"),
                     q("FLATTEN was NOT saved: " + error_text(e) + "\n\nPlease try again."));
    return;
  }
  gui_._update_user_control_buttons();

  if (!open) {
    _user_event("FLATTEN ARMED in Orvik Trader — the market is closed, so nothing is sold yet. Every position keeps "
                "its protective stop; the bot closes everything at market shortly after the next 09:30 ET open "
                "(keep the bot running and TWS logged in). New entries are STOPPED.",
                "important");
    if (dialogs_.information)
      dialogs_.information(QStringLiteral("FLATTEN armed"),
                           QStringLiteral("FLATTEN is ARMED. Nothing is sold while the market is closed.\n\nThe bot "
                                          "will sell everything at market shortly after the next 09:30 ET open — keep "
                                          "this window open (bot running) and TWS logged in. You will get an e-mail "
                                          "when it is done."));
    // The sale at the open is carried out by the running bot, so a loop is started if there is
    // none. One that already runs is left alone.
    if (!_runner_alive()) {
      log("Starting the bot so the armed FLATTEN can run at the open…");
      runner_.guarded_start(_loop_args());
    }
    refresh_view();
    return;
  }

  log("FLATTEN confirmed — closing every position at market now.");
  // The loop is stopped before the one-shot starts, so the two do not manage the same positions
  // side by side.
  if (_runner_alive()) {
    log("Stopping the continuous loop for the FLATTEN one-shot…");
    // Stopped by the window: the supervisor neither mails nor restarts this loop.
    runner_.stop(false, FLATTEN_STOP_GRACE);
  }
  // Taken now and copied into the callback, so the loop restarts with the options chosen at the
  // click, even if a box is changed during the sale.
  const std::vector<std::string> restart = _loop_args();
  QPointer<WindowControls> self(this);
  // The callback runs when the one-shot has finished, which may be after the window is gone, hence
  // the check on self. It starts the loop whether or not one was running before the click.
  runner_.start(flatten_options(send), [self, restart] {
    if (self.isNull()) return;
    self->gui_._update_user_control_buttons();
    self->refresh_view();
    self->log("FLATTEN one-shot finished — restarting the bot (new entries remain STOPPED).");
    self->runner_.guarded_start(restart);
  });
}

// Filled by position, so the two lambdas must keep the order of the fields in ModeDialogs. Their
// bool result is what _toggle_live_mode takes as "settings rewritten".
ModeDialogs default_mode_dialogs() {
  return {[](QWidget& window) { return run_go_live_dialog(&window); },
          [](QWidget& window) { return run_back_to_paper_dialog(&window); }};
}

// Fills the watchlist and update panels and ties them to the supervisor and the views. The lambdas
// keep clock, runner, controls and views as raw pointers, so these must live as long as the
// window's connections and panels; the window itself is held as a QPointer and checked.
void attach_window_panels(BotGui& gui, Clock& clock, RunnerSupervisor& runner_ref, WindowControls& controls_ref,
                          StatusViews& views_ref, UpdateServices services, std::function<void()> end_program) {
  QPointer<BotGui> window(&gui);
  RunnerSupervisor* runner = &runner_ref;
  WindowControls* controls = &controls_ref;
  StatusViews* views = &views_ref;
  Clock* time = &clock;
  // The Action Panel's banner and "Next:" line follow the supervisor at once, as the header
  // and the Start/Stop button do, not only at the next view refresh.
  // Queued: the supervisor is still inside its start or its exit step when it signals.
  QObject::connect(runner, &RunnerSupervisor::runner_started, views, [views] { views->_refresh_once(); },
                   Qt::QueuedConnection);
  QObject::connect(runner, &RunnerSupervisor::runner_exited, views, [views](int) { views->_refresh_once(); },
                   Qt::QueuedConnection);
  // Each view refresh hands the watchlist what it found and redraws the version line.
  auto refresh_panels = [window, views] {
    if (window.isNull()) return;
    // Either panel may be missing, so a view refresh that comes before the layout does nothing
    // here.
    if (window->watchlist_panel != nullptr)
      window->watchlist_panel->set_context(
          {window->config_obj.paths.watchlist_path, window->config_obj.paths.week_dir, views->held()});
    if (window->update_panel != nullptr) window->update_panel->refresh_version_line();
  };
  QObject::connect(views, &StatusViews::view_refreshed, &gui, refresh_panels);
  // The panels exist once the layout does; the views' first refresh may already be past.
  auto fill_panels = [window, time, runner, controls, refresh_panels, services = std::move(services),
                      end_program = std::move(end_program)] {
    if (window.isNull()) return;
    BotGui& g = *window;
    // The test for an existing panel lets fill_panels run again on a later layout_built without
    // adding a second one. The update panel below has the same guard.
    if (g.watchlist_frame != nullptr && g.watchlist_panel == nullptr) {
      WatchlistPanel::Hooks hooks;
      hooks.log = [window](const QString& line) {
        if (!window.isNull()) window->_append_log(line.toStdString());
      };
      // Asks running(), so the watchlist also takes account of a loop that this window did not
      // start.
      hooks.runner_alive = [runner] { return runner->running(); };
      hooks.start_sync = [controls] { controls->_start_watchlist_sync(); };
      hooks.report_failure = [window](std::exception_ptr error) {
        if (!window.isNull()) window->report_callback_exception(error);
      };
      g.watchlist_panel = new WatchlistPanel(*time, std::move(hooks), std::nullopt, g.watchlist_frame);
      // The frame must already have a layout. It is also the panel's parent, so Qt deletes the
      // panel with it.
      g.watchlist_frame->layout()->addWidget(g.watchlist_panel);
    }
    if (g.version_slot != nullptr && g.update_panel == nullptr) {
      UpdatePanel::Hooks hooks;
      hooks.log = [window](const QString& line) {
        if (!window.isNull()) window->_append_log(line.toStdString());
      };
      // The product is copied when the hook is made, so building the text needs no access to the
      // window.
      hooks.version_text = [product = g.product()](const VersionLine& line) {
        return q(version_text(line.version, line.staged, line.updated_from, line.updated_on, product));
      };
      hooks.set_header_version = [window](const QString& text) {
        if (!window.isNull() && window->header != nullptr) window->header->set_version(text);
      };
      hooks.busy = [runner, controls] { return runner->alive() || runner->starting() || controls->mode_switching(); };
      // Not the opposite of busy: during a mode change with no bot running, both answer true,
      // since only busy looks at the mode change.
      hooks.idle = [runner] { return !runner->alive() && !runner->starting(); };
      hooks.exit_for_update = [window, end_program] {
        // Goes straight to close_confirmed and so past the questions in _on_close. The program is
        // ended after that, if the caller gave a way to do it.
        if (!window.isNull()) window->close_confirmed();
        if (end_program) end_program();
      };
      // Hands out a copy of the window's current config on each call, or no value once the window
      // is gone.
      hooks.config = [window]() -> std::optional<live::V13Config> {
        if (window.isNull()) return std::nullopt;
        return window->config_obj;
      };
      g.update_panel = new UpdatePanel(*time, std::move(hooks), services, std::nullopt, g.version_slot);
      g.version_slot->layout()->addWidget(g.update_panel);
      g.update_panel->announce_update_once();
    }
    refresh_panels();
  };
  // action_text serves as the sign that the layout has been built. If it is still null, the signal
  // does the filling later.
  if (gui.action_text != nullptr) fill_panels();
  else QObject::connect(&gui, &BotGui::layout_built, &gui, fill_panels);
}

// Builds the parts in the order they need each other: the supervisor first, the controls on top of
// it, then the views, and last the joins between them. Supervisor and controls are children of
// gui; clock is kept by the parts and must outlive the window.
void attach_window_controls(BotGui& gui, Clock& clock, ModeDialogs modes) {
  QPointer<BotGui> window(&gui);
  // The same sink serves the supervisor and its hooks. Output can arrive while the window is going
  // away, so a line without a window is dropped.
  RunnerSupervisor::LineSink sink = [window](const QString& line) {
    if (!window.isNull()) window->_append_log(line.toStdString());
  };
  auto* runner = new RunnerSupervisor(runner_command(), clock, sink, default_runner_notifier(), &gui);
  runner->set_working_dir(install_root());
  runner->set_extra_args(env_get_trimmed("SIVRA_EXTRA_RUNNER_ARGS").value_or(""));
  auto* controls = new WindowControls(gui, *runner, default_runner_hooks(&gui, sink), clock,
                                      message_box_dialogs(&gui), std::move(modes));
  // The three readers go in by position: own child alive, start pending, foreign loop.
  auto* views = new StatusViews(gui, clock,
                                {[runner] { return runner->alive(); }, [runner] { return runner->start_pending(); },
                                 [runner] { return runner->foreign_loop(); }});
  // Joined afterwards because the controls are built before the views. Until this call
  // unprotected_symbols() gives no value.
  controls->set_protection_view([views] { return views->unprotected_symbols(); });
  // The order within a beat matters: idle_tick may find a foreign loop, and the button update
  // after it shows that in the same beat.
  QObject::connect(views, &StatusViews::heartbeat_ticked, controls, [controls, runner] {
    runner->idle_tick();  // looks for a loop this window did not start, too
    controls->_update_trading_button();
  });
  attach_window_panels(gui, clock, *runner, *controls, *views, default_update_services(),
                       [] { QCoreApplication::exit(0); });
  // The e-mail alert settings fill their panel once the panels exist.
  auto fill_alerts = [window] {
    // The search for an existing AlertPanel keeps a repeated layout_built from adding a second
    // one.
    if (window.isNull() || window->alerts_panel == nullptr || window->alerts_panel->findChild<AlertPanel*>()) return;
    window->alerts_panel->layout()->addWidget(new AlertPanel(window->alerts_panel));
  };
  if (gui.alerts_panel != nullptr) {
    fill_alerts();
  } else {
    QObject::connect(&gui, &BotGui::layout_built, &gui, fill_alerts);
  }
}

}  // namespace orvik::app::window

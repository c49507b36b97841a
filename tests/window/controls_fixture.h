#pragma once
// A main window with its controls, status views and panels over the stand-in runner,
// scripted dialogs and a simulated clock; the views' timers stay off and tests run the ticks.
#include "orvik_trader/live/alerts/remote_control.h"
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTest>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvik_trader/app/runner/loop.h"
#include "orvik_trader/app/window/controls.h"
#include "orvik_trader/app/window/main_window.h"
#include "orvik_trader/app/window/runner_supervisor.h"
#include "orvik_trader/app/window/status_views.h"
#include "orvik_trader/app/window/ui_pump.h"
#include "orvik_trader/clock.h"
#include "orvik_trader/env.h"
#include "orvik_trader/files.h"
#include "orvik_trader/json_io.h"
#include "orvik_trader/paths.h"
#include "orvik_trader/platform/platform.h"
#include "window/window_fixture.h"

namespace orvik::test {

using namespace std::chrono_literals;

// Every box and question shown, with scripted answers.
struct ScriptedDialogs {
  struct Shown {
    std::string kind, title, text;
  };
  std::vector<Shown> shown;
  std::deque<bool> answers;                    // yes/no questions; none left: no
  std::deque<std::optional<QString>> typed;    // text prompts; none left: cancelled

  app::window::Dialogs dialogs() {
    app::window::Dialogs d;
    auto box = [this](const char* kind) {
      return [this, kind](const QString& title, const QString& text) {
        shown.push_back({kind, title.toStdString(), text.toStdString()});
      };
    };
    d.warning = box("warning");
    d.information = box("information");
    d.error = box("error");
    d.ask = [this](const QString& title, const QString& text, bool) {
      shown.push_back({"ask", title.toStdString(), text.toStdString()});
      if (answers.empty()) return false;
      bool a = answers.front();
      answers.pop_front();
      return a;
    };
    d.ask_text = [this](const QString& title, const QString& text) -> std::optional<QString> {
      shown.push_back({"ask_text", title.toStdString(), text.toStdString()});
      if (typed.empty()) return std::nullopt;
      auto a = typed.front();
      typed.pop_front();
      return a;
    };
    return d;
  }
  bool has(const std::string& kind, const std::string& title) const {
    for (const auto& s : shown)
      if (s.kind == kind && s.title == title) return true;
    return false;
  }
  const Shown* find(const std::string& title) const {
    for (const auto& s : shown)
      if (s.title == title) return &s;
    return nullptr;
  }
};

class ControlsTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    // The control file's place is kept per process: each test's is in its own data folder.
    live::_reset_remote_control_for_tests();
    env_set("ORVIK_AUTOSTART_DELAY_S", "0");
    // The views' broker checks find nothing listening unless a test starts the simulator.
    app::write_env({{"IBKR_PORT", "9"}}, env_file());
  }
  void TearDown() override {
    if (gui_) {
      // Checks still on their workers finish before the folder goes.
      if (views_) (void)QTest::qWaitFor([this] { return views_->checks_in_flight() == 0; }, 30000);
      gui_.reset();
    }
    live::_reset_remote_control_for_tests();
    WindowTest::TearDown();
  }

  // The window over the stand-in runner; `stub_args` go to every child.
  void open(std::vector<std::string> stub_args = {"--wait-in-loop"}) {
    app::window::BotGuiOptions options;
    options.screen = screen_;
    gui_ = std::make_unique<app::window::BotGui>(options);
    std::vector<std::string> program{ORVIK_STUB_RUNNER};
    program.insert(program.end(), stub_args.begin(), stub_args.end());
    runner_ = new app::window::RunnerSupervisor(
        program, clock_, [this](const QString& line) { gui_->_append_log(line.toStdString()); },
        [this](const app::window::RunnerSupervisor::Notice& n) { mails_.push_back(n.subject_content); }, gui_.get());
    app::window::ModeDialogs modes;
    modes.go_live = [this](QWidget&) {
      dialogs_opened_.push_back("go_live");
      return in_dialog_ ? in_dialog_() : false;
    };
    modes.back_to_paper = [this](QWidget&) {
      dialogs_opened_.push_back("back_to_paper");
      return in_dialog_ ? in_dialog_() : false;
    };
    // The data folder's loop guard, as the running program looks at it.
    app::window::RunnerSupervisor::Hooks hooks;
    hooks.loop_guard_holder = [] { return app::runner::loop_guard_holder(); };
    controls_ = new app::window::WindowControls(*gui_, *runner_, hooks, clock_, script_.dialogs(), modes);
    views_ = new app::window::StatusViews(*gui_, clock_,
                                          {[this] { return runner_->alive(); }, [this] { return runner_->start_pending(); },
                                           [this] { return runner_->foreign_loop(); }},
                                          app::window::StatusViews::Options{false});
    controls_->set_protection_view([this] { return views_->unprotected_symbols(); });
    // The version row and the watchlist, wired as the running program wires them.
    app::window::attach_window_panels(*gui_, clock_, *runner_, *controls_, *views_, update_services_,
                                      [this] { ++program_ends_; });
    ASSERT_EQ(gui_->open(), std::nullopt);
    gui_->pump()->_tick();
  }

  std::string log_text() {
    gui_->pump()->_tick();
    return gui_->log_box->toPlainText().toStdString();
  }
  bool logged(const std::string& part) { return log_text().find(part) != std::string::npos; }
  bool wait_logged(const std::string& part, int ms = 20000) {
    return QTest::qWaitFor([&] { return logged(part); }, ms);
  }
  // The window's risk_alert events, as written to the active week's event log.
  std::vector<json> risk_alerts() {
    std::vector<json> out;
    auto read = read_file(gui_->config_obj.paths.gui_events_path);
    if (read.outcome != ReadOutcome::Ok) return out;
    std::size_t start = 0;
    while (start < read.text.size()) {
      std::size_t end = read.text.find('\n', start);
      if (end == std::string::npos) end = read.text.size();
      std::string line = read.text.substr(start, end - start);
      start = end + 1;
      if (line.empty()) continue;
      json e = parse_json(line);
      if (e.value("event_type", "") == "risk_alert") out.push_back(e);
    }
    return out;
  }

  QSize screen_{1366, 900};  // the screen the window is placed on; set before open()
  SimulatedClock clock_{from_eastern(date::local_days{date::year{2026} / 3 / 2} + 10h)};
  ScriptedDialogs script_;
  std::unique_ptr<app::window::BotGui> gui_;
  app::window::RunnerSupervisor* runner_ = nullptr;
  app::window::WindowControls* controls_ = nullptr;
  app::window::StatusViews* views_ = nullptr;
  std::vector<std::string> mails_;
  std::vector<std::string> dialogs_opened_;
  std::function<bool()> in_dialog_;
  // What the version row asks of the updater; set before open().
  app::window::UpdateServices update_services_ = app::window::default_update_services();
  int program_ends_ = 0;  // the program's end asked for by the version row
};

}  // namespace orvik::test

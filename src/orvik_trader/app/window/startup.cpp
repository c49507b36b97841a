/*
 * Takes the process from its command line to the window's event loop and turns the outcome into an
 * exit status. window_main answers the version and help options, checks the deployment's
 * environment and creates the application object, then either runs the self-test or takes the
 * one-window lock and opens a BotGui. Failures in event handlers go to the application's on_error,
 * which window_main points at the BotGui for its run and at _tk_callback_error before and after.
 * The self-test shares a mutex-guarded record with a detached worker and runs its own event loop
 * until the worker's call arrives or a deadline passes.
 */
#include "orvik_trader/app/window/startup.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>

#include "orvik_trader/app/go_live.h"
#include "orvik_trader/app/setup_logic.h"
#include "orvik_trader/app/support_logs.h"
#include "orvik_trader/app/window/controls.h"
#include "orvik_trader/app/window/main_window.h"
#include "orvik_trader/app/window/ui_pump.h"
#include "orvik_trader/app/window/wizard.h"
#include "orvik_trader/program_info.h"
#include "orvik_trader/env.h"
#include "orvik_trader/error.h"
#include "orvik_trader/files.h"
#include "orvik_trader/json_io.h"
#include "orvik_trader/live/v1_4/state/config.h"
#include "orvik_trader/paths.h"
#include "orvik_trader/platform/platform.h"

namespace orvik::app::window {

namespace {

// Catches what a callback or timer throws, so one failing handler never ends the window.
class WindowApplication : public QApplication {
 public:
  WindowApplication(int& argc, char** argv) : QApplication(argc, argv) {}
  bool notify(QObject* receiver, QEvent* event) override {
    try {
      return QApplication::notify(receiver, event);
    } catch (...) {
      auto error = std::current_exception();
      // The handler has its own try because it can throw as well, and that exception would
      // otherwise leave notify() and unwind through Qt's event loop.
      try {
        if (on_error) {
          on_error(error);
        } else {
          _tk_callback_error(error);
        }
      } catch (...) {
      }
      return false;
    }
  }
  // Empty during the self-test, which runs before window_main sets it; notify() then falls back to
  // _tk_callback_error.
  std::function<void(std::exception_ptr)> on_error;
};

std::string failure_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return error_kind(e) + ": " + e.what();
  } catch (...) {
    return "unknown failure";
  }
}

// The first `n` characters of UTF-8 text, never cutting one in two.
std::string first_chars(const std::string& text, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // Only bytes that begin a character are counted, so the cut waits for the start of character
      // n + 1. With n = 1, a two-byte letter followed by "a" is cut at index 2, after the whole
      // letter.
      if (count == n) return text.substr(0, i);
      ++count;
    }
  }
  return text;
}

// A loopback port that nothing listens on: bound once to learn it, then let go.
int unused_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw Error("no socket for the self-test port", "OSError");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, and getsockname then reads back the number, which
  // is in network byte order until ntohs converts it.
  address.sin_port = 0;
  socklen_t size = sizeof(address);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
  ::close(fd);
  if (!ok) throw Error("cannot bind a loopback port for the self-test", "OSError");
  return ntohs(address.sin_port);
}

// Owned jointly by the self-test and its worker, since the worker can outlive the function that
// started it. When the probe throws, probe_returned stays false and probe_error begins with
// "RAISED ".
struct SelfTestRecord {
  std::mutex mutex;
  bool pump_delivered = false;
  bool probe_returned = false;
  std::optional<double> probe_seconds;
  std::string probe_error;
};

bool show_information(const QString& title, const QString& text) {
  try {
    // A message box needs an application object; false lets the caller fall back to another way of
    // telling the user.
    if (QApplication::instance() == nullptr) return false;
    QWidget hidden;
    QMessageBox::information(&hidden, title, text);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

// These are defined here because the header only forward-declares SingleInstance, and destroying
// the unique_ptr needs the complete type.
GuiSingleton::GuiSingleton() = default;
GuiSingleton::GuiSingleton(GuiSingleton&&) noexcept = default;
GuiSingleton& GuiSingleton::operator=(GuiSingleton&&) noexcept = default;
GuiSingleton::~GuiSingleton() = default;

WindowHooks default_window_hooks() {
  WindowHooks hooks;
  hooks.inform = show_information;
  hooks.first_run_wizard = [](QWidget& window, const std::string& materials_url_default) {
    return run_first_run_wizard(&window, materials_url_default, real_clock());
  };
  hooks.attach_supervisor = [](BotGui& gui) { attach_window_controls(gui, real_clock(), default_mode_dialogs()); };
  return hooks;
}

std::optional<std::string> consumer_deployment_guard() {
  if (live::v13_is_consumer_deployment() && !env_get_trimmed("SIVRA_ENV_FILE"))
    return "V1.4-Risky GUI: SIVRA_STATE_SUBDIR is set but SIVRA_ENV_FILE is not — launch through the "
           "deployment's .bat, which sets the full identity.";
  return std::nullopt;
}

GuiSingleton _acquire_gui_singleton() {
  GuiSingleton out;
  try {
    auto lock = std::make_unique<platform::SingleInstance>(gui_mutex_name());
    if (lock->held()) {
      out.state = GuiSingleton::State::acquired;
      // Ownership leaves this function only in the acquired state; in the other two the lock
      // object is destroyed here and the result carries a null pointer.
      out.lock = std::move(lock);
    } else if (lock->busy()) {
      out.state = GuiSingleton::State::held_elsewhere;
    } else {
      out.state = GuiSingleton::State::unavailable;
      // refuse_second_window puts this text in the middle of a sentence, so an empty reason is
      // replaced.
      out.error = lock->error().empty() ? "the lock could not be taken" : lock->error();
    }
  } catch (const std::exception& e) {
    out.state = GuiSingleton::State::unavailable;
    out.error = describe(e);
  }
  return out;
}

int refuse_second_window(const GuiSingleton& guard, const WindowHooks& hooks) {
  auto inform = hooks.inform ? hooks.inform : show_information;
  if (guard.state == GuiSingleton::State::held_elsewhere) {
    // Stays false when inform throws as well as when it returns false, so either case leads to the
    // console message. A window that is already open counts as a normal outcome, hence status 0.
    bool shown = false;
    try {
      shown = inform(QString::fromUtf8(ALREADY_RUNNING_TITLE),
                     QStringLiteral("Orvik Trader is already open on this PC — use that window (look in the taskbar).\n\n"
                                    "Only one copy can run per account."));
    } catch (...) {
    }
    if (!shown) std::cout << "Orvik Trader is already running." << std::endl;
    return 0;
  }
  // Without the guard nothing tells whether another window already works on this data
  // folder, and two windows would each supervise a runner of their own: refuse.
  std::string text = "Orvik Trader could not check whether another copy is already open on this data folder (" +
                     guard.error + "), so it does not open a second window on it.";
  // Standard error and the window log get the reason before the box is tried, so it is recorded
  // even if no box can be shown.
  std::cerr << text << std::endl;
  window_log_line("Start refused: " + text);
  try {
    inform(QString::fromUtf8(GUARD_UNAVAILABLE_TITLE),
           QString::fromStdString(text) +
               QStringLiteral("\n\nClose any other Orvik Trader window and start it again. If this keeps happening, "
                              "restart the PC."));
  } catch (...) {
  }
  return 1;
}

// WindowApplication calls this while handling another failure, and an exception leaving a noexcept
// function would end the process, so a failure to log is dropped.
void _tk_callback_error(std::exception_ptr error) noexcept {
  try {
    log_exception("window", error, "inside the window");
  } catch (...) {
  }
}

int _selftest_ui(const fs::path& out_path, Clock& clock) {
  json result = json::object();
  // F_GETFD fails with -1 on a descriptor that is not open, so this is true when the process has
  // no standard output.
  result["stdout_is_none"] = ::fcntl(STDOUT_FILENO, F_GETFD) == -1;
  // The defaults are set first so that the result file has the same keys when a later step throws.
  result["pump_delivered"] = false;
  result["probe_returned"] = false;
  result["probe_seconds"] = nullptr;
  result["probe_error"] = "";
  result["ok"] = false;

  auto record = std::make_shared<SelfTestRecord>();
  try {
    auto root = std::make_unique<QWidget>();
    std::shared_ptr<UiPump> pump = UiPump::create(root.get());

    // The record and the pump are captured by value to keep them alive after this function
    // returns. The clock is captured by reference, so it must outlive the worker, which may still
    // be in its probe then.
    std::thread worker([record, pump, &clock] {
      try {
        try {
          ProbeRequest request;
          request.profile = std::string(PAPER_PROFILE);
          request.host = "127.0.0.1";
          request.port = std::to_string(unused_loopback_port());
          request.client_id = std::to_string(SELF_TEST_PROBE_CLIENT_ID);
          request.timeout = 5.0;
          double start = clock.monotonic();
          BrokerProbe probe = probe_broker(request);
          double seconds = clock.monotonic() - start;
          std::lock_guard lock(record->mutex);
          // Rounded to hundredths: 0.0234 becomes 2.34, then 2, then 0.02.
          record->probe_seconds = std::round(seconds * 100.0) / 100.0;
          record->probe_returned = true;
          record->probe_error = first_chars(probe.error, 300);
        } catch (...) {
          std::lock_guard lock(record->mutex);
          record->probe_error = "RAISED " + failure_text(std::current_exception());
        }
      } catch (...) {
      }
      // Posted after a failed probe too, so the event loop can end at once and pump_delivered is
      // judged apart from the probe's result.
      pump->call([record] {
        std::lock_guard lock(record->mutex);
        record->pump_delivered = true;
      });
    });
    // A probe that hangs is cut off by the deadline; the process does not wait for it.
    worker.detach();

    // Far above the probe's own timeout of 5.0, so it normally matters only when the probe hangs
    // or the pump does not deliver.
    const double deadline = clock.monotonic() + 90.0;
    QEventLoop loop;
    QTimer check;
    check.setInterval(50);
    // The timer runs on this thread's event loop, so the lambda may use locals by reference:
    // loop.exec() does not return until quit() is called here.
    QObject::connect(&check, &QTimer::timeout, [&] {
      bool delivered;
      {
        std::lock_guard lock(record->mutex);
        delivered = record->pump_delivered;
      }
      if (delivered || clock.monotonic() >= deadline) loop.quit();
    });
    check.start();
    loop.exec();
    check.stop();
    try {
      // The pump is closed while its root widget still exists. A throw from this cleanup is
      // swallowed so that the results below are still filled in.
      pump->close();
      root.reset();
    } catch (...) {
    }

    std::lock_guard lock(record->mutex);
    result["pump_delivered"] = record->pump_delivered;
    result["probe_returned"] = record->probe_returned;
    result["probe_seconds"] = record->probe_seconds ? json(*record->probe_seconds) : json(nullptr);
    result["probe_error"] = record->probe_error;
    // Nothing listens on the chosen port, so the expected outcome is a probe that returns normally
    // with the "could not reach" text. A probe that raised, or returned any other text, fails the
    // test; rfind with position 0 tests for the prefix.
    result["ok"] = record->pump_delivered && record->probe_returned &&
                   record->probe_error.rfind("Could not reach TWS or IB Gateway", 0) == 0;
  } catch (...) {
    result["ok"] = false;
    result["error"] = failure_text(std::current_exception());
  }
  try {
    write_file_atomic(out_path, dump_json(result, JsonStyle{1, true, false}));
  } catch (...) {
  }
  // The status comes from the result in memory, so it holds even when the file could not be
  // written.
  return result["ok"].get<bool>() ? 0 : 1;
}

int window_main(int argc, char** argv, const WindowHooks& hooks) {
  // Answered before anything else: no display, no guard, no window, no runner.
  const std::string first = argc > 1 ? std::string(argv[1]) : std::string();
  if (first == "--version") {
    std::cout << program_version_text("OrvikTrader") << std::endl;
    return 0;
  }
  if (first == "--help" || first == "-h") {
    std::cout << WINDOW_USAGE_TEXT;
    return 0;
  }
  if (auto stop = consumer_deployment_guard()) {
    std::cerr << *stop << std::endl;
    return 1;
  }
  // `first` was copied before QApplication takes its own options out of argv, while the result
  // path below is read from what remains afterwards.
  const bool selftest = first == "--selftest-ui";
  // The self-test checks the window without showing it, so it needs no display: without one
  // it draws off screen rather than ending in the toolkit's abort.
  if (selftest && !env_get_trimmed("QT_QPA_PLATFORM") && !env_get_trimmed("DISPLAY") &&
      !env_get_trimmed("WAYLAND_DISPLAY"))
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  std::unique_ptr<WindowApplication> app;
  // `app` stays null when the caller already made an application object, which is why each use of
  // on_error below checks it first.
  if (QApplication::instance() == nullptr) app = std::make_unique<WindowApplication>(argc, argv);

  // The self-test returns before the one-window lock is taken, so it can run while a window is
  // open on the same data folder.
  if (selftest) return _selftest_ui(argc > 2 ? fs::path(argv[2]) : fs::path("selftest_ui.json"), real_clock());
  // Anything else on the command line is ignored, but said, so a mistyped option is not
  // taken for one that worked (the toolkit has already taken its own options out).
  for (int i = 1; i < argc; ++i)
    std::cerr << "OrvikTrader: ignoring the unknown argument \"" << argv[i] << "\" -- see --help" << std::endl;

  install_crash_hooks("window");
  if (app) app->on_error = _tk_callback_error;

  GuiSingleton guard = _acquire_gui_singleton();
  if (guard.state != GuiSingleton::State::acquired) return refuse_second_window(guard, hooks);
  // Held until the process ends; the updater waits for it to go before replacing files.
  static GuiSingleton held;
  // The static outlives `gui`, which is destroyed on leaving the try block, so the lock is still
  // held while the window is torn down.
  held = std::move(guard);

  try {
    BotGuiOptions options;
    options.first_run_wizard = hooks.first_run_wizard;
    BotGui gui(options);
    // The handler refers to the local `gui`, so both normal ways out below put _tk_callback_error
    // back before `gui` is destroyed.
    if (app) app->on_error = [&gui](std::exception_ptr error) { gui.report_callback_exception(error); };
    if (hooks.attach_supervisor) hooks.attach_supervisor(gui);
    std::optional<int> status = gui.open();
    // A status from open() means the start ended there: the window is not shown and no event loop
    // runs. No value means carry on.
    if (status) {
      if (app) app->on_error = _tk_callback_error;
      return *status;
    }
    gui.show();
    QApplication::exec();
    if (app) app->on_error = _tk_callback_error;
  } catch (...) {
    log_exception("window", std::current_exception(), "the window stopped on an unhandled error", true);
    // Logged here and passed on, so the caller of window_main still receives the exception instead
    // of an exit status.
    throw;
  }
  return 0;
}

}  // namespace orvik::app::window

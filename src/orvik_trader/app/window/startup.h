#pragma once
// The entry of the OrvikTrader program: the guard of a second deployment without its own
// settings, the --selftest-ui smoke test, the crash hooks, the one-window-per-data-folder
// guard and the main window's event loop.
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QString>

#include "orvik_trader/clock.h"

class QWidget;

namespace orvik::platform {
class SingleInstance;
}

namespace orvik::app::window {

namespace fs = std::filesystem;
class BotGui;

// The pieces that plug into the window from outside its own files.
struct WindowHooks {
  // The first-run wizard, shown with the main window hidden when there is no settings
  // file yet; false means the investor cancelled. Without one a first run cannot be set up.
  std::function<bool(QWidget& window, const std::string& materials_url_default)> first_run_wizard;
  // Connects the runner's supervisor to the window's request signals; called once the
  // window exists and before it opens (so before any scheduled start can fire).
  std::function<void(BotGui& window)> attach_supervisor;
  // Shows an information box; false when it could not be shown. Default: a message box.
  std::function<bool(const QString& title, const QString& text)> inform;
};
// The hooks of the packaged program.
WindowHooks default_window_hooks();

// What `OrvikTrader --help` prints.
inline constexpr const char* WINDOW_USAGE_TEXT =
    "Usage: OrvikTrader [--selftest-ui [RESULT_FILE] | --version | --help]\n"
    "\n"
    "Opens the investor's window on the data folder (ORVIK_TRADER_DATA, else\n"
    "~/.local/share/OrvikTrader): the first-run wizard when there is no settings file yet,\n"
    "then the window that starts, supervises and stops OrvikTraderRun --loop.\n"
    "\n"
    "  --selftest-ui [RESULT_FILE]  check the window without showing it and write the result\n"
    "                               (default selftest_ui.json in the working folder)\n"
    "  --version                    print the version and exit\n"
    "  -h, --help                   print this help and exit\n"
    "Other arguments are ignored (each is named on standard error).\n"
    "\n"
    "Exit codes:\n"
    "  0  the window was closed; another window already has this data folder open;\n"
    "     --selftest-ui passed; --version, --help\n"
    "  1  the first-run setup was cancelled; the one-window guard of the data folder could not\n"
    "     be taken; a second deployment without its own settings file; --selftest-ui failed\n";

// The program: returns the exit status.
int window_main(int argc, char** argv, const WindowHooks& hooks = default_window_hooks());

// The message that ends a second deployment without its own settings file, else none.
std::optional<std::string> consumer_deployment_guard();

// The one-window guard of this data folder.
struct GuiSingleton {
  enum class State { acquired, held_elsewhere, unavailable };
  State state = State::unavailable;
  std::string error;                               // unavailable: why
  std::unique_ptr<platform::SingleInstance> lock;  // acquired: keep it for the process's life
  GuiSingleton();
  GuiSingleton(GuiSingleton&&) noexcept;
  GuiSingleton& operator=(GuiSingleton&&) noexcept;
  ~GuiSingleton();
};
GuiSingleton _acquire_gui_singleton();

inline constexpr const char* ALREADY_RUNNING_TITLE = "Orvik Trader is already running";
inline constexpr const char* GUARD_UNAVAILABLE_TITLE = "Orvik Trader cannot start";
// The texts shown when the guard refuses to open a window; the exit status is returned.
int refuse_second_window(const GuiSingleton& guard, const WindowHooks& hooks);

// Runs the self-test, writes the result file and returns 0 (passed) or 1.
int _selftest_ui(const fs::path& out_path, Clock& clock);

// The handler of failures inside callbacks before the main window takes over.
void _tk_callback_error(std::exception_ptr error) noexcept;

}  // namespace orvik::app::window

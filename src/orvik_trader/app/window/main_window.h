#pragma once
// The investor's main window: the header bar, the traffic-light ribbon and a scrolling
// area of seven panels, with the Runtime Log that the runner's output and the window's
// own messages flow into.
//
// The window supervises the runner and runs the first-run wizard through the pieces that
// plug into it: the wizard is handed in through BotGuiOptions::first_run_wizard and shown
// by open() at first run; the runner's supervisor connects to the request signals below
// (Start Bot, the one-shot buttons, the close button, the automatic start) and drives the
// header and the Start button through the public widgets. A request signal that nothing
// is connected to does nothing (the close button then simply closes the window).
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QMainWindow>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QStringList>

#include "orvik_trader/live/v1_4/state/records.h"

class QCheckBox;
class QComboBox;
class QFrame;
class QGridLayout;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QTreeWidget;

namespace orvik::app::window {

namespace fs = std::filesystem;

class HeaderBar;
class TrafficRibbon;
class UiPump;
class UpdatePanel;
class WatchlistPanel;

// The Action Panel's text area: at least this tall, and a longer text scrolls inside it.
inline constexpr int ACTION_PANEL_MIN_HEIGHT = 220;
inline constexpr int ACTION_PANEL_MAX_HEIGHT = 320;
// Most lines the Runtime Log keeps in view.
inline constexpr int LOG_MAX_LINES = 5000;
// The runner's countdown lines hold both texts; they never reach the log.
bool is_countdown_line(std::string_view text);

// The window's place on a screen of `screen` pixels.
QRect window_geometry(QSize screen);
// ORVIK_AUTOSTART_DELAY_S as milliseconds: empty or not a number 4000; 0 or below means
// no automatic start.
int autostart_delay_ms(const std::optional<std::string>& text);

// (host, port) from the settings file; ("127.0.0.1", 7497) on any failure.
std::pair<std::string, int> _load_ibkr_endpoint(const fs::path& settings_path);
// The active week's configuration with default limits and rules.
live::V13Config _load_config();

struct BotGuiOptions {
  // Shown with the window hidden when there is no settings file yet; false = cancelled.
  std::function<bool(QWidget& window, const std::string& materials_url_default)> first_run_wizard;
  // The screen size to place the window on (the primary screen's when none).
  std::optional<QSize> screen;
};

class BotGui : public QMainWindow {
  Q_OBJECT
 public:
  explicit BotGui(BotGuiOptions options = {});
  ~BotGui() override;

  // The rest of construction: staged update, first run, configuration, layout and the
  // scheduled starts. An exit status means the program must end with it instead of
  // running the window.
  std::optional<int> open();

  // One line to the Runtime Log and the window's daily log; any thread.
  void _append_log(const std::string& text);
  // The failure handler of the window's callbacks and timers.
  void report_callback_exception(std::exception_ptr error) noexcept;
  void _update_user_control_buttons();
  void _toggle_advanced();
  // Closes the window for good once whoever handles the close request has agreed to it.
  void close_confirmed();

  const std::shared_ptr<UiPump>& pump() const { return _pump; }
  const std::string& product() const { return _product; }
  const fs::path& settings_path() const { return _settings_path; }
  bool autostart_pending() const { return _autostart_pending; }
  int autostart_delay() const { return _autostart_delay_ms; }

  live::V13Config config_obj;
  std::string _ibkr_host = "127.0.0.1";
  int _ibkr_port = 7497;

  // Widgets, by the names the window's views use.
  HeaderBar* header = nullptr;
  TrafficRibbon* traffic = nullptr;
  QFrame* action = nullptr;
  QScrollArea* action_scroll = nullptr;  // the Action Panel's banners and text scroll in it
  QLabel* frozen_banner = nullptr;
  QLabel* paused_banner = nullptr;
  QLabel* action_text = nullptr;
  QLabel* mode_banner = nullptr;
  QPushButton* mode_button = nullptr;
  // The version row's place between the mode button and the auto-start box, and the
  // Watchlist panel's frame; the window's controls put their panels there.
  QWidget* version_slot = nullptr;
  UpdatePanel* update_panel = nullptr;
  QPushButton* start_button = nullptr;
  QCheckBox* autostart_var = nullptr;
  QPushButton* pause_button = nullptr;
  QPushButton* flatten_button = nullptr;
  QCheckBox* advanced_toggle = nullptr;
  QFrame* advanced_frame = nullptr;
  QCheckBox* send_mode = nullptr;
  QCheckBox* eth_on = nullptr;
  QComboBox* eth_mode = nullptr;
  QPushButton* run_decision_button = nullptr;
  QPushButton* stop_check_button = nullptr;
  QLabel* broker_status = nullptr;
  QLabel* data_status = nullptr;
  QLabel* eth_status = nullptr;
  QLabel* heartbeat_status = nullptr;
  QPlainTextEdit* log_box = nullptr;
  std::map<std::string, QLabel*> fund_vals;
  QTreeWidget* positions = nullptr;
  QFrame* watchlist_frame = nullptr;
  WatchlistPanel* watchlist_panel = nullptr;
  QFrame* alerts_panel = nullptr;  // the Email Alerts panel, filled by the alert views
  QScrollArea* _main_canvas = nullptr;

 signals:
  // The runner's supervisor.
  void trading_toggle_requested();
  // A one-shot runner start with these options (the mode options added by the
  // supervisor); `guarded` asks for the checked start that is refused while the bot runs.
  void one_shot_requested(const QStringList& args, bool guarded);
  void autostart_toggled(bool on);
  void close_requested();
  void deactivation_check_due();
  void autostart_due();
  // The trading controls and the views.
  void pause_toggle_requested();
  void flatten_toggle_requested();
  void live_mode_toggle_requested();
  void mode_banner_update_requested();
  void refresh_requested();
  // The widgets exist (end of the layout build, before any scheduled start).
  void layout_built();

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void _build_ui();
  QFrame* _panel(QWidget* parent, QGridLayout* grid, const std::string& title, int row, int column, int colspan = 1);
  void _build_controls(QGridLayout* grid, QWidget* content);
  void _fit_content_height();

  BotGuiOptions _options;
  fs::path _settings_path;
  std::shared_ptr<UiPump> _pump;
  std::string _product;
  bool _autostart_pending = false;
  int _autostart_delay_ms = 0;
  QPointer<QCheckBox> _advanced_shown;
  bool _close_confirmed = false;
  bool _in_close_request = false;
};

// "v" + the program version.
std::string version_chip_text();

}  // namespace orvik::app::window

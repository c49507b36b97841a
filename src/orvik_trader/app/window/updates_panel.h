#pragma once
// The Controls panel's version row and support button: which version runs and whether a
// newer one is staged, the one-time notice after an update was installed, the investor's
// own update check (on a worker thread; installing at once only while the bot is idle),
// and the support file, a redacted ZIP of logs and status files written where the
// investor chooses.
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "orvik_trader/clock.h"
#include "orvik_trader/json_io.h"
#include "orvik_trader/live/v1_4/state/records.h"
#include "orvik_trader/status.h"

class QLabel;
class QPushButton;

namespace orvik::app::window {

namespace fs = std::filesystem;

class ThreadMailbox;

// What the version line is made of.
struct VersionLine {
  std::string version;
  std::string staged;        // a staged build newer than `version`, or ""
  std::string updated_from;  // the version the running one was installed over, or ""
  std::string updated_on;    // the Eastern day of that install ("Mar 2"), or ""
  bool operator==(const VersionLine&) const = default;
};

// "Mar 2" for the Eastern day of an ISO 8601 time with an offset (none: UTC); "" when the
// text is no time.
std::string install_day_text(const std::string& iso_time);
// The line for the running `version` from the staged-update and last-install records.
VersionLine current_version_line(const std::string& version);
// The header bar's version chip: "v1.2.3", with "  ↑ 1.2.4 ready" for a newer staged build.
std::string header_version_text(const VersionLine& line);
// The support file's summary size: whole KB, rounded down.
std::uintmax_t whole_kb(std::uintmax_t bytes);

// What the panel asks of the updater, the support file and the investor. The defaults use
// the updater's check and install, _diag_dict, build_bundle and Qt's dialogs.
struct UpdateServices {
  // (text, installable) of a forced check reporting through `status`; on a worker thread.
  std::function<std::pair<std::string, bool>(const Status& status)> check;
  // Starts the staged install; true when the window must exit now.
  std::function<bool(const Status& status)> apply;
  std::function<void(QWidget* over, const QString& title, const QString& text)> info_box;
  std::function<void(QWidget* over, const QString& title, const QString& text)> error_box;
  std::function<bool(QWidget* over, const QString& title, const QString& text)> ask;
  // The support file's target: a path, "" when the investor cancelled, none when no
  // dialog could be shown.
  std::function<std::optional<fs::path>(QWidget* over, const fs::path& folder, const std::string& name)> save_target;
  std::function<json()> diagnostics;
};
UpdateServices default_update_services();

class UpdatePanel : public QWidget {
  Q_OBJECT

 public:
  struct Hooks {
    // A Runtime Log line (window thread).
    std::function<void(const QString& line)> log;
    // The theme's version line; none: "Orvik Trader v<version>".
    std::function<QString(const VersionLine& line)> version_text;
    // The header bar's version chip.
    std::function<void(const QString& text)> set_header_version;
    // A runner child is alive, a start is in progress or a mode switch is open.
    std::function<bool()> busy;
    // No child is alive and no start is in progress (asked again right before installing).
    std::function<bool()> idle;
    // Destroys the window and ends the program with status 0 (the installer reopens it).
    std::function<void()> exit_for_update;
    // The configuration whose event log takes the app_update event; none: no event.
    std::function<std::optional<live::V13Config>()> config;
  };

  // `with_check_button`: the update service is configured (none: update_url() is not empty).
  UpdatePanel(Clock& clock, Hooks hooks, UpdateServices services = default_update_services(),
              std::optional<bool> with_check_button = std::nullopt, QWidget* parent = nullptr);
  ~UpdatePanel() override;

  void refresh_version_line();
  void announce_update_once();
  void check_updates_now();
  void save_support_bundle();

  QString version_label_text() const;
  bool check_enabled() const;

 signals:
  // The answer of a manual check has been shown.
  void check_answered();

 protected:
  // Keeps the panel as tall as its wrapped version line and its buttons need at its width.
  void resizeEvent(QResizeEvent* event) override;

 private:
  void log(const std::string& line);
  void answer(const std::string& text, bool installable);

  Clock& clock_;
  Hooks hooks_;
  UpdateServices services_;
  std::shared_ptr<ThreadMailbox> mailbox_;
  QLabel* version_label_ = nullptr;
  QPushButton* check_button_ = nullptr;
  QPushButton* support_button_ = nullptr;
};

}  // namespace orvik::app::window

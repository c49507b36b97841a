#pragma once
// The Email Alerts panel's body: how much mail the investor gets and where it goes, saved
// into alert_settings.json, and a test e-mail on demand. The status line says what is in
// force, whether the saved address was already verified by a test and whether the mail
// path is healthy.
//
// The test e-mail runs on a worker thread and comes back through the panel's mailbox; only
// the address that is saved (the one the test actually goes to) is ever marked verified,
// and a Save that was refused or failed ends the test before anything is sent.
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "orvik_trader/json_io.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace orvik::app::window {

class ThreadMailbox;

inline constexpr const char* ALERT_GOOD = "#0f766e";
inline constexpr const char* ALERT_BAD = "#b00020";

// Menu label and the saved level key, in menu order.
struct AlertLevelChoice {
  const char* label;
  const char* key;
};
extern const AlertLevelChoice ALERT_LEVELS[3];

// The menu label of a level key ("" for a key that is not in the menu).
std::string alert_level_label(const std::string& key);

// What the panel asks of the mail code. The defaults are the alert service's own
// functions; tests hand stand-ins for the ones they need to hold or fail.
struct AlertPanelServices {
  // (sent, message); runs on a worker thread and sends to the saved address.
  std::function<std::pair<bool, std::string>()> send_test;
  // (healthy, one line).
  std::function<std::pair<bool, std::string>()> health;
  // The broker account shown in the status line (throws when it cannot be told).
  std::function<std::string()> account;
  // Writes the level and address (throws on failure).
  std::function<void(const std::string& level, const std::string& email)> save;
};
AlertPanelServices default_alert_panel_services();

class AlertPanel : public QWidget {
  Q_OBJECT

 public:
  explicit AlertPanel(QWidget* parent = nullptr, AlertPanelServices services = default_alert_panel_services());
  ~AlertPanel() override;

  // The level menu and the address field from the saved settings, then the status line.
  void refresh_view();
  // The status line for `saved` (read from the file when none).
  void paint_status(const std::optional<json>& saved = std::nullopt);

  struct SaveOutcome {
    bool saved = false;
    std::string level;  // as saved
    std::string email;  // as saved
  };
  // The Save button.
  SaveOutcome save();
  // The Send Test Email button.
  void send_test();

  QString status_text() const;
  bool status_is_bad() const { return status_bad_; }

 signals:
  // A test e-mail's answer is on the status line.
  void test_finished();

 private:
  void set_status(const QString& text, bool bad = false);
  void test_done(bool ok, const std::string& message);

  AlertPanelServices services_;
  std::shared_ptr<ThreadMailbox> mailbox_;
  QComboBox* level_ = nullptr;
  QLineEdit* email_ = nullptr;
  QPushButton* save_button_ = nullptr;
  QPushButton* test_button_ = nullptr;
  QLabel* status_ = nullptr;
  bool status_bad_ = false;
};

}  // namespace orvik::app::window

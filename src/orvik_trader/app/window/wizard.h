#pragma once
// The first-run setup: a modal dialog of four steps (Welcome, Broker, Alerts, Review) that
// always ends in paper mode. It refuses live API ports, tests the broker connection
// read-only under a probe client id the bot never uses, can send a test e-mail, and on
// Finish writes the settings file, the alert settings and an empty user watchlist. Every
// notable step goes to the setup log.
//
// Each step's widgets are built anew whenever the step is shown; the values typed, the
// last connection-test result and the busy flags live in the dialog. The broker and mail
// tests run on worker threads and hand their results back through the dialog's own
// mailbox, so a result that arrives after the dialog has gone is dropped.
#include <QDialog>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "orvik_trader/app/go_live.h"
#include "orvik_trader/clock.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QVBoxLayout;

namespace orvik::app::window {

class ThreadMailbox;

// What the investor types, as typed.
struct WizardFields {
  std::string host = "127.0.0.1";
  std::string port = "7497";
  std::string client_id = "1001";
  std::string account;
  std::string email;
  std::string level = "important";  // "important" or "detail"
  std::string materials_url;
};

inline constexpr int WIZARD_STEP_COUNT = 4;
// The wizard's own colours (the mode dialogs share them).
inline constexpr const char* WIZARD_BACKGROUND = "#f5f7fa";
inline constexpr const char* WIZARD_BAD = "#b91c1c";
inline constexpr const char* WIZARD_GOOD = "#0f766e";
inline constexpr const char* WIZARD_MUTED = "#52514e";
inline constexpr const char* WIZARD_WARN = "#b45309";

// Where the dialog asks the investor a yes/no question, shows an error box, runs the broker
// probe and the e-mail test. The defaults use message boxes, probe_broker, and
// save_alert_settings followed by send_test_email; tests hand their own.
struct WizardServices {
  std::function<bool(QWidget* over, const QString& title, const QString& text)> ask;
  std::function<void(QWidget* over, const QString& title, const QString& text)> error_box;
  std::function<BrokerProbe(const ProbeRequest&)> probe;
  // (sent, message) for the level and address; runs on a worker thread.
  std::function<std::pair<bool, std::string>(const std::string& level, const std::string& address)> email_test;
};
WizardServices default_wizard_services();

class FirstRunWizard : public QDialog {
  Q_OBJECT

 public:
  FirstRunWizard(QWidget* parent, std::string materials_url_default, Clock& clock,
                 WizardServices services = default_wizard_services());
  ~FirstRunWizard() override;

  int step() const { return step_; }  // 0 to 3
  bool completed() const { return completed_; }
  const WizardFields& fields() const { return fields_; }
  QString status_text() const;

  // The buttons' actions.
  void next();
  void back();
  void cancel();
  void test_connection();
  void test_email();

 signals:
  // A connection-test or e-mail-test result has been taken (shown when its step is up).
  void probe_finished();
  void email_finished();

 protected:
  void reject() override;  // Escape and the close box ask like Cancel
  void closeEvent(QCloseEvent* event) override;

 private:
  void render();
  void say(const QString& text, const char* colour);
  // A refusal in the status line, shown until `holds` says its cause is gone (checked after
  // each edit and each connection test); then the line is the step's own again.
  void refuse(const QString& text, std::function<bool()> holds);
  void recheck_refusal();
  void build_welcome(QVBoxLayout* body);
  void build_broker(QVBoxLayout* body);
  void build_alerts(QVBoxLayout* body);
  void build_review(QVBoxLayout* body);
  QLabel* add_title(QVBoxLayout* body, const QString& title);
  // An entry bound to `value`, with the settings-file problem of its text shown beside it.
  QLineEdit* bound_entry(std::string& value, const char* name, int chars);
  bool validate_broker();
  bool validate_alerts();
  void probe_done(BrokerProbe probe, int generation, double seconds);
  void show_probe();
  void email_done(bool ok, const std::string& message);
  void finish();
  std::function<bool()> refusal_holds_;
  bool confirm_cancel();
  void log(std::string_view event, const std::vector<std::pair<std::string, std::string>>& fields = {});

  Clock& clock_;
  WizardServices services_;
  std::shared_ptr<ThreadMailbox> mailbox_;
  WizardFields fields_;
  int step_ = 0;
  bool completed_ = false;
  bool closing_ = false;
  std::optional<BrokerProbe> probe_;
  std::vector<std::string> account_choices_;
  bool probe_busy_ = false;
  int probe_generation_ = 0;
  bool email_busy_ = false;

  QWidget* body_ = nullptr;
  QLabel* status_ = nullptr;
  QPushButton* back_button_ = nullptr;
  QPushButton* next_button_ = nullptr;
  // Widgets of the step on show; null once it has been left.
  QPointer<QPushButton> test_button_;
  QPointer<QLabel> probe_result_;
  QPointer<QComboBox> account_box_;
  QPointer<QPushButton> email_button_;
  QPointer<QLabel> email_result_;
};

// Opens the setup over `parent` (made its transient owner only when it is visible), waits
// until it is closed and returns true only when Finish saved everything.
bool run_first_run_wizard(QWidget* parent, const std::string& materials_url_default = "",
                          Clock& clock = real_clock(), WizardServices services = default_wizard_services());

}  // namespace orvik::app::window

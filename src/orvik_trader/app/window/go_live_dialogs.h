#pragma once
// The only two places in the window that switch the settings file between paper and live:
// Go Live (a read-only test of the live login, the account-size floor, a typed LIVE, and the
// live-risk acknowledgment for that exact account) and Back to paper (keeps a paper account
// pinned when TWS is logged into one). Both change only the mode keys of orvik.env.
//
// The live-risk acknowledgment always comes before live: when the account has no valid
// record, Go Live leads into the acknowledgment dialog, and without a completed one nothing
// is written. Broker tests run on worker threads; the window keeps answering meanwhile.
#include <QDialog>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvik_trader/app/go_live.h"
#include "orvik_trader/clock.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace orvik::app::window {

class ThreadMailbox;

// Message boxes, the broker probe and the acknowledgment as the dialogs use them; the
// defaults use Qt's boxes, probe_broker and LiveRiskDialog; tests hand their own.
struct ModeDialogServices {
  std::function<bool(QWidget* over, const QString& title, const QString& text)> ask;
  std::function<void(QWidget* over, const QString& title, const QString& text)> warning;
  std::function<void(QWidget* over, const QString& title, const QString& text)> error_box;
  std::function<void(QWidget* over, const QString& title, const QString& text)> info_box;
  // Runs on a worker thread.
  std::function<BrokerProbe(const ProbeRequest&)> probe;
  // Leads the investor through the live-risk acknowledgment for `account` (empty: the
  // investor types the id). The account acknowledged, none when it was not completed.
  std::function<std::optional<std::string>(QWidget* over, const std::string& account)> acknowledge;
};
ModeDialogServices default_mode_dialog_services(Clock& clock = real_clock());

// The text of a live test refused because the account has no valid acknowledgment.
bool is_acknowledgment_refusal(const std::string& probe_error);

// The nine statements one by one, then the last four characters of the live account typed
// in; Record writes the acknowledgment for that account. A paper id is refused.
class LiveRiskDialog : public QDialog {
  Q_OBJECT

 public:
  LiveRiskDialog(QWidget* parent, const std::string& account, Clock& clock);

  // The Record button; true when the record was written.
  bool record();
  std::string account() const;
  QString problem_text() const;

 private:
  void update_state();

  Clock& clock_;
  QLineEdit* account_ = nullptr;
  std::vector<QCheckBox*> items_;
  QLineEdit* last4_ = nullptr;
  QLabel* problem_ = nullptr;
  QPushButton* record_button_ = nullptr;
};

class GoLiveDialog : public QDialog {
  Q_OBJECT

 public:
  GoLiveDialog(QWidget* parent, ModeDialogServices services = default_mode_dialog_services());
  ~GoLiveDialog() override;

  bool switched() const { return switched_; }
  bool busy() const { return busy_; }
  const std::optional<GoLiveDecision>& decision() const { return decision_; }
  const std::string& tested_account() const { return tested_account_; }
  QString result_text() const;

  // The Check account button.
  void check();
  // The Switch to LIVE button.
  void go();

  // The live test's fixed values.
  static ProbeRequest probe_request(const std::string& account);

 signals:
  void check_finished();

 private:
  void probe_done(BrokerProbe probe, int generation, const std::string& account);
  void show_result(const QString& text, bool good);
  // The acknowledgment for `account` (may be empty); the account acknowledged or none.
  std::optional<std::string> acknowledge(const std::string& account);

  ModeDialogServices services_;
  std::shared_ptr<ThreadMailbox> mailbox_;
  bool switched_ = false;
  bool busy_ = false;
  int generation_ = 0;
  bool just_acknowledged_ = false;
  std::optional<BrokerProbe> probe_;
  std::optional<GoLiveDecision> decision_;
  std::string tested_account_;

  QComboBox* account_ = nullptr;
  QPushButton* check_button_ = nullptr;
  QLabel* result_ = nullptr;
  QLineEdit* confirm_ = nullptr;
  QPushButton* switch_button_ = nullptr;
};

// Shows Go Live modally over `parent`; true when the settings were switched to live.
bool run_go_live_dialog(QWidget* parent, ModeDialogServices services = default_mode_dialog_services());

// Asks, tests the paper login (port 7497, the bot's client id plus 900, 8 s), rewrites the
// settings to paper and returns true; false when the investor said no, another Back to
// paper is waiting for its test, or `parent` went away during the test. A failure to write
// the settings reaches the caller.
bool run_back_to_paper_dialog(QWidget* parent, ModeDialogServices services = default_mode_dialog_services());

}  // namespace orvik::app::window

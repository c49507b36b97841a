/*
 * Puts up modal Qt dialogs that test a broker login on a detached worker thread and rewrite the
 * settings from the window thread once the answer is in. Going live runs check(), probe_done() and
 * go() in that order: the check leaves a decision and the account it was made for, and go() writes
 * only while both still fit the account box. Worker answers come back in two ways: GoLiveDialog
 * has them posted through its mailbox, while Back to paper polls a mutex-guarded box from a nested
 * wait dialog. Account ids are trimmed and upper-cased before they are compared.
 */
#include "orvik_trader/app/window/go_live_dialogs.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/core.h>

#include "orvik_trader/app/setup_logic.h"
#include "orvik_trader/app/window/thread_mailbox.h"
#include "orvik_trader/app/window/wizard.h"
#include "orvik_trader/error.h"
#include "orvik_trader/grouped_number.h"
#include "orvik_trader/live_acknowledgment.h"
#include "orvik_trader/text.h"

namespace orvik::app::window {

namespace {

// The length is passed on, so a view without a terminating zero converts correctly. Texts are
// UTF-8 in both directions, which keeps signs such as "✔" and "…" intact.
QString q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
std::string s8(const QString& s) { return s.toUtf8().toStdString(); }

// The label has no parent yet; the layout it is added to gives it one, and with it an owner.
// Without `colour` it keeps the palette's text colour.
QLabel* text_label(const QString& text, const char* colour = nullptr) {
  auto* label = new QLabel(text);
  label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  label->setWordWrap(true);
  label->setMaximumWidth(560);
  if (colour != nullptr) label->setStyleSheet(QString("color: %1;").arg(colour));
  return label;
}

// Text and colour change together, so a new message never keeps the colour of the one before it.
void paint(QLabel* label, const QString& text, const char* colour) {
  label->setText(text);
  label->setStyleSheet(QString("color: %1;").arg(colour));
}

void set_background(QWidget* w) {
  w->setAutoFillBackground(true);
  QPalette pal = w->palette();
  pal.setColor(QPalette::Window, QColor(WIZARD_BACKGROUND));
  w->setPalette(pal);
}

std::string upper_trim(const std::string& s) { return ascii_upper(trim(s)); }

// " u1234567" becomes "U1234567" and counts as live; "DU1234567" starts with D and does not. The
// empty test comes first because front() on an empty string is undefined.
bool is_live_id(const std::string& account) {
  const std::string a = upper_trim(account);
  return !a.empty() && a.front() == 'U';
}

// rfind with position 0 matches at the start only: "du1234567" is a paper id, "U123DU" is not.
bool is_paper_id(const std::string& account) {
  const std::string a = upper_trim(account);
  return a.rfind("DU", 0) == 0 || a.rfind("DF", 0) == 0;
}

// Back to paper may run once at a time in the process (set and cleared on the window thread).
bool back_to_paper_busy = false;

// The paper test's answer, filled by its worker and polled by the window thread.
struct ResultBox {
  // Guards `result`. An empty `result` means the worker has not answered yet; a failed test is
  // stored too, as a probe with its error text.
  std::mutex mutex;
  std::optional<BrokerProbe> result;
};

// The small "Reading the paper account" window: its close box does nothing; it closes
// itself once the result is in.
class WaitWindow : public QDialog {
 public:
  // The box is shared with the worker, so it stays valid whichever of the two finishes last.
  WaitWindow(QWidget* parent, std::shared_ptr<ResultBox> box) : QDialog(parent), box_(std::move(box)) {
    setWindowTitle("Back to paper");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 18, 18, 18);
    layout->addWidget(new QLabel(QString::fromUtf8("Reading the paper account in TWS …")));
    // Taken after the label is in the layout, since the hint is computed from the contents.
    setFixedSize(sizeHint());
    auto* timer = new QTimer(this);
    // Looks for the answer twenty times a second. The wait has no limit of its own: it lasts until
    // the worker stores a result, so the worker must store one on failure as well.
    timer->setInterval(50);
    connect(timer, &QTimer::timeout, this, [this] {
      std::lock_guard lock(box_->mutex);
      if (box_->result) {
        // Set before accept(), so a close event handled from here on is let through instead of
        // ignored.
        done_ = true;
        accept();
      }
    });
    timer->start();
  }

 protected:
  void reject() override {}  // Escape does nothing either
  void closeEvent(QCloseEvent* event) override {
    if (done_) {
      QDialog::closeEvent(event);
    } else {
      event->ignore();
    }
  }

 private:
  std::shared_ptr<ResultBox> box_;
  bool done_ = false;
};

}  // namespace

// The refusal arrives only as error text, so it is recognised by this phrase. If the wording
// changed where the error is made, probe_done() would show a plain failure instead of leading into
// the acknowledgment.
bool is_acknowledgment_refusal(const std::string& probe_error) {
  return probe_error.find("risk acknowledgment required") != std::string::npos;
}

ModeDialogServices default_mode_dialog_services(Clock& clock) {
  ModeDialogServices s;
  s.ask = [](QWidget* over, const QString& title, const QString& text) {
    // Any answer but Yes counts as no.
    return QMessageBox::question(over, title, text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
  };
  s.warning = [](QWidget* over, const QString& title, const QString& text) { QMessageBox::warning(over, title, text); };
  s.error_box = [](QWidget* over, const QString& title, const QString& text) {
    QMessageBox::critical(over, title, text);
  };
  s.info_box = [](QWidget* over, const QString& title, const QString& text) {
    QMessageBox::information(over, title, text);
  };
  s.probe = [](const ProbeRequest& request) { return probe_broker(request); };
  // `clock` is captured by reference and must outlive the returned services.
  s.acknowledge = [&clock](QWidget* over, const std::string& account) -> std::optional<std::string> {
    LiveRiskDialog dialog(over, account, clock);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    // Read while the dialog object still exists; after exec() it is hidden but its fields keep
    // their contents.
    return dialog.account();
  };
  return s;
}

// ---- the live-risk acknowledgment

LiveRiskDialog::LiveRiskDialog(QWidget* parent, const std::string& account, Clock& clock)
    : QDialog(parent), clock_(clock) {
  setWindowTitle(QString::fromUtf8("Orvik Trader — Live trading risk acknowledgment"));
  setModal(true);
  resize(700, 640);
  set_background(this);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(16, 16, 16, 8);
  auto* heading = text_label("Before live trading: read and accept each statement");
  QFont bold;
  bold.setPointSize(13);
  bold.setBold(true);
  heading->setFont(bold);
  outer->addWidget(heading);
  outer->addWidget(text_label(q("This acknowledgment (version " + std::string(ACK_VERSION) +
                                ") is required before live trading can be enabled. It is stored on this PC for "
                                "one live account, and asked again if the text ever changes."),
                              WIZARD_MUTED));

  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  auto* list = new QWidget;
  auto* list_layout = new QVBoxLayout(list);
  for (std::size_t i = 0; i < ACK_ITEMS.size(); ++i) {
    // Numbered from 1 for the reader: with nine items the first reads "1 of 9. …".
    auto* text = new QLabel(q(fmt::format("{} of {}. {}", i + 1, ACK_ITEMS.size(), ACK_ITEMS[i].text)));
    text->setWordWrap(true);
    list_layout->addWidget(text);
    auto* box = new QCheckBox("I understand and accept");
    box->setObjectName(q(std::string("ack_") + std::string(ACK_ITEMS[i].key)));
    connect(box, &QCheckBox::toggled, this, [this] { update_state(); });
    list_layout->addWidget(box);
    list_layout->addSpacing(8);
    // Non-owning: the box belongs to the widget tree, and the pointer serves update_state() for
    // reading the ticks.
    items_.push_back(box);
  }
  scroll->setWidget(list);
  outer->addWidget(scroll, 1);

  auto* account_row = new QHBoxLayout;
  account_row->addWidget(new QLabel("Live account id (U…):"));
  account_ = new QLineEdit(q(upper_trim(account)));
  account_->setObjectName("ack_account");
  // An account handed in cannot be edited, so the record is made for the account the caller asked
  // about. An empty one leaves the field open for typing.
  account_->setReadOnly(!trim(account).empty());
  connect(account_, &QLineEdit::textChanged, this, [this] { update_state(); });
  account_row->addWidget(account_);
  account_row->addWidget(new QLabel("Type its LAST 4 characters:"));
  last4_ = new QLineEdit;
  last4_->setObjectName("ack_last4");
  // Room for about eight average characters plus 12 pixels of frame: at 7 pixels a character, 7 *
  // 8 + 12 = 68.
  last4_->setFixedWidth(last4_->fontMetrics().averageCharWidth() * 8 + 12);
  connect(last4_, &QLineEdit::textChanged, this, [this] { update_state(); });
  account_row->addWidget(last4_);
  account_row->addStretch(1);
  outer->addLayout(account_row);

  problem_ = text_label("", WIZARD_BAD);
  problem_->setObjectName("ack_problem");
  outer->addWidget(problem_);

  auto* bar = new QHBoxLayout;
  record_button_ = new QPushButton("Record acknowledgment");
  record_button_->setObjectName("ack_record");
  auto* cancel = new QPushButton("Cancel");
  cancel->setObjectName("ack_cancel");
  bar->addWidget(record_button_);
  bar->addWidget(cancel);
  bar->addStretch(1);
  outer->addLayout(bar);
  // When saving fails the dialog stays open with the reason shown, and Record can be pressed
  // again.
  connect(record_button_, &QPushButton::clicked, this, [this] {
    if (record()) accept();
  });
  connect(cancel, &QPushButton::clicked, this, [this] { reject(); });
  // Must come after every widget exists, because it reads the ticks and both fields and writes to
  // the problem label and the button. It also leaves Record disabled until the boxes are ticked.
  update_state();
}

// The same normal form is used for the checks and for the record, so "u1234567 " is both judged
// and stored as "U1234567".
std::string LiveRiskDialog::account() const { return upper_trim(s8(account_->text())); }

QString LiveRiskDialog::problem_text() const { return problem_->text(); }

// Recomputes the whole state on each edit or tick. The message speaks of the account id only; a
// missing tick or wrong last characters keep Record disabled without a text.
void LiveRiskDialog::update_state() {
  const std::string id = account();
  std::string problem;
  if (id.empty()) {
    // The paper test comes before the live one: "DU1234567" fails both, and in the other order the
    // investor would get the vaguer message.
    problem = "Enter the live account id (U…) this acknowledgment is for.";
  } else if (is_paper_id(id)) {
    problem = "This is a PAPER account (DU/DF). The acknowledgment applies only to a live account.";
  } else if (!is_live_id(id)) {
    problem = "A live account id starts with U.";
  }
  bool all = true;
  for (const auto* box : items_) all = all && box->isChecked();
  // Case and surrounding blanks in the typed characters do not matter. The comparison follows the
  // id, so editing the id can disable Record again.
  const bool suffix_ok = upper_trim(s8(last4_->text())) == account_last4(id);
  problem_->setText(q(problem));
  record_button_->setEnabled(problem.empty() && all && suffix_ok);
}

// Can be called without the button, so the conditions are evaluated afresh here. A save error
// stands in the problem label until the next edit or tick runs update_state().
bool LiveRiskDialog::record() {
  update_state();
  if (!record_button_->isEnabled()) return false;
  try {
    record_acknowledgment(account(), clock_);
  } catch (...) {
    problem_->setText(q("The acknowledgment could not be saved: " + describe(std::current_exception())));
    return false;
  }
  return true;
}

// ---- Go Live

GoLiveDialog::GoLiveDialog(QWidget* parent, ModeDialogServices services)
    : QDialog(parent), services_(std::move(services)), mailbox_(std::make_shared<ThreadMailbox>(this)) {
  setWindowTitle(QString::fromUtf8("Orvik Trader — Go Live"));
  setFixedSize(640, 420);
  setModal(true);
  set_background(this);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* body = new QWidget;
  auto* content = new QVBoxLayout(body);
  content->setContentsMargins(16, 16, 16, 16);
  auto* heading = text_label(QString::fromUtf8("Go Live — real money"));
  QFont f("Segoe UI");
  f.setPointSize(14);
  f.setBold(true);
  heading->setFont(f);
  content->addWidget(heading);
  content->addWidget(text_label(q(
      "1) Log TWS in to your LIVE account (port 7496, API enabled). Your paper session can stay logged out.\n"
      "2) Click Check account. Orvik Trader reads the account value (read-only); it must be at least CAD " +
      grouped(MIN_ACCOUNT_CAD, 0) + " to trade as designed (recommended CAD " + grouped(RECOMMENDED_ACCOUNT_CAD, 0) +
      "+). Below that Orvik Trader stays in paper.\n"
      "3) Type LIVE to confirm. The bot restarts on the live account. Every order from then on is real.")));

  auto* account_row = new QHBoxLayout;
  account_row->addWidget(new QLabel("Live account id"));
  account_ = new QComboBox;
  account_->setObjectName("golive_account");
  // Editable, so an id can be typed before the first check; the check then fills the list with the
  // accounts the login reports.
  account_->setEditable(true);
  account_->setFixedWidth(account_->fontMetrics().averageCharWidth() * 16 + 32);
  account_row->addWidget(account_);
  check_button_ = new QPushButton("Check account");
  check_button_->setObjectName("golive_check");
  account_row->addWidget(check_button_);
  account_row->addStretch(1);
  content->addLayout(account_row);

  result_ = text_label("Not checked yet.", WIZARD_MUTED);
  result_->setObjectName("golive_result");
  content->addWidget(result_);

  auto* confirm_row = new QHBoxLayout;
  confirm_row->addWidget(new QLabel("Type LIVE to confirm:"));
  confirm_ = new QLineEdit;
  confirm_->setObjectName("golive_confirm");
  confirm_->setFixedWidth(confirm_->fontMetrics().averageCharWidth() * 10 + 12);
  confirm_row->addWidget(confirm_);
  confirm_row->addStretch(1);
  content->addLayout(confirm_row);
  content->addStretch(1);
  outer->addWidget(body, 1);

  auto* bar = new QWidget;
  auto* bar_layout = new QHBoxLayout(bar);
  bar_layout->setContentsMargins(16, 8, 16, 8);
  switch_button_ = new QPushButton("Switch to LIVE");
  switch_button_->setObjectName("golive_switch");
  // Stays disabled until probe_done() has a decision that allows the switch.
  switch_button_->setEnabled(false);
  auto* cancel = new QPushButton("Cancel");
  cancel->setObjectName("golive_cancel");
  bar_layout->addWidget(switch_button_);
  bar_layout->addWidget(cancel);
  bar_layout->addStretch(1);
  outer->addWidget(bar);

  connect(check_button_, &QPushButton::clicked, this, [this] { check(); });
  connect(switch_button_, &QPushButton::clicked, this, [this] { go(); });
  connect(cancel, &QPushButton::clicked, this, [this] { reject(); });
}

// A detached worker may outlive the dialog. It holds its own share of the mailbox, but the call it
// posts uses a bare `this`, so the mailbox is closed before the members are destroyed.
GoLiveDialog::~GoLiveDialog() { mailbox_->close(); }

QString GoLiveDialog::result_text() const { return result_->text(); }

// For verdicts; the neutral texts, such as the one shown while reading, use the muted colour
// instead.
void GoLiveDialog::show_result(const QString& text, bool good) { paint(result_, text, good ? WIZARD_GOOD : WIZARD_BAD); }

// The host is fixed to this PC and does not come from the settings, unlike in Back to paper.
// `account` may be empty; probe_done() then takes the account from the answer.
ProbeRequest GoLiveDialog::probe_request(const std::string& account) {
  ProbeRequest r;
  r.profile = std::string(LIVE_PROFILE);
  r.host = "127.0.0.1";
  r.port = std::to_string(LIVE_PORT);
  r.client_id = std::to_string(GO_LIVE_PROBE_CLIENT_ID);
  r.account = account;
  r.timeout = 15.0;
  return r;
}

std::optional<std::string> GoLiveDialog::acknowledge(const std::string& account) {
  // Without an acknowledgment service the answer is none, which callers treat as not completed.
  if (!services_.acknowledge) return std::nullopt;
  auto done = services_.acknowledge(this, account);
  if (!done) return std::nullopt;
  const std::string id = upper_trim(*done);
  // Only a record that now holds for the account counts.
  if (!record_valid_for_account(id).first) return std::nullopt;
  return id;
}

void GoLiveDialog::check() {
  // One test at a time: `busy_` is set when the worker starts and cleared when its answer is
  // handled.
  if (busy_) return;
  std::string account = trim(s8(account_->currentText()));
  // A live account without a valid acknowledgment is acknowledged before it is even read:
  // the live login refuses the test otherwise.
  if (is_live_id(account) && !record_valid_for_account(account).first) {
    auto acknowledged = acknowledge(account);
    if (!acknowledged) {
      // Drops the result of an earlier check, so a previous success cannot be used for a switch
      // after this refusal.
      decision_.reset();
      tested_account_.clear();
      switch_button_->setEnabled(false);
      show_result(q("✖ " + upper_trim(account) +
                    ": live trading needs the live-risk acknowledgment for this account first. Nothing was "
                    "checked or changed."),
                  false);
      return;
    }
  }
  paint(result_, QString::fromUtf8("Reading the live account …"), WIZARD_MUTED);
  busy_ = true;
  // Numbers this test. The answer carries the number back, and probe_done() discards one that is
  // not the latest.
  const int generation = ++generation_;
  // Cleared before the worker starts, so go() returns at once while the test is running.
  decision_.reset();
  tested_account_.clear();
  switch_button_->setEnabled(false);
  check_button_->setEnabled(false);
  // The worker gets copies of the probe function and the request and does not touch the dialog's
  // members. `this` is only passed along for the posted call.
  std::thread([this, mailbox = mailbox_, probe = services_.probe, request = probe_request(account), generation,
               account] {
    BrokerProbe result;
    // An exception leaving a thread's function would end the program, so it becomes a failed probe
    // with the error as its text.
    try {
      result = probe(request);
    } catch (...) {
      result = BrokerProbe{};
      result.error = describe(std::current_exception());
    }
    mailbox->post([this, result, generation, account] { probe_done(result, generation, account); });
  }).detach();
}

void GoLiveDialog::probe_done(BrokerProbe probe, int generation, const std::string& account) {
  // Comes before the busy flag and the buttons are touched: those belong to the newer test.
  if (generation != generation_) return;
  busy_ = false;
  check_button_->setEnabled(true);
  std::vector<std::string> choices = probe.accounts;
  if (choices.empty() && !probe.account.empty()) choices = {probe.account};
  // Saved first, because clear() also empties the edit text of the box.
  const QString typed = account_->currentText();
  account_->clear();
  for (const auto& c : choices) account_->addItem(q(c));
  // What the investor typed is kept; only a blank box is filled with the first account reported.
  account_->setEditText(trim(s8(typed)).empty() && !choices.empty() ? q(choices.front()) : typed);
  // This is the account go() insists on. If none was asked for, it is the one the probe names.
  tested_account_ = upper_trim(account.empty() ? probe.account : account);
  probe_ = probe;

  // Read and cleared at once, so it covers a single retest. A login that still refuses straight
  // after an acknowledgment is shown as a failure instead of asking again without end.
  const bool acknowledged_now = just_acknowledged_;
  just_acknowledged_ = false;
  if (!probe.ok && is_acknowledgment_refusal(probe.error) && !acknowledged_now) {
    // The login is live and has no acknowledgment on this PC: lead into it, then test again.
    if (auto id = acknowledge(tested_account_)) {
      // check() reads the account from this box, so the acknowledged id has to be in it before the
      // retest.
      account_->setEditText(q(*id));
      just_acknowledged_ = true;
      // Announces the end of the first test; decision() is still empty at this point. A retest
      // that runs through announces its own end.
      emit check_finished();
      // Works because `busy_` was cleared above; otherwise check() would return at once.
      check();
      return;
    }
  }

  // Kept for go(). The text shown is mark, account and reason, as in "✔ U1234567: …".
  decision_ = golive_decision(probe);
  std::string text = decision_->allowed ? "✔ " : "✖ ";
  if (!tested_account_.empty()) text += tested_account_ + ": ";
  text += decision_->reason;
  show_result(q(text), decision_->allowed);
  switch_button_->setEnabled(decision_->allowed);
  emit check_finished();
}

void GoLiveDialog::go() {
  if (!decision_ || !decision_->allowed) return;
  const std::string account = trim(s8(account_->currentText()));
  // Editing the account after a check does not disable the button, so the change is caught here.
  // Case does not matter: "u1234567" matches a tested "U1234567".
  if (ascii_upper(account) != tested_account_) {
    services_.warning(this, "Check this account",
                      "The account changed since it was checked. Click Check account for the account you want to "
                      "switch to LIVE.");
    return;
  }
  // Capitals are required but surrounding blanks are not counted: " LIVE " passes, "live" does
  // not.
  if (trim(s8(confirm_->text())) != "LIVE") {
    services_.warning(this, "Confirm", "Type LIVE (capitals) to confirm.");
    return;
  }
  // The record may have gone since the check (another program, a changed text): the
  // acknowledgment comes first again, and without it nothing is written.
  if (is_live_id(account) && !record_valid_for_account(account).first) {
    auto acknowledged = acknowledge(account);
    // An acknowledgment completed for a different account does not count for this one.
    if (!acknowledged || *acknowledged != ascii_upper(account)) {
      show_result(q("✖ " + ascii_upper(account) +
                    ": live trading needs the live-risk acknowledgment for this account first. Settings unchanged."),
                  false);
      return;
    }
  }
  try {
    // On a failed write the dialog stays open and `switched_` stays false, so the caller is not
    // told of a switch.
    apply_go_live(account);
  } catch (...) {
    services_.error_box(this, "Go Live failed", q(describe(std::current_exception())));
    return;
  }
  switched_ = true;
  accept();
}

// The dialog lives on the stack, so its mailbox closes on return; a test still running after
// Cancel finishes on its own thread.
bool run_go_live_dialog(QWidget* parent, ModeDialogServices services) {
  GoLiveDialog dialog(parent, std::move(services));
  dialog.exec();
  return dialog.switched();
}

// ---- Back to paper

bool run_back_to_paper_dialog(QWidget* parent, ModeDialogServices services) {
  if (!services.ask(parent, "Back to paper",
                    "Switch Orvik Trader back to PAPER mode? Existing live positions stay in your account with their "
                    "stops at the broker; the bot will stop managing them until you go live again.")) {
    return false;
  }
  // Tested after the question, because a message box runs its own event loop in which a second
  // Back to paper can begin. The later one to get past its question ends here.
  if (back_to_paper_busy) return false;
  back_to_paper_busy = true;
  // Clears the flag on every way out, including an exception from writing the settings; otherwise
  // Back to paper would stay blocked until the program ends.
  struct ClearBusy {
    ~ClearBusy() { back_to_paper_busy = false; }
  } clear_busy;

  // Becomes null if the parent is destroyed while the wait window runs its event loop.
  QPointer<QWidget> owner(parent);
  std::string paper_account;
  try {
    std::string host = "127.0.0.1";
    int client_id = BACK_TO_PAPER_FALLBACK_CLIENT_ID;
    try {
      EnvMap env = read_env();
      auto id = env.find("IBKR_CLIENT_ID");
      // Without the setting the bot's id is taken as 1001, so the test uses 1001 + 900 = 1901. An
      // id that is no whole number keeps the fallback id, and the host stays on this PC as well.
      auto bot_id = whole_number(id == env.end() ? "1001" : id->second);
      if (bot_id) {
        client_id = static_cast<int>(*bot_id + BACK_TO_PAPER_CLIENT_ID_OFFSET);
        auto it = env.find("IBKR_HOST");
        if (it != env.end() && !trim(it->second).empty()) host = trim(it->second);
      }
    } catch (...) {
      // Unreadable settings must not stop the way back to paper, so both values return to their
      // defaults together.
      host = "127.0.0.1";
      client_id = BACK_TO_PAPER_FALLBACK_CLIENT_ID;
    }
    ProbeRequest request;
    request.profile = std::string(PAPER_PROFILE);
    request.host = host;
    request.port = std::string(PAPER_PORT);
    request.client_id = std::to_string(client_id);
    request.timeout = 8.0;
    request.accounts_only = true;

    auto box = std::make_shared<ResultBox>();
    std::thread([box, probe = services.probe, request] {
      BrokerProbe result;
      try {
        result = probe(request);
      } catch (...) {
        result = BrokerProbe{};
        result.error = describe(std::current_exception());
      }
      // Taken only once the probe has returned; holding it during the test would block the window
      // thread at its next poll.
      std::lock_guard lock(box->mutex);
      box->result = std::move(result);
    }).detach();

    {
      // A hidden parent is not used, and the wait window then stands on its own.
      QWidget* transient = parent != nullptr && parent->isVisible() ? parent : nullptr;
      WaitWindow wait(transient, box);
      // Blocks this function but keeps handling events, which is why the parent can vanish
      // meanwhile.
      wait.exec();
    }
    // Tells a parent destroyed during the test from a call made without one: the first gives up
    // before anything is written, the second goes on.
    if (parent != nullptr && owner.isNull()) return false;

    std::lock_guard lock(box->mutex);
    // Only a successful test that names a DU account keeps a pin; any other answer leaves the
    // account empty.
    if (box->result && box->result->ok && upper_trim(box->result->account).rfind("DU", 0) == 0) {
      paper_account = box->result->account;
    }
  } catch (...) {
    // An error in the test, such as a thread that could not start, still leads to paper mode, just
    // without a pinned account.
    paper_account.clear();
  }

  // Stands outside the try block on purpose: inside it, a failed write would be swallowed and the
  // function would report success.
  apply_back_to_paper(paper_account);
  if (paper_account.empty()) {
    services.info_box(owner.data(), "Back to paper",
                      "Switched to PAPER mode. TWS is not logged into the paper account right now, so the account pin "
                      "was cleared — the bot will accept the paper (DU...) account TWS is logged into.");
  }
  return true;
}

}  // namespace orvik::app::window

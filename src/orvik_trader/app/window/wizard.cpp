#include "orvik_trader/app/window/wizard.h"

#include <fcntl.h>
#include <unistd.h>

#include <QButtonGroup>
#include <QCloseEvent>
#include <QComboBox>
#include <QFont>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QVBoxLayout>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <thread>

#include <fmt/core.h>

#include "orvik_trader/app/setup_logic.h"
#include "orvik_trader/app/window/setup_log.h"
#include "orvik_trader/app/window/thread_mailbox.h"
#include "orvik_trader/error.h"
#include "orvik_trader/grouped_number.h"
#include "orvik_trader/live/alerts/senders.h"
#include "orvik_trader/live/alerts/settings.h"
#include "orvik_trader/paths.h"
#include "orvik_trader/text.h"

namespace orvik::app::window {

namespace {

QString q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
std::string s8(const QString& s) { return s.toUtf8().toStdString(); }

QLabel* text_label(const QString& text, int wrap = 560, const char* colour = nullptr) {
  auto* label = new QLabel(text);
  label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  label->setWordWrap(true);
  label->setMaximumWidth(wrap);
  if (colour != nullptr) label->setStyleSheet(QString("color: %1;").arg(colour));
  return label;
}

void paint(QLabel* label, const QString& text, const char* colour) {
  label->setText(text);
  label->setStyleSheet(QString("color: %1;").arg(colour));
}

QFont bold_font(int points) {
  QFont f;
  f.setPointSize(points);
  f.setBold(true);
  return f;
}

// The reason the settings file cannot hold a field's text (as it will be written).
std::optional<std::string> field_problem(const std::string& value) { return env_value_problem(trim(value)); }

std::string failure_text(std::exception_ptr e) { return describe(e); }

}  // namespace

WizardServices default_wizard_services() {
  WizardServices s;
  s.ask = [](QWidget* over, const QString& title, const QString& text) {
    return QMessageBox::question(over, title, text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
  };
  s.error_box = [](QWidget* over, const QString& title, const QString& text) {
    QMessageBox::critical(over, title, text);
  };
  s.probe = [](const ProbeRequest& request) { return probe_broker(request); };
  s.email_test = [](const std::string& level, const std::string& address) {
    live::save_alert_settings(level, address);
    return live::send_test_email();
  };
  return s;
}

FirstRunWizard::FirstRunWizard(QWidget* parent, std::string materials_url_default, Clock& clock,
                               WizardServices services)
    : QDialog(parent), clock_(clock), services_(std::move(services)), mailbox_(std::make_shared<ThreadMailbox>(this)) {
  fields_.materials_url = std::move(materials_url_default);
  setWindowTitle(QString::fromUtf8("Orvik Trader — Setup"));
  setFixedSize(680, 560);
  setModal(true);
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor(WIZARD_BACKGROUND));
  setPalette(pal);

  log("wizard_opened");

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  body_ = new QWidget;
  outer->addWidget(body_, 1);

  auto* bar = new QWidget;
  auto* bar_layout = new QHBoxLayout(bar);
  bar_layout->setContentsMargins(16, 8, 16, 8);
  bar_layout->setSpacing(4);
  status_ = text_label("", 420);
  status_->setObjectName("status");
  bar_layout->addWidget(status_, 1);
  back_button_ = new QPushButton(QString::fromUtf8("◀ Back"));
  back_button_->setObjectName("back");
  next_button_ = new QPushButton(QString::fromUtf8("Next ▶"));
  next_button_->setObjectName("next");
  next_button_->setDefault(true);
  auto* cancel_button = new QPushButton("Cancel");
  cancel_button->setObjectName("cancel");
  bar_layout->addWidget(back_button_);
  bar_layout->addWidget(next_button_);
  bar_layout->addWidget(cancel_button);
  outer->addWidget(bar);

  connect(back_button_, &QPushButton::clicked, this, [this] { back(); });
  connect(next_button_, &QPushButton::clicked, this, [this] { next(); });
  connect(cancel_button, &QPushButton::clicked, this, [this] { cancel(); });

  render();
}

FirstRunWizard::~FirstRunWizard() { mailbox_->close(); }

QString FirstRunWizard::status_text() const { return status_->text(); }

void FirstRunWizard::log(std::string_view event, const std::vector<std::pair<std::string, std::string>>& fields) {
  append_setup_log(event, fields, clock_.utc_now());
}

void FirstRunWizard::say(const QString& text, const char* colour) {
  refusal_holds_ = nullptr;
  paint(status_, text, colour);
}

void FirstRunWizard::refuse(const QString& text, std::function<bool()> holds) {
  say(text, WIZARD_BAD);
  refusal_holds_ = std::move(holds);
}

void FirstRunWizard::recheck_refusal() {
  if (!refusal_holds_ || refusal_holds_()) return;
  say(QString("Step %1 of %2").arg(step_ + 1).arg(WIZARD_STEP_COUNT), WIZARD_MUTED);
}

void FirstRunWizard::render() {
  const QObjectList old = body_->children();
  qDeleteAll(old);
  auto* body = new QVBoxLayout(body_);
  body->setContentsMargins(16, 16, 16, 16);
  body->setAlignment(Qt::AlignTop);
  switch (step_) {
    case 0: build_welcome(body); break;
    case 1: build_broker(body); break;
    case 2: build_alerts(body); break;
    default: build_review(body); break;
  }
  back_button_->setEnabled(step_ > 0);
  next_button_->setText(step_ == WIZARD_STEP_COUNT - 1 ? QString::fromUtf8("Finish ✔") : QString::fromUtf8("Next ▶"));
  say(QString("Step %1 of %2").arg(step_ + 1).arg(WIZARD_STEP_COUNT), WIZARD_MUTED);
}

QLabel* FirstRunWizard::add_title(QVBoxLayout* body, const QString& title) {
  auto* label = text_label(QString::fromUtf8("%1 · %2").arg(step_ + 1).arg(title));
  label->setFont(bold_font(13));
  body->addWidget(label);
  return label;
}

void FirstRunWizard::build_welcome(QVBoxLayout* body) {
  auto* title = text_label("Welcome to Orvik Trader");
  title->setFont(bold_font(15));
  body->addWidget(title);
  body->addWidget(text_label(QString("This %1-step setup takes about five minutes and finishes in PAPER mode (no real "
                                     "orders). Going live is a separate step later, once your account is funded.")
                                 .arg(WIZARD_STEP_COUNT)));
  auto* have = text_label("Before you start, please have:");
  have->setFont(bold_font(10));
  body->addWidget(have);
  const QString lines[] = {
      QString::fromUtf8("• Interactive Brokers TWS installed, RUNNING and logged in to your PAPER account, with the "
                        "API enabled (Global Configuration → API → Settings: Enable ActiveX and Socket Clients, port "
                        "7497, Read-Only API OFF)."),
      QString::fromUtf8("• In TWS Global Configuration → API → Precautions: Bypass Order Precautions for API Orders "
                        "ticked, so TWS never holds the bot's orders for a click."),
      QString::fromUtf8("• In TWS Global Configuration → Lock and Exit: Never lock, and Auto restart at 10:00 PM "
                        "with TWS on New York time (the setup guide shows how). Auto logoff would close TWS every "
                        "night."),
      QString::fromUtf8("• The e-mail address where you want alerts, the daily summary and the monthly statement."),
      QString::fromUtf8("• A PC that stays on and awake day and night (Orvik Trader disables sleep on AC power)."),
      q(fmt::format("• For going live later: a MARGIN account funded with at least CAD {} (recommended CAD {}+).",
                    grouped(MIN_ACCOUNT_CAD, 0), grouped(RECOMMENDED_ACCOUNT_CAD, 0))),
  };
  for (const QString& line : lines) {
    auto* label = text_label(line, 548);
    label->setContentsMargins(12, 0, 0, 0);
    body->addWidget(label);
  }
  body->addWidget(text_label("Your settings will be stored under:\n" + q(data_root().string()), 560, WIZARD_MUTED));
}

QLineEdit* FirstRunWizard::bound_entry(std::string& value, const char* name, int chars) {
  auto* entry = new QLineEdit(q(value));
  entry->setObjectName(name);
  entry->setFixedWidth(entry->fontMetrics().averageCharWidth() * chars + 12);
  auto* problem = text_label("", 300, WIZARD_BAD);
  problem->setObjectName(QString(name) + "_problem");
  auto show_problem = [problem](const std::string& text) {
    auto why = field_problem(text);
    problem->setText(why ? q(*why) : QString());
    problem->setVisible(why.has_value());
  };
  show_problem(value);
  connect(entry, &QLineEdit::textChanged, this, [this, &value, show_problem](const QString& text) {
    value = s8(text);
    show_problem(value);
    recheck_refusal();
  });
  entry->setProperty("problem_label", QVariant::fromValue(static_cast<QObject*>(problem)));
  return entry;
}

void FirstRunWizard::build_broker(QVBoxLayout* body) {
  add_title(body, "Connect to your broker (TWS)");
  body->addWidget(text_label(QString::fromUtf8(
      "Setup always starts in PAPER. Live is enabled later from the main window (Go Live…).")));

  auto* grid = new QGridLayout;
  grid->setHorizontalSpacing(8);
  int row = 0;
  grid->addWidget(new QLabel("Profile"), row, 0);
  grid->addWidget(text_label(QString::fromUtf8("Paper (TWS paper login, port 7497) — required for setup"), 420), row++,
                  1, 1, 2);
  auto add_entry = [&](const char* label, std::string& value, const char* name) {
    QLineEdit* entry = bound_entry(value, name, 18);
    grid->addWidget(new QLabel(label), row, 0);
    grid->addWidget(entry, row, 1);
    grid->addWidget(qobject_cast<QLabel*>(entry->property("problem_label").value<QObject*>()), row++, 2);
  };
  add_entry("Host", fields_.host, "host");
  add_entry("Socket port", fields_.port, "port");
  add_entry("Client id", fields_.client_id, "client_id");

  auto* account = new QComboBox;
  account->setObjectName("account");
  account->setEditable(true);
  account->setFixedWidth(account->fontMetrics().averageCharWidth() * 16 + 32);
  for (const auto& choice : account_choices_) account->addItem(q(choice));
  account->setEditText(q(fields_.account));
  auto* account_problem = text_label("", 300, WIZARD_BAD);
  account_problem->setObjectName("account_problem");
  auto show_account_problem = [account_problem](const std::string& text) {
    auto why = field_problem(text);
    account_problem->setText(why ? q(*why) : QString());
    account_problem->setVisible(why.has_value());
  };
  show_account_problem(fields_.account);
  connect(account, &QComboBox::editTextChanged, this, [this, show_account_problem](const QString& text) {
    fields_.account = s8(text);
    show_account_problem(fields_.account);
    recheck_refusal();
  });
  grid->addWidget(new QLabel("Account id"), row, 0);
  grid->addWidget(account, row, 1);
  grid->addWidget(account_problem, row++, 2);
  grid->setColumnStretch(2, 1);
  body->addLayout(grid);
  // Under the grid, lined up with the fields: a wrapped label spanning grid columns was
  // given one line's height and drawn over the account field.
  auto* hint = text_label("filled in by Test connection — pick one if your login has several accounts", 560,
                          WIZARD_MUTED);
  hint->setObjectName("account_hint");
  auto* hint_row = new QHBoxLayout;
  int indent = 0;
  for (int r = 0; r < grid->rowCount(); ++r)
    if (QLayoutItem* item = grid->itemAtPosition(r, 0); item != nullptr && item->widget() != nullptr)
      indent = std::max(indent, item->widget()->sizeHint().width());
  hint_row->addSpacing(indent + grid->horizontalSpacing());
  hint_row->addWidget(hint, 1);
  body->addLayout(hint_row);
  account_box_ = account;

  auto* test = new QPushButton("Test connection");
  test->setObjectName("test_connection");
  connect(test, &QPushButton::clicked, this, [this] { test_connection(); });
  auto* test_row = new QHBoxLayout;
  test_row->addWidget(test);
  test_row->addStretch(1);
  body->addLayout(test_row);
  auto* result = text_label("Not tested yet.", 600, WIZARD_MUTED);
  result->setObjectName("probe_result");
  body->addWidget(result);
  test_button_ = test;
  probe_result_ = result;
  if (probe_busy_) {
    paint(result, QString::fromUtf8("Connecting to TWS …"), WIZARD_MUTED);
    test->setEnabled(false);
  } else if (probe_) {
    show_probe();
  }
  body->addWidget(text_label("The test only reads your account (id, value, currency). It never places orders.", 560,
                             WIZARD_MUTED));
}

void FirstRunWizard::build_alerts(QVBoxLayout* body) {
  add_title(body, "Alerts by e-mail");
  body->addWidget(text_label(
      "Orvik Trader e-mails you when something needs your attention (or on every action, if you choose "
      "Everything) and every evening after 20:00 ET (daily summary), in paper mode too. Each e-mail says what "
      "kind of event happened (an alert, an important alert or the daily summary) and when; the details stay "
      "on this PC. The service that relays the e-mail keeps your address only to send these e-mails, and every "
      "e-mail carries a link to stop them. Leave the address empty to skip e-mail; you can turn it on later in "
      "the main window."));
  auto* grid = new QGridLayout;
  QLineEdit* email = bound_entry(fields_.email, "email", 36);
  grid->addWidget(new QLabel("E-mail address"), 0, 0);
  grid->addWidget(email, 0, 1);
  grid->addWidget(qobject_cast<QLabel*>(email->property("problem_label").value<QObject*>()), 1, 1);
  grid->addWidget(new QLabel("Send me"), 2, 0, Qt::AlignTop);
  auto* important = new QRadioButton(QString::fromUtf8("Important only — act-now alerts + daily summary (recommended)"));
  important->setObjectName("level_important");
  auto* detail = new QRadioButton(QString::fromUtf8("Everything — every action the bot takes"));
  detail->setObjectName("level_detail");
  auto* group = new QButtonGroup(body_);
  group->addButton(important);
  group->addButton(detail);
  (fields_.level == "detail" ? detail : important)->setChecked(true);
  connect(important, &QRadioButton::toggled, this, [this](bool on) { fields_.level = on ? "important" : "detail"; });
  auto* levels = new QVBoxLayout;
  levels->addWidget(important);
  levels->addWidget(detail);
  grid->addLayout(levels, 2, 1);
  grid->setColumnStretch(1, 1);
  body->addLayout(grid);

  auto* send = new QPushButton("Send confirmation e-mail");
  send->setObjectName("send_email");
  connect(send, &QPushButton::clicked, this, [this] { test_email(); });
  auto* send_row = new QHBoxLayout;
  send_row->addWidget(send);
  send_row->addStretch(1);
  body->addLayout(send_row);
  auto* result = text_label("", 600, WIZARD_MUTED);
  result->setObjectName("email_result");
  body->addWidget(result);
  email_button_ = send;
  email_result_ = result;
  if (email_busy_) {
    send->setEnabled(false);
    paint(result, QString::fromUtf8("Sending …"), WIZARD_MUTED);
  }
}

void FirstRunWizard::build_review(QVBoxLayout* body) {
  add_title(body, "Review");
  const std::string account = trim(fields_.account);
  const std::string email = trim(fields_.email);
  const std::string url = trim(fields_.materials_url);
  const std::string lines[] = {
      fmt::format("Broker: PAPER · {}:{} · client id {} · account {}", fields_.host, fields_.port, fields_.client_id,
                  account.empty() ? "(from TWS at first start)" : account),
      fmt::format("Alerts: {} · {}", email.empty() ? "(none)" : email,
                  fields_.level == "important" ? "important only" : "everything"),
      // Without an address nothing sets one later: the weekly build would fail on it.
      url.empty() ? std::string("Weekly materials: NOT SET — no materials address (ORVIK_MATERIALS_URL); the weekly "
                                "build cannot fetch this week's lists until it is set in the settings file")
                  : fmt::format("Weekly materials: Orvik service ({})", url),
      fmt::format("Settings file: {}", env_file().string()),
  };
  for (int i = 0; i < 4; ++i) {
    auto* label = text_label(q(lines[i]));
    label->setObjectName(QString("review_%1").arg(i));
    body->addWidget(label);
  }
  body->addWidget(text_label(QString::fromUtf8(
                                 "Finish saves these settings, and Orvik Trader starts in PAPER mode. Let it run "
                                 "for a couple of weeks, then use Go Live… in the main window once your account "
                                 "is funded."),
                             600, WIZARD_GOOD));
}

bool FirstRunWizard::validate_broker() {
  const std::pair<const char*, const std::string*> entries[] = {
      {"Host", &fields_.host}, {"Client id", &fields_.client_id}, {"Account id", &fields_.account}};
  for (const auto& [name, value] : entries) {
    if (auto why = field_problem(*value)) {
      refuse(q(fmt::format("{}: {}", name, *why)), [value = value] { return field_problem(*value).has_value(); });
      return false;
    }
  }
  if (!whole_number(fields_.port) || !whole_number(fields_.client_id)) {
    refuse("Port and client id must be numbers.",
           [this] { return !whole_number(fields_.port) || !whole_number(fields_.client_id); });
    return false;
  }
  if (std::string problem = paper_port_problem(fields_.port); !problem.empty()) {
    refuse(q(problem), [this] { return !paper_port_problem(fields_.port).empty(); });
    log("broker_step_refused_live_port", {{"port", fields_.port}});
    return false;
  }
  if (trim(fields_.account).empty()) {
    return services_.ask(this, "No account id",
                         "You have not tested the connection, so no account id is set. The bot will read it from "
                         "TWS at first start. Continue anyway?");
  }
  return true;
}

namespace {
// An address with a dot in its domain; empty counts too, as "no e-mail".
bool looks_like_address(const std::string& address) {
  if (address.empty()) return true;
  auto at = address.rfind('@');
  return at != std::string::npos && address.find('.', at + 1) != std::string::npos;
}
}  // namespace

bool FirstRunWizard::validate_alerts() {
  const std::string address = trim(fields_.email);
  if (auto why = field_problem(address)) {
    refuse(q(fmt::format("E-mail address: {}", *why)), [this] { return field_problem(trim(fields_.email)).has_value(); });
    return false;
  }
  if (!address.empty()) {
    if (!looks_like_address(address)) {
      refuse(q(fmt::format("'{}' does not look like an e-mail address.", address)),
             [this] { return !looks_like_address(trim(fields_.email)); });
      return false;
    }
    return true;
  }
  return services_.ask(this, "No e-mail", "Without an e-mail you will get no alerts or statements. Continue?");
}

void FirstRunWizard::next() {
  if (step_ == 1 && !validate_broker()) return;
  if (step_ == 2 && !validate_alerts()) return;
  if (step_ == WIZARD_STEP_COUNT - 1) {
    finish();
    return;
  }
  ++step_;
  render();
}

void FirstRunWizard::back() {
  if (step_ == 0) return;
  --step_;
  render();
}

bool FirstRunWizard::confirm_cancel() {
  if (!services_.ask(this, "Cancel setup", "Nothing has been saved. Quit setup?")) return false;
  log("wizard_cancelled", {{"step", std::to_string(step_ + 1)}});
  return true;
}

void FirstRunWizard::cancel() {
  if (!confirm_cancel()) return;
  closing_ = true;
  QDialog::reject();
}

void FirstRunWizard::reject() { cancel(); }

void FirstRunWizard::closeEvent(QCloseEvent* event) {
  if (closing_ || result() == QDialog::Accepted) {
    QDialog::closeEvent(event);
    return;
  }
  event->ignore();
  cancel();
}

void FirstRunWizard::test_connection() {
  if (probe_busy_ || !probe_result_) return;
  if (!whole_number(fields_.port) || !whole_number(fields_.client_id)) {
    paint(probe_result_, "Port and client id must be numbers.", WIZARD_BAD);
    return;
  }
  if (std::string problem = paper_port_problem(fields_.port); !problem.empty()) {
    paint(probe_result_, q(problem), WIZARD_BAD);
    log("connection_test_refused_live_port", {{"port", fields_.port}});
    return;
  }
  ProbeRequest request;
  request.profile = std::string(PAPER_PROFILE);
  request.host = trim(fields_.host).empty() ? "127.0.0.1" : trim(fields_.host);
  request.port = trim(fields_.port);
  request.client_id = std::to_string(probe_client_id(fields_.client_id));
  request.account = trim(fields_.account);

  probe_busy_ = true;
  const int generation = ++probe_generation_;
  if (test_button_) test_button_->setEnabled(false);
  paint(probe_result_, QString::fromUtf8("Connecting to TWS …"), WIZARD_MUTED);
  log("connection_test_start", {{"host", request.host}, {"port", request.port}, {"probe_client_id", request.client_id}});
  const double started = clock_.monotonic();

  // The probe may take its whole time-out; a dialog closed meanwhile just drops the result.
  std::thread([mailbox = mailbox_, probe = services_.probe, request, generation, started, &clock = clock_, this] {
    BrokerProbe result;
    try {
      result = probe(request);
    } catch (...) {
      result.ok = false;
      result.error = failure_text(std::current_exception());
    }
    const double seconds = clock.monotonic() - started;
    mailbox->post([this, result, generation, seconds] { probe_done(result, generation, seconds); });
  }).detach();
}

void FirstRunWizard::probe_done(BrokerProbe probe, int generation, double seconds) {
  if (generation != probe_generation_) return;
  probe_busy_ = false;
  log("connection_test_result",
      {{"ok", setup_log_flag(probe.ok)},
       {"seconds", fmt::format("{:.1f}", seconds)},
       {"account_last4", probe.account.size() > 4 ? probe.account.substr(probe.account.size() - 4) : probe.account},
       {"currency", probe.base_currency},
       {"error", probe.error}});
  account_choices_ = probe.accounts;
  if (account_choices_.empty() && !probe.account.empty()) account_choices_ = {probe.account};
  if (probe.ok && trim(fields_.account).empty() && !account_choices_.empty()) fields_.account = account_choices_.front();
  probe_ = std::move(probe);
  show_probe();
  recheck_refusal();
  emit probe_finished();
}

void FirstRunWizard::show_probe() {
  if (!probe_result_ || !probe_) return;
  if (test_button_) test_button_->setEnabled(true);
  const BrokerProbe& p = *probe_;
  if (!p.ok) {
    paint(probe_result_, q("Could not connect: " + p.error), WIZARD_BAD);
    return;
  }
  if (account_box_) {
    const QString typed = q(fields_.account);
    account_box_->blockSignals(true);
    account_box_->clear();
    for (const auto& choice : account_choices_) account_box_->addItem(q(choice));
    account_box_->setEditText(typed);
    account_box_->blockSignals(false);
  }
  const std::string account = trim(fields_.account).empty() ? p.account : trim(fields_.account);
  const std::string value = p.nlv ? grouped(*p.nlv, 0) + " " + p.base_currency : "n/a";
  const std::string note =
      account_choices_.size() > 1 ? "  (several accounts on this login — pick the one for the bot)" : "";
  paint(probe_result_, q(fmt::format("Connected ✔  account {} · value {}{}", account, value, note)), WIZARD_GOOD);
}

void FirstRunWizard::test_email() {
  if (!email_result_) return;
  const std::string address = trim(fields_.email);
  if (address.empty()) {
    paint(email_result_, "Enter an address first.", WIZARD_BAD);
    return;
  }
  if (email_busy_) return;
  email_busy_ = true;
  if (email_button_) email_button_->setEnabled(false);
  paint(email_result_, QString::fromUtf8("Sending …"), WIZARD_MUTED);
  std::thread([mailbox = mailbox_, send = services_.email_test, level = fields_.level, address, this] {
    std::pair<bool, std::string> outcome;
    try {
      outcome = send(level, address);
    } catch (...) {
      outcome = {false, failure_text(std::current_exception())};
    }
    mailbox->post([this, outcome] { email_done(outcome.first, outcome.second); });
  }).detach();
}

void FirstRunWizard::email_done(bool ok, const std::string& message) {
  email_busy_ = false;
  if (email_button_) email_button_->setEnabled(true);
  if (email_result_) {
    if (ok) {
      paint(email_result_, q(message + " ✔"), WIZARD_GOOD);
    } else {
      paint(email_result_,
            q("Not sent: " + message +
              "\n(Your address is saved; you can also turn e-mail on later in the main window.)"),
            WIZARD_WARN);
    }
  }
  emit email_finished();
}

void FirstRunWizard::finish() {
  const std::string email = trim(fields_.email);
  try {
    ensure_dirs();
    PaperSettingsOptions options;
    options.account = trim(fields_.account);
    options.client_id = trim(fields_.client_id).empty() ? "1001" : trim(fields_.client_id);
    options.host = trim(fields_.host).empty() ? "127.0.0.1" : trim(fields_.host);
    auto port = whole_number(fields_.port);
    if (!port || *port < 0 || *port > 65535) throw ValueError("the socket port must be a number up to 65535");
    options.port = static_cast<int>(*port);
    options.alert_email = email;
    options.materials_url = trim(fields_.materials_url);
    write_env(paper_settings(options));
    live::save_alert_settings(email.empty() ? "off" : fields_.level, email);
    // Created only when missing: an investor's list from an earlier install stays as it is.
    const fs::path watchlist = user_watchlist_file();
    int fd = ::open(watchlist.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
    } else if (errno != EEXIST) {
      throw Error(fmt::format("cannot create {}: {}", watchlist.string(), std::strerror(errno)), "OSError");
    }
  } catch (...) {
    services_.error_box(this, "Could not save", q(failure_text(std::current_exception())));
    return;
  }
  log("wizard_finished", {{"connection_tested_ok", setup_log_flag(probe_ && probe_->ok)},
                          {"account_set", setup_log_flag(!trim(fields_.account).empty())}});
  completed_ = true;
  closing_ = true;
  accept();
}

bool run_first_run_wizard(QWidget* parent, const std::string& materials_url_default, Clock& clock,
                          WizardServices services) {
  QWidget* owner = parent != nullptr && parent->isVisible() ? parent : nullptr;
  FirstRunWizard wizard(owner, materials_url_default, clock, std::move(services));
  wizard.show();
  wizard.raise();
  wizard.activateWindow();
  // Brought to the front once more when the desktop has settled, without staying above
  // every other window. Only raised: changing a window flag of a shown dialog hides it,
  // and hiding a dialog ends its exec() as cancelled.
  QPointer<FirstRunWizard> guard(&wizard);
  QTimer::singleShot(200, &wizard, [guard] {
    if (!guard) return;
    guard->raise();
    guard->activateWindow();
  });
  wizard.exec();
  return wizard.completed();
}

}  // namespace orvik::app::window

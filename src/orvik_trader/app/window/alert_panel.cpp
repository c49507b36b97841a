#include "orvik_trader/app/window/alert_panel.h"

#include <QComboBox>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <thread>

#include "orvik_trader/app/window/thread_mailbox.h"
#include "orvik_trader/error.h"
#include "orvik_trader/live/alerts/senders.h"
#include "orvik_trader/live/alerts/settings.h"
#include "orvik_trader/text.h"

namespace orvik::app::window {

const AlertLevelChoice ALERT_LEVELS[3] = {
    {"Off", "off"},
    {"Important only (act-now alerts + daily summary)", "important"},
    {"Detail (every action)", "detail"},
};

namespace {

QString q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
std::string s8(const QString& s) { return s.toUtf8().toStdString(); }

std::string text_field(const json& settings, const char* key) {
  auto it = settings.find(key);
  return it != settings.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string level_key_of(const json& settings) {
  const std::string key = ascii_lower(trim(text_field(settings, "level")));
  return key.empty() ? "off" : key;
}

std::string level_key_for_label(const std::string& label) {
  for (const auto& choice : ALERT_LEVELS) {
    if (label == choice.label) return choice.key;
  }
  return "off";
}

// The alert settings as saved; unreadable counts as none (the panel only shows them).
json saved_settings() {
  try {
    json j = live::read_alert_settings();
    return j.is_object() ? j : json::object();
  } catch (...) {
    return json::object();
  }
}

QFont ui_font(int points) {
  QFont f("Segoe UI");
  f.setPointSize(points);
  return f;
}

}  // namespace

std::string alert_level_label(const std::string& key) {
  for (const auto& choice : ALERT_LEVELS) {
    if (key == choice.key) return choice.label;
  }
  return "";
}

AlertPanelServices default_alert_panel_services() {
  AlertPanelServices s;
  s.send_test = [] { return live::send_test_email(); };
  s.health = [] { return live::email_health(); };
  s.account = [] { return live::load_alert_config().account; };
  s.save = [](const std::string& level, const std::string& email) { live::save_alert_settings(level, email); };
  return s;
}

AlertPanel::AlertPanel(QWidget* parent, AlertPanelServices services)
    : QWidget(parent), services_(std::move(services)), mailbox_(std::make_shared<ThreadMailbox>(this)) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  auto* body = new QWidget;
  auto* row = new QHBoxLayout(body);
  row->setContentsMargins(10, 6, 10, 6);
  row->setSpacing(0);
  row->addWidget(new QLabel("Send me:"));
  row->addSpacing(6);
  level_ = new QComboBox;
  level_->setObjectName("alert_level");
  for (const auto& choice : ALERT_LEVELS) level_->addItem(q(choice.label));
  row->addWidget(level_);
  row->addSpacing(16);
  row->addWidget(new QLabel("My e-mail:"));
  row->addSpacing(6);
  email_ = new QLineEdit;
  email_->setObjectName("alert_email");
  email_->setFont(ui_font(10));
  email_->setFixedWidth(email_->fontMetrics().averageCharWidth() * 34 + 12);
  row->addWidget(email_);
  row->addSpacing(16);
  save_button_ = new QPushButton("Save");
  save_button_->setObjectName("alert_save");
  test_button_ = new QPushButton("Send Test Email");
  test_button_->setObjectName("alert_send_test");
  row->addWidget(save_button_);
  row->addSpacing(2);
  row->addWidget(test_button_);
  row->addStretch(1);
  outer->addWidget(body);

  status_ = new QLabel;
  status_->setObjectName("alert_status");
  status_->setFont(ui_font(9));
  status_->setWordWrap(true);
  status_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  status_->setAutoFillBackground(true);
  status_->setContentsMargins(12, 2, 12, 8);
  outer->addWidget(status_);

  connect(save_button_, &QPushButton::clicked, this, [this] { save(); });
  connect(test_button_, &QPushButton::clicked, this, [this] { send_test(); });

  refresh_view();
}

AlertPanel::~AlertPanel() { mailbox_->close(); }

QString AlertPanel::status_text() const { return status_->text(); }

void AlertPanel::set_status(const QString& text, bool bad) {
  status_bad_ = bad;
  status_->setText(text);
  status_->setStyleSheet(QString("background: #ffffff; color: %1;").arg(bad ? ALERT_BAD : ALERT_GOOD));
}

void AlertPanel::refresh_view() {
  const json saved = saved_settings();
  const std::string label = alert_level_label(level_key_of(saved));
  level_->setCurrentText(q(label.empty() ? "Off" : label));
  email_->clear();
  const std::string email = text_field(saved, "email");
  if (!email.empty()) email_->setText(q(email));
  paint_status(saved);
}

void AlertPanel::paint_status(const std::optional<json>& given) {
  const json saved = given ? *given : saved_settings();
  const std::string key = level_key_of(saved);
  const std::string email = trim(text_field(saved, "email"));
  const bool verified = !text_field(saved, "verified_at").empty() && text_field(saved, "verified_email") == email;
  const std::string verified_note = verified ? " (test e-mail already verified — no need to re-test)" : "";
  std::string account = "unknown";
  try {
    if (services_.account) account = services_.account();
  } catch (...) {
    account = "unknown";
  }
  const std::string account_note = !account.empty() && account != "unknown"
                                       ? "  ·  IBKR acct " + account
                                       : "  ·  IBKR acct: shown after the bot's first IBKR connect";
  std::string text;
  if (key == "off" && email.empty()) {
    text = "Alerts are OFF. Pick a level, enter your e-mail, then Save." + account_note;
  } else if (key == "off") {
    text = "Alerts are OFF. Saved e-mail: " + email + verified_note + "." + account_note;
  } else {
    const std::string label = alert_level_label(key);
    text = "Alerts ON — '" + (label.empty() ? key : label) + "' to " + email + verified_note + "." + account_note;
  }
  bool bad = false;
  // A damaged file shows as "off" above; say instead that nothing can be sent until it is mended.
  if (const std::string notice = live::alert_settings_notice(); !notice.empty()) {
    set_status(q("⚠ " + notice), true);
    return;
  }
  try {
    if (services_.health) {
      auto [healthy, line] = services_.health();
      if (!healthy) {
        text = "⚠ " + line;
        bad = true;
      }
    }
  } catch (...) {
  }
  set_status(q(text), bad);
}

AlertPanel::SaveOutcome AlertPanel::save() {
  SaveOutcome out;
  const std::string level = level_key_for_label(s8(level_->currentText()));
  const std::string email = trim(s8(email_->text()));
  if (level != "off" && email.empty()) {
    set_status("Enter your e-mail address before turning alerts on.", true);
    return out;
  }
  if (!email.empty()) {
    const auto at = email.rfind('@');
    if (at == std::string::npos || email.find('.', at + 1) == std::string::npos) {
      set_status(q("'" + email + "' does not look like a valid e-mail address."), true);
      return out;
    }
  }
  try {
    services_.save(level, email);
  } catch (...) {
    set_status(q("Could not save: " + describe(std::current_exception())), true);
    return out;
  }
  if (level == "off") {
    set_status("Saved. Alerts are OFF.");
  } else {
    set_status(q("Saved. Alerts ON — '" + alert_level_label(level) + "' to " + email +
                 ". Use Send Test Email to confirm delivery."));
  }
  out.saved = true;
  out.level = level;
  out.email = email;
  return out;
}

void AlertPanel::send_test() {
  const SaveOutcome saved = save();
  // A refused or failed Save leaves its reason on the status line: the test would go to an
  // older saved address while the investor looks at the typed one, so nothing is sent.
  if (!saved.saved) return;
  if (saved.level == "off" && saved.email.empty()) return;
  set_status("Sending test e-mail…");
  std::thread([this, mailbox = mailbox_, send = services_.send_test, address = saved.email] {
    std::pair<bool, std::string> outcome;
    try {
      outcome = send();
    } catch (...) {
      outcome = {false, describe(std::current_exception())};
    }
    // Only the address the test went to may be verified: the one still saved now.
    if (outcome.first && !address.empty()) {
      try {
        if (trim(text_field(saved_settings(), "email")) == address) {
          live::mark_email_verified(address);
          outcome.second += " You won't be asked to re-test this address.";
        }
      } catch (...) {
      }
    }
    mailbox->post([this, outcome] { test_done(outcome.first, outcome.second); });
  }).detach();
}

void AlertPanel::test_done(bool ok, const std::string& message) {
  set_status(q(message), !ok);
  emit test_finished();
}

}  // namespace orvik::app::window

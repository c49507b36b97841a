/*
 * Runs the version line, the manual update check and the saving of a support file. A check runs on
 * a detached thread; its log lines and its outcome return to the window thread through the shared
 * mailbox, and answer() then talks to the user and may start the install. Saving a support file
 * runs entirely on the window thread. Dialogs, the updater and diagnostics are reached through
 * UpdateServices, and the surrounding window through optional hooks, so both can be replaced. The
 * destructor closes the mailbox, after which a worker that is still running can no longer reach
 * the panel.
 */
#include "orvik_trader/app/window/updates_panel.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <thread>

#include "orvik_trader/app/setup_logic.h"
#include "orvik_trader/app/support/diagnostics.h"
#include "orvik_trader/app/support/support_file.h"
#include "orvik_trader/app/updates/install.h"
#include "orvik_trader/app/updates/manifest.h"
#include "orvik_trader/app/window/theme.h"
#include "orvik_trader/app/window/thread_mailbox.h"
#include "orvik_trader/error.h"
#include "orvik_trader/live/alerts/settings.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "orvik_trader/paths.h"
#include "orvik_trader/text.h"

namespace orvik::app::window {

namespace {

// Passes the length along because a string_view need not end in a null character.
QString q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// A whole number of exactly `digits` digits at `pos`; advances `pos`.
std::optional<int> fixed_digits(std::string_view text, std::size_t& pos, std::size_t digits) {
  // On failure pos stays where it was, since it moves only after all digits have been accepted.
  if (pos + digits > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += digits;
  return value;
}

// "YYYY-MM-DD", "T" or a blank, "HH:MM:SS", an optional fraction and an optional
// "+HH:MM" / "-HH:MM" offset (none means UTC). Read by hand: date's stream parser trips
// GCC's maybe-uninitialized analysis at -O3.
std::optional<SysTime> parse_iso_time(std::string_view text) {
  // 19 characters is the shortest full form, a 10-character date, the separator and "HH:MM:SS";
  // the check also makes reading text[10] valid.
  if (text.size() < 19 || (text[10] != 'T' && text[10] != ' ')) return std::nullopt;
  const auto day = parse_iso_date(text.substr(0, 10));
  if (!day) return std::nullopt;
  std::size_t pos = 11;
  const auto hh = fixed_digits(text, pos, 2);
  // The bounds test has to stand before text[pos++], which both reads the colon and steps over it.
  if (!hh || pos >= text.size() || text[pos++] != ':') return std::nullopt;
  const auto mm = fixed_digits(text, pos, 2);
  if (!mm || pos >= text.size() || text[pos++] != ':') return std::nullopt;
  const auto ss = fixed_digits(text, pos, 2);
  // Second 60 is accepted as a leap second and simply added below, so 23:59:60 becomes midnight of
  // the next day.
  if (!ss || *hh > 23 || *mm > 59 || *ss > 60) return std::nullopt;
  std::chrono::microseconds fraction{0};
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::int64_t micros = 0;
    std::size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits after the sixth are read past but not used, which also keeps micros from
      // overflowing: ".1234567" gives 123456 microseconds.
      if (digits < 6) micros = micros * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    // Short fractions are scaled up to microseconds: ".5" is read as 5 and becomes 500000.
    for (std::size_t i = digits; i < 6; ++i) micros *= 10;
    fraction = std::chrono::microseconds{micros};
  }
  std::chrono::minutes offset{0};
  if (pos < text.size()) {
    const char sign = text[pos++];
    if (sign != '+' && sign != '-') return std::nullopt;
    const auto oh = fixed_digits(text, pos, 2);
    if (!oh || pos >= text.size() || text[pos++] != ':') return std::nullopt;
    const auto om = fixed_digits(text, pos, 2);
    // The offset must end the text; anything left over fails the parse.
    if (!om || pos != text.size() || *oh > 23 || *om > 59) return std::nullopt;
    offset = std::chrono::hours{*oh} + std::chrono::minutes{*om};
    if (sign == '-') offset = -offset;
  }
  const auto wall = date::sys_days{*day} + std::chrono::hours{*hh} + std::chrono::minutes{*mm} +
                    std::chrono::seconds{*ss} + fraction;
  // Subtracting the offset gives UTC: 20:30 at -05:00 becomes 01:30 on the following day.
  return std::chrono::time_point_cast<SysTime::duration>(wall - offset);
}

// The failure's type name and text, as the messages show it.
std::string failure_text(std::exception_ptr e) {
  // Rethrowing is how the type behind an exception_ptr is recovered. The pointer must not be null;
  // the callers here pass current_exception() from inside a handler.
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return error_kind(ex) + ": " + ex.what();
  } catch (...) {
    return "Error: unknown failure";
  }
}

}  // namespace

// The day is the Eastern one, which can differ from the date in the text:
// "2026-03-07T02:00:00+00:00" gives "Mar 6". The day number goes through to_string() so that it
// has no leading zero. Text that can't be parsed gives an empty string.
std::string install_day_text(const std::string& iso_time) {
  auto t = parse_iso_time(trim(iso_time));
  if (!t) return "";
  const date::year_month_day d = eastern_date(*t);
  return date::format("%b", d) + " " + std::to_string(static_cast<unsigned>(d.day()));
}

VersionLine current_version_line(const std::string& version) {
  VersionLine line;
  line.version = version;
  const std::string staged = updates::staged_version();
  // A staged version that is equal or older is left out, so the header doesn't announce what is
  // already running. Parsed versions are compared because as plain text "1.10" would sort before
  // "1.9".
  if (!staged.empty() && updates::parse_version(staged) > updates::parse_version(version)) line.staged = staged;
  if (auto last = updates::last_update_info(version)) {
    line.updated_from = last->from_version;
    line.updated_on = install_day_text(last->applied_at);
  }
  return line;
}

// With version 1.2.0 and 1.3.0 staged this reads "v1.2.0  ↑ 1.3.0 ready".
std::string header_version_text(const VersionLine& line) {
  std::string text = "v" + line.version;
  if (!line.staged.empty()) text += "  ↑ " + line.staged + " ready";
  return text;
}

// Rounds down: 2047 bytes give 1, and anything under 1024 gives 0.
std::uintmax_t whole_kb(std::uintmax_t bytes) { return bytes / 1024; }

UpdateServices default_update_services() {
  UpdateServices s;
  // Runs on the worker thread, so it must not touch widgets. A failure becomes the summary text
  // with false, meaning there is nothing to install.
  s.check = [](const Status& status) -> std::pair<std::string, bool> {
    try {
      updates::CheckOptions options;
      // Has its own handler so that an account that can't be resolved doesn't stop the check; the
      // option then keeps its default.
      try {
        const std::string account = live::resolve_account();
        options.account = account == "unknown" ? "" : account;
      } catch (...) {
      }
      options.force = true;
      const updates::CheckResult result = updates::on_wake(status, options);
      return updates::manual_check_summary(result, program_version());
    } catch (...) {
      return {"Could not check for updates: " + failure_text(std::current_exception()), false};
    }
  };
  s.apply = [](const Status& status) { return updates::apply_pending_if_any(status); };
  s.info_box = [](QWidget* over, const QString& title, const QString& text) {
    QMessageBox::information(over, title, text);
  };
  s.error_box = [](QWidget* over, const QString& title, const QString& text) {
    QMessageBox::critical(over, title, text);
  };
  s.ask = [](QWidget* over, const QString& title, const QString& text) {
    return QMessageBox::question(over, title, text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
  };
  s.save_target = [](QWidget* over, const fs::path& folder, const std::string& name) -> std::optional<fs::path> {
    const QString chosen = QFileDialog::getSaveFileName(over, "Save logs for support",
                                                        q((folder / name).string()), "Zip file (*.zip)");
    // A cancelled dialog returns an empty path, not nullopt: save_support_bundle() stops on an
    // empty path but falls back to the default folder on nullopt.
    if (chosen.isEmpty()) return fs::path();
    fs::path target(chosen.toStdString());
    // "logs" becomes "logs.zip", while a name that already has an extension, such as "logs.old",
    // is kept.
    if (target.extension().empty()) target += ".zip";
    return target;
  };
  s.diagnostics = [] { return _diag_dict(); };
  return s;
}

UpdatePanel::UpdatePanel(Clock& clock, Hooks hooks, UpdateServices services, std::optional<bool> with_check_button,
                         QWidget* parent)
    : QWidget(parent), clock_(clock), hooks_(std::move(hooks)), services_(std::move(services)),
      mailbox_(std::make_shared<ThreadMailbox>(this)) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* row = new QHBoxLayout;
  version_label_ = new QLabel;
  version_label_->setObjectName("version_label");
  version_label_->setWordWrap(true);
  version_label_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  set_style(version_label_, "Body.TLabel");
  // The label takes the row's free width, its text at the left edge: one capped narrower
  // than its cell was drawn centred in it.
  row->addWidget(version_label_, 1);
  bool with_button = false;
  // An explicit choice by the caller wins; otherwise the button appears when an update address is
  // configured. If looking that up throws, the panel is built without the button, which is why
  // later code tests check_button_ for null.
  if (with_check_button) {
    with_button = *with_check_button;
  } else {
    try {
      with_button = !updates::update_url().empty();
    } catch (...) {
    }
  }
  if (with_button) {
    check_button_ = new QPushButton("Check for updates");
    check_button_->setObjectName("update_button");
    connect(check_button_, &QPushButton::clicked, this, [this] { check_updates_now(); });
    row->addWidget(check_button_);
  }
  outer->addLayout(row);
  support_button_ = new QPushButton(QString::fromUtf8("Save logs for support…"));
  support_button_->setObjectName("support_button");
  connect(support_button_, &QPushButton::clicked, this, [this] { save_support_bundle(); });
  outer->addWidget(support_button_);
  refresh_version_line();
}

// Closing comes before the QObject base is torn down. A running check holds its own shared pointer
// to the mailbox, so it can still post afterwards, and those posts are dropped.
UpdatePanel::~UpdatePanel() { mailbox_->close(); }

void UpdatePanel::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The layouts around the panel under-count a wrapped label's height and gave the panel
  // less than it needs, so the support button was drawn as a cut-off sliver.
  if (layout() == nullptr) return;
  // A wrapped label grows taller as the panel narrows, so the height is worked out for the current
  // width.
  const int needed = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width()) : layout()->minimumSize().height();
  // Setting the minimum can cause another resize; the comparison ends that cycle once the height
  // has settled.
  if (needed > 0 && minimumHeight() != needed) setMinimumHeight(needed);
}

QString UpdatePanel::version_label_text() const { return version_label_->text(); }

bool UpdatePanel::check_enabled() const { return check_button_ != nullptr && check_button_->isEnabled(); }

void UpdatePanel::log(const std::string& line) {
  if (hooks_.log) hooks_.log(q(line));
}

// Runs at construction and again after each check. Failures are swallowed, as a version line that
// can't be worked out must not take the panel down.
void UpdatePanel::refresh_version_line() {
  try {
    const VersionLine line = current_version_line(program_version());
    version_label_->setText(hooks_.version_text ? hooks_.version_text(line)
                                                : q("Orvik Trader v" + line.version));
    if (hooks_.set_header_version) hooks_.set_header_version(q(header_version_text(line)));
  } catch (...) {
  }
}

void UpdatePanel::announce_update_once() {
  try {
    auto last = updates::last_update_info(program_version());
    if (!last) return;
    // The mark joins version and install time, so installing the same version again at another
    // time is announced again.
    const std::string mark = last->to_version + "@" + last->applied_at;
    const json facts = live::read_runtime();
    auto shown = facts.find("update_notice_shown_for");
    if (shown != facts.end() && shown->is_string() && shown->get<std::string>() == mark) return;
    const std::string text = "Orvik Trader updated itself from v" + last->from_version + " to v" + last->to_version +
                             ". Your settings and positions were kept.";
    log(text);
    // Without a config hook, or when it yields no config, the notice goes to the log alone.
    if (hooks_.config) {
      if (auto config = hooks_.config()) {
        live::emit_event(*config, clock_, "app_update", text, json{{"alert_level", "skip"}});
      }
    }
    // Stored last: if something above throws, the mark isn't written and the notice is shown again
    // on a later call.
    live::_write_runtime(json{{"update_notice_shown_for", mark}});
  } catch (...) {
  }
}

void UpdatePanel::check_updates_now() {
  // Stays disabled until the posted outcome arrives, which keeps clicks from starting a second
  // check meanwhile.
  if (check_button_ != nullptr) check_button_->setEnabled(false);
  log("Checking for updates…");
  // The check function is copied into the thread, so the worker doesn't read panel members. It
  // captures this solely for use inside posted functions, which run on the window thread and are
  // dropped once the panel is gone.
  std::thread([this, mailbox = mailbox_, check = services_.check] {
    // The updater's lines reach the Runtime Log on the window thread.
    Status status = [this, mailbox](std::string_view line) {
      // The line is copied because the view may no longer be valid when the posted function runs.
      mailbox->post([this, text = std::string(line)] { log(text); });
    };
    std::pair<std::string, bool> outcome;
    // An exception that left the thread function would end the whole program, and the button would
    // have no outcome to enable it again.
    try {
      outcome = check(status);
    } catch (...) {
      outcome = {"Could not check for updates: " + failure_text(std::current_exception()), false};
    }
    // Posted after the status lines from this same thread, so the summary follows them in the log.
    mailbox->post([this, outcome] {
      if (check_button_ != nullptr) check_button_->setEnabled(true);
      log(outcome.first);
      refresh_version_line();
      // answer() can open modal dialogs, so it waits until this posted function has returned. With
      // this as context, the call is dropped if the panel is destroyed first.
      QTimer::singleShot(0, this, [this, outcome] { answer(outcome.first, outcome.second); });
    });
  }).detach();
}

void UpdatePanel::answer(const std::string& text, bool installable) {
  // A missing busy hook counts as not busy.
  const bool busy = hooks_.busy && hooks_.busy();
  if (installable && busy) {
    // Cuts the question off because no install is offered here: "1.3.0 is ready. Install it now?"
    // keeps "1.3.0 is ready." If the phrase isn't found, find() returns npos and the whole text
    // stays.
    const std::string head = text.substr(0, text.find(" Install it now?"));
    services_.info_box(this, "Check for updates",
                       q(head + " Stop the bot (or let its current action finish), then click Check for updates again."));
  } else if (installable) {
    if (services_.ask(this, "Update ready", q(text))) {
      // Asked again after the question box, as the bot may have started something while it was
      // open. A missing hook counts as idle.
      const bool idle = !hooks_.idle || hooks_.idle();
      bool started = false;
      if (idle) {
        // Runs on the window thread and blocks it, so its status lines go straight to log()
        // without the mailbox.
        started = services_.apply([this](std::string_view line) { log(std::string(line)); });
      }
      // The else branch covers both a bot that isn't idle and an updater that declined to start.
      // Answering No shows no further box.
      if (started) {
        if (hooks_.exit_for_update) hooks_.exit_for_update();
      } else {
        services_.info_box(this, "Update",
                           "The update could not start now. It installs the next time you open Orvik Trader after 8 "
                           "PM New York time or at the weekend.");
      }
    }
  } else {
    services_.info_box(this, "Check for updates", q(text));
  }
  // Emitted after the dialogs have closed, whichever branch was taken.
  emit check_answered();
}

void UpdatePanel::save_support_bundle() {
  const fs::path folder = default_bundle_dir();
  const std::string name = unused_bundle_path(folder / default_bundle_name(clock_.utc_now())).filename().string();
  std::optional<fs::path> chosen;
  try {
    chosen = services_.save_target(this, folder, name);
  } catch (...) {
    chosen.reset();
  }
  // Three outcomes: a path is used as it is, nullopt or a failed dialog means the default folder
  // with the suggested name, and an empty path means the user cancelled.
  const fs::path target = chosen ? *chosen : folder / name;
  if (target.empty()) return;

  QWidget* top = window();
  top->setCursor(Qt::WaitCursor);
  // Repaints at once, since the work below blocks the event loop and a queued repaint would wait
  // until it is over.
  top->repaint();
  json diag;
  try {
    diag = services_.diagnostics();
  } catch (...) {
    // A failure here is recorded in the bundle instead of stopping it, so the logs can still be
    // saved.
    diag = json{{"error", failure_text(std::current_exception())}};
  }
  BundleResult result;
  try {
    result = build_bundle(target, diag);
  } catch (...) {
    const std::string why = failure_text(std::current_exception());
    // The cursor is restored before the box opens, so the user doesn't answer it under a wait
    // cursor.
    top->unsetCursor();
    log("Support file could NOT be saved: " + why);
    services_.error_box(this, "Could not save the logs",
                        q("The support file could not be saved (" + why +
                          ").\n\nTry another folder, for example the Desktop."));
    return;
  }
  top->unsetCursor();
  // Logged before the box, so the path is on record even if showing the box fails.
  log("Support file saved: " + result.path.string() + " (" + std::to_string(result.files) + " files, " +
      std::to_string(whole_kb(result.bytes)) + " KB).");
  // The file already exists at this point, so a failing box must not be reported as a failed save.
  try {
    services_.info_box(
        this, "Logs saved",
        q("Saved:\n" + result.path.string() +
          "\n\nAttach this file to an e-mail to support. Orvik Trader itself sent nothing anywhere.\n\n"
          "It holds the last " + std::to_string(BUNDLE_DAYS) +
          " days of the bot's logs and its status files. " +
          (result.positions ? std::string("They show what the bot did, your positions and your account values.")
                            : std::string("They show what the bot did; the bot has recorded no positions yet, so none "
                                          "are in it.")) +
          " Your settings file and passwords are NOT in it; account numbers and e-mail addresses are masked "
          "(the last digits of an account number can remain).\n\n" +
          support_line()));
  } catch (...) {
  }
}

}  // namespace orvik::app::window

/*
 * Builds the row of labels and the painted dot, then recolours them as the window reports new
 * state. Each label gets its colours through one helper, which writes the style sheet and keeps
 * the same colours as properties for later reading. The dot has two sources of colour:
 * set_running() paints it while stopped, and pulse() steps it through a cycle while running. Both
 * rely on the running flag that set_running() stores, so pulses that arrive while stopped change
 * nothing.
 */
#include "orvik_trader/app/window/header_bar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>

#include "orvik_trader/app/window/theme.h"

namespace orvik::app::window {

namespace {

constexpr const char* TEXT_PROPERTY = "orvikText";
constexpr const char* BACKGROUND_PROPERTY = "orvikBackground";

// Replaces the label's whole style sheet, so the font has to be passed again with every colour
// change or it would be lost. The colours are also stored as properties, which spares readers from
// parsing the sheet.
void set_label_colours(QLabel* label, const char* background, const char* text, const QString& font) {
  label->setProperty(TEXT_PROPERTY, QColor(text));
  label->setProperty(BACKGROUND_PROPERTY, QColor(background));
  label->setStyleSheet(
      QStringLiteral("QLabel { background-color: %1; color: %2; %3 }").arg(background, text, font));
}

const QString STATE_FONT = QStringLiteral("font-family: \"%1\"; font-size: 10pt; font-weight: bold;").arg(UI_FONT);
const QString CHIP_FONT =
    QStringLiteral("font-family: \"%1\"; font-size: 9pt; font-weight: bold; padding: 2px 8px;").arg(UI_FONT);

}  // namespace

// Starts in the same colours that set_running(false, ...) gives without a warning.
StateDot::StateDot(QWidget* parent) : QWidget(parent), core_("#ef4444"), halo_(C.navy) { setFixedSize(16, 16); }

void StateDot::set_colours(const QColor& core, const QColor& halo) {
  core_ = core;
  halo_ = halo;
  update();
}

void StateDot::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The square is filled with the bar's own navy, so a navy halo blends in and only the core
  // shows.
  p.fillRect(rect(), QColor(C.navy));
  p.setPen(Qt::NoPen);
  p.setBrush(halo_);
  // Both circles are centred on (8, 8): 1 + 14 / 2 and 4 + 8 / 2. The halo shows as a ring 3 px
  // wide.
  p.drawEllipse(QRectF(1, 1, 14, 14));
  p.setBrush(core_);
  p.drawEllipse(QRectF(4, 4, 8, 8));
}

void set_chip_colours(QLabel* chip, const char* background, const char* text) {
  set_label_colours(chip, background, text, CHIP_FONT);
}

// Gives an invalid QColor for a label that never went through set_label_colours().
QColor label_text_colour(const QLabel* label) { return label->property(TEXT_PROPERTY).value<QColor>(); }
QColor label_background_colour(const QLabel* label) { return label->property(BACKGROUND_PROPERTY).value<QColor>(); }

HeaderBar::HeaderBar(QWidget* parent, const QString& product) : QFrame(parent) {
  setObjectName(QStringLiteral("headerBar"));
  setStyleSheet(QStringLiteral("QFrame#headerBar { background-color: %1; border: 0px; }").arg(C.navy));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 9, 16, 9);
  row->setSpacing(0);

  name_ = new QLabel(product.toUpper(), this);
  // A name of 30 characters still gets 15 pt; from 31 on it drops to 11 pt.
  int points = product.size() > 30 ? 11 : 15;
  set_label_colours(name_, C.navy, "#ffffff",
                    QStringLiteral("font-family: \"%1\"; font-size: %2pt; font-weight: bold;").arg(UI_FONT).arg(points));
  version_ = new QLabel(this);
  set_chip_colours(version_, C.navy2, "#93c5fd");
  mode_ = new QLabel(this);
  set_chip_colours(mode_, "#1d4ed8", "#ffffff");
  broker_ = new QLabel(this);
  set_chip_colours(broker_, C.navy2, "#cbd5e1");
  row->addWidget(name_);
  row->addSpacing(12);
  row->addWidget(version_);
  row->addSpacing(8);
  row->addWidget(mode_);
  row->addSpacing(8);
  row->addWidget(broker_);
  row->addStretch(1);

  dot_ = new StateDot(this);
  state_ = new QLabel(this);
  set_label_colours(state_, C.navy, "#e2e8f0", STATE_FONT);
  clock_ = new QLabel(this);
  set_label_colours(clock_, C.navy, "#e2e8f0",
                    QStringLiteral("font-family: \"%1\"; font-size: 12pt; font-weight: bold;").arg(MONO_FONT));
  row->addWidget(dot_, 0, Qt::AlignVCenter);
  row->addSpacing(6);
  row->addWidget(state_);
  row->addSpacing(22);
  row->addWidget(clock_);
}

void HeaderBar::set_version(const QString& text, bool alert) {
  version_->setText(text);
  if (alert) {
    set_chip_colours(version_, "#7f1d1d", "#fecaca");
  } else {
    set_chip_colours(version_, C.navy2, "#93c5fd");
  }
}

void HeaderBar::set_broker(bool ok) {
  if (ok) {
    broker_->setText(QStringLiteral("IBKR CONNECTED"));
    set_chip_colours(broker_, "#14532d", "#bbf7d0");
  } else {
    broker_->setText(QStringLiteral("IBKR NOT REACHABLE"));
    set_chip_colours(broker_, "#7f1d1d", "#fecaca");
  }
}

void HeaderBar::set_mode(const QString& text, const QString& kind) {
  // The match is exact and case-sensitive: "Live" or an empty kind falls through to the grey.
  const char* background = kind == QLatin1String("live")     ? "#b91c1c"
                           : kind == QLatin1String("paper")  ? "#1d4ed8"
                           : kind == QLatin1String("whatif") ? "#0f766e"
                                                             : "#475569";
  mode_->setText(text);
  set_chip_colours(mode_, background, "#ffffff");
}

void HeaderBar::set_running(bool running, const QString& text, bool warn) {
  running_ = running;
  state_->setText(text);
  const char* colour = running ? "#86efac" : warn ? "#fcd34d" : "#fca5a5";
  set_label_colours(state_, C.navy, colour, STATE_FONT);
  // While running, the dot is left to pulse(), so it keeps its former colours until the next step.
  // The warning flag has no effect then.
  if (!running) dot_->set_colours(QColor(warn ? "#f59e0b" : "#ef4444"), QColor(C.navy));
}

void HeaderBar::set_clock(const QString& text) { clock_->setText(text); }

void HeaderBar::pulse() {
  if (!running_) return;
  // The phase survives a stop, so the cycle resumes where it left off. From 0 the first step shows
  // entry 1, and entries 1 and 3 match so the glow fades the way it rose. At 450 ms a step, a full
  // cycle takes 1.8 s.
  phase_ = (phase_ + 1) % 4;
  static const char* const CORE[4] = {"#22c55e", "#4ade80", "#86efac", "#4ade80"};
  static const char* const HALO[4] = {C.navy, "#14532d", "#166534", "#14532d"};
  dot_->set_colours(QColor(CORE[phase_]), QColor(HALO[phase_]));
}

}  // namespace orvik::app::window

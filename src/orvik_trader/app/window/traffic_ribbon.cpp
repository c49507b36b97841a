/*
 * Paints a traffic-light reading as three lamps, four text lines and a sigma gauge. One
 * TrafficView enters through TrafficRibbon::show_view(), which keeps a copy, fills the labels, and
 * hands the colour to the lamp widget and the whole view to the gauge. Both child widgets store
 * what they get and call update(), so drawing happens later, when Qt delivers a paint event, and
 * reads the stored copy. Marker, bands and ticks take their positions from gauge_x(), which keeps
 * them aligned at different widths.
 */
#include "orvik_trader/app/window/traffic_ribbon.h"

#include <algorithm>

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "orvik_trader/app/window/theme.h"

namespace orvik::app::window {

namespace {

// Pixels inside the 62-pixel-high gauge: marker and label use the 20 rows above the bar, tick
// labels the space below it.
constexpr int GAUGE_LEFT_PAD = 10;
constexpr int BAR_TOP = 20;
constexpr int BAR_BOTTOM = 34;

// Takes two opposite corners, not a corner and a size.
QPainterPath rounded(double x1, double y1, double x2, double y2, double r) {
  QPainterPath path;
  path.addRoundedRect(QRectF(QPointF(x1, y1), QPointF(x2, y2)), r, r);
  return path;
}

// The three-argument arg() fills %1 to %3 in one pass; each later arg() fills the lowest
// placeholder left, so points has to come before extra.
QString label_style(int points, const char* colour, const char* extra = "") {
  return QStringLiteral("QLabel { background-color: %1; color: %2; font-family: \"%3\"; font-size: %4pt; %5 }")
      .arg(C.card, colour, UI_FONT)
      .arg(points)
      .arg(QString::fromLatin1(extra));
}

}  // namespace

// Linear map from z to a pixel between the two pads. At width 380 the ends are 10 and 370, so a z
// halfway through the range lands on 190. Widths below 200 count as 200, the minimum GaugeView
// sets, and z is clamped first so an extreme reading stops at the bar's edge.
double gauge_x(double z, int width) {
  int w = std::max(200, width);
  double left = GAUGE_LEFT_PAD;
  double right = w - GAUGE_LEFT_PAD;
  double pinned = std::clamp(z, GAUGE_MIN_Z, GAUGE_MAX_Z);
  return left + (pinned - GAUGE_MIN_Z) / (GAUGE_MAX_Z - GAUGE_MIN_Z) * (right - left);
}

// Tests the unclamped z, because a marker stopped at the bar's end no longer shows that the
// reading lies beyond it. A z equal to a limit counts as inside.
QString gauge_marker_label(double z) {
  if (z > GAUGE_MAX_Z) return QStringLiteral("QQQ >");
  if (z < GAUGE_MIN_Z) return QStringLiteral("< QQQ");
  return QStringLiteral("QQQ");
}

// At width 380 the label flips once the marker reaches x = 310, since text to its right would soon
// run off the widget.
bool gauge_label_right_anchored(double z, int width) { return !(gauge_x(z, width) < std::max(200, width) - 70); }

LampView::LampView(QWidget* parent) : QWidget(parent) { setFixedSize(150, 58); }

void LampView::set_colour(const std::string& colour) {
  colour_ = colour;
  update();
}

void LampView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.fillRect(rect(), QColor(C.card));
  p.setPen(QColor("#1f2937"));
  p.setBrush(QColor("#111827"));
  p.drawPath(rounded(2, 4, 148, 54, 14));
  const char* lamps[3] = {"red", "orange", "green"};
  // Lamp centres fall at x = 28, 75 and 122, the middle one on the housing's centre. A colour that
  // matches none of the names, such as "unknown", leaves all three dim.
  for (int i = 0; i < 3; ++i) {
    double x = 28 + 47 * i;
    const LampColours& lamp = LAMP(lamps[i]);
    bool lit = colour_ == lamps[i];
    // The 42-pixel halo goes down before the 32-pixel lens; drawn afterwards it would cover it.
    if (lit) {
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(lamp.dim));
      p.drawEllipse(QRectF(QPointF(x - 21, 8), QPointF(x + 21, 50)));
    }
    p.setPen(QColor("#000000"));
    p.setBrush(QColor(lit ? lamp.lit : lamp.dim));
    p.drawEllipse(QRectF(QPointF(x - 16, 13), QPointF(x + 16, 45)));
    if (lit) {
      p.setPen(Qt::NoPen);
      QColor highlight("#ffffff");
      highlight.setAlphaF(0.5);
      p.setBrush(highlight);
      p.drawEllipse(QRectF(QPointF(x - 9, 18), QPointF(x - 2, 25)));
    }
  }
}

GaugeView::GaugeView(QWidget* parent) : QWidget(parent) {
  setMinimumSize(200, 62);
  setFixedHeight(62);
  resize(380, 62);
}

void GaugeView::set_view(const TrafficView& view) {
  view_ = view;
  update();
}

void GaugeView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.fillRect(rect(), QColor(C.card));
  int w = std::max(200, width());
  double left = GAUGE_LEFT_PAD;
  double right = w - GAUGE_LEFT_PAD;
  auto x = [w](double z) { return gauge_x(z, w); };

  // Painted back to front: the orange base spans the whole bar, green and red zones cover parts of
  // it, and the outline comes last so no fill hides it.
  p.setPen(Qt::NoPen);
  p.setBrush(QColor("#fdba74"));
  p.drawRect(QRectF(QPointF(left, BAR_TOP), QPointF(right, BAR_BOTTOM)));
  // Each green band reaches 0.2 sigma to both sides of its line, for example 0.8 to 1.2 around +1.
  for (double line : {-1.0, 0.0, 1.0}) {
    p.setPen(QColor("#15803d"));
    p.setBrush(QColor("#4ade80"));
    p.drawRect(QRectF(QPointF(x(line - 0.2), BAR_TOP), QPointF(x(line + 0.2), BAR_BOTTOM)));
  }
  p.setPen(Qt::NoPen);
  p.setBrush(QColor("#f87171"));
  p.drawRect(QRectF(QPointF(x(1.8), BAR_TOP), QPointF(right, BAR_BOTTOM)));
  p.setPen(QColor("#94a3b8"));
  p.setBrush(Qt::NoBrush);
  p.drawRect(QRectF(QPointF(left, BAR_TOP), QPointF(right, BAR_BOTTOM)));

  QFont small(UI_FONT);
  small.setPointSize(7);
  p.setFont(small);
  const struct {
    double z;
    const char* label;
    const std::optional<double>* level;
  } ticks[] = {{-2, "-2σ", nullptr},
               {-1, "-1σ", &view_.levels.minus1},
               {0, "main", &view_.levels.main},
               {1, "+1σ", &view_.levels.plus1},
               {2, "+2σ", &view_.levels.plus2}};
  // The -2 tick has no price because TrafficLevels carries none for it; the others add a second
  // line with the price when the reading supplies one.
  for (const auto& t : ticks) {
    double tx = x(t.z);
    p.setPen(QColor("#334155"));
    p.drawLine(QPointF(tx, BAR_TOP - 3), QPointF(tx, BAR_BOTTOM + 3));
    QString text = QString::fromUtf8(t.label);
    if (t.level != nullptr && t.level->has_value())
      text += QStringLiteral("\n") + QString::fromStdString(grouped_price(**t.level, 0));
    p.setPen(QColor(C.muted));
    p.drawText(QRectF(tx - 40, BAR_BOTTOM + 5, 80, 24), Qt::AlignHCenter | Qt::AlignTop, text);
  }

  // The triangle's tip ends one pixel above the bar and the line continues through it. Without a z
  // the gauge still shows its zones and ticks.
  if (view_.z) {
    double px = x(*view_.z);
    QPolygonF triangle;
    triangle << QPointF(px - 6, BAR_TOP - 10) << QPointF(px + 6, BAR_TOP - 10) << QPointF(px, BAR_TOP - 1);
    p.setPen(QColor(C.ink));
    p.setBrush(QColor(C.ink));
    p.drawPolygon(triangle);
    p.setPen(QPen(QColor(C.ink), 2));
    p.drawLine(QPointF(px, BAR_TOP), QPointF(px, BAR_BOTTOM));
    QFont bold(UI_FONT);
    bold.setPointSize(8);
    bold.setBold(true);
    p.setFont(bold);
    QString label = gauge_marker_label(*view_.z);
    bool right_anchored = gauge_label_right_anchored(*view_.z, w);
    // The 80-pixel text box starts 9 pixels from the marker on either side: a marker at 190 gets
    // 199 to 279, one at 370 gets 281 to 361.
    QRectF box = right_anchored ? QRectF(px - 9 - 80, BAR_TOP - 12 - 8, 80, 16) : QRectF(px + 9, BAR_TOP - 12 - 8, 80, 16);
    p.drawText(box, (right_anchored ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter, label);
  }
}

TrafficRibbon::TrafficRibbon(QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("trafficRibbon"));
  setStyleSheet(QStringLiteral("QFrame#trafficRibbon { background-color: %1; border: 1px solid %2; }").arg(C.card, C.line));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 5, 12, 5);
  row->setSpacing(0);
  lamps_ = new LampView(this);
  row->addWidget(lamps_, 0, Qt::AlignVCenter);
  row->addSpacing(14);

  auto* middle = new QWidget(this);
  middle->setStyleSheet(QStringLiteral("background-color: %1;").arg(C.card));
  auto* column = new QVBoxLayout(middle);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(1);
  headline_ = new QLabel(middle);
  sub_ = new QLabel(middle);
  sub_->setStyleSheet(label_style(10, C.body));
  detail_ = new QLabel(middle);
  detail_->setStyleSheet(label_style(8, C.muted));
  disclaimer_ = new QLabel(middle);
  disclaimer_->setStyleSheet(label_style(8, C.muted, "font-style: italic;"));
  for (QLabel* l : {headline_, sub_, detail_, disclaimer_}) {
    l->setWordWrap(true);
    l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    column->addWidget(l);
  }
  row->addWidget(middle, 1);
  row->addSpacing(14);
  gauge_ = new GaugeView(this);
  gauge_->setFixedWidth(380);
  row->addWidget(gauge_, 0, Qt::AlignVCenter);
  // Has to come last: show_view() uses the labels, lamps and gauge created above.
  show_view(TrafficView{});
}

void TrafficRibbon::show_view(const TrafficView& view) {
  view_ = view;
  headline_->setStyleSheet(label_style(13, LAMP(view.colour).ink, "font-weight: bold;"));
  headline_->setText(QString::fromStdString(view.headline));
  sub_->setText(QString::fromStdString(view.sub));
  detail_->setText(QString::fromStdString(view.detail));
  disclaimer_->setText(QString::fromStdString(view.disclaimer));
  // A hidden label takes no room in the column, so the other lines close up when there is no
  // disclaimer.
  disclaimer_->setVisible(!view.disclaimer.empty());
  lamps_->set_colour(view.colour);
  gauge_->set_view(view);
}

}  // namespace orvik::app::window

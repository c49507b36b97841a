#pragma once
// The QQQ traffic-light ribbon under the header: three lamps at the left, the headline,
// sub, detail and disclaimer lines in the middle, the sigma gauge at the right.
#include <QFrame>
#include <QString>

#include "orvik_trader/app/window/theme_text.h"

class QLabel;

namespace orvik::app::window {

// Where z sits on a gauge drawing `width` pixels wide (z pinned to the gauge's range).
double gauge_x(double z, int width);
// The marker's label: "QQQ >" above the range, "< QQQ" below it, else "QQQ".
QString gauge_marker_label(double z);
// True when the marker label is drawn to the left of the marker (near the right end).
bool gauge_label_right_anchored(double z, int width);

class LampView : public QWidget {
  Q_OBJECT
 public:
  explicit LampView(QWidget* parent = nullptr);
  void set_colour(const std::string& colour);
  const std::string& colour() const { return colour_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::string colour_ = "unknown";
};

class GaugeView : public QWidget {
  Q_OBJECT
 public:
  explicit GaugeView(QWidget* parent = nullptr);
  void set_view(const TrafficView& view);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  TrafficView view_;
};

class TrafficRibbon : public QFrame {
  Q_OBJECT
 public:
  explicit TrafficRibbon(QWidget* parent = nullptr);
  void show_view(const TrafficView& view);
  const TrafficView& view() const { return view_; }

  QLabel* headline() const { return headline_; }
  QLabel* sub() const { return sub_; }
  QLabel* detail() const { return detail_; }
  QLabel* disclaimer() const { return disclaimer_; }
  LampView* lamps() const { return lamps_; }
  GaugeView* gauge() const { return gauge_; }

 private:
  TrafficView view_;
  LampView* lamps_ = nullptr;
  GaugeView* gauge_ = nullptr;
  QLabel* headline_ = nullptr;
  QLabel* sub_ = nullptr;
  QLabel* detail_ = nullptr;
  QLabel* disclaimer_ = nullptr;
};

}  // namespace orvik::app::window

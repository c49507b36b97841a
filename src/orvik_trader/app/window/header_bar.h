#pragma once
// The dark bar across the top of the main window: product name, version, mode and broker
// chips at the left; the running state with its breathing dot and the clock at the right.
#include <QColor>
#include <QFrame>
#include <QString>

class QLabel;

namespace orvik::app::window {

// The 16 x 16 dot: a halo circle and a core circle.
class StateDot : public QWidget {
  Q_OBJECT
 public:
  explicit StateDot(QWidget* parent = nullptr);
  void set_colours(const QColor& core, const QColor& halo);
  QColor core() const { return core_; }
  QColor halo() const { return halo_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor core_;
  QColor halo_;
};

class HeaderBar : public QFrame {
  Q_OBJECT
 public:
  HeaderBar(QWidget* parent, const QString& product);

  void set_version(const QString& text, bool alert = false);
  void set_broker(bool ok);
  // `kind`: "live", "paper", "whatif" or anything else.
  void set_mode(const QString& text, const QString& kind);
  void set_running(bool running, const QString& text, bool warn = false);
  void set_clock(const QString& text);
  // One step of the running dot's breathing (the window calls it every 450 ms).
  void pulse();

  bool running() const { return running_; }
  int phase() const { return phase_; }
  QLabel* name_label() const { return name_; }
  QLabel* version_chip() const { return version_; }
  QLabel* mode_chip() const { return mode_; }
  QLabel* broker_chip() const { return broker_; }
  QLabel* state_label() const { return state_; }
  QLabel* clock_label() const { return clock_; }
  StateDot* dot() const { return dot_; }

 private:
  bool running_ = false;
  int phase_ = 0;
  QLabel* name_ = nullptr;
  QLabel* version_ = nullptr;
  QLabel* mode_ = nullptr;
  QLabel* broker_ = nullptr;
  QLabel* state_ = nullptr;
  StateDot* dot_ = nullptr;
  QLabel* clock_ = nullptr;
};

// The chip look: a coloured label in bold 9 pt with margins 8 by 2.
void set_chip_colours(QLabel* chip, const char* background, const char* text);
// The foreground colour a header label was last given.
QColor label_text_colour(const QLabel* label);
QColor label_background_colour(const QLabel* label);

}  // namespace orvik::app::window

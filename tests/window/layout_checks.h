#pragma once
// What a person looking at a picture of the window would call broken, found from the shown
// widgets themselves: a button squashed below the height of its own text, a label cut off by
// its own box or reaching out of the panel (or scrolling body) it sits in, two fields drawn
// over each other.
#include <QAbstractButton>
#include <QFontMetrics>
#include <QPushButton>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QWidget>

#include <algorithm>
#include <string>
#include <vector>

#include "orvik_trader/app/window/theme.h"

namespace orvik::test {

inline std::string widget_name(const QWidget* w) {
  QString text;
  if (auto* b = qobject_cast<const QAbstractButton*>(w)) text = b->text();
  if (auto* l = qobject_cast<const QLabel*>(w)) text = l->text();
  if (text.isEmpty()) text = w->objectName();
  if (text.isEmpty()) text = QString::fromLatin1(w->metaObject()->className());
  return "'" + text.left(48).toStdString() + "'";
}

// The box a label must stay inside: the nearest panel frame or scrolling body around it.
inline const QWidget* frame_around(const QWidget* w) {
  for (const QWidget* p = w->parentWidget(); p != nullptr; p = p->parentWidget()) {
    if (app::window::style_of(p) == "Panel.TFrame") return p;
    if (auto* area = qobject_cast<const QScrollArea*>(p->parentWidget() ? p->parentWidget()->parentWidget() : nullptr))
      if (area->widget() == p) return p;
  }
  return nullptr;
}

inline std::vector<std::string> layout_faults(const QWidget* root) {
  std::vector<std::string> faults;
  auto shown = [root](const QWidget* w) { return w->isVisibleTo(root) && w->width() > 0; };
  for (const QAbstractButton* b : root->findChildren<QAbstractButton*>()) {
    if (!shown(b) || b->text().isEmpty()) continue;
    // A button or box kept below its own minimum is drawn cut, its text under its neighbour.
    const int needed = std::max(b->fontMetrics().height(), b->minimumSizeHint().height());
    if (b->height() < needed)
      faults.push_back("button " + widget_name(b) + " is " + std::to_string(b->height()) + " px tall; its text needs " +
                       std::to_string(needed));
    // Drawn whole: a button that reaches out of its parent is cut off there.
    if (const QWidget* parent = b->parentWidget(); parent != nullptr && !parent->rect().contains(b->geometry()))
      faults.push_back("button " + widget_name(b) + " is cut off by " + widget_name(parent));
  }
  for (const QLabel* l : root->findChildren<QLabel*>()) {
    if (!shown(l) || l->text().isEmpty() || !l->pixmap().isNull()) continue;
    const int needed = l->wordWrap() ? l->heightForWidth(l->width()) : l->minimumSizeHint().height();
    if (needed > 0 && l->height() + 1 < needed)
      faults.push_back("label " + widget_name(l) + " is cut off: " + std::to_string(l->height()) + " px of " +
                       std::to_string(needed));
    if (const QWidget* frame = frame_around(l)) {
      const QRect inside(l->mapTo(frame, QPoint(0, 0)), l->size());
      if (!frame->rect().contains(inside))
        faults.push_back("label " + widget_name(l) + " reaches out of its panel " + widget_name(frame));
    }
  }
  // Fields, labels and the frames that group them, of one parent, never overlap: a frame
  // given less height than its rows reach over the next row of its parent.
  auto is_field = [](const QWidget* w) {
    return qobject_cast<const QLabel*>(w) || qobject_cast<const QLineEdit*>(w) ||
           qobject_cast<const QComboBox*>(w) || qobject_cast<const QAbstractButton*>(w) ||
           app::window::style_of(w) == "Flat.TFrame" || app::window::style_of(w) == "Panel.TFrame";
  };
  for (const QWidget* parent : root->findChildren<QWidget*>()) {
    std::vector<const QWidget*> fields;
    for (const QObject* o : parent->children()) {
      auto* w = qobject_cast<const QWidget*>(o);
      if (w != nullptr && is_field(w) && shown(w) && !w->isWindow()) fields.push_back(w);
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
      for (std::size_t j = i + 1; j < fields.size(); ++j)
        if (fields[i]->geometry().intersects(fields[j]->geometry()))
          faults.push_back(widget_name(fields[i]) + " and " + widget_name(fields[j]) + " overlap");
  }
  return faults;
}

// Characters no installed font can draw come out as empty boxes.
inline std::vector<std::string> missing_glyphs(const QWidget* root) {
  std::vector<std::string> faults;
  auto check = [&faults](const QWidget* w, const QString& text) {
    const QFontMetrics metrics = w->fontMetrics();
    for (const uint c : text.toUcs4()) {
      if (c < 0x80 || c == 0x2014 || c == 0x2013 || c == 0x2026 || c == 0xa0 || c == 0xfe0f) continue;
      if (!metrics.inFontUcs4(c))
        faults.push_back(widget_name(w) + " holds U+" + QString::number(c, 16).toUpper().toStdString() +
                         ", which no font here draws");
    }
  };
  for (const QAbstractButton* b : root->findChildren<QAbstractButton*>())
    if (b->isVisibleTo(root)) check(b, b->text());
  for (const QLabel* l : root->findChildren<QLabel*>())
    if (l->isVisibleTo(root)) check(l, l->text());
  return faults;
}

// A push button whose text is wider than the button itself is drawn clipped.
inline std::vector<std::string> clipped_buttons(const QWidget* root) {
  std::vector<std::string> faults;
  for (const QPushButton* b : root->findChildren<QPushButton*>()) {
    if (!b->isVisibleTo(root) || b->width() <= 0 || b->text().isEmpty()) continue;
    const int text_width = b->fontMetrics().horizontalAdvance(b->text());
    if (text_width + 8 > b->width())
      faults.push_back("button " + widget_name(b) + " clips its text: " + std::to_string(b->width()) + " px for " +
                       std::to_string(text_width));
  }
  return faults;
}

// A widget that is in view without scrolling `area` from its top.
inline bool in_first_view(const QScrollArea* area, const QWidget* w) {
  const QRect in_view(w->mapTo(area->viewport(), QPoint(0, 0)), w->size());
  return area->viewport()->rect().contains(in_view);
}

}  // namespace orvik::test

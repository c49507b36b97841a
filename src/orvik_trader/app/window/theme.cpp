#include "orvik_trader/app/window/theme.h"

#include <algorithm>

#include <QBoxLayout>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QStyle>
#include <QTreeWidget>
#include <QVariantMap>

#include "orvik_trader/error.h"

namespace orvik::app::window {

namespace {

constexpr const char* STYLE_PROPERTY = "orvikStyle";
constexpr const char* TAG_COLOURS_PROPERTY = "orvikTagColours";
constexpr int TAGS_ROLE = Qt::UserRole + 7;

const LampColours LAMP_RED{"#ef4444", "#4a1d1d", "#991b1b"};
const LampColours LAMP_ORANGE{"#f59e0b", "#4a3410", "#9a3412"};
const LampColours LAMP_GREEN{"#22c55e", "#123d24", "#166534"};
const LampColours LAMP_UNKNOWN{"#9ca3af", "#2a3140", "#475569"};

struct ButtonStyle {
  std::string_view name;  // empty: the plain button
  const char* background;
  const char* text;
  const char* hover;
  bool bold;
  const char* border;  // nullptr: as the background
};
const ButtonStyle BUTTONS[] = {
    {"", "#eef2f7", C.ink, "#dfe7f1", false, C.line},
    {"Go.TButton", C.green, "#ffffff", C.green_dk, true, nullptr},
    {"Halt.TButton", "#334155", "#ffffff", "#1e293b", true, nullptr},
    {"Accent.TButton", C.blue, "#ffffff", "#1d4ed8", true, nullptr},
    {"Warn.TButton", "#fef3c7", "#92400e", "#fde68a", true, "#f59e0b"},
    {"Danger.TButton", "#fee2e2", "#991b1b", "#fecaca", true, "#ef4444"},
};

struct LabelStyle {
  std::string_view name;
  const char* background;
  const char* text;
  int points;  // 0: the normal size
  bool bold;
};
const LabelStyle LABELS[] = {
    {"Title.TLabel", C.card, C.ink, 13, true},        {"Body.TLabel", C.card, C.body, 0, false},
    {"Muted.TLabel", C.card, C.muted, 9, false},      {"Status.TLabel", C.card, C.teal, 0, true},
    {"Frozen.TLabel", C.card, "#b00020", 11, true},   {"Paused.TLabel", "#fff4d6", "#7a4a00", 11, true},
    {"TileCaption.TLabel", C.tile, C.muted, 7, true}, {"TileValue.TLabel", C.tile, C.teal, 10, true},
};

// Frame styles: the panel and plain sub-frame of the layout, and the tile.
const char* const FRAME_STYLES[] = {"Panel.TFrame", "Flat.TFrame", "Tile.TFrame"};

QString q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

QString selector(const char* widget, std::string_view name) {
  if (name.empty()) return QString::fromLatin1(widget);
  return QStringLiteral("%1[%2=\"%3\"]").arg(QString::fromLatin1(widget), QString::fromLatin1(STYLE_PROPERTY), q(name));
}

QString button_rules(const ButtonStyle& b) {
  QString sel = selector("QPushButton", b.name);
  const char* border = b.border != nullptr ? b.border : b.background;
  QString out;
  out += QStringLiteral("%1 { background-color: %2; color: %3; border: 1px solid %4; padding: 6px 10px; font-weight: %5; }\n")
             .arg(sel, b.background, b.text, border, b.bold ? "bold" : "normal");
  out += QStringLiteral("%1:hover, %1:pressed { background-color: %2; border-color: %2; }\n").arg(sel, b.hover);
  out += QStringLiteral("%1:disabled { background-color: #e5e9f0; color: #9aa5b4; border-color: #e5e9f0; }\n").arg(sel);
  return out;
}

QString label_rule(const LabelStyle& l) {
  QString font;
  if (l.points > 0) font += QStringLiteral(" font-size: %1pt;").arg(l.points);
  font += l.bold ? QStringLiteral(" font-weight: bold;") : QStringLiteral(" font-weight: normal;");
  return QStringLiteral("%1 { background-color: %2; color: %3;%4 }\n").arg(selector("QLabel", l.name), l.background, l.text, font);
}

QVariantMap tag_colours(const QTreeWidget* table) {
  return table == nullptr ? QVariantMap{} : table->property(TAG_COLOURS_PROPERTY).toMap();
}

void paint_row(QTreeWidgetItem* item, const std::vector<std::string>& tags) {
  QVariantMap colours = tag_colours(item->treeWidget());
  QBrush background;
  QBrush foreground;
  for (const auto& tag : tags) {
    if (tag == "odd") {
      background = QBrush(QColor(STRIPE_BACKGROUND));
    } else if (auto it = colours.find(QString::fromStdString(tag)); it != colours.end()) {
      foreground = QBrush(it.value().value<QColor>());
    }
  }
  for (int c = 0; c < std::max(1, item->columnCount()); ++c) {
    item->setData(c, Qt::BackgroundRole, background.style() == Qt::NoBrush ? QVariant() : QVariant(background));
    item->setData(c, Qt::ForegroundRole, foreground.style() == Qt::NoBrush ? QVariant() : QVariant(foreground));
  }
}

}  // namespace

const LampColours& LAMP(std::string_view colour) {
  if (colour == "red") return LAMP_RED;
  if (colour == "orange") return LAMP_ORANGE;
  if (colour == "green") return LAMP_GREEN;
  return LAMP_UNKNOWN;
}

const std::vector<std::string_view>& style_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const char* f : FRAME_STYLES) out.emplace_back(f);
    for (const auto& l : LABELS) out.push_back(l.name);
    for (const auto& b : BUTTONS)
      if (!b.name.empty()) out.push_back(b.name);
    return out;
  }();
  return names;
}

QString theme_style_sheet() {
  QString s;
  s += QStringLiteral("QWidget { font-family: \"%1\"; font-size: 10pt; }\n").arg(UI_FONT);
  // Plain frames and the window itself sit on the background colour.
  s += QStringLiteral("QMainWindow, .QWidget, .QFrame, QScrollArea { background-color: %1; }\n").arg(C.bg);
  s += QStringLiteral("%1 { background-color: %2; border: 1px solid %3; }\n")
           .arg(selector(".QFrame", "Panel.TFrame"), C.card, C.line);
  s += QStringLiteral("%1 { background-color: %2; border: 0px; }\n").arg(selector(".QFrame", "Flat.TFrame"), C.card);
  s += QStringLiteral("%1 { background-color: %2; border: 0px; }\n").arg(selector(".QFrame", "Tile.TFrame"), C.tile);
  // Children of a card are on the card.
  s += QStringLiteral("%1 .QWidget, %2 .QWidget { background-color: %3; }\n")
           .arg(selector(".QFrame", "Panel.TFrame"), selector(".QFrame", "Flat.TFrame"), C.card);
  s += QStringLiteral("QLabel { background-color: %1; color: %2; }\n").arg(C.card, C.body);
  for (const auto& l : LABELS) s += label_rule(l);
  s += QStringLiteral("QCheckBox, QRadioButton { background-color: %1; color: %2; }\n").arg(C.card, C.body);
  for (const auto& b : BUTTONS) s += button_rules(b);
  s += QStringLiteral("QTreeView { background-color: %1; alternate-background-color: %1; color: %2; font-size: 9pt; border: 1px solid %3; }\n")
           .arg(C.card, C.body, C.line);
  s += QStringLiteral("QTreeView::item { height: 26px; }\n");
  s += QStringLiteral("QTreeView::item:selected { background-color: #bfdbfe; color: %1; }\n").arg(C.ink);
  s += table_heading_style_sheet();
  s += QStringLiteral("QScrollBar:vertical { background-color: %1; border: 1px solid %1; width: 14px; margin: 0px; }\n").arg(C.bg);
  s += QStringLiteral("QScrollBar::handle:vertical { background-color: #cbd5e1; border: 1px solid #cbd5e1; min-height: 24px; }\n");
  s += QStringLiteral("QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { background-color: %1; height: 0px; }\n").arg(C.bg);
  s += QStringLiteral("QLineEdit { background-color: #ffffff; color: %1; border: 1px solid %2; padding: 2px 4px; }\n").arg(C.ink, C.line);
  s += QStringLiteral("QComboBox { background-color: #eef2f7; color: %1; border: 1px solid %2; padding: 2px 6px; }\n").arg(C.ink, C.line);
  return s;
}

QString table_heading_style_sheet() {
  return QStringLiteral("QHeaderView::section { background-color: %1; color: #ffffff; font-size: 9pt; font-weight: bold; "
                        "border: 1px solid %1; padding: 4px; }\nQHeaderView::section:hover { background-color: #27395c; }\n")
      .arg(C.navy2);
}

QString label_style_sheet(std::string_view name) {
  for (const auto& l : LABELS) {
    if (l.name != name) continue;
    QString font;
    if (l.points > 0) font += QStringLiteral(" font-size: %1pt;").arg(l.points);
    font += l.bold ? QStringLiteral(" font-weight: bold;") : QStringLiteral(" font-weight: normal;");
    return QStringLiteral("QLabel { background-color: %1; color: %2;%3 }").arg(l.background, l.text, font);
  }
  throw ValueError("unknown label style " + std::string(name));
}

QString apply_theme(QWidget* window) {
  QString sheet = theme_style_sheet();
  if (window != nullptr) window->setStyleSheet(sheet);
  return sheet;
}

void set_style(QWidget* widget, std::string_view name) {
  const auto& names = style_names();
  if (std::find(names.begin(), names.end(), name) == names.end())
    throw ValueError("unknown widget style " + std::string(name));
  widget->setProperty(STYLE_PROPERTY, q(name));
  // A changed property takes effect only when the style sheet is applied again.
  widget->style()->unpolish(widget);
  widget->style()->polish(widget);
  widget->update();
}

std::string style_of(const QWidget* widget) {
  return widget->property(STYLE_PROPERTY).toString().toStdString();
}

std::string accent_for(std::string_view title) {
  for (const auto& [key, colour] : PANEL_ACCENTS)
    if (title.substr(0, key.size()) == key) return std::string(colour);
  return C.blue;
}

QLabel* panel_title(QFrame* frame, std::string_view title) {
  auto* layout = qobject_cast<QBoxLayout*>(frame->layout());
  if (layout == nullptr) layout = new QVBoxLayout(frame);
  auto* strip = new QFrame(frame);
  strip->setObjectName(QStringLiteral("accentStrip"));
  strip->setFixedHeight(3);
  strip->setStyleSheet(QStringLiteral("background-color: %1; border: 0px;").arg(q(accent_for(title))));
  auto* label = new QLabel(q(title), frame);
  set_style(label, "Title.TLabel");
  label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  layout->insertWidget(0, strip);
  layout->insertSpacing(1, 6);
  layout->insertWidget(2, label);
  return label;
}

void set_tag_colour(QTreeWidget* table, std::string_view tag, const QColor& foreground) {
  QVariantMap colours = tag_colours(table);
  colours.insert(q(tag), foreground);
  table->setProperty(TAG_COLOURS_PROPERTY, colours);
}

std::vector<std::string> row_tags(const QTreeWidgetItem* item) {
  std::vector<std::string> out;
  for (const QString& t : item->data(0, TAGS_ROLE).toStringList()) out.push_back(t.toStdString());
  return out;
}

void set_row_tags(QTreeWidgetItem* item, const std::vector<std::string>& tags) {
  QStringList list;
  for (const auto& t : tags) list << QString::fromStdString(t);
  item->setData(0, TAGS_ROLE, list);
  paint_row(item, tags);
}

void stripe(QTreeWidget* table) {
  for (int i = 0; i < table->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = table->topLevelItem(i);
    std::vector<std::string> tags = row_tags(item);
    tags.erase(std::remove(tags.begin(), tags.end(), "odd"), tags.end());
    if (i % 2 == 1) tags.emplace_back("odd");
    set_row_tags(item, tags);
  }
}

void style_log(QPlainTextEdit* box) {
  box->setFrameShape(QFrame::NoFrame);
  box->setStyleSheet(QStringLiteral("QPlainTextEdit { background-color: %1; color: %2; border: 0px; padding: 6px 8px; "
                                    "selection-background-color: #334155; selection-color: %2; }")
                         .arg(C.log_bg, C.log_fg));
}

QColor log_tag_colour(std::string_view tag) {
  if (tag == "bad") return QColor("#fca5a5");
  if (tag == "warn") return QColor("#fcd34d");
  if (tag == "good") return QColor("#86efac");
  if (tag == "info") return QColor("#93c5fd");
  return {};
}

std::map<std::string, QLabel*> stat_tiles(QWidget* parent,
                                          const std::vector<std::pair<std::string, std::string>>& items,
                                          int columns) {
  columns = std::max(1, columns);
  auto* grid = new QGridLayout(parent);
  grid->setContentsMargins(8, 6, 8, 6);
  grid->setHorizontalSpacing(6);
  grid->setVerticalSpacing(4);
  std::map<std::string, QLabel*> values;
  int used = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto* tile = new QFrame(parent);
    set_style(tile, "Tile.TFrame");
    auto* box = new QVBoxLayout(tile);
    box->setContentsMargins(8, 3, 8, 3);
    box->setSpacing(1);
    auto* caption = new QLabel(QString::fromStdString(items[i].second).toUpper(), tile);
    set_style(caption, "TileCaption.TLabel");
    auto* value = new QLabel(QStringLiteral("—"), tile);
    set_style(value, "TileValue.TLabel");
    value->setWordWrap(true);
    value->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    box->addWidget(caption);
    box->addWidget(value);
    int row = static_cast<int>(i) / columns;
    int column = static_cast<int>(i) % columns;
    grid->addWidget(tile, row, column);
    used = std::max(used, column + 1);
    values[items[i].first] = value;
  }
  for (int c = 0; c < used; ++c) grid->setColumnStretch(c, 1);
  return values;
}

}  // namespace orvik::app::window

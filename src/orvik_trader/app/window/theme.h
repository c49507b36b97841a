#pragma once
// The window's look, in one place: the palette, the lamp colours, the panel accents, the
// named widget styles and the small building blocks every view shares (panel titles,
// tiles, striped tables, the dark runtime log). Every window view takes its colours,
// fonts and styles from here; nothing else picks a colour.
//
// Named styles are Qt style-sheet rules keyed by a widget's "orvikStyle" property, so a
// widget is given its look by name with set_style(widget, "Go.TButton"). All of this is
// used on the window thread only.
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QColor>
#include <QString>

class QFrame;
class QLabel;
class QPlainTextEdit;
class QTreeWidget;
class QTreeWidgetItem;
class QWidget;

namespace orvik::app::window {

struct Palette {
  const char* bg;        // window and plain frames, scrollbar trough
  const char* card;      // panels, labels, tables, ribbon
  const char* ink;       // titles, plain button text, selected row text, gauge marker
  const char* body;      // body and table text, ribbon sub-line
  const char* muted;     // secondary text, captions, gauge labels
  const char* line;      // panel borders, separators, plain button border
  const char* navy;      // header bar
  const char* navy2;     // header chips, table headings
  const char* teal;      // status labels, tile values
  const char* blue;      // accent buttons, default panel accent
  const char* green;     // go buttons
  const char* green_dk;  // go button hover
  const char* tile;      // tile background
  const char* log_bg;    // runtime log background
  const char* log_fg;    // runtime log text and cursor
};
inline constexpr Palette C{"#e9eef5", "#ffffff", "#0f172a", "#334155", "#64748b",
                           "#d5deea", "#0b1220", "#1c2a44", "#0f766e", "#2563eb",
                           "#16a34a", "#15803d", "#f4f7fb", "#0b1220", "#d7e0ee"};

struct LampColours {
  const char* lit;   // the lamp when on
  const char* dim;   // the lamp when off, and the glow around a lit lamp
  const char* ink;   // the ribbon headline
};
// "red", "orange", "green"; anything else gets the "unknown" row.
const LampColours& LAMP(std::string_view colour);

// Title prefix to accent colour, tested in this order.
inline constexpr std::pair<std::string_view, std::string_view> PANEL_ACCENTS[] = {
    {"Action Panel", "#2563eb"}, {"Controls", "#0f766e"},
    {"Runtime Log", "#7c3aed"},  {"Fundamentals", "#d97706"},
    {"Open Positions and Stops", "#16a34a"}, {"Watchlist", "#0891b2"},
    {"Email Alerts", "#db2777"}};

inline constexpr double GAUGE_MIN_Z = -2.6;
inline constexpr double GAUGE_MAX_Z = 2.6;
inline constexpr bool CUSTOMER_DEPOSIT_WORDING = false;
inline constexpr std::string_view DISCLAIMER =
    "Market gauge only: computed from QQQ, the same for every user, and the bot does not trade on it. "
    "Not a forecast and not a recommendation to deposit, withdraw or trade.";

// The SEND / WHAT-IF banner of the Controls panel, by what the next start does.
struct BannerColours {
  const char* background;
  const char* text;
};
inline constexpr BannerColours BANNER_SEND_LIVE{"#7f1d1d", "#ffffff"};
inline constexpr BannerColours BANNER_SEND_PAPER{"#fee2e2", "#991b1b"};
inline constexpr BannerColours BANNER_WHATIF{"#d1fae5", "#065f46"};
inline constexpr BannerColours BANNER_NEXT_START{"#fef3c7", "#92400e"};
// A live login whose live trading the settings do not allow: nothing is transmitted.
inline constexpr BannerColours BANNER_LIVE_BLOCKED{"#fde68a", "#7c2d12"};

// The status lines of the Controls panel and the Fundamentals tiles' values.
inline constexpr const char* STATUS_GOOD = "#065f46";
inline constexpr const char* STATUS_BAD = "#b91c1c";
inline constexpr const char* STATUS_WARN = "#b45309";
inline constexpr const char* STATUS_QUIET = "#6b7280";
inline constexpr const char* TILE_COLOUR = "#0f766e";
inline constexpr const char* TILE_BAD = "#b91c1c";
inline constexpr const char* TILE_BLOCKED = "#c2410c";
inline constexpr const char* TILE_CAUTION = "#b45309";
inline constexpr const char* TILE_GOOD = "#15803d";

inline constexpr const char* UI_FONT = "Segoe UI";
inline constexpr const char* MONO_FONT = "Consolas";

// The named styles, by name.
const std::vector<std::string_view>& style_names();
// The style sheet of every named style (and of the plain widgets), built from the palette.
QString theme_style_sheet();
// Puts the style sheet on `window` and returns it. Called once by the main window.
QString apply_theme(QWidget* window);
// Gives `widget` the named style; an unknown name throws ValueError.
// A label style of the theme as the label's own style sheet, for a label that must keep the
// look whatever it is shown in (the Action Panel's banners).
QString label_style_sheet(std::string_view name);
// The table heading of the theme (navy2, white bold text) as a header's own style sheet.
QString table_heading_style_sheet();
void set_style(QWidget* widget, std::string_view name);
std::string style_of(const QWidget* widget);

// The accent of a panel title: the first PANEL_ACCENTS key that begins it, else blue.
std::string accent_for(std::string_view title);
// A 3 px strip in the title's accent and the title in Title.TLabel at the top of the
// frame's layout (a vertical one is made when the frame has none). Returns the title label.
QLabel* panel_title(QFrame* frame, std::string_view title);

// Row tags of a table: kept on column 0 of each row and drawn from the table's tag
// colours ("odd" is the stripe background; the layout adds text-colour tags).
inline constexpr const char* STRIPE_BACKGROUND = "#f6f9fc";
void set_tag_colour(QTreeWidget* table, std::string_view tag, const QColor& foreground);
std::vector<std::string> row_tags(const QTreeWidgetItem* item);
void set_row_tags(QTreeWidgetItem* item, const std::vector<std::string>& tags);
// The 2nd, 4th, ... top-level row get "odd", all others lose it; other tags stay.
void stripe(QTreeWidget* table);

// The dark runtime log and its four colour tags.
void style_log(QPlainTextEdit* box);
// The text colour of a log tag ("bad", "warn", "good", "info"); invalid for "".
QColor log_tag_colour(std::string_view tag);

// Tiles in `parent` (which gets a grid layout), one per (key, caption), `columns` a row.
// Returns each key's value label.
std::map<std::string, QLabel*> stat_tiles(QWidget* parent,
                                          const std::vector<std::pair<std::string, std::string>>& items,
                                          int columns = 2);

}  // namespace orvik::app::window

/*
 * Checks the window's styling, its log and version texts and its traffic display by comparing
 * results with literal colours, strings and positions. The traffic tests share one path: reading()
 * builds a JSON record, traffic_reading() parses it, traffic_view() turns it into texts for a
 * given age and audience, and TrafficRibbon shows the outcome. The styling tests set a style or
 * state first and then read back pixels, palette or font. Each widget is built inside the test
 * that uses it.
 */
#include "orvik_trader/app/window/theme.h"

#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "orvik_trader/app/window/header_bar.h"
#include "orvik_trader/app/window/theme_text.h"
#include "orvik_trader/app/window/traffic_ribbon.h"
#include "orvik_trader/error.h"

namespace orvik::app::window {
namespace {

// background is compared with a rendered pixel and text with the palette's foreground colour. Both
// are written as lower-case #rrggbb because QColor::name() returns that form.
struct StyleCase {
  const char* style;
  const char* widget;  // "button", "label" or "frame"
  const char* background;
  const char* text;  // "" for frames
};

// Each named style, rendered, shows its palette colours.
TEST(Theme, NamedStylesShowTheirPaletteColours) {
  const StyleCase cases[] = {
      {"Go.TButton", "button", "#16a34a", "#ffffff"},    {"Halt.TButton", "button", "#334155", "#ffffff"},
      {"Accent.TButton", "button", "#2563eb", "#ffffff"}, {"Warn.TButton", "button", "#fef3c7", "#92400e"},
      {"Danger.TButton", "button", "#fee2e2", "#991b1b"}, {"Title.TLabel", "label", "#ffffff", "#0f172a"},
      {"Muted.TLabel", "label", "#ffffff", "#64748b"},    {"Status.TLabel", "label", "#ffffff", "#0f766e"},
      {"Frozen.TLabel", "label", "#ffffff", "#b00020"},   {"Paused.TLabel", "label", "#fff4d6", "#7a4a00"},
      {"Panel.TFrame", "frame", "#ffffff", ""},           {"Tile.TFrame", "frame", "#f4f7fb", ""},
  };
  QWidget window;
  // The theme goes on the parent window alone. The widgets below are created as its children, so
  // the colours checked have to reach them through the window and their style name.
  apply_theme(&window);
  auto* layout = new QVBoxLayout(&window);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.style);
    QWidget* w = nullptr;
    std::string kind = c.widget;
    if (kind == "button") {
      w = new QPushButton(&window);
    } else if (kind == "label") {
      w = new QLabel(&window);
    } else {
      w = new QFrame(&window);
    }
    layout->addWidget(w);
    set_style(w, c.style);
    EXPECT_EQ(style_of(w), c.style);
    // The fixed size makes sure that pixel (6, 6) exists and lies a few pixels in from the edge.
    // No text is set, so nothing is drawn over the background there.
    w->setFixedSize(120, 40);
    QImage image = w->grab().toImage();
    EXPECT_EQ(image.pixelColor(6, 6).name(), c.background);
    // Frames have no text colour to compare. For the others it comes from the palette, since the
    // empty widgets draw no letters to sample.
    if (*c.text != '\0') {
      EXPECT_EQ(w->palette().color(w->foregroundRole()).name(), c.text);
    }
  }
  // addWidget makes the window the parent of this stack label. It is declared after the window, so
  // it is destroyed first and leaves its parent; in the reverse order the window would delete an
  // object it does not own.
  QLabel title;
  window.layout()->addWidget(&title);
  set_style(&title, "Title.TLabel");
  // Nothing shows or grabs this label, so the style must be applied by hand before the font is
  // read.
  title.ensurePolished();
  EXPECT_EQ(title.font().pointSize(), 13);
  EXPECT_TRUE(title.font().bold());
}

TEST(Theme, AnUnknownStyleNameIsRefused) {
  QLabel label;
  EXPECT_THROW(set_style(&label, "Body.Label"), ValueError);
}

TEST(Theme, PanelAccentsFollowTheTitlesBeginning) {
  EXPECT_EQ(accent_for("Runtime Log"), "#7c3aed");
  // The words after "Watchlist" do not matter because only the beginning is matched. A comparison
  // of whole titles would end in the C.blue fallback of the next line.
  EXPECT_EQ(accent_for("Watchlist  —  ★ your picks  +  bot picks"), "#0891b2");
  EXPECT_EQ(accent_for("Something else"), C.blue);
  // A colour name without a lamp of its own gets a grey one instead of an error.
  EXPECT_EQ(LAMP("purple").lit, std::string("#9ca3af"));
}

TEST(Theme, LogLinesGetTheFirstMatchingTag) {
  // Several lines match more than one rule, so the order of the rules is tested too. The first
  // holds both FAILED and retry and is "bad"; the second holds retry and filled and is "warn". A
  // green traffic light is "info", not "good".
  const std::pair<const char*, const char*> cases[] = {
      {"Stop placement FAILED, retry in 60 s", "bad"},
      {"retry: order filled", "warn"},
      {"AAPL stop confirmed live", "good"},
      {"Update 0.3.0 downloaded", "info"},
      {"Regime check ok", "good"},
      {"QQQ traffic light: GREEN", "info"},
      {"Waiting for the decision time", "warn"},
      {"", ""},
      {"Heartbeat written", ""},
      // A negated phrase is never good news.
      {"DECISION DAYS NOT COMPLETED", ""},
      {"No stop filled yet", ""},
      {"Order wasn't filled", ""},
      {"Decision cycle complete", "good"},
  };
  for (const auto& [line, tag] : cases) EXPECT_EQ(log_tag(line), tag) << line;
  EXPECT_EQ(log_tag_colour("bad").name(), "#fca5a5");
  // A line without a tag gets an invalid QColor, which a caller can tell from a real colour.
  EXPECT_FALSE(log_tag_colour("").isValid());
}

TEST(Theme, VersionLine) {
  // The third argument equals the running version, so there was no change to report, and the date
  // given with it is dropped as well.
  EXPECT_EQ(version_text("0.2.10", "", "0.2.10", "2026-03-01"), "Orvik Trader v0.2.10");
  EXPECT_EQ(version_text("0.2.10", "", "0.2.9"), "Orvik Trader v0.2.10  -  updated from v0.2.9");
  // The last argument replaces the default name in both places where the text uses it, at the
  // start and in the restart hint.
  EXPECT_EQ(version_text("0.2.10", "0.3.0", "0.2.9", "2026-03-01", "Acme"),
            "Acme v0.2.10  -  updated from v0.2.9 on 2026-03-01  -  update 0.3.0 ready: installs when you restart "
            "Acme outside 04:00-20:00 ET on trading days");
}

// Builds a complete reading in which only colour and z vary. dist_sigma stays 0.12 whatever z is,
// so a text tells which of the two it used: the green one shows +0.12 for a z of 0.1, the red one
// shows +1.85 for a z of 1.85.
json reading(const char* colour, double z) {
  return json{{"colour", colour},     {"z", z},          {"close", 21345.678}, {"line", "main"},
              {"dist_sigma", 0.12},   {"minus1", 500.0}, {"main", 520.5},      {"plus1", 541.0},
              {"plus2", 1561.25},     {"as_of", "2026-03-06T16:00:00-05:00"},   {"anchor_date", "2025-04-08"},
              {"bar_final", true}};
}

TEST(TrafficView, AReadingWithoutItsDistanceIsNoReading) {
  json light = reading("green", 0.1);
  light.erase("dist_sigma");
  TrafficView view = traffic_view(traffic_reading(light), 0, "customer");
  EXPECT_EQ(view.colour, "unknown");
  EXPECT_EQ(view.headline, "NO READING YET");
  // The levels are still in the JSON, yet the view has none: one missing field discards the whole
  // reading instead of showing a part of it.
  EXPECT_EQ(view.levels, TrafficLevels{});
  EXPECT_FALSE(view.z);
  EXPECT_EQ(view.disclaimer, DISCLAIMER);
}

TEST(TrafficView, TheNoteOfAMissingReadingIsForTheOperatorOnly) {
  json light{{"colour", "unknown"}, {"note", "QQQ cache unreadable"}};
  EXPECT_EQ(traffic_view(traffic_reading(light), 0, "customer").sub, "There is no QQQ reading on this PC yet.");
  EXPECT_EQ(traffic_view(traffic_reading(light), 0, "operator").sub,
            "There is no QQQ reading on this PC yet (QQQ cache unreadable).");
  // This note would only repeat what the sentence says, so it is left out even for the operator.
  light["note"] = "no QQQ price history";
  EXPECT_EQ(traffic_view(traffic_reading(light), 0, "operator").sub, "There is no QQQ reading on this PC yet.");
  // The operator's view carries an empty disclaimer, while the customer's carries DISCLAIMER. The
  // ribbon hides its label on that empty text.
  EXPECT_EQ(traffic_view(traffic_reading(light), 0, "operator").disclaimer, "");
}

// The second argument of traffic_view is the age in trading sessions. 0 is current, 1 or more is
// out of date, and nullopt is an unknown age that also counts as out of date.
TEST(TrafficView, AnOldReadingSaysHowOld) {
  const TrafficReading light = traffic_reading(reading("orange", 0.5));
  TrafficView one = traffic_view(light, 1, "customer");
  EXPECT_EQ(one.headline, "READING IS OUT OF DATE");
  EXPECT_EQ(one.sub,
            "The last reading was ORANGE as of Mar 6, 2026: 1 trading session ago. It refreshes when the bot runs its "
            "after-close update.");
  // Colour and z are withdrawn so that an old state is not displayed as the present one. The old
  // colour survives only in the sentence, and the levels stay.
  EXPECT_EQ(one.colour, "unknown");
  EXPECT_FALSE(one.z);
  EXPECT_EQ(one.levels.main, 520.5);
  EXPECT_NE(traffic_view(light, 2, "customer").sub.find(": 2 trading sessions ago."), std::string::npos);
  EXPECT_NE(traffic_view(light, std::nullopt, "customer").sub.find(": an unknown number of trading sessions ago."),
            std::string::npos);
  TrafficView current = traffic_view(light, 0, "customer");
  EXPECT_EQ(current.headline, "ORANGE  -  QQQ IS BETWEEN ITS LINES");
  // Prices get two decimals and a thousands separator: 520.5 reads 520.50 and 1561.25 reads
  // 1,561.25.
  EXPECT_EQ(current.detail,
            "As of Mar 6, 2026 close.  Lines:  -1 sigma 500.00   main 520.50   +1 sigma 541.00   +2 sigma 1,561.25   "
            "(anchored 2025-04-08)");
}

TEST(TrafficView, ARedReadingSaysHowFarFromTheTopLine) {
  TrafficView near = traffic_view(traffic_reading(reading("red", 1.85)), 0, "customer");
  EXPECT_EQ(near.headline, "RED  -  QQQ IS STRETCHED NEAR +2 SIGMA");
  // The second distance is 2 minus z, here 2 - 1.85 = 0.15. The close of 21345.678 is rounded to
  // 21,345.68.
  EXPECT_EQ(near.sub,
            "QQQ 21,345.68 is stretched: +1.85 sigma above its main line, 0.15 sigma below the +2 sigma line.");
  EXPECT_EQ(near.z, 1.85);
  // Past the line the difference is turned round, 2.40 - 2 = 0.40, and both headline and sentence
  // change from below to above.
  TrafficView above = traffic_view(traffic_reading(reading("red", 2.40)), 0, "customer");
  EXPECT_EQ(above.headline, "RED  -  QQQ IS STRETCHED ABOVE +2 SIGMA");
  EXPECT_NE(above.sub.find("0.40 sigma above the +2 sigma line."), std::string::npos);
  EXPECT_EQ(traffic_view(traffic_reading(reading("red", 2.40)), 0, "operator").headline, "RED  -  HOLD OFF ADDING MONEY");
  EXPECT_EQ(traffic_view(traffic_reading(reading("green", 0.1)), 0, "customer").sub,
            "QQQ 21,345.68 is at its main line (+0.12 sigma from it).");
}

TEST(TrafficView, DatesOfTheReading) {
  EXPECT_EQ(traffic_date("2026-03-06T15:59:00"), "Mar 6, 2026");
  // Text that is not a date is passed through unchanged, so the reader still sees what the record
  // said.
  EXPECT_EQ(traffic_date("last Friday"), "last Friday");
  EXPECT_EQ(traffic_date(""), "");
}

TEST(TrafficRibbon, TheGaugeMarkerIsPinnedToItsEnds) {
  // At a width of 380 the marker stops 10 short of either edge. A z beyond the scale is pinned
  // there and its label gains an arrow: 3.1 gives 370 and "QQQ >", -2.9 gives 10 and "< QQQ".
  EXPECT_DOUBLE_EQ(gauge_x(3.1, 380), 370.0);
  EXPECT_EQ(gauge_marker_label(3.1), "QQQ >");
  // At the right end the label is anchored by its right side, so that it extends inwards and not
  // past the edge.
  EXPECT_TRUE(gauge_label_right_anchored(3.1, 380));
  EXPECT_DOUBLE_EQ(gauge_x(-2.9, 380), 10.0);
  EXPECT_EQ(gauge_marker_label(-2.9), "< QQQ");
  EXPECT_FALSE(gauge_label_right_anchored(-2.9, 380));
  EXPECT_DOUBLE_EQ(gauge_x(0.0, 100), 100.0);  // narrower drawings count as 200 wide
}

TEST(TrafficRibbon, ShowsTheViewAndDropsAnEmptyDisclaimer) {
  TrafficRibbon ribbon;
  TrafficView view = traffic_view(traffic_reading(reading("green", 0.1)), 0, "customer");
  ribbon.show_view(view);
  EXPECT_EQ(ribbon.headline()->text().toStdString(), view.headline);
  // The ribbon is never shown, so isVisible() would be false in both cases. isHidden() reports
  // only whether the label itself was hidden.
  EXPECT_FALSE(ribbon.disclaimer()->isHidden());
  EXPECT_EQ(ribbon.lamps()->colour(), "green");
  // The same ribbon is used again, so the disclaimer left by the first view has to be taken away.
  ribbon.show_view(traffic_view(traffic_reading(reading("green", 0.1)), 0, "operator"));
  EXPECT_TRUE(ribbon.disclaimer()->isHidden());
}

TEST(Theme, StripeTagsEverySecondRowAndKeepsOtherTags) {
  QTreeWidget table;
  for (int i = 0; i < 5; ++i) new QTreeWidgetItem(&table, QStringList{QString::number(i)});
  set_row_tags(table.topLevelItem(1), {"filled"});
  stripe(&table);
  for (int i = 0; i < 5; ++i) {
    auto tags = row_tags(table.topLevelItem(i));
    // Rows count from 0, so rows 1 and 3 are striped. Counting the tag also catches one that was
    // added twice.
    EXPECT_EQ(std::count(tags.begin(), tags.end(), "odd"), i % 2 == 1 ? 1 : 0) << i;
  }
  EXPECT_EQ(table.topLevelItem(1)->background(0).color().name(), STRIPE_BACKGROUND);
  // The second row moves to third place: it loses the stripe and keeps "filled".
  table.insertTopLevelItem(0, new QTreeWidgetItem(QStringList{"new"}));
  // Tags belong to the item and move with it, so the stripes are wrong after an insertion until
  // stripe() runs again.
  stripe(&table);
  EXPECT_EQ(row_tags(table.topLevelItem(2)), std::vector<std::string>{"filled"});
}

TEST(HeaderBar, LongNamesUseTheSmallerFontAndTheDotBreathesOnlyWhileRunning) {
  HeaderBar longer(nullptr, QString(31, QLatin1Char('x')));
  longer.name_label()->ensurePolished();
  EXPECT_EQ(longer.name_label()->font().pointSize(), 11);
  HeaderBar bar(nullptr, QStringLiteral("Orvik Trader"));
  bar.name_label()->ensurePolished();
  EXPECT_EQ(bar.name_label()->font().pointSize(), 15);
  EXPECT_EQ(bar.name_label()->text(), "ORVIK TRADER");

  bar.set_running(false, QStringLiteral("Bot stopped"), true);
  EXPECT_EQ(bar.dot()->core().name(), "#f59e0b");
  EXPECT_EQ(label_text_colour(bar.state_label()).name(), "#fcd34d");
  // A pulse while stopped must not advance the phase, or the dot would start its next run in the
  // middle of the cycle.
  bar.pulse();
  EXPECT_EQ(bar.phase(), 0);
  bar.set_running(true, QStringLiteral("Bot running"));
  // The phase is still 0 here. The four pulses brighten the dot to #86efac and bring it back down
  // to #22c55e.
  const char* cores[] = {"#4ade80", "#86efac", "#4ade80", "#22c55e"};
  for (const char* core : cores) {
    bar.pulse();
    EXPECT_EQ(bar.dot()->core().name(), core);
  }
  bar.set_broker(false);
  EXPECT_EQ(bar.broker_chip()->text(), "IBKR NOT REACHABLE");
  EXPECT_EQ(label_background_colour(bar.broker_chip()).name(), "#7f1d1d");
  bar.set_mode(QStringLiteral("LIVE"), QStringLiteral("live"));
  EXPECT_EQ(label_background_colour(bar.mode_chip()).name(), "#b91c1c");
}

}  // namespace
}  // namespace orvik::app::window

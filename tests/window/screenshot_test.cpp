// Pictures of the main window and of its dark views, for a person to look at. They are
// taken only when a run names the folder (the screenshot run under a virtual display).
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTest>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <set>

#include "orvik_trader/app/window/header_bar.h"
#include "orvik_trader/app/window/main_window.h"
#include "orvik_trader/app/window/theme.h"
#include "orvik_trader/app/window/traffic_ribbon.h"
#include "orvik_trader/app/window/ui_pump.h"
#include "window/window_fixture.h"

namespace orvik::app::window {
namespace {

std::size_t colours_in(const QImage& image) {
  std::set<QRgb> seen;
  for (int y = 0; y < image.height(); y += 2)
    for (int x = 0; x < image.width(); x += 2) {
      seen.insert(image.pixel(x, y));
      if (seen.size() > 16) return seen.size();
    }
  return seen.size();
}

class Screenshots : public test::WindowTest {};

TEST_F(Screenshots, MainWindowAndDarkViews) {
  const QString folder = qEnvironmentVariable("ORVIK_SCREENSHOT_DIR");
  if (folder.isEmpty()) GTEST_SKIP() << "ORVIK_SCREENSHOT_DIR names no folder";
  ASSERT_TRUE(QDir().mkpath(folder));

  BotGuiOptions options;
  options.screen = QSize(1366, 900);
  BotGui gui(options);
  ASSERT_EQ(gui.open(), std::nullopt);
  gui.header->set_mode(QStringLiteral("PAPER"), QStringLiteral("paper"));
  gui.header->set_broker(true);
  gui.header->set_running(true, QStringLiteral("Bot running"));
  gui.header->pulse();
  gui.header->set_clock(QStringLiteral("15:41:07 ET"));
  json light{{"colour", "green"}, {"z", 0.14},        {"close", 512.34},  {"line", "main"},
             {"dist_sigma", 0.14}, {"minus1", 489.1}, {"main", 508.7},    {"plus1", 528.3},
             {"plus2", 547.9},     {"as_of", "2026-03-06"}, {"anchor_date", "2025-04-08"}};
  gui.traffic->show_view(traffic_view(traffic_reading(light), 0, "customer"));
  gui.action_text->setText(QStringLiteral("The bot is running. Next: the 15:55 ET decision."));
  for (const char* text : {"Connected to TWS at 127.0.0.1:7497", "QQQ traffic light: GREEN",
                           "AAPL stop confirmed live at 181.20", "Waiting for the decision time (15:55 ET)",
                           "Stop placement failed for MSFT: retry in 60 s", "Decision cycle complete"})
    gui._append_log(text);
  gui.pump()->_tick();
  auto* row = new QTreeWidgetItem(gui.positions, QStringList{"AAPL", "12", "2026-03-02", "2,150.40", "2,201.16",
                                                             "181.20", "stop live"});
  set_row_tags(row, {"filled"});
  new QTreeWidgetItem(gui.positions, QStringList{"MSFT", "4", "2026-03-03", "1,602.00", "1,611.44", "392.10", "stop live"});
  stripe(gui.positions);

  gui.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&gui));
  QTest::qWait(50);  // lets the first paint of the exposed window finish

  struct Shot {
    const char* file;
    QWidget* widget;
  };
  const Shot shots[] = {{"main_window.png", &gui},
                        {"runtime_log_dark.png", gui.log_box},
                        {"header_bar_dark.png", gui.header}};
  for (const auto& shot : shots) {
    SCOPED_TRACE(shot.file);
    const QString path = QDir(folder).filePath(QString::fromLatin1(shot.file));
    QFile::remove(path);
    QImage image = shot.widget->grab().toImage();
    ASSERT_TRUE(image.save(path, "PNG"));
    QImage back(path);
    ASSERT_FALSE(back.isNull());
    EXPECT_GT(back.width(), 100);
    EXPECT_GT(colours_in(back), 2u) << "a blank picture";
  }
  // The dark views are dark: their background is the palette's log and header colour.
  QImage log = gui.log_box->grab().toImage();
  EXPECT_EQ(log.pixelColor(log.width() - 20, log.height() - 4).name(), C.log_bg);
}

}  // namespace
}  // namespace orvik::app::window

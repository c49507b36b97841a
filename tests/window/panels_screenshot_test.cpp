// Pictures of the panels and dialogs under a real (virtual) display, saved as PNG under the
// build folder's screenshots and checked to show more than a blank surface.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QLineEdit>
#include <QPixmap>
#include <QSet>
#include <QTest>
#include <QTreeWidget>

#include "orvik_trader/app/window/alert_panel.h"
#include "orvik_trader/app/window/go_live_dialogs.h"
#include "orvik_trader/app/window/updates_panel.h"
#include "orvik_trader/app/window/watchlist_panel.h"
#include "orvik_trader/files.h"
#include "orvik_trader/paths.h"
#include "support/data_folder.h"

namespace orvik::app::window {
namespace {

using namespace std::chrono_literals;

class ScreenshotsPanels : public test::DataFolderTest {
 protected:
  void SetUp() override {
    folder_ = qEnvironmentVariable("ORVIK_SCREENSHOT_DIR").toStdString();
    if (folder_.empty() || QGuiApplication::platformName() != "xcb") {
      GTEST_SKIP() << "needs a display and ORVIK_SCREENSHOT_DIR: runs under tests/window/screenshots.sh";
    }
    DataFolderTest::SetUp();
    ensure_dirs();
  }
  // Shows the widget, saves its picture as `name`.png and checks what was saved.
  void shoot(QWidget& w, const std::string& name) {
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    const QImage image = w.grab().toImage();
    const fs::path out = fs::path(folder_) / (name + ".png");
    fs::create_directories(out.parent_path());
    ASSERT_TRUE(image.save(QString::fromStdString(out.string()), "PNG"));
    QImage back(QString::fromStdString(out.string()));
    ASSERT_FALSE(back.isNull());
    EXPECT_EQ(back.size(), w.size() * w.devicePixelRatio());
    QSet<QRgb> colours;
    for (int y = 0; y < back.height(); y += 2) {
      for (int x = 0; x < back.width(); x += 2) colours.insert(back.pixel(x, y));
    }
    EXPECT_GT(colours.size(), 12) << name << " is blank";
  }
  std::string folder_;
  SimulatedClock clock_{from_eastern(date::local_days{date::year{2026} / 3 / 10} + 10h)};
};

TEST_F(ScreenshotsPanels, AlertPanel) {
  write_file_atomic(alert_settings_file(),
                    json{{"level", "important"}, {"email", "ann@example.com"}, {"verified_email", "ann@example.com"},
                         {"verified_at", "2026-03-01T10:00:00-05:00"}}
                        .dump());
  AlertPanelServices s = default_alert_panel_services();
  s.health = [] { return std::pair<bool, std::string>{true, "E-mail alerts OK."}; };
  AlertPanel panel(nullptr, s);
  panel.resize(1100, 90);
  shoot(panel, "alert_panel");
}

TEST_F(ScreenshotsPanels, WatchlistPanel) {
  const fs::path week = data() / "week";
  write_file_atomic(week / "watchlist.txt", "AAPL\nMSFT\nNVDA\nAMD\n");
  write_file_atomic(user_watchlist_file(), "MSFT\n");
  WatchlistPanel panel(clock_, {});
  panel.set_context({week / "watchlist.txt", week, {"AAPL", "TSLA"}});
  panel.findChild<QLineEdit*>("user_wl_entry")->setText("brk.b");
  panel.add();
  panel.resize(900, 300);
  shoot(panel, "watchlist_panel");
}

TEST_F(ScreenshotsPanels, GoLiveDialog) {
  GoLiveDialog dialog(nullptr);
  shoot(dialog, "go_live_dialog");
}

TEST_F(ScreenshotsPanels, LiveRiskDialog) {
  LiveRiskDialog dialog(nullptr, "U1234567", clock_);
  shoot(dialog, "live_risk_dialog");
}

TEST_F(ScreenshotsPanels, UpdatePanel) {
  UpdatePanel panel(clock_, {}, default_update_services(), true);
  panel.resize(320, 90);
  shoot(panel, "update_panel");
}

}  // namespace
}  // namespace orvik::app::window

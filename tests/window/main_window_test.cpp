/*
 * Opens the main window and works its real widgets: the runtime log, scrolling, panels, buttons,
 * automatic start and first run. Lines given to _append_log() reach the log box through the pump,
 * so tests either let the event loop run or call _tick() before they read the box. open() has to
 * succeed before the panels are used; an empty result means carry on, and a number is the code to
 * end with. Tests that depend on scroll ranges show the window first, so that its layout has real
 * sizes.
 */
#include "orvik_trader/app/window/main_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTreeWidget>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <thread>

#include "orvik_trader/app/window/header_bar.h"
#include "orvik_trader/app/window/theme.h"
#include "orvik_trader/app/window/ui_pump.h"
#include "orvik_trader/env.h"
#include "orvik_trader/error.h"
#include "orvik_trader/live/user_controls.h"
#include "orvik_trader/materials/hub_client.h"
#include "window/window_fixture.h"

namespace orvik::app::window {
namespace {

// Reads the log by text block, one block for each logged line however often it wraps on screen.
class MainWindowTest : public test::WindowTest {
 protected:
  std::unique_ptr<BotGui> open_window() {
    BotGuiOptions options;
    // A fixed screen size keeps the layout the same on every machine; window_geometry() turns this
    // one into 1264 by 616.
    options.screen = QSize(1280, 720);
    auto gui = std::make_unique<BotGui>(options);
    auto status = gui->open();
    EXPECT_FALSE(status.has_value());
    return gui;
  }
  // An empty document still has one block, so this gives 1 and not 0 before anything is logged.
  static int lines(const BotGui& gui) { return gui.log_box->document()->blockCount(); }
  static std::string line(const BotGui& gui, int i) {
    return gui.log_box->document()->findBlockByNumber(i).text().toStdString();
  }
};

TEST_F(MainWindowTest, RuntimeLogTakesLinesFromAnyThreadAndDropsCountdowns) {
  auto gui = open_window();
  std::thread worker([&] {
    gui->_append_log("Stop placement failed for AAPL");
    // Dropped as a countdown. The next line also starts with "Waiting for" but is kept, so that
    // opening alone does not mark a countdown.
    gui->_append_log("Waiting for 15:55 ET -- Time remaining: 00:04:10");
    gui->_append_log("Waiting for TWS to answer");
  });
  worker.join();
  // "TWS" occurs only in the last line, so once it shows, the two lines before it have been
  // handled.
  ASSERT_TRUE(QTest::qWaitFor([&] { return gui->log_box->toPlainText().contains("TWS"); }, 2000));
  EXPECT_EQ(lines(*gui), 2);
  EXPECT_EQ(line(*gui, 0), "Stop placement failed for AAPL");
  EXPECT_EQ(line(*gui, 1), "Waiting for TWS to answer");
  QTextBlock first = gui->log_box->document()->firstBlock();
  EXPECT_EQ(first.begin().fragment().charFormat().foreground().color(), log_tag_colour("bad"));

  // The daily log gets the same lines with something put before " | ", and the countdown is left
  // out there too.
  std::string daily = window_log_text();
  EXPECT_NE(daily.find(" | Stop placement failed for AAPL"), std::string::npos);
  EXPECT_NE(daily.find(" | Waiting for TWS to answer"), std::string::npos);
  EXPECT_EQ(daily.find("Time remaining:"), std::string::npos);
}

TEST_F(MainWindowTest, RuntimeLogKeepsTheNewest5000Lines) {
  auto gui = open_window();
  for (int i = 0; i <= LOG_MAX_LINES; ++i) gui->_append_log("line " + std::to_string(i));
  gui->pump()->_tick();
  EXPECT_EQ(lines(*gui), LOG_MAX_LINES);
  EXPECT_EQ(line(*gui, 0), "line 1");
  EXPECT_EQ(line(*gui, LOG_MAX_LINES - 1), "line 5000");
}

TEST_F(MainWindowTest, RuntimeLogFollowsTheEndOnlyWhenTheReaderIsThere) {
  auto gui = open_window();
  gui->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(gui.get()));
  for (int i = 0; i < 300; ++i) gui->_append_log("line " + std::to_string(i));
  gui->pump()->_tick();
  QScrollBar* bar = gui->log_box->verticalScrollBar();
  // Without a scroll range the value and the maximum would both be 0 and the next check would
  // prove nothing.
  ASSERT_GT(bar->maximum(), 0);
  EXPECT_EQ(bar->value(), bar->maximum());

  bar->setValue(0);
  gui->_append_log("while scrolled up");
  gui->pump()->_tick();
  EXPECT_EQ(bar->value(), 0);

  bar->setValue(bar->maximum());
  // Kept to show that the new lines really lengthened the range; otherwise the bar could sit at
  // its maximum without having followed.
  int before = bar->maximum();
  for (int i = 0; i < 20; ++i) gui->_append_log("more " + std::to_string(i));
  gui->pump()->_tick();
  EXPECT_GT(bar->maximum(), before);
  EXPECT_EQ(bar->value(), bar->maximum());
}

// A loop's start writes a burst of long lines that wrap while the panels around the log
// change their heights (the Action Panel fills, the status lines wrap): the log keeps
// following its newest line through each of them.
TEST_F(MainWindowTest, RuntimeLogFollowsABurstOfWrappedLines) {
  auto gui = open_window();
  gui->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(gui.get()));
  QScrollBar* bar = gui->log_box->verticalScrollBar();
  const int tall = gui->log_box->height();
  for (int burst = 0; burst < 3; ++burst) {
    // The box is resized between the lines already there and the burst.
    gui->log_box->setFixedHeight(burst % 2 == 0 ? tall - 60 : tall + 40);
    QTest::qWait(20);
    for (int i = 0; i < 120; ++i) {
      // The run of x goes from 40 to 299 characters: 40 at step 0, 299 at step 7 (259 + 40), 150
      // at step 10. Neighbouring lines therefore wrap to different heights.
      gui->_append_log("V1.4 loop: step " + std::to_string(i) + " " + std::string(static_cast<std::size_t>(40 + (i * 37) % 260), 'x'));
      // Lets events run at steps 0, 25, 50, 75 and 100, so the burst arrives in pieces between
      // repaints.
      if (i % 25 == 0) QTest::qWait(1);
    }
    QTest::qWait(50);
    gui->pump()->_tick();
    // A second wait after the tick gives the layout time to settle before the bar is read.
    QTest::qWait(50);
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum()) << "burst " << burst;
  }
  // Scrolled up by the investor: the burst leaves the view where it is.
  bar->setValue(bar->maximum() / 2);
  const int kept = bar->value();
  for (int i = 0; i < 60; ++i) gui->_append_log("later " + std::string(200, 'y'));
  QTest::qWait(50);
  gui->pump()->_tick();
  QTest::qWait(50);
  EXPECT_EQ(bar->value(), kept);
}

void wheel_down(QWidget* target) {
  QPointF at(target->width() / 2.0, target->height() / 2.0);
  // A vertical angle of -120 is one notch towards the user. Qt offers a wheel event that the
  // target ignores to its parents, which is how the page can scroll from a widget inside it.
  QWheelEvent event(at, target->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QApplication::sendEvent(target, &event);
}

TEST_F(MainWindowTest, TheWheelOverTheLogScrollsOnlyTheLog) {
  auto gui = open_window();
  gui->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(gui.get()));
  for (int i = 0; i < 300; ++i) gui->_append_log("line " + std::to_string(i));
  gui->pump()->_tick();
  QScrollBar* log_bar = gui->log_box->verticalScrollBar();
  QScrollBar* page_bar = gui->_main_canvas->verticalScrollBar();
  // The page must be able to scroll, or its staying at 0 below would say nothing about the log
  // keeping the wheel.
  ASSERT_GT(page_bar->maximum(), 0);
  log_bar->setValue(0);
  page_bar->setValue(0);

  wheel_down(gui->log_box->viewport());
  EXPECT_GT(log_bar->value(), 0);
  EXPECT_EQ(page_bar->value(), 0);

  wheel_down(gui->positions->viewport());
  EXPECT_EQ(page_bar->value(), 0);
  wheel_down(gui->action_text);
  EXPECT_GT(page_bar->value(), 0);
  int page = page_bar->value();
  // Opens the advanced controls so that the combo box is on the page when the wheel passes over
  // it.
  gui->advanced_toggle->setChecked(true);
  wheel_down(gui->eth_mode);
  EXPECT_GT(page_bar->value(), page);
  // A plain QComboBox changes its choice on a wheel turn; here the page moves and the trading
  // setting must stay as it was.
  EXPECT_EQ(gui->eth_mode->currentText(), "controlled");
}

TEST_F(MainWindowTest, AFailureInsideTheWindowIsLoggedAndShown) {
  auto gui = open_window();
  // Passed as an exception_ptr; the logged line has to name the error's type as well as its
  // message.
  gui->report_callback_exception(std::make_exception_ptr(ValueError("bad tile value")));
  gui->pump()->_tick();
  EXPECT_EQ(line(*gui, 0), "WINDOW ERROR (details saved to the log): ValueError: bad tile value");
}

TEST_F(MainWindowTest, LayoutBuildsThePanelsAndTheControlsTexts) {
  auto gui = open_window();
  EXPECT_EQ(gui->windowTitle().toStdString(), "Orvik Trader v" + program_version());
  EXPECT_EQ(gui->header->version_chip()->text().toStdString(), "v" + program_version());
  std::vector<std::string> titles;
  for (QLabel* l : gui->findChildren<QLabel*>())
    if (style_of(l) == "Title.TLabel") titles.push_back(l->text().toStdString());
  for (const char* title : {"Action Panel", "Fundamentals", "Controls", "Runtime Log", "Open Positions and Stops",
                            "Watchlist  —  ★ your picks  +  bot picks", "Email Alerts"})
    EXPECT_EQ(std::count(titles.begin(), titles.end(), title), 1) << title;
  EXPECT_EQ(gui->fund_vals.size(), 8u);
  EXPECT_EQ(gui->positions->columnCount(), 7);
  EXPECT_EQ(gui->positions->headerItem()->text(6), "Status");
  // The version row and the watchlist are the controls' panels: their places wait empty.
  ASSERT_NE(gui->version_slot, nullptr);
  ASSERT_NE(gui->watchlist_frame, nullptr);
  EXPECT_EQ(gui->update_panel, nullptr);
  EXPECT_EQ(gui->watchlist_panel, nullptr);
  // The advanced controls are hidden but keep their start values.
  EXPECT_TRUE(gui->advanced_frame->isHidden());
  EXPECT_TRUE(gui->send_mode->isChecked());
  EXPECT_TRUE(gui->eth_on->isChecked());
  EXPECT_EQ(gui->start_button->text(), "▶ Start Bot (runs continuously)");

  live::user_controls::pause_entries();
  live::user_controls::request_flatten();
  // The requests change state outside the window, and this call brings the button texts in line
  // with it. The same is done after both requests are withdrawn.
  gui->_update_user_control_buttons();
  EXPECT_EQ(gui->pause_button->text(), "▶ RESUME TRADING (allow new positions again)");
  EXPECT_EQ(gui->flatten_button->text(), "✖ CANCEL the armed FLATTEN (nothing sold yet)");
  live::user_controls::resume_entries();
  live::user_controls::cancel_flatten();
  gui->_update_user_control_buttons();
  EXPECT_EQ(gui->pause_button->text(), "❚❚ STOP TRADING — no new positions (open ones stay managed)");
  EXPECT_EQ(gui->flatten_button->text(), "⚠ FLATTEN — sell ALL positions at market now");
}

TEST_F(MainWindowTest, AdvancedControlsShowWhenAskedFor) {
  // Set before the window is built, because it decides how the advanced controls start.
  env_set("ORVIK_ADVANCED_UI", "1");
  auto gui = open_window();
  EXPECT_FALSE(gui->advanced_frame->isHidden());
  gui->advanced_toggle->setChecked(false);
  EXPECT_TRUE(gui->advanced_frame->isHidden());
}

TEST_F(MainWindowTest, ButtonsHandTheirRequestsToWhatPlugsIn) {
  auto gui = open_window();
  QSignalSpy trading(gui.get(), &BotGui::trading_toggle_requested);
  QSignalSpy one_shot(gui.get(), &BotGui::one_shot_requested);
  gui->start_button->click();
  gui->run_decision_button->click();
  gui->stop_check_button->click();
  EXPECT_EQ(trading.count(), 1);
  ASSERT_EQ(one_shot.count(), 2);
  // The arguments and the flag differ per button; the flag is true for the decision run and false
  // for the stop check.
  EXPECT_EQ(one_shot.at(0).at(0).toStringList(), (QStringList{"--run-now", "--skip-after-close-maintenance"}));
  EXPECT_TRUE(one_shot.at(0).at(1).toBool());
  EXPECT_EQ(one_shot.at(1).at(0).toStringList(), QStringList{"--stop-check-now"});
  EXPECT_FALSE(one_shot.at(1).at(1).toBool());

  // With a supervisor connected the close button asks it instead of closing.
  QSignalSpy closing(gui.get(), &BotGui::close_requested);
  gui->show();
  EXPECT_FALSE(gui->close());
  EXPECT_EQ(closing.count(), 1);
  EXPECT_TRUE(gui->isVisible());
}

TEST_F(MainWindowTest, TheAutomaticStartFollowsItsDelay) {
  // Text that is no number gives the same 4000 ms as an unset value, while 0 and negative values
  // pass through unclamped.
  const std::pair<const char*, int> cases[] = {{"2.5", 2500}, {"letters", 4000}, {"0", 0}, {"-1", -1000}};
  for (const auto& [text, ms] : cases) EXPECT_EQ(autostart_delay_ms(std::string(text)), ms) << text;
  EXPECT_EQ(autostart_delay_ms(std::nullopt), 4000);

  env_set("ORVIK_AUTOSTART_DELAY_S", "0.05");
  auto gui = open_window();
  EXPECT_TRUE(gui->autostart_pending());
  QSignalSpy due(gui.get(), &BotGui::autostart_due);
  ASSERT_TRUE(due.wait(2000));
  EXPECT_FALSE(gui->autostart_pending());

  // Zero means no automatic start at all, not one that is due at once.
  env_set("ORVIK_AUTOSTART_DELAY_S", "0");
  auto none = open_window();
  EXPECT_FALSE(none->autostart_pending());
}

TEST_F(MainWindowTest, FirstRunShowsTheWizardAndACancelEndsTheProgram) {
  // Without the settings file, open() treats this as a first run and calls the wizard.
  std::filesystem::remove(env_file());
  std::string url_seen;
  bool hidden_during = false;
  BotGuiOptions options;
  options.first_run_wizard = [&](QWidget& window, const std::string& url) {
    url_seen = url;
    hidden_during = window.isHidden();
    return false;
  };
  BotGui cancelled(options);
  // Shown beforehand so that hidden_during proves open() hid the window, not that it had never
  // appeared.
  cancelled.show();
  EXPECT_EQ(cancelled.open(), 1);
  EXPECT_TRUE(hidden_during);
  EXPECT_EQ(url_seen, materials::materials_url());

  // This wizard writes the settings before returning true, so open() goes on to build the window.
  options.first_run_wizard = [&](QWidget&, const std::string&) {
    write_env(paper_settings(), env_file());
    return true;
  };
  BotGui done(options);
  EXPECT_EQ(done.open(), std::nullopt);
  EXPECT_NE(done.log_box, nullptr);
}

TEST(WindowGeometry, FollowsTheScreen) {
  // The first screen leaves 16 px of width and 104 px of height free. The large one gets 1340 by
  // 800 and does not fill up, and the 800 px wide one still gets a 900 px window, so a small
  // screen can be narrower than the window.
  EXPECT_EQ(window_geometry(QSize(1280, 720)), QRect(0, 0, 1264, 616));
  EXPECT_EQ(window_geometry(QSize(2560, 1440)), QRect(40, 0, 1340, 800));
  EXPECT_EQ(window_geometry(QSize(800, 500)), QRect(0, 0, 900, 480));
}

}  // namespace
}  // namespace orvik::app::window

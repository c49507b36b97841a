// The investor's controls: the mode switch and its banner, STOP / RESUME TRADING and
// FLATTEN, over the stand-in runner and a simulator that must never see an order.
#include <QApplication>
#include <QCheckBox>
#include <QInputDialog>
#include <QTimer>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <mutex>

#include "orvik_trader/app/setup_logic.h"
#include "orvik_trader/app/window/header_bar.h"
#include "orvik_trader/app/window/updates_panel.h"
#include "orvik_trader/app/window/watchlist_panel.h"
#include "orvik_trader/paths.h"
#include "orvik_trader/platform/platform.h"
#include "orvik_trader/live/user_controls.h"
#include "tws_sim/sim.h"
#include "orvik_trader/live/v1_4_base/records.h"
#include "window/controls_fixture.h"

namespace orvik::app::window {
namespace {

using test::ControlsTest;
using namespace std::chrono_literals;

std::string text_of(const QWidget* w) {
  if (auto* b = qobject_cast<const QPushButton*>(w)) return b->text().toStdString();
  return qobject_cast<const QLabel*>(w)->text().toStdString();
}

// ---- mode switch

TEST_F(ControlsTest, ModeButtonAndChipFollowTheProfileAndTheBannerTellsWhenOrdersAreBlocked) {
  struct Case {
    const char* profile;
    const char* allow;
    const char* button;
    const char* chip;
    const char* banner;
    const char* dialog;
  };
  // The button and the chip name the login the settings point at; the dialog behind the
  // button follows the trading mode, so a live login whose live trading is not allowed
  // reads "Back to paper…" and opens Go Live, and its banner says no order goes out.
  const Case cases[] = {
      {"tws-paper", "false", "Go Live… (real money)", "PAPER ACCOUNT",
       "▶ SEND MODE — orders WILL be placed on the connected IBKR (paper) account", "go_live"},
      {"tws-live", "true", "Back to paper…", "LIVE  -  REAL MONEY",
       "🔴 SEND MODE — LIVE ACCOUNT: orders WILL be placed with REAL MONEY", "back_to_paper"},
      {"gateway-live", "false", "Back to paper…", "LIVE  -  REAL MONEY",
       "■ LIVE ACCOUNT — orders are BLOCKED: live trading is not allowed in the settings (ALLOW_LIVE_TRADING is "
       "off), so the bot places NO orders.",
       "go_live"},
  };
  open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile + std::string(" ") + c.allow);
    write_env({{"IBKR_PROFILE", c.profile}, {"ALLOW_LIVE_TRADING", c.allow}}, env_file());
    controls_->_update_mode_banner();
    EXPECT_EQ(text_of(gui_->mode_button), c.button);
    EXPECT_EQ(gui_->header->mode_chip()->text().toStdString(), c.chip);
    EXPECT_EQ(text_of(gui_->mode_banner), c.banner);
    dialogs_opened_.clear();
    controls_->_toggle_live_mode();
    EXPECT_EQ(dialogs_opened_, std::vector<std::string>{c.dialog});
  }
  write_env({{"IBKR_PROFILE", "tws-live"}, {"ALLOW_LIVE_TRADING", "true"}}, env_file());
  controls_->_update_mode_banner();
  EXPECT_EQ(text_of(gui_->mode_banner), "🔴 SEND MODE — LIVE ACCOUNT: orders WILL be placed with REAL MONEY");
  gui_->send_mode->setChecked(false);
  EXPECT_EQ(text_of(gui_->mode_banner), "WHAT-IF — preview only, no orders sent");
  EXPECT_EQ(gui_->header->mode_chip()->text().toStdString(), "WHAT-IF PREVIEW");
}

TEST_F(ControlsTest, GoLiveRewritesTheSettingsAndTheWindowTakesThemUp) {
  open();
  EXPECT_EQ(current_mode(env_file()), "paper");
  EXPECT_EQ(gui_->_ibkr_port, 9);
  in_dialog_ = [this] {
    EXPECT_TRUE(controls_->mode_switching());
    write_env({{"IBKR_PROFILE", "tws-live"}, {"IBKR_PORT", "7496"}, {"ALLOW_LIVE_TRADING", "true"}}, env_file());
    return true;
  };
  controls_->_toggle_live_mode();
  EXPECT_FALSE(controls_->mode_switching());
  EXPECT_EQ(current_mode(env_file()), "live");
  EXPECT_EQ(gui_->_ibkr_port, 7496);
  EXPECT_EQ(env_get("IBKR_PROFILE").value_or(""), "tws-live");
  EXPECT_TRUE(logged("Mode is now LIVE (settings rewritten). Start Trading to run in this mode."));
  EXPECT_EQ(text_of(gui_->mode_button), "Back to paper…");
}

TEST_F(ControlsTest, AStartDuringTheDialogWaitsAndGoesOnlyWhenTheModeStayed) {
  for (bool rewritten : {true, false}) {
    SCOPED_TRACE(rewritten ? "mode changed" : "mode unchanged");
    open();
    in_dialog_ = [this, rewritten] {
      runner_->start(controls_->_loop_args());
      EXPECT_FALSE(runner_->alive());
      if (rewritten) write_env({{"IBKR_PROFILE", "tws-live"}, {"ALLOW_LIVE_TRADING", "true"}}, env_file());
      return rewritten;
    };
    controls_->_toggle_live_mode();
    EXPECT_TRUE(logged("Not starting the bot yet: a Go Live / Back to paper change is in progress."));
    EXPECT_FALSE(controls_->deferred_start().has_value());
    if (rewritten) {
      EXPECT_TRUE(script_.has("warning", "Start the bot again"));
      QTest::qWait(50);
      EXPECT_FALSE(runner_->alive());
    } else {
      ASSERT_TRUE(QTest::qWaitFor([this] { return runner_->alive(); }, 10000));
      EXPECT_FALSE(script_.has("warning", "Start the bot again"));
    }
    gui_.reset();
    script_.shown.clear();
    write_env({{"IBKR_PROFILE", "tws-paper"}, {"ALLOW_LIVE_TRADING", "false"}}, env_file());
  }
}

TEST_F(ControlsTest, GoLiveWhileTheBotRunsShowsOnlyTheWarning) {
  open();
  ASSERT_TRUE(runner_->start(controls_->_loop_args()));
  controls_->_toggle_live_mode();
  EXPECT_TRUE(script_.has("warning", "Bot is running"));
  EXPECT_TRUE(dialogs_opened_.empty());
}

TEST_F(ControlsTest, UntickingSendWhileASendLoopRunsTellsWhatTheNextStartDoes) {
  open();
  ASSERT_TRUE(runner_->start(controls_->_loop_args()));
  controls_->_update_trading_button();
  EXPECT_EQ(gui_->header->mode_chip()->text().toStdString(), "PAPER ACCOUNT");
  gui_->send_mode->setChecked(false);
  controls_->_update_trading_button();
  EXPECT_EQ(text_of(gui_->mode_banner),
            "NEXT START: WHAT-IF preview.  The bot running NOW was started in SEND mode and keeps placing orders until "
            "you stop it.");
  EXPECT_EQ(gui_->header->mode_chip()->text().toStdString(), "PAPER ACCOUNT");
  // The broker was never read: the button promises no protection it cannot see.
  EXPECT_EQ(text_of(gui_->start_button), "■ Stop Bot (nothing watches your positions while it is stopped)");
}

// ---- STOP / RESUME TRADING

// The first open on a fresh data folder (no week installed yet): the window's own notices
// make up no week folder for their log.
TEST_F(ControlsTest, TheFirstOpenOnAFreshDataFolderMakesUpNoWeekFolder) {
  open();
  script_.answers = {true};
  controls_->_toggle_pause();
  EXPECT_TRUE(live::user_controls::entries_paused());
  EXPECT_FALSE(fs::exists(data() / "weeks" / live::DEFAULT_WEEK_NAME));
  EXPECT_FALSE(fs::exists(gui_->config_obj.paths.week_dir));
}

TEST_F(ControlsTest, StopAndResumeTradingWriteTheControlsAndANotice) {
  open();
  fs::create_directories(gui_->config_obj.paths.week_dir);  // an installed week keeps the event log
  live::user_controls::resume_entries("test");
  gui_->_update_user_control_buttons();
  EXPECT_EQ(text_of(gui_->pause_button), "❚❚ STOP TRADING — no new positions (open ones stay managed)");

  script_.answers = {false};
  controls_->_toggle_pause();
  EXPECT_FALSE(live::user_controls::entries_paused());

  script_.answers = {true};
  controls_->_toggle_pause();
  EXPECT_TRUE(live::user_controls::entries_paused());
  EXPECT_EQ(live::user_controls::pause_reason(), "STOP TRADING pressed in Orvik Trader");
  EXPECT_EQ(text_of(gui_->pause_button), "▶ RESUME TRADING (allow new positions again)");
  auto alerts = risk_alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0]["alert_level"], "detail");
  EXPECT_EQ(alerts[0]["message"].get<std::string>().rfind("STOP TRADING pressed in Orvik Trader — no new", 0), 0u);

  script_.answers = {true};
  controls_->_toggle_pause();
  EXPECT_FALSE(live::user_controls::entries_paused());
  EXPECT_EQ(risk_alerts().size(), 2u);
  EXPECT_TRUE(script_.has("ask", "Resume trading?"));
}

TEST_F(ControlsTest, ResumeIsRefusedWhileAFlattenIsArmed) {
  open();
  live::user_controls::request_flatten("test");
  auto before = read_file(live::user_controls::control_path()).text;
  controls_->_toggle_pause();
  EXPECT_TRUE(script_.has("warning", "FLATTEN is armed"));
  EXPECT_FALSE(script_.has("ask", "Resume trading?"));
  EXPECT_EQ(read_file(live::user_controls::control_path()).text, before);
}

TEST_F(ControlsTest, AControlsFileThatCannotBeReplacedIsReportedNotSaved) {
  open();
  live::user_controls::resume_entries("test");
  // A folder in the file's place: unreadable counts as paused, and the replace fails.
  fs::remove(live::user_controls::control_path());
  fs::create_directories(live::user_controls::control_path() / "x");
  script_.answers = {true};
  controls_->_toggle_pause();
  EXPECT_TRUE(script_.has("ask", "Resume trading?"));
  const auto* box = script_.find("Could not save");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text.rfind("RESUME was NOT saved: ", 0), 0u) << box->text;
  EXPECT_TRUE(risk_alerts().empty());
}

// ---- FLATTEN

// The typed-answer question (FLATTEN's) wraps at a readable width, through its exec().
TEST_F(ControlsTest, ATypedQuestionWrapsAtAReadableWidth) {
  QWidget over;
  const Dialogs dialogs = message_box_dialogs(&over);
  const QString prompt = QString::fromUtf8(
      "This SELLS EVERY position at MARKET price, cancels their stops, and STOPS new entries. The market is CLOSED "
      "(outside regular trading hours (09:30 to the close, ET)) — the sells go out shortly after the next 09:30 ET "
      "open; until then every position keeps its protective stop. The bot must be running at that time. Type FLATTEN "
      "to confirm.");
  int width = 0;
  bool wraps = false;
  QTimer::singleShot(300, [&] {
    for (QWidget* top : QApplication::topLevelWidgets()) {
      auto* dialog = qobject_cast<QInputDialog*>(top);
      if (dialog == nullptr || !dialog->isVisible()) continue;
      width = dialog->width();
      if (auto* label = dialog->findChild<QLabel*>()) wraps = label->wordWrap();
      dialog->setTextValue("FLATTEN");
      dialog->accept();
    }
  });
  const std::optional<QString> typed = dialogs.ask_text(QStringLiteral("FLATTEN — sell ALL positions"), prompt);
  ASSERT_TRUE(typed.has_value());
  EXPECT_EQ(*typed, "FLATTEN");
  EXPECT_TRUE(wraps);
  EXPECT_GT(width, 0);
  EXPECT_LE(width, 700) << "the question is drawn on one line";
}

class E2EFlattenControls : public ControlsTest {
 protected:
  void SetUp() override {
    ControlsTest::SetUp();
    sim_.add_account("DU111", "USD");
    sim_.set_position("DU111", "AAPL", 10, "150");
    // The views' extended-hours check asks for SPY after each control action.
    tws_sim::Quote spy;
    spy.bid = Decimal(500);
    spy.ask = Decimal::from_string("500.10");
    sim_.set_quote("SPY", spy);
    port_ = sim_.start();
    write_env({{"IBKR_PORT", std::to_string(port_)}}, env_file());
  }
  void TearDown() override {
    ControlsTest::TearDown();
    sim_.stop();
  }
  tws_sim::Simulator sim_;
  int port_ = 0;
};

TEST_F(E2EFlattenControls, OnASaturdayItIsArmedTheLoopStartsAndNothingIsSold) {
  clock_.set(from_eastern(date::local_days{date::year{2026} / 3 / 7} + 11h));
  open();
  fs::create_directories(gui_->config_obj.paths.week_dir);  // an installed week keeps the event log
  // The typed words: a wrong one, a cancelled prompt, then the confirmation with blanks.
  script_.typed = {QStringLiteral("CLOSE")};
  controls_->_flatten();
  EXPECT_TRUE(script_.has("information", "Not confirmed"));
  script_.shown.clear();
  script_.typed = {};
  controls_->_flatten();
  EXPECT_EQ(script_.shown.size(), 1u);  // the prompt alone
  EXPECT_FALSE(live::user_controls::flatten_requested());

  script_.typed = {QStringLiteral("  close all ")};
  controls_->_flatten();
  const auto* prompt = script_.find("FLATTEN — sell ALL positions");
  ASSERT_NE(prompt, nullptr);
  EXPECT_NE(prompt->text.find("The market is CLOSED ("), std::string::npos);
  EXPECT_EQ(prompt->text.find("UNCHECKED"), std::string::npos);
  EXPECT_TRUE(live::user_controls::flatten_requested());
  EXPECT_TRUE(live::user_controls::entries_paused());
  EXPECT_TRUE(script_.has("information", "FLATTEN armed"));
  auto alerts = risk_alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0]["alert_level"], "important");
  EXPECT_EQ(text_of(gui_->flatten_button), "✖ CANCEL the armed FLATTEN (nothing sold yet)");
  EXPECT_TRUE(logged("Starting the bot so the armed FLATTEN can run at the open…"));
  ASSERT_TRUE(wait_logged("arg: --loop"));
  EXPECT_TRUE(logged("arg: --send"));
  EXPECT_FALSE(logged("--flatten-now"));
  EXPECT_TRUE(sim_.placed_orders().empty());

  // Cancelled again: nothing sold, entries stay stopped.
  script_.answers = {true};
  controls_->_flatten();
  EXPECT_FALSE(live::user_controls::flatten_requested());
  EXPECT_TRUE(live::user_controls::entries_paused());
  EXPECT_EQ(text_of(gui_->flatten_button), "⚠ FLATTEN — sell ALL positions at market now");
  EXPECT_EQ(text_of(gui_->pause_button), "▶ RESUME TRADING (allow new positions again)");
  EXPECT_TRUE(sim_.placed_orders().empty());
}

TEST_F(E2EFlattenControls, DuringRegularHoursTheLoopMakesWayForTheOneShotAndComesBack) {
  open();  // Monday 10:00 ET
  gui_->send_mode->setChecked(false);
  ASSERT_TRUE(runner_->start(controls_->_loop_args()));
  QSignalSpy exits(runner_, &RunnerSupervisor::runner_exited);
  script_.typed = {QStringLiteral("CLOSE ALL")};
  controls_->_flatten();
  const auto* prompt = script_.find("FLATTEN — sell ALL positions");
  ASSERT_NE(prompt, nullptr);
  EXPECT_NE(prompt->text.find("The market is OPEN — the sell orders go out IMMEDIATELY."), std::string::npos);
  EXPECT_NE(prompt->text.find("⚠ 'SEND orders to IBKR' is UNCHECKED"), std::string::npos);
  EXPECT_TRUE(logged("Stopping the continuous loop for the FLATTEN one-shot…"));
  ASSERT_TRUE(wait_logged("FLATTEN one-shot finished — restarting the bot (new entries remain STOPPED)."));
  EXPECT_TRUE(logged("--flatten-now --what-if"));
  ASSERT_TRUE(QTest::qWaitFor([this] { return runner_->alive(); }, 10000));
  // The stopped loop was the window's own stop: no mail, no supervisor restart.
  EXPECT_TRUE(mails_.empty());
  EXPECT_FALSE(logged("SUPERVISOR:"));
  EXPECT_TRUE(live::user_controls::entries_paused());
  EXPECT_TRUE(sim_.placed_orders().empty());
}

// ---- positions the bot has not adopted yet

// The account holds TRND 300 under a stop placed by hand in TWS and FLAT 400 without any
// stop, and 50 of FLAT's Canadian listing reported after it (no share of the US FLAT); the
// book holds neither.
class E2EPositionsOutsideTheBook : public ControlsTest {
 protected:
  void SetUp() override {
    ControlsTest::SetUp();
    sim_.add_account("DU111", "USD");
    sim_.set_position("DU111", "TRND", 300, "50");
    sim_.set_position("DU111", "FLAT", 400, "20.125");
    sim_.set_listing_position("DU111", "FLAT", "CAD", "TSE", 50, "19.80");
    sim_.add_manual_order("DU111", "TRND", "SELL", 300, "STP", "45");
    tws_sim::Quote spy;
    spy.bid = Decimal(500);
    spy.ask = Decimal::from_string("500.10");
    sim_.set_quote("SPY", spy);
    port_ = sim_.start();
    write_env({{"IBKR_PORT", std::to_string(port_)}}, env_file());
  }
  void TearDown() override {
    ControlsTest::TearDown();
    sim_.stop();
  }
  // Ticker, quantity, stop and status of every row.
  std::vector<std::vector<std::string>> rows() {
    std::vector<std::vector<std::string>> out;
    for (int i = 0; i < gui_->positions->topLevelItemCount(); ++i) {
      const QTreeWidgetItem* item = gui_->positions->topLevelItem(i);
      out.push_back({item->text(0).toStdString(), item->text(1).toStdString(), item->text(5).toStdString(),
                     item->text(6).toStdString()});
    }
    return out;
  }
  tws_sim::Simulator sim_;
  int port_ = 0;
};

TEST_F(E2EPositionsOutsideTheBook, EveryPositionTheBrokerReportsIsShownCountedAndNotPromisedProtection) {
  open();
  views_->_set_broker_status(true);
  views_->_refresh_once();
  ASSERT_TRUE(QTest::qWaitFor(
      [this] {
        gui_->pump()->_tick();
        return views_->broker_holdings_seen().has_value() && views_->checks_in_flight() == 0;
      },
      30000));
  gui_->pump()->_tick();
  const auto shown = rows();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0], (std::vector<std::string>{"FLAT", "400", "no stop seen", "not managed yet"}));
  EXPECT_EQ(shown[1][0], "TRND");
  EXPECT_EQ(shown[1][1], "300");
  EXPECT_NE(shown[1][2].find("45"), std::string::npos) << shown[1][2];
  EXPECT_NE(shown[1][2].find("(at IBKR)"), std::string::npos) << shown[1][2];
  EXPECT_EQ(shown[1][3], "not managed yet");
  EXPECT_EQ(gui_->positions->topLevelItem(0)->text(3).toStdString(), "20.12");
  EXPECT_EQ(gui_->fund_vals.at("positions")->text().toStdString(), "2 / 14");

  // The bot runs: its Stop button and its question do not promise FLAT a stop it lacks.
  ASSERT_TRUE(runner_->start(controls_->_loop_args()));
  controls_->_update_trading_button();
  EXPECT_EQ(text_of(gui_->start_button), "■ Stop Bot (FLAT has NO stop at IBKR — it is left unprotected)");
  script_.answers = {false};
  controls_->_stop_runner();
  const auto* asked = script_.find("Stop the bot?");
  ASSERT_NE(asked, nullptr);
  EXPECT_NE(asked->text.find("⚠ FLAT has NO stop order at IBKR: once the bot stops, nothing protects it."),
            std::string::npos)
      << asked->text;
  EXPECT_TRUE(runner_->alive());
  // The window only looked: nothing was placed or cancelled.
  EXPECT_TRUE(sim_.placed_orders().empty());
}

// ---- a loop this window did not start

#ifdef ORVIK_RUNNER_PROGRAM
// The loop an earlier window started keeps running after that window ended abnormally. The
// new window shows it, starts no second one, mails no "not running" notice, and its Stop
// reaches that loop, which ends cleanly.
TEST_F(ControlsTest, ALoopLeftByAnEarlierWindowIsShownAndStopReachesIt) {
  std::mutex lines_mutex;
  std::vector<std::string> loop_lines;
  platform::ChildOptions child_options;
  child_options.env["ORVIK_TRADER_DATA"] = data().string();
  // TWS is not there: the loop waits between its reconnect attempts.
  platform::ChildProcess loop({ORVIK_RUNNER_PROGRAM, "--what-if", "--no-eth-stop-monitor", "--loop"}, child_options,
                              [&](const std::string& line, bool) {
                                std::lock_guard lock(lines_mutex);
                                loop_lines.push_back(line);
                              });
  auto loop_said = [&](const std::string& part) {
    std::lock_guard lock(lines_mutex);
    for (const auto& l : loop_lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  };
  // Asleep between its phases (until the next wake or the next reconnect), in the middle of
  // a minute-long slice.
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return loop_said(": sleeping until ") || loop_said("Time remaining:"); }, 90000));

  open();
  runner_->idle_tick();
  ASSERT_EQ(runner_->foreign_loop(), std::optional<long>(loop.pid()));
  views_->_refresh_once();
  views_->_heartbeat_tick();
  controls_->_update_trading_button();
  EXPECT_EQ(text_of(gui_->frozen_banner).rfind("⚠ A BOT LOOP IS RUNNING that this window did not start (process " +
                                                    std::to_string(loop.pid()) + ")",
                                                0),
            0u)
      << text_of(gui_->frozen_banner);
  EXPECT_EQ(text_of(gui_->start_button), "■ Stop Bot (a loop started by an earlier window is running)");
  EXPECT_TRUE(gui_->header->running());
  EXPECT_EQ(gui_->header->state_label()->text().toStdString(), "BOT RUNNING");

  // No second loop is started (it would only exit with the guard taken), and an hour
  // without a child of its own is no "not running" e-mail.
  EXPECT_FALSE(runner_->start(controls_->_loop_args()));
  EXPECT_TRUE(logged("Not starting the bot: a bot loop that this window did not start is already running"));
  // A one-shot is refused beside that loop as beside the window's own.
  EXPECT_FALSE(runner_->start(run_now_options(false)));
  EXPECT_TRUE(logged("Runner is already active."));
  clock_.advance(std::chrono::minutes(45));
  runner_->idle_tick();
  clock_.advance(std::chrono::minutes(45));
  runner_->idle_tick();
  EXPECT_TRUE(mails_.empty());

  // Stop Bot reaches the loop, which ends by itself within the window's wait.
  script_.answers = {true};
  controls_->_toggle_trading();
  EXPECT_TRUE(script_.has("ask", "Stop the bot?"));
  const std::optional<int> code = loop.wait_for(std::chrono::seconds(5));
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(loop_said("V1.4 loop: stopped by user. Exiting cleanly."));
  EXPECT_TRUE(logged("has ended."));
  EXPECT_FALSE(runner_->foreign_loop().has_value());
  EXPECT_EQ(mails_, std::vector<std::string>{"Bot stopped (by you)"});
  controls_->_update_trading_button();
  EXPECT_EQ(text_of(gui_->start_button), "▶ Start Bot (runs continuously)");
}
#endif

// Both clicks of a double click on Start Bot land while the start is in progress or just
// done: one bot starts and nobody is asked whether to stop it.
TEST_F(ControlsTest, ADoubleClickOnStartBotStartsOnceAndAsksNothing) {
  open();
  gui_->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(gui_.get()));
  gui_->_main_canvas->ensureWidgetVisible(gui_->start_button);
  QSignalSpy started(runner_, &app::window::RunnerSupervisor::runner_started);
  // A double click as the window sees it: two clicks in a row.
  QTest::mouseClick(gui_->start_button, Qt::LeftButton);
  QTest::mouseClick(gui_->start_button, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return runner_->alive(); }, 20000)) << log_text();
  // A click that lands just after the child started is still part of that start.
  QTest::mouseClick(gui_->start_button, Qt::LeftButton);
  QTest::qWait(100);
  gui_->pump()->_tick();
  EXPECT_EQ(started.count(), 1);
  EXPECT_FALSE(script_.has("ask", "Stop the bot?"));
  EXPECT_FALSE(logged("Runner is already active."));
  EXPECT_TRUE(runner_->alive());
  // Once the start has settled a click is Stop Bot again.
  QTest::qWait(QApplication::doubleClickInterval() + 50);
  script_.answers = {false};
  QTest::mouseClick(gui_->start_button, Qt::LeftButton);
  EXPECT_TRUE(script_.has("ask", "Stop the bot?"));
}

TEST_F(ControlsTest, ClosingWithTheBotRunningAsksAndStopsIt) {
  open();
  ASSERT_TRUE(runner_->start(controls_->_loop_args()));
  gui_->show();
  script_.answers = {false};
  gui_->close();
  EXPECT_TRUE(gui_->isVisible());
  EXPECT_TRUE(runner_->alive());
  script_.answers = {true};
  gui_->close();
  EXPECT_FALSE(gui_->isVisible());
  EXPECT_FALSE(runner_->alive());
  EXPECT_EQ(mails_, std::vector<std::string>{"Bot stopped (by you)"});
}

// ---- the panels the window plugs in

std::vector<std::string> tickers_of(const std::vector<WatchlistRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.ticker + " " + r.source + (r.position.empty() ? "" : " " + r.position));
  return out;
}

TEST_F(ControlsTest, AnAddThroughTheWindowsWatchlistReplacesThePicksFileAndTheRefreshShowsIt) {
  open();
  WatchlistPanel* panel = gui_->watchlist_panel;
  ASSERT_NE(panel, nullptr);
  EXPECT_TRUE(gui_->watchlist_frame->isAncestorOf(panel));
  const fs::path picks = user_watchlist_file();
  ASSERT_EQ(panel->user_watchlist_path(), picks);
  fs::create_directories(picks.parent_path());
  write_file_atomic(picks, "MSFT\n");
  // The week's list as the views know it reaches the panel at the next refresh.
  const fs::path active = gui_->config_obj.paths.watchlist_path;
  fs::create_directories(active.parent_path());
  write_file_atomic(active, "aapl\nMSFT\nTSLA\n");
  auto held = [](const std::string& symbol) {
    return R"({"symbol": ")" + symbol + R"(", "quantity": 10, "entry_date": "2026-02-20", "entry_price": "150.00",
              "zone_id": "z", "zone_low": "1", "zone_high": "2", "zone_center": "1.5", "structural_stop": "140.00",
              "initial_stop": "140.00", "status": "open"})";
  };
  const fs::path book = gui_->config_obj.paths.state_path;
  fs::create_directories(book.parent_path());
  write_file_atomic(book, "[" + held("MSFT") + ", " + held("NVDA") + "]");
  views_->_refresh_once();
  EXPECT_EQ(tickers_of(panel->shown_rows()),
            (std::vector<std::string>{"MSFT ★ Your pick ● held", "AAPL Bot pick", "TSLA Bot pick",
                                      "NVDA off-list (held) ● held"}));

  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(picks.parent_path())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto before = names();
  panel->findChild<QLineEdit*>("user_wl_entry")->setText("aapl");
  panel->findChild<QPushButton*>("user_wl_add")->click();
  auto read = read_file(picks);
  ASSERT_EQ(read.outcome, ReadOutcome::Ok);
  EXPECT_EQ(read.text, "MSFT\nAAPL\n");
  EXPECT_EQ(names(), before);  // replaced in place, no temporary left beside it
  EXPECT_FALSE(panel->status_is_bad());
  EXPECT_TRUE(logged("USER WATCHLIST: added AAPL to UserWatchlist.txt."));
  views_->_refresh_once();
  EXPECT_EQ(tickers_of(panel->shown_rows()),
            (std::vector<std::string>{"AAPL ★ Your pick", "MSFT ★ Your pick ● held", "TSLA Bot pick",
                                      "NVDA off-list (held) ● held"}));
}

TEST_F(ControlsTest, SyncNowWithTheBotStoppedRunsTheReconcileOnceInTheWindowsMode) {
  open({});
  gui_->send_mode->setChecked(false);
  gui_->watchlist_panel->findChild<QPushButton*>("user_wl_sync")->click();
  ASSERT_TRUE(wait_logged("arg: --reconcile-user-watchlist-now"));
  EXPECT_TRUE(logged("arg: --what-if"));
  EXPECT_FALSE(logged("arg: --loop"));
  EXPECT_TRUE(gui_->watchlist_panel->status_text().startsWith(QStringLiteral("Syncing now")));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !runner_->alive(); }, 20000));
}

TEST_F(ControlsTest, TheVersionRowStandsBetweenTheModeButtonAndAutoStartAndShowsTheVersion) {
  open();
  UpdatePanel* panel = gui_->update_panel;
  ASSERT_NE(panel, nullptr);
  EXPECT_TRUE(gui_->version_slot->isAncestorOf(panel));
  QLayout* flat = gui_->mode_button->parentWidget()->layout();
  const int mode_at = flat->indexOf(gui_->mode_button);
  const int row_at = flat->indexOf(gui_->version_slot);
  EXPECT_EQ(row_at, mode_at + 1);
  EXPECT_EQ(flat->indexOf(gui_->autostart_var), row_at + 1);
  EXPECT_EQ(panel->version_label_text().toStdString(), "Orvik Trader v" + program_version());
  EXPECT_EQ(gui_->header->version_chip()->text().toStdString(), "v" + program_version());
  // No update service configured in a development build: no "Check for updates".
  EXPECT_EQ(panel->findChild<QPushButton*>("update_button"), nullptr);
  EXPECT_NE(panel->findChild<QPushButton*>("support_button"), nullptr);
}

// An installable update waits while the bot runs; with the bot stopped it installs and the
// window closes for the installer.
TEST_F(ControlsTest, AnUpdateFoundWhileTheBotRunsWaitsAndOnceStoppedInstallsAndClosesTheWindow) {
  std::vector<std::string> boxes;
  int applied = 0;
  update_services_.check = [](const Status&) {
    return std::pair<std::string, bool>{"Version 9.9.9 is available. Install it now?", true};
  };
  update_services_.info_box = [&](QWidget*, const QString&, const QString& text) { boxes.push_back(text.toStdString()); };
  update_services_.ask = [](QWidget*, const QString&, const QString&) { return true; };
  update_services_.apply = [&](const Status&) {
    ++applied;
    return true;
  };
  open();
  gui_->show();
  ASSERT_TRUE(runner_->start({"--loop"}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return runner_->alive(); }, 10000));
  QSignalSpy answered(gui_->update_panel, &UpdatePanel::check_answered);
  gui_->update_panel->check_updates_now();
  ASSERT_TRUE(QTest::qWaitFor([&] { return answered.count() == 1; }, 10000));
  EXPECT_EQ(applied, 0);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(boxes[0].find("Stop the bot"), std::string::npos);
  EXPECT_TRUE(gui_->isVisible());
  EXPECT_EQ(program_ends_, 0);

  runner_->stop(false);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !runner_->alive(); }, 20000));
  gui_->update_panel->check_updates_now();
  ASSERT_TRUE(QTest::qWaitFor([&] { return answered.count() == 2; }, 10000));
  EXPECT_EQ(applied, 1);
  EXPECT_EQ(boxes.size(), 1u);
  EXPECT_FALSE(gui_->isVisible());
  EXPECT_EQ(program_ends_, 1);
}

}  // namespace
}  // namespace orvik::app::window

namespace orvik::app::window {
namespace {

// The running program's own wiring: the supervisor, the controls and the views with their
// timers, attached before the window opens.
TEST_F(ControlsTest, TheProgramsWiringDrivesTheWindowOnItsTimers) {
  env_set("ORVIK_AUTOSTART_DELAY_S", "0");
  BotGuiOptions options;
  options.screen = QSize(1366, 900);
  BotGui gui(options);
  attach_window_controls(gui, clock_, {});
  ASSERT_EQ(gui.open(), std::nullopt);
  auto* views = gui.findChild<StatusViews*>();
  ASSERT_NE(views, nullptr);
  EXPECT_EQ(gui.mode_button->text().toStdString(), "Go Live… (real money)");
  EXPECT_EQ(gui.header->clock_label()->text().toStdString(), "Mon Mar 2   10:00:00 ET");
  // The first view refresh ran at construction, and the checks report through the queue.
  EXPECT_NE(gui.action_text->text().toStdString().find("Monday, March 02, 2026"), std::string::npos);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return gui.broker_status->text().startsWith(QStringLiteral("● IBKR")) && views->checks_in_flight() == 0; },
      10000));
  clock_.advance(1s);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return gui.header->clock_label()->text() == QStringLiteral("Mon Mar 2   10:00:01 ET"); }, 5000));
}

}  // namespace
}  // namespace orvik::app::window

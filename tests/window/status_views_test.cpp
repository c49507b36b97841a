// The status views: today's actions, the tiles, the countdowns, the positions table from
// the runner's files, and the broker and data checks against the simulator, which must
// never hold up the window.
#include <QCheckBox>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QPlainTextEdit>
#include <QTimer>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <QScrollArea>
#include <QHeaderView>
#include <QScrollBar>

#include <fstream>
#include <set>

#include <QPushButton>
#include <fmt/core.h>

#include "orvik_trader/app/window/header_bar.h"
#include "orvik_trader/app/window/status_text.h"
#include "orvik_trader/app/window/theme.h"
#include "orvik_trader/app/window/traffic_ribbon.h"
#include "orvik_trader/live/alerts/remote_control.h"
#include "orvik_trader/live/user_controls.h"
#include "orvik_trader/live/v1_4/sessions/after_close_maintenance.h"
#include "orvik_trader/live/v1_4/state/config.h"
#include "orvik_trader/live/v1_4/state/state_files.h"
#include "orvik_trader/paths.h"
#include "tws_sim/sim.h"
#include "window/controls_fixture.h"
#include "window/layout_checks.h"
#include "live/v1_4/risk/qqq_rows_fixture.h"
#include "orvik_trader/live/v1_4/risk/traffic_light.h"
#include "orvik_trader/live/v1_4_base/price_files.h"

namespace orvik::app::window {
namespace {

using test::ControlsTest;
using namespace std::chrono_literals;

EasternTime at(int y, unsigned m, unsigned d, std::chrono::seconds tod) {
  return to_eastern(from_eastern(date::local_days{date::year{y} / m / d} + tod));
}

json event(const std::string& ts, const std::string& type, const std::string& message, json extra = json::object()) {
  json e{{"timestamp", ts}, {"event_type", type}, {"message", message}};
  for (auto& [k, v] : extra.items()) e[k] = v;
  return e;
}

TEST(StatusText, TodaysActionsLeaveOutRoutineEvents) {
  const std::string d = "2026-03-02T";
  std::vector<json> events{
      event(d + "09:31:00-05:00", "stop_check", "3 stops OK"),
      event(d + "09:32:00-05:00", "stop_check", "Repaired stop for AAPL"),
      event(d + "09:33:00-05:00", "reconcile", "Book: No change"),
      event(d + "09:34:00-05:00", "reconcile", "Adopted MSFT from the broker"),
      event(d + "09:35:00-05:00", "decision", "cycle line"),
      event(d + "09:36:00-05:00", "startup_step", "Session started"),
      event(d + "09:37:00-05:00", "order", "   "),
      event("2026-03-01T15:55:00-05:00", "order", "yesterday"),
  };
  auto actions = _actions_today(events, "2026-03-02");
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0], std::make_pair(std::string("09:32"), std::string("Repaired stop for AAPL")));
  EXPECT_EQ(actions[1].second, "Adopted MSFT from the broker");

  std::vector<json> many;
  for (int i = 0; i < 15; ++i) many.push_back(event(d + fmt::format("10:{:02}:00-05:00", i), "order", std::to_string(i)));
  actions = _actions_today(many, "2026-03-02");
  ASSERT_EQ(actions.size(), 12u);
  EXPECT_EQ(actions.front().second, "3");
}

TEST(StatusText, CountdownsSkipTheWeekendAndStopAtTheTarget) {
  // Friday 15:59:30 to 09:00: the weekend is skipped.
  EXPECT_EQ(_countdown_to("09:00", at(2026, 3, 6, 15h + 59min + 30s)), "2d 17h 00m");
  EXPECT_EQ(_countdown_to("15:55", at(2026, 3, 2, 14h)), "1h 55m 00s");
  EXPECT_EQ(_countdown_to("15:55", at(2026, 3, 2, 15h + 54min + 1s)), "00m 59s");
  EXPECT_EQ(_countdown_to("nonsense", at(2026, 3, 2, 14h)), std::nullopt);
  EXPECT_EQ(t_minus_text("15:55", at(2026, 3, 2, 15h + 40min)), "  (T-15:00)");
  EXPECT_EQ(t_minus_text("09:00", at(2026, 3, 2, 15h + 40min)), "");
  EXPECT_EQ(_shift("15:55", 3h), "12:55");
  EXPECT_EQ(action_date_line(at(2026, 3, 2, 15h + 55min)), "Monday, March 02, 2026    03:55:00 PM ET");
  EXPECT_EQ(header_clock_text(at(2026, 3, 2, 15h + 55min + 7s)), "Mon Mar 2   15:55:07 ET");
}

TEST(StatusText, FundamentalsInTheAccountsCurrency) {
  std::map<std::string, std::string> values{{"net_liquidation", "500"},     {"available_funds", "950"},
                                            {"excess_liquidity", "400"},    {"excess_liquidity_ratio", "0.8"},
                                            {"el_mode", "caution_block"},   {"regime", "uptrend_risk_on"},
                                            {"ts", "2026-03-02T15:55:07-05:00"}};
  auto usd = fundamentals_texts(values, 3, 14);
  EXPECT_EQ(usd["netliq"], "US$500");
  EXPECT_EQ(usd["available"], "$950 USD");
  EXPECT_EQ(usd["excess"], "$400 USD  (80%)");
  EXPECT_EQ(usd["positions"], "3 / 14");
  EXPECT_EQ(usd["updated"], "15:55:07");
  EXPECT_EQ(usd["el_mode"], "Caution Block");
  EXPECT_EQ(usd["regime"], "uptrend risk\u00a0on");
  values["usd_to_cad"] = "1.5";
  auto cad = fundamentals_texts(values, 3, 0);
  EXPECT_EQ(cad["netliq"], "$750 CAD  (~US$500)");
  EXPECT_EQ(cad["available"], "$1,425 CAD");
  EXPECT_EQ(cad["positions"], "3");
  values["net_liquidation"] = "n/a";
  EXPECT_EQ(fundamentals_texts(values, 0, 14)["netliq"], "—");

  EXPECT_EQ(_colour_fund("el_mode", "caution_block"), "#c2410c");
  EXPECT_EQ(_colour_fund("el_mode", "normal"), "#15803d");
  EXPECT_EQ(_colour_fund("regime", "uptrend_risk_off"), "#b91c1c");
  EXPECT_EQ(_colour_fund("regime", "range"), TILE_COLOUR);
}

TEST(StatusText, MarketDataLinesByTheAgeOfTheLastBar) {
  EXPECT_EQ(data_status_for_lag(1.2, false), (StatusLine{"live", "Market data LIVE  (bar 1m old)"}));
  EXPECT_EQ(data_status_for_lag(10, true), (StatusLine{"live", "Market data DELAYED ~10 min — fine for paper trading"}));
  EXPECT_EQ(data_status_for_lag(10, false), (StatusLine{"stale", "Market data DELAYED ~10 min — entries blocked"}));
  EXPECT_EQ(data_status_for_lag(45, true), (StatusLine{"unknown", "Market data: last bar 45m old"}));
}

TEST(StatusText, ModeBannerAndChipByTheCheckboxTheSettingsAndTheRunningBot) {
  struct Case {
    bool send, live;
    std::optional<bool> running;
    const char* banner_start;
    const char* background;
    const char* chip;
  };
  const Case cases[] = {
      {true, true, std::nullopt, "🔴 SEND MODE — LIVE ACCOUNT", "#7f1d1d", "live"},
      {true, false, std::nullopt, "▶ SEND MODE — orders WILL", "#fee2e2", "paper"},
      {false, true, std::nullopt, "WHAT-IF — preview only", "#d1fae5", "whatif"},
      {true, false, true, "▶ SEND MODE", "#fee2e2", "paper"},
      // The checkbox differs from the running bot: the banner tells the next start, the
      // chip the running bot.
      {false, true, true, "NEXT START: WHAT-IF preview.", "#fef3c7", "live"},
      {true, false, false, "NEXT START: SEND mode.", "#fef3c7", "whatif"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.banner_start);
    const BannerLook look = mode_banner_look(c.send, c.live, c.running);
    EXPECT_EQ(look.text.rfind(c.banner_start, 0), 0u) << look.text;
    EXPECT_EQ(look.background, c.background);
    EXPECT_EQ(mode_chip_look(c.send, c.live, c.running).kind, c.chip);
  }
}

// ---- the views over a window and its data folder

class StatusViewsTest : public ControlsTest {
 protected:
  void write_events(const std::vector<json>& events) {
    const fs::path path = gui_->config_obj.paths.gui_events_path;
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::app);
    for (const auto& e : events) out << e.dump() << "\n";
  }
  void write_book(const std::string& text) {
    const fs::path path = gui_->config_obj.paths.state_path;
    fs::create_directories(path.parent_path());
    write_file_atomic(path, text);
  }
  static std::string row(const std::string& symbol, const std::string& entry_date) {
    return R"({"symbol": ")" + symbol + R"(", "quantity": 10, "entry_date": ")" + entry_date +
           R"(", "entry_price": "150.00", "zone_id": "z", "zone_low": "1", "zone_high": "2", "zone_center": "1.5",
              "structural_stop": "140.00", "initial_stop": "140.00", "status": "open"})";
  }
  std::vector<std::vector<std::string>> table() {
    std::vector<std::vector<std::string>> rows;
    for (int i = 0; i < gui_->positions->topLevelItemCount(); ++i) {
      std::vector<std::string> r;
      for (int c = 0; c < 7; ++c) r.push_back(gui_->positions->topLevelItem(i)->text(c).toStdString());
      rows.push_back(r);
    }
    return rows;
  }
  std::string tile(const char* key) { return gui_->fund_vals.at(key)->text().toStdString(); }
};

TEST_F(StatusViewsTest, TheViewsFillFromAScriptedAccount) {
  clock_.set(from_eastern(date::local_days{date::year{2026} / 3 / 2} + 15h + 40min));
  open();
  write_events({
      event("2026-03-02T09:35:00-05:00", "account_status", "account",
            {{"net_liquidation", "500"}, {"available_funds", "950"}, {"usd_to_cad", "1.5"}, {"regime", "uptrend_risk_on"}}),
      event("2026-03-02T15:10:00-05:00", "margin_status", "margin",
            {{"excess_liquidity", "400"}, {"excess_liquidity_ratio", "0.8"}, {"el_mode", "normal"}}),
      event("2026-03-02T15:20:00-05:00", "price_update", "", {{"symbol", "aapl"}, {"reference_price", "155.10"}}),
      event("2026-03-02T15:21:00-05:00", "order", "Bought 10 MSFT"),
  });
  write_book("[" + row("AAPL", "2026-02-20") + ", " + row("MSFT", "2026-03-02") + "]");
  QSignalSpy refreshed(views_, &StatusViews::view_refreshed);
  views_->_refresh_once();
  EXPECT_EQ(refreshed.count(), 1);
  EXPECT_EQ(views_->held(), (std::set<std::string>{"AAPL", "MSFT"}));

  EXPECT_EQ(table(), (std::vector<std::vector<std::string>>{
                         {"AAPL", "10", "2026-02-20", "150.00", "1,551.00", "140.00", "open"},
                         {"MSFT", "10", "2026-03-02", "150.00", "", "140.00", "filled"}}));
  EXPECT_EQ(tile("netliq"), "$750 CAD  (~US$500)");
  EXPECT_EQ(tile("excess"), "$600 CAD  (80%)");
  EXPECT_EQ(tile("positions"), "2 / 14");
  EXPECT_EQ(tile("updated"), "15:10:00");
  EXPECT_EQ(tile("regime_src"), "2026-03-02 · 3:55 proxy");
  const std::string action = gui_->action_text->text().toStdString();
  EXPECT_EQ(action.rfind("Monday, March 02, 2026    03:40:00 PM ET\nNext:  (nothing — the bot is not running)", 0), 0u);
  EXPECT_NE(action.find("   15:21   Bought 10 MSFT"), std::string::npos);
  EXPECT_TRUE(gui_->frozen_banner->isVisibleTo(gui_.get()));

  // AAPL leaves the book: a closed row until the day changes.
  write_book("[" + row("MSFT", "2026-03-02") + "]");
  clock_.set(from_eastern(date::local_days{date::year{2026} / 3 / 2} + 16h + 5min));
  views_->_refresh_once();
  EXPECT_EQ(table(), (std::vector<std::vector<std::string>>{
                         {"MSFT", "10", "2026-03-02", "150.00", "", "140.00", "open"},
                         {"AAPL", "", "", "", "155.10", "", "closed"}}));
  clock_.set(from_eastern(date::local_days{date::year{2026} / 3 / 3} + 9h));
  gui_->_append_log("yesterday's line");
  gui_->pump()->_tick();
  views_->_refresh_once();
  EXPECT_EQ(table().size(), 1u);
  EXPECT_EQ(log_text(), "");
}

// A STOP read during today's session by a runner that has since restarted: the banner says
// what the file says, only new entries held back today, until the day is over.
TEST_F(StatusViewsTest, TheDaytimeStopOfTodayShowsAsEntriesOnlyAfterARestart) {
  open();
  live::set_control(true, "DU111", "STOP e-mail from admin", std::nullopt, "2026-03-02");
  ASSERT_TRUE(runner_->start(controls_->_loop_args()));
  views_->_refresh_once();
  const std::string banner = gui_->frozen_banner->text().toStdString();
  EXPECT_EQ(banner.rfind("■ STOP received — NO NEW POSITIONS today.", 0), 0u) << banner;
  clock_.set(from_eastern(date::local_days{date::year{2026} / 3 / 3} + 10h));
  views_->_refresh_once();
  EXPECT_EQ(gui_->frozen_banner->text().toStdString(), "■ " + std::string(live::DEACTIVATED_MESSAGE));
}

// The Action Panel follows the supervisor at once: no "BOT IS NOT RUNNING" under a header that
// says BOT RUNNING until the next 15-second refresh.
TEST_F(StatusViewsTest, TheActionPanelFollowsTheSupervisorAtOnce) {
  open();
  views_->_refresh_once();
  EXPECT_TRUE(gui_->frozen_banner->isVisibleTo(gui_.get()));
  EXPECT_EQ(gui_->frozen_banner->text().toStdString().rfind("■ BOT IS NOT RUNNING", 0), 0u) << gui_->frozen_banner->text().toStdString();
  controls_->_toggle_trading();
  ASSERT_TRUE(QTest::qWaitFor([&] { return runner_->alive(); }, 20000)) << log_text();
  QTest::qWait(50);  // the start's own step ends before the views look again
  views_->_heartbeat_tick();
  EXPECT_TRUE(gui_->header->running());
  EXPECT_FALSE(gui_->frozen_banner->isVisibleTo(gui_.get())) << gui_->frozen_banner->text().toStdString();
  EXPECT_EQ(gui_->action_text->text().toStdString().find("the bot is not running"), std::string::npos) << gui_->action_text->text().toStdString();
}

// The window at the two screens an investor is likely to have: no clipped button text, no
// symbol drawn as a box, the Start Bot button in view when the panel says to press it, and
// columns that keep their widths when Start turns into Stop.
TEST_F(StatusViewsTest, TheWindowIsWholeAtBothScreenSizes) {
  for (const QSize size : {QSize(1366, 768), QSize(1920, 1080)}) {
    SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()));
    screen_ = size;
    open();
    live::user_controls::pause_entries("STOP TRADING pressed in Orvik Trader", "user");
    views_->_refresh_once();
    gui_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(gui_.get()));
    QTest::qWait(50);
    EXPECT_TRUE(test::in_first_view(gui_->_main_canvas, gui_->start_button)) << "Start Bot is below the fold";
    for (const std::string& fault : test::layout_faults(gui_.get())) ADD_FAILURE() << fault;
    for (const std::string& fault : test::missing_glyphs(gui_.get())) ADD_FAILURE() << fault;
    for (const std::string& fault : test::clipped_buttons(gui_.get())) ADD_FAILURE() << fault;
    // The advanced controls shown: their buttons keep their text whole too.
    gui_->advanced_toggle->setChecked(true);
    QTest::qWait(50);
    for (const std::string& fault : test::layout_faults(gui_.get())) ADD_FAILURE() << "advanced: " << fault;
    for (const std::string& fault : test::clipped_buttons(gui_.get())) ADD_FAILURE() << "advanced: " << fault;
    // Start turns into Stop: the panels keep their columns.
    const int controls_width = test::frame_around(gui_->start_button) != nullptr
                                   ? test::frame_around(gui_->start_button)->width()
                                   : gui_->start_button->width();
    const int log_width = gui_->log_box->width();
    ASSERT_TRUE(runner_->start(controls_->_loop_args()));
    controls_->_update_trading_button();
    QTest::qWait(50);
    EXPECT_EQ(test::frame_around(gui_->start_button) != nullptr ? test::frame_around(gui_->start_button)->width()
                                                                 : gui_->start_button->width(),
              controls_width);
    EXPECT_EQ(gui_->log_box->width(), log_width);
    for (const std::string& fault : test::clipped_buttons(gui_.get())) ADD_FAILURE() << "running: " << fault;
    runner_->stop(true);
    if (views_) (void)QTest::qWaitFor([this] { return views_->checks_in_flight() == 0; }, 30000);
    gui_.reset();
  }
}

// A decision cycle run for an earlier session (a --session-date dry run) is written later
// than that session; the official close of a newer session still wins over it.
TEST_F(StatusViewsTest, ARegimeProxyCountsByItsSessionNotByWhenItWasWritten) {
  clock_.set(from_eastern(date::local_days{date::year{2026} / 3 / 6} + 11h));
  open();
  const fs::path maintenance =
      gui_->config_obj.paths.week_dir / live::v13_state_subdir() / std::string(live::MAINTENANCE_DIR);
  write_file_atomic(maintenance / "official_market_regime_v1_4_2026-03-05.json",
                    R"({"composite_regime_label": "uptrend_risk_on", "session_date": "2026-03-05"})");
  write_events({event("2026-03-06T10:55:00-05:00", "account_status", "account",
                      {{"regime", "range"}, {"session_date", "2026-03-02"}})});
  views_->_refresh_once();
  EXPECT_EQ(tile("regime_src"), "2026-03-05 · daily close");
  // A proxy of a newer session than the official file still wins, dated by its session.
  write_events({event("2026-03-06T11:00:00-05:00", "account_status", "account",
                      {{"regime", "range"}, {"session_date", "2026-03-06"}})});
  views_->_refresh_once();
  EXPECT_EQ(tile("regime_src"), "2026-03-06 · 3:55 proxy");
}

// An adopted position is labelled as adopted, never as a fill of the day; the entry price
// stands under a per-share heading and Current Value is the position's worth.
TEST_F(StatusViewsTest, AnAdoptedPositionIsShownAsAdopted) {
  clock_.set(from_eastern(date::local_days{date::year{2026} / 3 / 2} + 11h));
  open();
  json adopted = parse_json(row("NVDA", "2026-03-02"));
  adopted["notes"] = "adopted 2026-03-02: opened outside the bot; full management";
  adopted["quantity"] = 4;
  write_book("[" + adopted.dump() + ", " + row("MSFT", "2026-03-02") + "]");
  write_events({event("2026-03-02T10:50:00-05:00", "price_update", "", {{"symbol", "NVDA"}, {"reference_price", "120.50"}})});
  views_->_refresh_once();
  EXPECT_EQ(gui_->positions->headerItem()->text(3).toStdString(), "Entry Price");
  EXPECT_EQ(gui_->positions->headerItem()->text(4).toStdString(), "Current Value");
  EXPECT_EQ(table(), (std::vector<std::vector<std::string>>{
                         {"MSFT", "10", "2026-03-02", "150.00", "", "140.00", "filled"},
                         {"NVDA", "4", "adopted 2026-03-02", "150.00", "482.00", "140.00", "adopted"}}));
}

TEST_F(StatusViewsTest, ABookThatDoesNotParseIsLeftForTheEngineAndNoPositionTurnsClosed) {
  open();
  write_book("[" + row("AAPL", "2026-02-20") + "]");
  views_->_refresh_once();
  ASSERT_EQ(table().size(), 1u);
  write_book("[{\"symbol\": \"AAPL\", ");  // torn
  views_->_refresh_once();
  // The window only reads: the file stays where it is, without a set-aside marker.
  EXPECT_TRUE(fs::exists(gui_->config_obj.paths.state_path));
  EXPECT_FALSE(live::book_set_aside(gui_->config_obj.paths.state_path));
  EXPECT_EQ(table(), (std::vector<std::vector<std::string>>{
                         {"AAPL", "10", "2026-02-20", "150.00", "", "140.00", "open"}}));
  EXPECT_TRUE(views_->closed_today().empty());
  EXPECT_TRUE(logged("Open positions could not be read ("));
}

TEST_F(StatusViewsTest, PausedAndArmedBannersAndTheButtons) {
  open();
  live::user_controls::request_flatten("test");
  views_->_refresh_once();
  EXPECT_TRUE(gui_->paused_banner->isVisibleTo(gui_.get()));
  const std::string banner = gui_->paused_banner->text().toStdString();
  EXPECT_EQ(banner.rfind("❚❚ ", 0), 0u);
  EXPECT_EQ(banner.find("Press RESUME TRADING"), std::string::npos);
  EXPECT_EQ(gui_->flatten_button->text().toStdString(), "✖ CANCEL the armed FLATTEN (nothing sold yet)");
}

// The Action Panel and the heartbeat count to one moment of the NYSE calendar and name it:
// on a Sunday morning the weekend's materials check today, on a Friday evening the
// Saturday window, after a trading day the next trading day's wake (over a holiday).
TEST(StatusText, ThePlansNextStepIsOneMomentOfTheCalendar) {
  auto plan_at = [](const EasternTime& now, bool trading) {
    return live::plan_v1_4_wakeup(now, trading, false, true, live::WakeupTimes{});
  };
  struct Case {
    EasternTime now;
    bool trading;
    const char* due;
  };
  const Case cases[] = {
      {at(2026, 12, 27, 5h + 52min), false, " at Sun Dec 27 09:30 ET (in 3h 38m 00s)"},
      {at(2026, 12, 27, 10h), false, " at Mon Dec 28 09:30 ET (in 23h 30m 00s)"},
      // Christmas Eve: over the holiday and the weekend to Monday's wake.
      {at(2026, 12, 24, 17h), true, " at Mon Dec 28 09:00 ET (in 3d 16h 00m)"},
      // Thanksgiving: Wednesday evening counts to Friday's wake.
      {at(2026, 11, 25, 17h), true, " at Fri Nov 27 09:00 ET (in 1d 16h 00m)"},
      {at(2026, 3, 2, 15h + 40min), true, " at Mon Mar 2 15:55 ET (in 15m 00s)"},
  };
  for (const auto& c : cases) {
    const live::WakeupPlan plan = plan_at(c.now, c.trading);
    SCOPED_TRACE(plan.phase);
    EXPECT_EQ(plan_due_text(plan, c.now), c.due);
    const std::string beat = heartbeat_line(c.now, plan, false);
    const std::string in = std::string(c.due).substr(std::string(c.due).find("(in ") + 4);
    EXPECT_NE(beat.find("next: " + plan.next_action + " in " + in.substr(0, in.size() - 1)), std::string::npos)
        << beat;
  }
}

TEST_F(StatusViewsTest, HeartbeatShowsTheClockTheRunnerAndTheNextStep) {
  clock_.set(from_eastern(date::local_days{date::year{2026} / 3 / 2} + 15h + 40min + 5s));
  open();
  views_->_refresh_once();
  ASSERT_TRUE(views_->plan().has_value());
  QSignalSpy ticks(views_, &StatusViews::heartbeat_ticked);
  views_->_heartbeat_tick();
  EXPECT_EQ(ticks.count(), 1);
  EXPECT_EQ(gui_->header->clock_label()->text().toStdString(), "Mon Mar 2   15:40:05 ET");
  EXPECT_EQ(gui_->header->state_label()->text().toStdString(), "BOT STOPPED");
  const std::string line = gui_->heartbeat_status->text().toStdString();
  EXPECT_EQ(line.rfind("Heartbeat 15:40:05 ET   |   ", 0), 0u) << line;
  EXPECT_NE(line.find("runner idle"), std::string::npos);
  ASSERT_TRUE(runner_->start(controls_->_loop_args()));
  views_->_heartbeat_tick();
  EXPECT_EQ(gui_->header->state_label()->text().toStdString(), "BOT RUNNING");
  EXPECT_NE(gui_->heartbeat_status->text().toStdString().find("runner running"), std::string::npos);
}

// ---- the checks against the simulator

class E2EStatusChecks : public StatusViewsTest {
 protected:
  void SetUp() override {
    StatusViewsTest::SetUp();
    sim_.add_account("DU111", "USD");
    port_ = sim_.start();
    write_env({{"IBKR_PORT", std::to_string(port_)}}, env_file());
  }
  void TearDown() override {
    sim_.release_stalled();
    StatusViewsTest::TearDown();
    sim_.stop();
  }
  void minute_bar(const std::string& hhmmss) {
    tws_sim::Bar bar;
    bar.date = "20260302 " + hhmmss + " US/Eastern";
    bar.open = bar.high = bar.low = bar.close = Decimal::from_string("501.25");
    bar.volume = Decimal(1000);
    sim_.set_bars("SPY", {bar}, "", "1 min");
  }
  bool settle() {
    return QTest::qWaitFor(
        [this] {
          gui_->pump()->_tick();
          return views_->checks_in_flight() == 0;
        },
        30000);
  }
  // Waits until only `n` checks are left running.
  bool settle_until(int n) {
    return QTest::qWaitFor(
        [this, n] {
          gui_->pump()->_tick();
          return views_->checks_in_flight() <= n;
        },
        30000);
  }
  std::string line(QLabel* l) { return l->text().toStdString(); }
  tws_sim::Simulator sim_;
  int port_ = 0;
};

TEST_F(E2EStatusChecks, BrokerDataAndExtendedHoursLinesFromTheSimulator) {
  clock_.set(from_eastern(date::local_days{date::year{2026} / 3 / 2} + 10h));
  minute_bar("09:50:00");
  tws_sim::Quote quote;
  quote.bid = Decimal(500);
  quote.ask = Decimal::from_string("500.10");
  sim_.set_quote("SPY", quote);
  open();
  views_->_check_broker_async();
  ASSERT_TRUE(settle());
  EXPECT_EQ(line(gui_->broker_status), "● IBKR reachable  (127.0.0.1:" + std::to_string(port_) + ")");
  views_->_check_data_status_async();
  views_->_check_eth_data_async();
  ASSERT_TRUE(settle());
  EXPECT_EQ(line(gui_->data_status), "● Market data DELAYED ~10 min — fine for paper trading");
  EXPECT_EQ(line(gui_->eth_status), "● ETH monitor: ON (controlled) — SPY LIVE quote OK");
  // The window's own client ids, never the runner's.
  std::set<int> ids;
  for (const auto& r : sim_.received())
    if (r.client_id >= 0) ids.insert(r.client_id);
  EXPECT_EQ(ids, (std::set<int>{MARKET_DATA_CLIENT_ID, ETH_DATA_CLIENT_ID}));
  EXPECT_TRUE(sim_.placed_orders().empty());

  // Within the minute the data check does not ask again.
  const int connections = sim_.connections_accepted();
  views_->_check_data_status_async();
  EXPECT_EQ(views_->checks_in_flight(), 0);
  EXPECT_EQ(sim_.connections_accepted(), connections);

  // Nothing listening: the red line, and both data lines say so without an API session.
  sim_.stop();
  views_->_check_broker_async();
  ASSERT_TRUE(settle());
  EXPECT_EQ(line(gui_->broker_status),
            "● IBKR NOT reachable — start TWS/Gateway  (127.0.0.1:" + std::to_string(port_) + ")");
  views_->_check_data_status_async();
  views_->_check_eth_data_async();
  EXPECT_EQ(line(gui_->data_status), "● Market data: broker offline");
  EXPECT_EQ(line(gui_->eth_status), "● ETH monitor: ON (controlled) — broker offline");
}

TEST_F(E2EStatusChecks, ASilentBrokerNeverHoldsUpTheWindow) {
  clock_.set(from_eastern(date::local_days{date::year{2026} / 3 / 2} + 10h));
  minute_bar("09:59:00");
  tws_sim::Quote quote;
  quote.bid = Decimal(500);
  quote.ask = Decimal::from_string("500.10");
  sim_.set_quote("SPY", quote);
  sim_.stall(tws_sim::Request::HistoricalData);
  open();
  views_->_set_broker_status(true);
  views_->_check_data_status_async();
  // The bars request is held by the simulator: the check waits on its worker while the
  // window's own timers and hand-off queue keep running.
  ASSERT_TRUE(sim_.wait_until(
      [](const std::vector<tws_sim::Received>& r) {
        for (const auto& m : r)
          if (std::holds_alternative<broker::tws::ReqHistoricalData>(m.message)) return true;
        return false;
      },
      20));
  EXPECT_EQ(views_->checks_in_flight(), 1);
  bool timer_fired = false;
  QTimer::singleShot(10, [&] { timer_fired = true; });
  gui_->_append_log("the window still answers");
  EXPECT_TRUE(QTest::qWaitFor([&] { return timer_fired && logged("the window still answers"); }, 2000));
  EXPECT_EQ(views_->checks_in_flight(), 1);
  views_->_refresh_once();  // a refresh meanwhile starts no second data check
  EXPECT_NE(line(gui_->data_status).find("checking"), std::string::npos);
  ASSERT_TRUE(settle_until(1));
  // Past its minute the held check still runs: no second session under the same client id.
  clock_.advance(61s);
  views_->_check_data_status_async();
  EXPECT_EQ(views_->checks_in_flight(), 1);

  sim_.release_stalled();
  ASSERT_TRUE(settle());
  EXPECT_EQ(line(gui_->data_status), "● Market data LIVE  (bar 2m old)");
}

}  // namespace
}  // namespace orvik::app::window

namespace orvik::app::window {
namespace {

TEST_F(StatusViewsTest, AnEarlyCloseDayPlansTheDecisionThreeHoursEarlier) {
  // The day after Thanksgiving closes at 13:00.
  clock_.set(from_eastern(date::local_days{date::year{2026} / 11 / 27} + 12h));
  open();
  views_->_refresh_once();
  ASSERT_TRUE(views_->plan().has_value());
  EXPECT_EQ(views_->plan()->wait_until, "12:55") << views_->plan()->next_action;
}

TEST_F(StatusViewsTest, TheRibbonIsRedrawnOnlyWhenItsInputsChange) {
  open();
  views_->_update_traffic_light();
  TrafficView marker;
  marker.headline = "marker";
  gui_->traffic->show_view(marker);
  views_->_update_traffic_light();
  EXPECT_EQ(gui_->traffic->view().headline, "marker");
  // A newer stored reading beside the risk state: redrawn.
  const fs::path stored = gui_->config_obj.paths.risk_state_path.parent_path() / "qqq_traffic_light.json";
  fs::create_directories(stored.parent_path());
  write_file_atomic(stored, "{}");
  views_->_update_traffic_light();
  EXPECT_NE(gui_->traffic->view().headline, "marker");
}

// The decision cycle's reading runs to its decision time, before the close: the ribbon says
// so, though the daily history read here holds a bar of that day, until a close of that day
// is written after the reading.
TEST_F(StatusViewsTest, AnInSessionReadingIsShownAsOneUntilANewerCloseIsWritten) {
  clock_.set(from_eastern(date::local_days{date::year{2026} / 6 / 4} + 17h));
  open();
  const live::V13Config& config = gui_->config_obj;
  const auto rows = live::testing::anchored_rows(date::year{2026} / 6 / 4, 200);
  live::testing::write_regime_csv(config.paths.data_dir, rows);
  const fs::path history = live::historical_daily_path(config.paths.data_dir, "QQQ");
  fs::last_write_time(history, fs::file_time_type::clock::now() - 1h);
  live::DailyCandle candle;
  candle.symbol = "QQQ";
  candle.session_date = date::year{2026} / 6 / 4;
  candle.open = candle.high = candle.low = candle.close = Decimal::from_string(fmt::format("{:.2f}", rows.back().close));
  candle.volume = Decimal(1000000);
  const live::QqqTrafficLight cycle = live::resolve_qqq_traffic_light(config, candle);
  ASSERT_NE(cycle.colour, "unknown") << cycle.note;
  live::publish_qqq_traffic_light(config, cycle, clock_);
  views_->_update_traffic_light();
  const std::string in_session = gui_->traffic->view().detail;
  EXPECT_NE(in_session.find("As of Jun 4, 2026 15:55 ET (in session, not the close)."), std::string::npos)
      << in_session;
  // The after-close history of that day, written later: its close wins.
  live::testing::write_regime_csv(config.paths.data_dir, rows);
  fs::last_write_time(history, fs::file_time_type::clock::now() + 1h);
  views_->_update_traffic_light();
  const std::string closed = gui_->traffic->view().detail;
  EXPECT_NE(closed.find("As of Jun 4, 2026 close."), std::string::npos) << closed;
}

// ---- pictures of the controls and the status views, under a virtual display

class ScreenshotsStatusViews : public StatusViewsTest {};

QWidget* panel_of(QWidget* w) {
  while (w != nullptr && style_of(w) != "Panel.TFrame") w = w->parentWidget();
  return w;
}

TEST_F(ScreenshotsStatusViews, ControlsActionAndFundamentals) {
  const QString folder = qEnvironmentVariable("ORVIK_SCREENSHOT_DIR");
  if (folder.isEmpty() || QGuiApplication::platformName() != "xcb") {
    GTEST_SKIP() << "needs a display and ORVIK_SCREENSHOT_DIR: runs under tests/window/screenshots.sh";
  }
  ASSERT_TRUE(QDir().mkpath(folder));
  clock_.set(from_eastern(date::local_days{date::year{2026} / 3 / 2} + 15h + 40min));
  open();
  std::vector<json> events{
      event("2026-03-02T09:35:00-05:00", "account_status", "Account read: net liquidation 52,000 USD",
            {{"net_liquidation", "52000"}, {"available_funds", "31500"}, {"regime", "uptrend_risk_on"}}),
      event("2026-03-02T15:10:00-05:00", "margin_status", "margin",
            {{"excess_liquidity", "30000"}, {"excess_liquidity_ratio", "0.58"}, {"el_mode", "normal"}}),
      event("2026-03-02T10:02:00-05:00", "stop_check", "Repaired stop for AAPL at 140.00"),
      event("2026-03-02T15:20:00-05:00", "price_update", "", {{"symbol", "AAPL"}, {"reference_price", "155.10"}}),
  };
  // A full day: the Action Panel holds more lines than it has room for.
  for (int i = 0; i < 12; ++i)
    events.push_back(event(fmt::format("2026-03-02T11:{:02}:00-05:00", i), "risk_alert",
                           fmt::format("Action {} of a busy day: a notice long enough to wrap onto a second line of the "
                                       "Action Panel when the window is of an ordinary width",
                                       i + 1)));
  write_events(events);
  write_book("[" + row("AAPL", "2026-02-20") + "]");
  live::user_controls::pause_entries("STOP TRADING pressed in Orvik Trader", "user");
  ASSERT_TRUE(runner_->start(controls_->_loop_args()));
  views_->_refresh_once();
  ASSERT_TRUE(QTest::qWaitFor(
      [this] {
        gui_->pump()->_tick();
        return views_->checks_in_flight() == 0;
      },
      10000));
  gui_->pump()->_tick();
  // What a connected broker shows (nothing listens in this test).
  views_->_set_broker_status(true);
  views_->_set_data_status("live", "Market data DELAYED ~10 min — fine for paper trading");
  views_->_set_eth_status("live", "ETH monitor: ON (controlled) — AAPL LIVE quote OK");
  views_->_heartbeat_tick();
  controls_->_update_trading_button();
  gui_->advanced_toggle->setChecked(true);
  gui_->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(gui_.get()));
  QTest::qWait(50);
  // What a person would call broken in these pictures fails the run.
  for (const std::string& fault : test::layout_faults(gui_.get())) ADD_FAILURE() << fault;
  // The Action Panel scrolls from its top: the date line is the first thing in view.
  ASSERT_NE(gui_->action_scroll, nullptr);
  EXPECT_EQ(gui_->action_scroll->verticalScrollBar()->value(), 0);
  // The tables' headings are in the theme's navy, the watchlist's too.
  for (const QTreeWidget* table : {gui_->positions, gui_->watchlist_frame->findChild<QTreeWidget*>("user_wl_tree")}) {
    ASSERT_NE(table, nullptr);
    const QImage heading = table->header()->grab().toImage();
    EXPECT_EQ(heading.pixelColor(3, heading.height() / 2).name().toStdString(), C.navy2) << table->objectName().toStdString();
  }
  // The banners wear the theme's styles, not the toolkit's default.
  EXPECT_EQ(gui_->paused_banner->font().pointSize(), 11);
  EXPECT_TRUE(gui_->paused_banner->font().bold());
  EXPECT_EQ(gui_->paused_banner->palette().color(QPalette::WindowText).name().toStdString(), "#7a4a00");

  const std::pair<const char*, QWidget*> shots[] = {{"controls_panel.png", panel_of(gui_->mode_banner)},
                                                    {"action_panel.png", gui_->action},
                                                    {"fundamentals_panel.png", panel_of(gui_->fund_vals.at("regime"))},
                                                    {"main_window_running.png", gui_.get()},
                                                    {"watchlist_in_window.png", gui_->watchlist_frame}};
  for (const auto& [file, widget] : shots) {
    SCOPED_TRACE(file);
    ASSERT_NE(widget, nullptr);
    const QString path = QDir(folder).filePath(QString::fromLatin1(file));
    QFile::remove(path);
    ASSERT_TRUE(widget->grab().toImage().save(path, "PNG"));
    EXPECT_GT(QImage(path).width(), 100);
  }
}

}  // namespace
}  // namespace orvik::app::window

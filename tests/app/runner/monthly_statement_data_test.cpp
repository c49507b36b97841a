#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "orvik_trader/app/runner/config_builders.h"
#include "orvik_trader/app/runner/monthly_statement_data.h"
#include "orvik_trader/env.h"
#include "orvik_trader/files.h"
#include "orvik_trader/live/alerts/events.h"
#include "orvik_trader/live/alerts/senders.h"
#include "orvik_trader/live/alerts/settings.h"
#include "orvik_trader/live/alerts/summary.h"
#include "orvik_trader/live/v1_4/sessions/maintenance_paths.h"
#include "orvik_trader/live/v1_4/state/config.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "orvik_trader/live/v1_4/state/state_files.h"
#include "support/data_folder.h"

namespace orvik::app::runner {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

SysTime eastern_at(int y, unsigned mo, unsigned d, int h, int mi) {
  return from_eastern(date::local_days{date::year{y} / mo / d} + std::chrono::hours(h) + std::chrono::minutes(mi));
}
live::Date day(int y, unsigned m, unsigned d) { return live::Date{date::year{y}, date::month{m}, date::day{d}}; }

json opened(const std::string& symbol, json quantity, json entry) {
  return {{"event_type", "position_opened"}, {"symbol", symbol}, {"quantity", quantity}, {"entry_price", entry}};
}
json closed(const std::string& symbol, json quantity, json entry, json close, const std::string& kind, json stop = nullptr) {
  return {{"event_type", "position_closed"}, {"symbol", symbol},   {"quantity", quantity}, {"entry_price", entry},
          {"close_price", close},            {"close_kind", kind}, {"stop_price", stop}};
}

class StatementTest : public test::DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    live::set_event_dispatcher([](std::string_view, std::string_view, const json&) {});
    weeks = data() / "weeks";
    options.week_dir = week("July 27, 2026");
    options.env_file = data() / "config" / "orvik.env";
    config = make_config(options);
  }
  void TearDown() override {
    live::flush_pending(60);
    live::set_mail_send_function(nullptr);
    live::_reset_after_exit_for_tests();
    live::_override_running_under_test(std::nullopt);
    live::set_event_dispatcher({});
    DataFolderTest::TearDown();
  }
  fs::path week(const std::string& monday) {
    const fs::path w = weeks / (monday + " week V1.3");
    fs::create_directories(w);
    return w;
  }
  // An event in a week folder's own log, at noon Eastern of the day.
  void event(const std::string& monday, const std::string& day_text, json row, const std::string& at = "12:00:00") {
    row["timestamp"] = day_text + "T" + at + "-04:00";
    const fs::path log = live::make_v13_paths(week(monday)).gui_events_path;
    fs::create_directories(log.parent_path());
    std::ofstream(log, std::ios::app) << row.dump() << "\n";
  }
  void ledger(const std::string& day_text, const std::string& symbol, const std::string& side,
              const std::string& shares, const std::string& price, const std::string& commission) {
    const fs::path path = live::trade_ledger_path();
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::app)
        << json{{"date", day_text}, {"exec_id", day_text + symbol + shares + price}, {"symbol", symbol},
                {"side", side},     {"shares", shares},                         {"price", price},
                {"average_price", price}, {"commission", commission}}
               .dump()
        << "\n";
  }
  void holding(const std::string& symbol, std::int64_t qty, const std::string& entry) {
    live::ManagedBook book;
    try {
      book = live::load_v13_state(config.paths.state_path, clock);
    } catch (...) {
    }
    live::V13ManagedPosition p;
    p.symbol = symbol;
    p.quantity = qty;
    p.entry_price = entry;
    p.structural_stop = "1.00";
    book[symbol] = p;
    live::save_v13_state(config.paths.state_path, book, clock);
  }
  void closes(const std::string& symbol, const std::vector<std::pair<std::string, std::string>>& rows) {
    std::string csv = "timestamp,open,high,low,close,volume\n";
    for (const auto& [d, c] : rows) csv += d + "," + c + "," + c + "," + c + "," + c + ",1000\n";
    const fs::path path = live::_source_price_csv_path(config, symbol);
    fs::create_directories(path.parent_path());
    write_file_atomic(path, csv);
  }
  void mail_ready() {
    env_set("SMTP_HOST", "127.0.0.1");
    env_set("SMTP_USER", "bot@example.invalid");
    env_set("SMTP_PASSWORD", "not-a-real-password");
    live::save_alert_settings("important", "investor@example.invalid");
    live::_override_running_under_test(false);
    live::set_mail_send_function([this](const live::AlertConfig&, const std::string& subject, const std::string&,
                                        const std::string& text, const std::string&, bool) {
      std::lock_guard lock(mail_mutex);
      mails.push_back(subject + "\n" + text);
    });
  }
  std::vector<std::string> sent_mails() {
    live::flush_pending(60);
    std::lock_guard lock(mail_mutex);
    return mails;
  }
  void settings_file(const std::string& text) {
    fs::create_directories(options.env_file.parent_path());
    write_file_atomic(options.env_file, text);
  }

  fs::path weeks;
  RunnerOptions options;
  live::V13Config config;
  SimulatedClock clock{eastern_at(2026, 8, 1, 8, 0)};
  std::vector<std::string> lines;
  Status status = [this](std::string_view l) { lines.emplace_back(l); };
  std::mutex mail_mutex;
  std::vector<std::string> mails;
};

TEST_F(StatementTest, TradeEventsOfARangeComeFromTheWeeksThatOverlapItInTimeOrder) {
  event("June 29, 2026", "2026-07-02", opened("OLD", 1, 1));
  event("July 6, 2026", "2026-07-08", opened("BBB", 2, 20), "10:00:00");
  event("July 6, 2026", "2026-07-07", opened("AAA", 1, 10));
  event("July 6, 2026", "2026-07-08", json{{"event_type", "stop_check"}, {"symbol", "AAA"}});
  event("July 13, 2026", "2026-07-08", closed("AAA", 1, 10, 11, "manual"), "09:00:00");  // filed late
  fs::create_directories(weeks / "scratch");
  fs::create_directories(weeks / "Julember 1, 2026 week V1.3");
  const auto rows = collect_trade_events_range(weeks, day(2026, 7, 6), day(2026, 7, 31));
  std::vector<std::string> seen;
  for (const auto& r : rows) seen.push_back(r["day"].get<std::string>() + " " + r["symbol"].get<std::string>());
  EXPECT_EQ(seen, (std::vector<std::string>{"2026-07-07 AAA", "2026-07-08 AAA", "2026-07-08 BBB"}));
  EXPECT_TRUE(collect_trade_events_range(data() / "no-such-folder", day(2026, 7, 6), day(2026, 7, 31)).empty());
}

TEST_F(StatementTest, TheMonthEndBookUndoesWhatHappenedAfterTheMonthEnd) {
  // Held now: XYZ 5 @ 10 from July, XYZ 4 @ 12 bought in August; QQQ sold in August.
  event("July 27, 2026", "2026-08-01", closed("QQQ", 6, 40, 41, "bot_exit"), "10:00:00");
  event("July 27, 2026", "2026-08-01", opened("XYZ", 3, 12), "11:00:00");
  event("July 27, 2026", "2026-08-01", opened("XYZ", 2, 12), "11:30:00");
  const std::vector<BookHolding> current{{"xyz", 5, json("10")}, {"XYZ", 4, json("12")}, {"EMPTY", 0, json("3")}};
  const auto book = open_book_at_month_end(current, weeks, day(2026, 7, 31), day(2026, 8, 1));
  // The 12.00 holding gives its 4 first, then the 10.00 one the last share.
  EXPECT_EQ(book, (std::vector<BookHolding>{{"QQQ", 6, json(40)}, {"XYZ", 4, json("10")}}));
}

TEST_F(StatementTest, TheFirstStatementCountsFromTheFirstReportableDayAndGoesOnce) {
  mail_ready();
  event("June 29, 2026", "2026-07-02", opened("OLD", 1, 5));  // before the first reportable day
  event("July 6, 2026", "2026-07-07", opened("AAA", 10, 50));
  event("July 6, 2026", "2026-07-09", closed("AAA", 10, 50, 55, "bot_exit"));
  event("July 6, 2026", "2026-07-10", opened("BBB", 5, 20));
  event("July 13, 2026", "2026-07-14", closed("BBB", 5, 20, nullptr, "unknown", 18));
  event("July 13, 2026", "2026-07-13", opened("CCC", 3, 30));
  event("July 13, 2026", "2026-07-15", closed("CCC", 3, 30, nullptr, "manual", 27));
  event("July 20, 2026", "2026-07-20", opened("DDD", 8, 12.5));
  event("July 27, 2026", "2026-08-01", opened("EEE", 4, 100));   // bought after the month end
  event("July 27, 2026", "2026-08-01", closed("FFF", 6, 40, 42, "bot_exit"));  // sold after it
  ledger("2026-07-03", "OLD", "BOT", "1", "5", "9.00");
  ledger("2026-07-09", "AAA", "SLD", "4", "54", "1.00");
  ledger("2026-07-09", "AAA", "SLD", "6", "56", "1.00");
  ledger("2026-07-20", "DDD", "BOT", "8", "12.5", "");
  holding("DDD", 8, "12.5");
  holding("EEE", 4, "100");
  closes("DDD", {{"2026-07-30", "13"}, {"2026-07-31", "14"}, {"2026-08-03", "15"}});
  closes("FFF", {{"2026-07-31", "41"}});
  live::_write_runtime(json{{"usd_cad_rate", {{"rate", 1.37}, {"date", "2026-07-31"}}}});

  ASSERT_TRUE(send_monthly_statement_if_due(options, status, clock)) << ::testing::PrintToString(lines);
  EXPECT_THAT(lines, ::testing::Contains("V1.4 monthly statement e-mailed for July 2026."));
  const auto mail = sent_mails();
  ASSERT_EQ(mail.size(), 1u);
  const std::string& m = mail[0];
  EXPECT_THAT(m, HasSubstr("Positions opened: 4"));
  EXPECT_THAT(m, HasSubstr("Positions closed: 3"));
  // AAA at the ledger's mean 55.20 (+52), BBB at its stop (-10), CCC unpriced.
  EXPECT_THAT(m, HasSubstr("REALIZED P/L (July 2026, closed trades): $42 (CAD $58 @ USD/CAD 1.3700 of 2026-07-31)"));
  EXPECT_THAT(m, HasSubstr("2026-07-09  AAA: 10 sh, open 50, close 55.2, P/L $52"));
  EXPECT_THAT(m, HasSubstr("2026-07-14  BBB: 5 sh, open 20, close 18.0 (est.), P/L $-10"));
  EXPECT_THAT(m, HasSubstr("2026-07-15  CCC: 3 sh, open 30, close still open at month end"));
  EXPECT_THAT(m, HasSubstr("2026-07-20  DDD: 8 sh, open 12.5, close still open at month end"));
  EXPECT_THAT(m, Not(HasSubstr("OLD")));
  // DDD marked at 14 (+12), FFF back in the book at 41 (+6); EEE bought later is not.
  EXPECT_THAT(m, HasSubstr("Unrealized P/L (open positions at 2026-07-31 close): $18"));
  EXPECT_THAT(m, HasSubstr("FFF: 6 sh, entry 40, unrealized $6"));
  EXPECT_THAT(m, Not(HasSubstr("EEE: ")));
  EXPECT_THAT(m, HasSubstr("Net monthly P/L (mark-to-market): $60"));
  EXPECT_THAT(m, HasSubstr("Commissions: $2 \u2014 from the trade ledger (real broker fills)"));
  EXPECT_THAT(m, HasSubstr("Data quality: close prices: 1 broker fill (ledger), 0 event fill, 1 estimated, 1 unpriced; "
                           "fills missing commission report: 1"));
  EXPECT_THAT(m, HasSubstr("1 close(s) had no usable exit price and are excluded from the realized total."));

  const json facts = live::read_runtime();
  EXPECT_EQ(facts.value("last_monthly_statement", ""), "2026-07");
  EXPECT_EQ(facts["month_end_unrealized"], (json{{"2026-07", 18.0}}));
  EXPECT_FALSE(facts.contains("first_live_day"));

  clock.set(eastern_at(2026, 8, 1, 20, 0));
  EXPECT_FALSE(send_monthly_statement_if_due(options, status, clock));
  EXPECT_EQ(sent_mails().size(), 1u);
}

TEST_F(StatementTest, JuneIsNeverDueAndAFailedSendMarksNothing) {
  mail_ready();
  clock.set(eastern_at(2026, 7, 15, 8, 0));
  EXPECT_FALSE(send_monthly_statement_if_due(options, status, clock));
  EXPECT_TRUE(live::read_runtime().empty() || !live::read_runtime().contains("last_monthly_statement"));

  // No recipient: not queued, the month stays open.
  clock.set(eastern_at(2026, 8, 1, 8, 0));
  live::save_alert_settings("important", "");
  EXPECT_FALSE(send_monthly_statement_if_due(options, status, clock));
  EXPECT_FALSE(live::read_runtime().contains("last_monthly_statement"));
  EXPECT_TRUE(sent_mails().empty());
}

TEST_F(StatementTest, APriorMonthEndLossStillGivesAMarkToMarketAndStoredDailyCommissionsStandIn) {
  mail_ready();
  clock.set(eastern_at(2026, 9, 1, 8, 0));
  holding("DDD", 8, "12.5");
  closes("DDD", {{"2026-08-31", "10"}});
  ledger("2026-08-04", "DDD", "BOT", "8", "12.5", "");
  ledger("2026-08-05", "DDD", "BOT", "2", "12.0", "0");
  live::_write_runtime(json{{"month_end_unrealized", {{"2026-06", 1.0}, {"2026-07", -25.5}}},
                            {"commissions_by_day", {{"2026-07-31", 9.0}, {"2026-08-03", 1.0}, {"2026-08-04", 2.5}}}});

  ASSERT_TRUE(send_monthly_statement_if_due(options, status, clock)) << ::testing::PrintToString(lines);
  const auto mail = sent_mails();
  ASSERT_EQ(mail.size(), 1u);
  // No closes: realized 0; unrealized (10 - 12.5) x 8 = -20; -20 - (-25.5) = +5.5.
  EXPECT_THAT(mail[0], HasSubstr("REALIZED P/L (August 2026, closed trades): $0"));
  EXPECT_THAT(mail[0], HasSubstr("Unrealized P/L (open positions at 2026-08-31 close): $-20"));
  EXPECT_THAT(mail[0], HasSubstr("Net monthly P/L (mark-to-market): $6"));
  EXPECT_THAT(mail[0], HasSubstr("Commissions: $4\n"));
  EXPECT_THAT(mail[0], HasSubstr("fills missing commission report: 2"));
  const json facts = live::read_runtime();
  EXPECT_EQ(facts["month_end_unrealized"], (json{{"2026-07", -25.5}, {"2026-08", -20.0}}));
}

TEST_F(StatementTest, WithoutAnyCapturedCommissionsTheNoteSaysSo) {
  mail_ready();
  clock.set(eastern_at(2026, 9, 1, 8, 0));
  ASSERT_TRUE(send_monthly_statement_if_due(options, status, clock));
  const auto mail = sent_mails();
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_THAT(mail[0], HasSubstr("Commissions: n/a \u2014 trade-ledger capture began 2026-08-08; this month has no "
                                 "captured fills"));
  // An empty book is worth $0; without a prior month-end value there is no mark-to-market.
  EXPECT_THAT(mail[0], HasSubstr("Unrealized P/L (open positions at 2026-08-31 close): $0"));
  EXPECT_THAT(mail[0], Not(HasSubstr("mark-to-market")));
  EXPECT_EQ(live::read_runtime()["month_end_unrealized"], (json{{"2026-08", 0.0}}));
}

TEST_F(StatementTest, AMonthBeforeTheFirstLiveDayIsPassedOverAndTheDayNeverMoves) {
  mail_ready();
  settings_file("IBKR_PROFILE=tws-live\nALLOW_LIVE_TRADING=true\n");
  EXPECT_FALSE(send_monthly_statement_if_due(options, status, clock));
  json facts = live::read_runtime();
  EXPECT_EQ(facts.value("first_live_day", ""), "2026-08-01");
  EXPECT_EQ(facts.value("last_monthly_statement", ""), "2026-07");
  EXPECT_TRUE(sent_mails().empty());

  // A month later, still the first live day it was; August counts from it.
  event("July 27, 2026", "2026-07-31", opened("OLD", 1, 5));
  event("July 27, 2026", "2026-08-01", opened("NEW", 2, 7));
  clock.set(eastern_at(2026, 9, 1, 8, 0));
  ASSERT_TRUE(send_monthly_statement_if_due(options, status, clock));
  facts = live::read_runtime();
  EXPECT_EQ(facts.value("first_live_day", ""), "2026-08-01");
  const auto mail = sent_mails();
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_THAT(mail[0], HasSubstr("Positions opened: 1"));
  EXPECT_THAT(mail[0], HasSubstr("2026-08-01  NEW: 2 sh"));
}

}  // namespace
}  // namespace orvik::app::runner

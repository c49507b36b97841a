/*
 * Checks how the daily summary gathers a trading day's facts and mails them once. Small builders
 * make JSON event and execution rows; the table cases feed them straight into the trade-line
 * builder and compare the text. The later fixtures prepare a week folder, options and a captured
 * mail channel, call the send function under a simulated clock, and then examine status lines,
 * mail text and the stored runtime facts. The last group adds a loopback broker simulator, whose
 * account figures and fills must reach both the mail and the ledger.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "orvik_trader/app/runner/daily_summary_data.h"
#include "orvik_trader/app/runner/config_builders.h"
#include "orvik_trader/broker/ibkr.h"
#include "orvik_trader/env.h"
#include "orvik_trader/files.h"
#include "orvik_trader/live/alerts/senders.h"
#include "orvik_trader/live/alerts/settings.h"
#include "orvik_trader/live/alerts/summary.h"
#include "orvik_trader/live/alerts/events.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "orvik_trader/live/v1_4/state/state_files.h"
#include "support/data_folder.h"
#include "tws_sim/sim.h"

namespace orvik::app::runner {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Turns New York wall-clock time into system time. In June the offset is four hours, so 20:00 on 4
// June is already 00:00 UTC on 5 June, and a date taken from UTC would be the wrong day.
SysTime eastern_at(int y, unsigned mo, unsigned d, int h, int mi) {
  return from_eastern(date::local_days{date::year{y} / mo / d} + std::chrono::hours(h) + std::chrono::minutes(mi));
}

// Quantity and prices are JSON values so that a case can pass an integer, a double, a decimal
// string or nullptr, which becomes null for a price that was not recorded.
json opened(const std::string& symbol, json quantity, json entry, json stop, bool adopted = false) {
  return {{"event_type", "position_opened"}, {"symbol", symbol}, {"quantity", quantity},
          {"entry_price", entry},           {"stop", stop},     {"adopted", adopted}};
}
// The stop goes under stop_price here but under stop in an opened row. A null close makes the line
// builder look elsewhere for a price; the kind selects the wording, and for bot_exit the reason
// text itself is printed.
json closed(const std::string& symbol, json quantity, json entry, json stop, json close, const std::string& kind,
            const std::string& reason = "") {
  return {{"event_type", "position_closed"}, {"symbol", symbol}, {"quantity", quantity}, {"entry_price", entry},
          {"stop_price", stop},              {"close_price", close}, {"close_kind", kind},   {"reason", reason}};
}
json price(const std::string& symbol, double p) {
  return {{"event_type", "price_update"}, {"symbol", symbol}, {"reference_price", p}};
}
// Without an explicit id the four leading fields are joined, so two fills alike in symbol, side,
// shares and price would share one exec_id. Pass an id when a case needs such twins.
json exec(const std::string& symbol, const std::string& side, const std::string& shares, const std::string& price,
          const std::string& commission = "1.00", const std::string& id = "") {
  return {{"exec_id", id.empty() ? symbol + side + shares + price : id},
          {"symbol", symbol},
          {"side", side},
          {"shares", shares},
          {"price", price},
          {"average_price", ""},
          {"commission", commission}};
}

// Works on its own copy. The id ties fills to one order: 25 and 35 shares under order 9 belong
// together, 40 shares under order 7 do not.
json of_order(json execution, long long order_id) {
  execution["order_id"] = order_id;
  return execution;
}

// ---- trade lines

struct TradeCase {
  const char* name;
  std::vector<json> events;
  std::vector<json> executions;
  // Both lists are complete and ordered, so an extra, missing or moved line fails the case.
  std::vector<std::string> opened;
  std::vector<std::string> closed;
};

class TradeLines : public ::testing::TestWithParam<TradeCase> {};

// The bracket at the end of a line names where its price came from. A broker fill beats the price
// in the event, which beats prices read during the day; when none is found the line shows a
// question mark and leaves out the percentage, as for CCC.
TEST_P(TradeLines, PricesComeFromFillsThenEventsThenReadPrices) {
  const TradeCase& c = GetParam();
  const DailyTradeLines lines = build_daily_trade_summaries(c.events, c.executions);
  EXPECT_EQ(lines.opened, c.opened);
  EXPECT_EQ(lines.closed, c.closed);
}

// 41.20 against an entry of 45.00 is -8.4%. For an unknown close, a last price of 43.00 lies 4.9%
// above the stop at 41.00 and counts as stopped out; 44.00 lies 7.3% above and counts as closed by
// the user. Partial exits are weighted by shares, (10*25 + 30*27)/40 = 26.50, and so are buys,
// (6*12.50 + 4*13.00)/10 = 12.70. Order 9 supplies the 60 shares at 55.10; mixing in order 7 would
// have given 52.22.
INSTANTIATE_TEST_SUITE_P(
    Cases, TradeLines,
    ::testing::Values(
        TradeCase{"stopped_out_without_fill_or_read_price",
                  {closed("XYZ", 10, "45.00", "41.20", nullptr, "stopped_out")},
                  {},
                  {},
                  {"XYZ: closed 10 sh @ 41.20 \u2014 hit the stop loss (entry 45.00, -8.4%) [stop price]"}},
        TradeCase{"unknown_close_just_above_its_stop_is_a_presumed_stop",
                  {price("XYZ", 44.0), price("XYZ", 43.0), closed("XYZ", 10, 45, 41.0, nullptr, "unknown")},
                  {},
                  {},
                  {"XYZ: closed 10 sh @ 41.00 \u2014 presumed: hit the stop loss (entry 45.00, -8.9%) [stop price, "
                   "presumed fill]"}},
        TradeCase{"unknown_close_far_above_its_stop_is_the_last_read_price",
                  {price("XYZ", 44.0), closed("XYZ", 10, 45, 41.0, nullptr, "unknown")},
                  {},
                  {},
                  {"XYZ: closed 10 sh @ 44.00 \u2014 presumed: closed by user (entry 45.00, -2.2%) [last recorded "
                   "price]"}},
        TradeCase{"two_partial_exits_are_one_line",
                  {closed("QRS", 10, 20, 18, 25.0, "bot_exit", "trim"), closed("QRS", 30, 20, 18, 27.0, "bot_exit", "trim")},
                  {},
                  {},
                  {"QRS: closed 40 sh @ 26.50 \u2014 trim (entry 20.00, +32.5%) [exit order price]"}},
        TradeCase{"a_bot_fill_without_an_event_is_an_opened_line",
                  {},
                  {exec("NEW", "BOT", "6", "12.50"), exec("NEW", "BOT", "4", "13.00", "1.00", "b")},
                  {"NEW: bought 10 sh @ 12.70 \u2014 from broker trade history [broker fill]"},
                  {}},
        TradeCase{"fills_price_the_events_they_explain",
                  {opened("AAA", 10, 49.5, 46), closed("BBB", 20, 28, 26, nullptr, "stopped_out"),
                   closed("CCC", 5, 10, 9, nullptr, "manual")},
                  {exec("AAA", "BOT", "10", "50.00"), exec("BBB", "SLD", "20", "26.10"), exec("DDD", "SLD", "3", "7")},
                  {"AAA: opened 10 sh @ 50.00, stop 46.00 [broker fill]"},
                  {"BBB: closed 20 sh @ 26.10 \u2014 hit the stop loss (entry 28.00, -6.8%) [broker fill]",
                   "CCC: closed 5 sh @ ? \u2014 closed by user (entry 10.00) [price unavailable]",
                   "DDD: sold 3 sh @ 7.00 \u2014 from broker trade history [broker fill]"}},
        TradeCase{"a_partial_stop_fill_beside_an_exit_is_a_sale_of_its_own",
                  {closed("XYZ", 60, "50.00", "47.90", 55.10, "bot_exit", "target")},
                  {of_order(exec("XYZ", "SLD", "40", "47.90", "1.00", "s1"), 7),
                   of_order(exec("XYZ", "SLD", "25", "55.10", "1.00", "x1"), 9),
                   of_order(exec("XYZ", "SLD", "35", "55.10", "1.00", "x2"), 9)},
                  {},
                  {"XYZ: closed 60 sh @ 55.10 \u2014 target (entry 50.00, +10.2%) [broker fill]",
                   "XYZ: sold 40 sh @ 47.90 \u2014 from broker trade history [broker fill]"}},
        TradeCase{"opened_without_a_fill",
                  {opened("ADP", 7, "33.1", nullptr, true), opened("ORD", 3, nullptr, 9), price("ORD", 10.0),
                   opened("NOP", 2, nullptr, nullptr), price("MAN", 15.5), closed("MAN", 2, nullptr, 9, nullptr, "manual")},
                  {},
                  {"ADP: opened 7 sh @ 33.10 (opened outside the bot) [adopted avg cost]",
                   "ORD: opened 3 sh @ 10.00, stop 9.00 [first read price, presumed]",
                   "NOP: opened 2 sh @ ? [price unavailable]"},
                  {"MAN: closed 2 sh @ 15.50 \u2014 closed by user [last read price (closed outside the bot)]"}}),
    [](const ::testing::TestParamInfo<TradeCase>& info) { return std::string(info.param.name); });

// ---- the day's rows, the loop's times and the ledger

class SummaryTest : public test::DataFolderTest {
 protected:
  // The base setup comes first because data() is used right after it, and options are filled
  // before make_config reads them. The empty dispatcher keeps events raised during a test from
  // going anywhere.
  void SetUp() override {
    DataFolderTest::SetUp();
    live::set_event_dispatcher([](std::string_view, std::string_view, const json&) {});
    week = data() / "weeks" / "June 1, 2026 week V1.3";
    fs::create_directories(week);
    options.week_dir = week;
    options.use_ibkr = false;
    options.env_file = data() / "config" / "orvik.env";
    config = make_config(options);
  }
  // Flushing has to come first: the mail function captures this fixture, so queued mail must be
  // delivered while its members are alive. The overrides are global and would otherwise carry over
  // into the next test.
  void TearDown() override {
    live::flush_pending(60);
    live::set_mail_send_function(nullptr);
    live::_reset_after_exit_for_tests();
    live::_override_running_under_test(std::nullopt);
    live::set_event_dispatcher({});
    DataFolderTest::TearDown();
  }
  // Until this is called there is no mail transport and no summary is due. Real sending is
  // replaced by a function that stores subject and text joined by a newline, so one search covers
  // both.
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
  // Flushes before taking the lock: the send function needs the same mutex, so holding it during
  // the flush could stall both sides. The result is a copy, unaffected by later mail.
  std::vector<std::string> sent_mails() {
    live::flush_pending(60);
    std::lock_guard lock(mail_mutex);
    return mails;
  }
  // The temporary stream closes at the end of its statement, which puts the line in the file
  // before the next read. The row is a copy, so the caller's value gets no timestamp.
  void append_event(const std::string& timestamp, json row) {
    row["timestamp"] = timestamp;
    fs::create_directories(config.paths.gui_events_path.parent_path());
    std::ofstream(config.paths.gui_events_path, std::ios::app) << row.dump() << "\n";
  }
  bool said(const std::string& part) {
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

  fs::path week;
  RunnerOptions options;
  live::V13Config config;
  std::vector<std::string> lines;
  Status status = [this](std::string_view l) { lines.emplace_back(l); };
  std::mutex mail_mutex;
  std::vector<std::string> mails;
};

// A missing file gives an empty list, not an error. Of the rows written afterwards two remain: 3
// June is another day, stop_check is not a trade event, and malformed lines are passed over.
TEST_F(SummaryTest, TheDaysRowsAreTheTradeEventsOfThatDayInFileOrder) {
  EXPECT_TRUE(_today_event_rows(config.paths.gui_events_path, "2026-06-04").empty());
  append_event("2026-06-03T15:56:00-04:00", opened("OLD", 1, 1, 1));
  append_event("2026-06-04T09:31:00-04:00", price("AAA", 50));
  append_event("2026-06-04T09:32:00-04:00", json{{"event_type", "stop_check"}, {"symbol", "AAA"}});
  {
    // A blank line, broken JSON and an array that is no event object; the closing row written
    // after them proves that reading goes on.
    std::ofstream out(config.paths.gui_events_path, std::ios::app);
    out << "\n{not json\n[1, 2]\n";
  }
  append_event("2026-06-04T15:56:00-04:00", closed("AAA", 10, 45, 41, 50, "bot_exit"));
  const auto rows = _today_event_rows(config.paths.gui_events_path, "2026-06-04");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["event_type"], "price_update");
  EXPECT_EQ(rows[1]["event_type"], "position_closed");
}

// Marking the day as sent moves the summary wake to 5 June although the clock stands still. The
// command check, asked at exactly 21:00, gives the next day, so the loop is not woken again for
// the instant it is in.
TEST_F(SummaryTest, TheLoopWakesAtTheSummaryTimeUntilTodaysWentOutAndAtTheCommandTime) {
  SimulatedClock clock(eastern_at(2026, 6, 4, 19, 59));
  EXPECT_EQ(_next_summary_dt(options, clock), eastern_at(2026, 6, 4, 20, 0));
  EXPECT_EQ(_next_email_check_dt(options, clock), eastern_at(2026, 6, 4, 21, 0));
  live::mark_daily_summary_sent("2026-06-04");
  EXPECT_EQ(_next_summary_dt(options, clock), eastern_at(2026, 6, 5, 20, 0));
  clock.set(eastern_at(2026, 6, 4, 21, 0));
  EXPECT_EQ(_next_email_check_dt(options, clock), eastern_at(2026, 6, 5, 21, 0));
}

// At 19:59 nothing goes out and no date is stored. At 20:00 the mail goes and the date is stored,
// and at 21:00 that date holds back a second mail.
TEST_F(SummaryTest, WithoutTheBrokerTheSummaryGoesOnceFromTheSummaryTimeWithTheNoIbkrNote) {
  mail_ready();
  SimulatedClock clock(eastern_at(2026, 6, 4, 19, 59));
  EXPECT_FALSE(send_daily_summary_if_due(options, status, clock));
  EXPECT_TRUE(sent_mails().empty());
  EXPECT_FALSE(live::read_runtime().contains("last_summary_date"));

  clock.set(eastern_at(2026, 6, 4, 20, 0));
  EXPECT_TRUE(send_daily_summary_if_due(options, status, clock));
  EXPECT_THAT(lines, Contains("V1.4 daily summary e-mailed for 2026-06-04."));
  const json facts = live::read_runtime();
  EXPECT_EQ(facts.value("last_summary_date", ""), "2026-06-04");
  // These facts come from the broker, so they must stay absent; a stored zero would distort the
  // next day's comparison.
  for (const char* key : {"last_nlv", "last_nlv_mode", "commissions_by_day", "usd_cad_rate"})
    EXPECT_FALSE(facts.contains(key)) << key;
  const auto mails_sent = sent_mails();
  ASSERT_EQ(mails_sent.size(), 1u);
  EXPECT_THAT(mails_sent[0], HasSubstr("(bot running in no-IBKR mode; account figures unavailable)"));
  EXPECT_THAT(mails_sent[0], Not(HasSubstr("Commissions today")));
  EXPECT_THAT(mails_sent[0], HasSubstr("NLV n/a"));

  clock.set(eastern_at(2026, 6, 4, 21, 0));
  EXPECT_FALSE(send_daily_summary_if_due(options, status, clock));
  EXPECT_EQ(sent_mails().size(), 1u);
}

// The first two refusals are silent. The third call is due but fails on the book, so it prints one
// line and stores no date, which lets a later pass try again.
TEST_F(SummaryTest, NothingIsDueWithoutATransportOrWhenSwitchedOffAndASkippedPassMarksNothing) {
  SimulatedClock clock(eastern_at(2026, 6, 4, 20, 30));
  EXPECT_FALSE(send_daily_summary_if_due(options, status, clock));  // no mail transport
  mail_ready();
  options.daily_summary = false;
  EXPECT_FALSE(send_daily_summary_if_due(options, status, clock));
  EXPECT_TRUE(lines.empty());
  EXPECT_FALSE(live::read_runtime().contains("last_summary_date"));

  // A book that cannot be read skips this pass with one line and leaves the day open.
  options.daily_summary = true;
  fs::create_directories(config.paths.state_path.parent_path());
  // Valid JSON of the wrong shape: the book must be a list.
  write_file_atomic(config.paths.state_path, "{\"not\": \"a list\"}");
  EXPECT_FALSE(send_daily_summary_if_due(options, status, clock));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("V1.4 daily summary skipped ("));
  EXPECT_FALSE(live::read_runtime().contains("last_summary_date"));
  EXPECT_TRUE(sent_mails().empty());
}

// The same two fills are offered twice. The second pass adds and prints nothing and the count
// stays at 2, so a repeated pass does not inflate the day's record.
TEST_F(SummaryTest, FillsAlreadyInTheLedgerAreNotRecordedAgain) {
  const std::vector<json> fills{exec("AAA", "BOT", "10", "50.00", "1.00", "e1"), exec("BBB", "SLD", "5", "9", "1.00", "e2")};
  _append_trade_ledger(fills, "2026-06-04", status);
  EXPECT_THAT(lines, ElementsAre("V1.4 trade ledger: recorded 2 fill(s) for 2026-06-04."));
  lines.clear();
  _append_trade_ledger(fills, "2026-06-04", status);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(live::ledger_day("2026-06-04").fills, 2);
}

// ---- the summary against the loopback simulator

class E2EDailySummary : public SummaryTest {
 protected:
  // The simulator must be started before its port can be written to the settings file. Its time is
  // set to the same 20:05 as the test clock, so the fills fall on the summary's day, and BBB is
  // held before it is sold.
  void SetUp() override {
    SummaryTest::SetUp();
    broker::reset_connect_stamps_for_tests();
    sim.set_time(eastern_at(2026, 6, 4, 20, 5));
    port = sim.start();
    sim.add_account("DU111", "USD");
    for (const auto& [tag, value] : std::vector<std::pair<std::string, std::string>>{
             {"NetLiquidation", "101000"}, {"TotalCashValue", "20000"}, {"GrossPositionValue", "81000"},
             {"ExcessLiquidity", "50500"}, {"ExchangeRate", "1.37"}})
      sim.set_account_value("DU111", tag, value, "USD");
    sim.set_position("DU111", "AAA", 0, "0");
    sim.set_position("DU111", "BBB", 20, "28");
    sim.fill(sim.add_manual_order("DU111", "AAA", "BUY", 10, "LMT", "50.00", "DAY"), 10, "50.00");
    sim.fill(sim.add_manual_order("DU111", "BBB", "SELL", 20, "STP", "26.10"), 20, "26.10");

    fs::create_directories(options.env_file.parent_path());
    write_file_atomic(options.env_file, "IBKR_PROFILE=tws-paper\nIBKR_HOST=127.0.0.1\nIBKR_PORT=" +
                                            std::to_string(port) + "\nIBKR_CLIENT_ID=31\nORDER_REF_PREFIX=orvik\n");
    options.use_ibkr = true;
    // The book holds AAA alone, since BBB is closed by then. Ten shares with 4.00 between entry
    // and stop give the $40 of open risk in the mail.
    live::V13ManagedPosition aaa;
    aaa.symbol = "AAA";
    aaa.quantity = 10;
    aaa.entry_date = "2026-06-04";
    aaa.entry_price = "50.00";
    aaa.structural_stop = "46.00";
    aaa.initial_stop = "46.00";
    aaa.stop_status = "submitted";
    live::save_v13_state(config.paths.state_path, {{"AAA", aaa}}, clock);
    append_event("2026-06-04T15:56:10-04:00", opened("AAA", 10, "50.00", "46.00"));
    append_event("2026-06-04T11:02:00-04:00", closed("BBB", 20, "28.00", "26.00", nullptr, "stopped_out"));
  }
  void TearDown() override {
    sim.stop();
    SummaryTest::TearDown();
  }

  SimulatedClock clock{eastern_at(2026, 6, 4, 20, 5)};
  tws_sim::Simulator sim;
  int port = 0;
};

// The stored 100000 against the new 101000 gives +1.00%, as both are paper figures; the new figure
// then replaces the old. Excess liquidity is 50500/101000 = 50.0%, and the risk cap shown is 4% of
// 101000, or 4040.
TEST_F(E2EDailySummary, TheAccountTheDaysFillsAndTheCarriedFactsBeforeAndAfter) {
  mail_ready();
  // 1 March lies 95 days before 4 June and is dropped; 20 May lies 15 days before and is kept.
  live::_write_runtime(json{{"last_nlv", 100000.0},
                            {"last_nlv_mode", "paper"},
                            {"commissions_by_day", {{"2026-03-01", 4.0}, {"2026-05-20", 3.5}}}});
  ASSERT_TRUE(send_daily_summary_if_due(options, status, clock)) << ::testing::PrintToString(lines);
  EXPECT_FALSE(said("pre-summary reconcile failed")) << ::testing::PrintToString(lines);
  EXPECT_FALSE(said("could not pull today's executions"));

  const json facts = live::read_runtime();
  EXPECT_EQ(facts.value("last_summary_date", ""), "2026-06-04");
  EXPECT_DOUBLE_EQ(facts.value("last_nlv", 0.0), 101000.0);
  EXPECT_EQ(facts.value("last_nlv_mode", ""), "paper");
  // Today's commissions added, the day beyond 62 days dropped.
  EXPECT_EQ(facts["commissions_by_day"], (json{{"2026-05-20", 3.5}, {"2026-06-04", 2.0}}));
  EXPECT_EQ(facts["usd_cad_rate"], (json{{"rate", 1.37}, {"date", "2026-06-04"}}));
  EXPECT_EQ(facts.value("account", ""), "DU111");

  const auto mail = sent_mails();
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_THAT(mail[0], HasSubstr("Net liquidation: $101,000  (+1.00% day)"));
  EXPECT_THAT(mail[0], HasSubstr("Excess liquidity: 50.0%"));
  EXPECT_THAT(mail[0], HasSubstr("Commissions today: $2"));
  EXPECT_THAT(mail[0], HasSubstr("Open risk vs cap: $40 of $4,040"));
  EXPECT_THAT(mail[0], HasSubstr("AAA: opened 10 sh @ 50.00, stop 46.00 [broker fill]"));
  EXPECT_THAT(mail[0], HasSubstr("BBB: closed 20 sh @ 26.10 \u2014 hit the stop loss (entry 28.00, -6.8%) [broker fill]"));
  EXPECT_THAT(mail[0], HasSubstr("AAA: 10 sh, entry 50.00, stop 46.00"));

  // The fills went to the ledger with the summary, once.
  EXPECT_EQ(live::ledger_day("2026-06-04").fills, 2);
  EXPECT_THAT(lines, Contains("V1.4 trade ledger: recorded 2 fill(s) for 2026-06-04."));
}

// The stored figure is live while the simulator's profile is paper. The newline right after
// $101,000 proves that no percentage follows; a comparison would have printed +1.00%.
TEST_F(E2EDailySummary, ALiveFigureIsNeverComparedWithAPaperOne) {
  mail_ready();
  live::_write_runtime(json{{"last_nlv", 100000.0}, {"last_nlv_mode", "live"}});
  ASSERT_TRUE(send_daily_summary_if_due(options, status, clock));
  const auto mail = sent_mails();
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_THAT(mail[0], HasSubstr("Net liquidation: $101,000\n"));
  EXPECT_EQ(live::read_runtime().value("last_nlv_mode", ""), "paper");
}

// A refused connection changes the price sources but does not stop the mail. AAA falls back to the
// price in its event and BBB to its recorded stop: 26.00 against 28.00 is -7.1%, where the fill at
// 26.10 gave -6.8%.
TEST_F(E2EDailySummary, AnUnreachableBrokerSendsStateOnlyFiguresWithTheNote) {
  mail_ready();
  sim.set_connect_fault(tws_sim::ConnectFault::Refuse);
  live::_write_runtime(json{{"last_nlv", 100000.0}, {"last_nlv_mode", "paper"}});
  ASSERT_TRUE(send_daily_summary_if_due(options, status, clock));
  EXPECT_TRUE(said("V1.4 daily summary: broker read failed ("));
  const auto mail = sent_mails();
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_THAT(mail[0], HasSubstr("(broker read failed: "));
  EXPECT_THAT(mail[0], HasSubstr("AAA: opened 10 sh @ 50.00, stop 46.00 [order price]"));
  EXPECT_THAT(mail[0], HasSubstr("BBB: closed 20 sh @ 26.00 \u2014 hit the stop loss (entry 28.00, -7.1%) [stop price]"));
  const json facts = live::read_runtime();
  EXPECT_EQ(facts.value("last_summary_date", ""), "2026-06-04");
  EXPECT_DOUBLE_EQ(facts.value("last_nlv", 0.0), 100000.0);  // no new figure, the old one stays
  EXPECT_FALSE(facts.contains("commissions_by_day"));
}

}  // namespace
}  // namespace orvik::app::runner

// The daily summary and the monthly statement against a real SMTP server (aiosmtpd) on
// loopback: a day or a month is done only when its mail arrived, and the figures that
// arrive add up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "live/aiosmtpd_fixture.h"
#include "live/mail_fixture.h"
#include "orvik_trader/app/runner/config_builders.h"
#include "orvik_trader/app/runner/daily_summary_data.h"
#include "orvik_trader/app/runner/monthly_statement_data.h"
#include "orvik_trader/live/alerts/events.h"
#include "orvik_trader/live/alerts/summary.h"
#include "orvik_trader/live/v1_4/state/config.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "orvik_trader/live/v1_4/state/state_files.h"
#include "orvik_trader/platform/base64.h"

namespace orvik::app::runner {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The result is an absolute time, so the Eastern date and the UTC date can differ: 20:00 on August
// 27 is already 00:00 UTC on August 28. The dates expected in the mails are the Eastern ones.
SysTime eastern_at(int y, unsigned mo, unsigned d, int h, int mi) {
  return from_eastern(date::local_days{date::year{y} / mo / d} + std::chrono::hours(h) + std::chrono::minutes(mi));
}

// The plain-text part of a message as the server received it.
std::string plain_text(const std::string& content) {
  // The body starts after the blank line that ends the part's headers and runs to the next
  // boundary. Searching for "\r\n--" cannot stop too soon, because the base64 alphabet has no
  // hyphen.
  const auto part = content.find("Content-Type: text/plain");
  if (part == std::string::npos) return "";
  const auto body = content.find("\r\n\r\n", part);
  const auto end = content.find("\r\n--", body);
  std::string encoded;
  // Base64 in mail is wrapped into short lines, so the line breaks are removed before decoding.
  // Text that does not decode gives an empty string, which then fails the caller's comparison.
  for (char c : content.substr(body + 4, end - body - 4))
    if (c != '\r' && c != '\n') encoded += c;
  return platform::base64_decode(encoded).value_or("");
}

// Tests start with SMTP settings that point at a port where connections are refused, and switch to
// a working server by calling start_server. That lets one test cover both the failed delivery and
// the later one.
class E2EReportMail : public test::MailFixture {
 protected:
  void SetUp() override {
    MailFixture::SetUp();
    // A skip leaves SetUp here and the test body does not run, but TearDown still does, so it must
    // not depend on anything set further down.
    if (auto missing = test::aiosmtpd_missing()) GTEST_SKIP() << "no real SMTP server here: " << *missing;
    // Events given to this dispatcher are dropped, so they cannot add mails to the counts the
    // tests check.
    live::set_event_dispatcher([](std::string_view, std::string_view, const json&) {});
    weeks = data() / "weeks";
    options.week_dir = weeks / "August 24, 2026 week V1.3";
    fs::create_directories(*options.week_dir);
    options.use_ibkr = false;
    options.env_file = data() / "config" / "orvik.env";
    // Nobody listens here: every attempt is refused.
    use_smtp_at(test::unused_loopback_port(), "bot@example.test", "s3cret-pass");
  }
  void TearDown() override {
    live::set_event_dispatcher({});
    MailFixture::TearDown();
  }
  // Repoints the mail settings at the new server, so sends made before this call fail and later
  // ones can arrive. The caller owns the server and must keep it while mail is expected.
  std::unique_ptr<test::AiosmtpdServer> start_server() {
    auto server = std::make_unique<test::AiosmtpdServer>(ca_, test::AiosmtpdOptions{});
    use_smtp_at(server->port(), "bot@example.test", "s3cret-pass");
    return server;
  }
  std::vector<std::string> arrived(const test::AiosmtpdServer& server) {
    // Pending mail is flushed before the server's messages are read; otherwise a count could be
    // taken too early. The list covers the server's whole life, so a second call returns earlier
    // mails again.
    live::flush_pending(60);
    std::vector<std::string> out;
    for (const auto& m : server.messages()) out.push_back(plain_text(m.content));
    return out;
  }
  bool said(const std::string& part) const {
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  // A trade event in a week folder's own log, at noon Eastern of the day.
  void event(const std::string& monday, const std::string& day, json row) {
    // The fixed -04:00 offset is Eastern daylight time, which fits the August days used here but
    // would be an hour off in winter.
    row["timestamp"] = day + "T12:00:00-04:00";
    // The folder name is built from the Monday's text, so the caller must pass the Monday of the
    // week that holds the day. Rows are appended, one JSON object per line.
    const fs::path log = live::make_v13_paths(weeks / (monday + " week V1.3")).gui_events_path;
    fs::create_directories(log.parent_path());
    std::ofstream(log, std::ios::app) << row.dump() << "\n";
  }
  void ledger_sell(const std::string& day, const std::string& symbol, const std::string& shares,
                   const std::string& price) {
    const fs::path path = live::trade_ledger_path();
    fs::create_directories(path.parent_path());
    // The exec_id is the day plus the symbol, so two sells of one symbol on the same day would
    // share an id.
    std::ofstream(path, std::ios::app) << json{{"date", day},       {"exec_id", day + symbol}, {"symbol", symbol},
                                               {"side", "SLD"},     {"shares", shares},        {"price", price},
                                               {"average_price", price}, {"commission", "1.00"}}
                                              .dump()
                                       << "\n";
  }

  fs::path weeks;
  RunnerOptions options;
  std::vector<std::string> lines;
  Status status = [this](std::string_view l) { lines.emplace_back(l); };
};

TEST_F(E2EReportMail, ADailySummaryThatCouldNotBeSentStaysOwedAndGoesAtTheNextWake) {
  clock_.set(eastern_at(2026, 8, 27, 20, 0));
  // False covers both a failed send and nothing being due, so the checks that follow tell the two
  // apart: here the day stays unrecorded and a NOT delivered line is logged.
  EXPECT_FALSE(send_daily_summary_if_due(options, status, clock_));
  const json facts = live::read_runtime();
  // The default is true, so a missing key fails the check just as a wrong value would.
  EXPECT_EQ(facts.value("last_send_ok", true), false);
  EXPECT_FALSE(facts.contains("last_summary_date"));
  EXPECT_TRUE(said("V1.4 daily summary for 2026-08-27 NOT delivered (")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(said("it is still owed and is sent again at the next wake."));
  EXPECT_FALSE(said("e-mailed"));

  // The loop's next wake is the 21:00 mailbox check, and that wake sends the summary.
  const SysTime next = std::min(_next_summary_dt(options, clock_), _next_email_check_dt(options, clock_));
  // The wake time is the earlier of the next summary and the next mailbox check, so an owed
  // summary does not have to wait for the following day's slot.
  EXPECT_EQ(next, eastern_at(2026, 8, 27, 21, 0));
  auto server = start_server();
  clock_.set(next);
  // Cleared so that the check for the e-mailed line sees only what the second attempt logged.
  lines.clear();
  ASSERT_TRUE(send_daily_summary_if_due(options, status, clock_)) << ::testing::PrintToString(lines);
  EXPECT_THAT(lines, Contains("V1.4 daily summary e-mailed for 2026-08-27."));
  const auto mails = arrived(*server);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_THAT(mails[0], StartsWith("Daily summary \u2014 2026-08-27"));
  EXPECT_EQ(live::read_runtime().value("last_summary_date", ""), "2026-08-27");

  // Done now: a later wake that day sends nothing more.
  clock_.set(eastern_at(2026, 8, 27, 22, 0));
  // False now means the day is done, because last_summary_date already holds 2026-08-27. The count
  // below stays at 1 since the server still lists the first mail.
  EXPECT_FALSE(send_daily_summary_if_due(options, status, clock_));
  EXPECT_EQ(arrived(*server).size(), 1u);
}

TEST_F(E2EReportMail, AMonthlyStatementThatCouldNotBeSentIsSentTheNextDay) {
  clock_.set(eastern_at(2026, 9, 1, 9, 0));
  EXPECT_FALSE(send_monthly_statement_if_due(options, status, clock_));
  // Leaving the month unrecorded after a failed send is what lets the next day's call try again.
  EXPECT_FALSE(live::read_runtime().contains("last_monthly_statement"));
  EXPECT_TRUE(said("V1.4 monthly statement for August 2026 NOT delivered (")) << ::testing::PrintToString(lines);

  auto server = start_server();
  // The statement is not tied to the first of the month: on September 2 August is still owed, so
  // it goes out then.
  clock_.set(eastern_at(2026, 9, 2, 9, 0));
  lines.clear();
  ASSERT_TRUE(send_monthly_statement_if_due(options, status, clock_)) << ::testing::PrintToString(lines);
  EXPECT_THAT(lines, Contains("V1.4 monthly statement e-mailed for August 2026."));
  const auto mails = arrived(*server);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_THAT(mails[0], StartsWith("Monthly statement \u2014 August 2026"));
  // The stored value names the month the statement covers, not the month in which it was sent.
  EXPECT_EQ(live::read_runtime().value("last_monthly_statement", ""), "2026-08");
}

TEST_F(E2EReportMail, AStopFillFoundTheNextMorningAndAnEmptyMonthEndBookAddUp) {
  auto server = start_server();
  // XYZ's stop filled on the 10th; the next morning's reconcile recorded the close.
  event("August 10, 2026", "2026-08-11",
        json{{"event_type", "position_closed"}, {"symbol", "XYZ"}, {"quantity", 100}, {"entry_price", "50.00"},
             {"close_price", nullptr}, {"close_kind", "stopped_out"}, {"stop_price", "48.0"}});
  // The fill is dated the 10th and the close event the 11th, so the statement has to match them
  // across days. The event carries no close price, only the stop at 48.0.
  ledger_sell("2026-08-10", "XYZ", "100", "47.90");
  event("August 17, 2026", "2026-08-20",
        json{{"event_type", "position_closed"}, {"symbol", "AAA"}, {"quantity", 100}, {"entry_price", "40.00"},
             {"close_price", "44.30"}, {"close_kind", "bot_exit"}});
  // The ledger price differs from the event's 44.30 on purpose, so the result shows which source
  // was used.
  ledger_sell("2026-08-20", "AAA", "100", "44.32");
  // July ended with both held, +300 unrealized; nothing is held at the end of August.
  live::_write_runtime(json{{"month_end_unrealized", {{"2026-07", 300.0}}}});
  // Saves a state with no positions, so the book is known to be empty at the month's end.
  live::save_v13_state(make_config(options).paths.state_path, {}, clock_);

  clock_.set(eastern_at(2026, 9, 1, 9, 0));
  ASSERT_TRUE(send_monthly_statement_if_due(options, status, clock_)) << ::testing::PrintToString(lines);
  const auto mails = arrived(*server);
  ASSERT_EQ(mails.size(), 1u);
  const std::string& m = mails[0];
  // 100 * (47.90 - 50.00) = -210. Using the stop price of 48.0 would have given -200. The 1.00
  // commission in the ledger row is not part of this figure.
  EXPECT_THAT(m, HasSubstr("2026-08-11  XYZ: 100 sh, open 50.00, close 47.9, P/L $-210"));
  // 100 * (44.32 - 40.00) = 432 from the ledger fill; the event's own price would have given 430.
  EXPECT_THAT(m, HasSubstr("2026-08-20  AAA: 100 sh, open 40.00, close 44.32, P/L $432"));
  // The realized total is the sum of the two lines above, -210 + 432 = 222.
  EXPECT_THAT(m, HasSubstr("REALIZED P/L (August 2026, closed trades): $222"));
  EXPECT_THAT(m, HasSubstr("Data quality: close prices: 2 broker fill (ledger), 0 event fill, 0 estimated, 0 unpriced"));
  // An empty book is worth $0, so the month has its mark-to-market: 222 - 300.
  EXPECT_THAT(m, HasSubstr("Unrealized P/L (open positions at 2026-08-31 close): $0"));
  EXPECT_THAT(m, HasSubstr("Net monthly P/L (mark-to-market): $-78"));
  // Sending also stores August's closing value beside July's, under the key that supplied the 300
  // for this statement.
  EXPECT_EQ(live::read_runtime()["month_end_unrealized"], (json{{"2026-07", 300.0}, {"2026-08", 0.0}}));
}

}  // namespace
}  // namespace orvik::app::runner

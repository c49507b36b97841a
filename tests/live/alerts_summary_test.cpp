// The daily summary, the monthly statement and the fill ledger.
#include <gtest/gtest.h>

#include <fstream>

#include <openssl/evp.h>

#include "live/aiosmtpd_fixture.h"
#include "live/alerts_fixture.h"
#include "live/mail_fixture.h"
#include "orvik_trader/files.h"
#include "orvik_trader/live/alerts.h"
#include "orvik_trader/paths.h"

namespace orvik::test {
namespace {

using namespace orvik::live;

// Whole dollars round half to even: 2.5 becomes $2 but 3.5 becomes $4. A numeric string is
// formatted like a number, and other text such as "n/a" passes through unchanged.
TEST(SummaryMoney, MoneyAndPercentTexts) {
  const std::vector<std::pair<json, std::string>> money{
      {-1234.6, "$-1,235"}, {2.5, "$2"}, {3.5, "$4"}, {"125000.4", "$125,000"}, {"n/a", "n/a"}, {7, "$7"}};
  for (const auto& [v, want] : money) EXPECT_EQ(_money(v), want) << v.dump();
  // Without the flag a percentage has one decimal and no plus sign; with it, two decimals and a
  // sign, so 1.234 becomes +1.23%.
  EXPECT_EQ(_pct(12.34), "12.3%");
  EXPECT_EQ(_pct(1.234, true), "+1.23%");
  EXPECT_EQ(_pct(-0.4, true), "-0.40%");
  EXPECT_EQ(_pct("x"), "x");
}

TEST(DailySummary, SubjectRowsAndBodies) {
  // With only the date given, the rows are left out instead of being filled with placeholders. The
  // subject still needs a net liquidation value, so it shows n/a.
  MailText only_date = format_daily_summary(json{{"date", "2026-10-08"}}, "DU111");
  EXPECT_EQ(only_date.subject, "IBKR DU111: Daily summary 2026-10-08 — NLV n/a");
  EXPECT_EQ(only_date.text, "Daily summary — 2026-10-08\nIBKR account DU111\n");
  EXPECT_EQ(only_date.html.find("<table"), std::string::npos);

  // 250 characters is longer than an HTML list item may be, while the plain text keeps the line
  // whole.
  const std::string long_line(250, 'o');
  json s{{"date", "2026-10-08"}, {"nlv", 125000.4}, {"nlv_change_pct", -0.4}, {"open_count", 3},
         {"commissions", 2.4}, {"commissions_pending", 1}, {"open_risk", 1500}, {"open_risk_cap", 1000},
         {"opened", {long_line}}, {"positions", {{{"symbol", "AAPL"}, {"quantity", 10}, {"average_cost", "100.5"}},
                                                 "MSFT (adopted)"}},
         {"note", "Broker figures were late."}};
  MailText m = format_daily_summary(s, "DU111");
  EXPECT_EQ(m.subject, "IBKR DU111: Daily summary 2026-10-08 — NLV $125,000 (-0.40%), 3 open");
  EXPECT_NE(m.text.find("Net liquidation: $125,000  (-0.40% day)\n"), std::string::npos);
  EXPECT_NE(m.text.find("Commissions today: $2  (1 fill still without the broker's commission report)\n"),
            std::string::npos);
  // 1500 of 1000 is 150%. A risk above the cap also adds the warning that no new entries are made.
  EXPECT_NE(m.text.find("Open risk vs cap: $1,500 of $1,000  (150% of cap)  -- OVER: NO NEW ENTRIES\n"),
            std::string::npos);
  EXPECT_NE(m.text.find("Opened today:\n  - " + long_line + "\n"), std::string::npos);
  // A position may be an object or ready-made text. The object has no stop, which prints as "?",
  // and the text entry is taken over as it stands.
  EXPECT_NE(m.text.find("Open positions & stops:\n  - AAPL: 10 sh, entry 100.5, stop ?\n  - MSFT (adopted)\n"),
            std::string::npos);
  EXPECT_TRUE(m.text.ends_with("\n\nBroker figures were late."));
  // The HTML item is cut to 199 characters plus the ellipsis, 200 in all.
  EXPECT_NE(m.html.find("<li>" + std::string(199, 'o') + "…</li>"), std::string::npos);

  // A cap of 0 gives no percentage to work out, so the row falls back to the amount alone, under
  // the shorter label.
  s["open_risk_cap"] = 0;
  EXPECT_NE(format_daily_summary(s, "DU111").text.find("Open risk: $1,500\n"), std::string::npos);
}

TEST(DailySummary, OutsideTextsAreEscapedInTheHtml) {
  // Holds a tag as well as an ampersand and both kinds of quote, and is put into every free-text
  // field below, including the account name.
  const std::string evil = "<script>x</script>&\"'";
  json s{{"date", "2026-10-08"}, {"regime", evil}, {"opened", {evil}}, {"closed", {evil}},
         {"positions", {{{"symbol", evil}, {"quantity", 1}}}}, {"note", evil}};
  MailText m = format_daily_summary(s, evil);
  json d{{"month_label", evil}, {"commissions_note", evil}, {"data_quality", evil}, {"note", evil},
         {"trades", {{{"day", evil}, {"symbol", evil}, {"quantity", 1}, {"open_price", evil}, {"close_price", evil}}}}};
  MailText st = format_monthly_statement(d, evil);
  // One raw tag anywhere in a body fails the test, so a single unescaped field is enough. The
  // second check makes sure the text was really rendered and not just dropped.
  for (const std::string& html : {m.html, st.html}) {
    EXPECT_EQ(html.find("<script>"), std::string::npos) << html;
    EXPECT_NE(html.find("&lt;script&gt;"), std::string::npos);
  }
}

TEST(MonthlyStatement, TextsWithAndWithoutTrades) {
  // The realized total is absent although a CAD total is present, and the rate is 0. The statement
  // must then show n/a and no CAD figure at all.
  json empty{{"month_label", "July 2026"}, {"commissions", 0}, {"realized_total_cad", 5}, {"usd_cad_rate", 0}};
  MailText e = format_monthly_statement(empty, "U2222222");
  EXPECT_EQ(e.subject, "IBKR U2222222: Monthly statement July 2026 — realized P/L n/a");
  EXPECT_NE(e.text.find("REALIZED P/L (July 2026, closed trades): n/a — see exclusion note\n"), std::string::npos);
  EXPECT_EQ(e.text.find("net of commissions"), std::string::npos);
  EXPECT_EQ(e.text.find("CAD"), std::string::npos);
  EXPECT_NE(e.text.find("\n\nNo trades this month."), std::string::npos);
  EXPECT_NE(e.html.find("<i>No trades this month.</i>"), std::string::npos);

  // Here the rate is usable, one trade is closed at an estimated price and the other has no
  // closing price.
  json full{{"month_label", "July 2026"}, {"opened_count", 2}, {"closed_count", 1}, {"realized_total", 250.5},
            {"realized_total_cad", 343}, {"usd_cad_rate", 1.3702}, {"usd_cad_rate_date", "2026-07-31"},
            {"commissions", -3.2}, {"unrealized_total", 40}, {"unrealized_asof", "2026-07-31"},
            {"trades", {{{"day", "2026-07-02"}, {"symbol", "AAPL"}, {"quantity", 10}, {"open_price", "100"},
                         {"close_price", "125.05"}, {"close_price_est", true}, {"realized_pnl", 250.5}},
                        {{"day", "2026-07-20"}, {"symbol", "MSFT"}, {"quantity", 3}, {"open_price", "400"}}}},
            {"open_positions", {{{"symbol", "MSFT"}, {"quantity", 3}}}}};
  MailText f = format_monthly_statement(full, "U2222222");
  EXPECT_EQ(f.subject, "IBKR U2222222: Monthly statement July 2026 — realized P/L $250");
  // The net is worked out before rounding: 250.5 less 3.2 is 247.3, shown as $247, and 247.3 times
  // 1.3702 is 338.85, shown as CAD $339. Starting from the rounded 247 would give 338.
  EXPECT_NE(f.text.find("REALIZED P/L (July 2026, closed trades): $250 (CAD $343 @ USD/CAD 1.3702 of 2026-07-31)\n"
                        "Realized P/L net of commissions: $247 (CAD $339)\n"),
            std::string::npos)
      << f.text;
  // close_price_est adds the "(est.)" mark. A trade without a close price is reported as still
  // open and gets no P/L part.
  EXPECT_NE(f.text.find("  - 2026-07-02  AAPL: 10 sh, open 100, close 125.05 (est.), P/L $250\n"
                        "  - 2026-07-20  MSFT: 3 sh, open 400, close still open at month end\n"),
            std::string::npos);
  EXPECT_NE(f.text.find("  - MSFT: 3 sh, entry ?, unrealized n/a"), std::string::npos);
  // A rate of 0 just drops the CAD figures, but a rate that is not a number is an error for the
  // caller.
  EXPECT_THROW(format_monthly_statement(json{{"usd_cad_rate", "abc"}}, "U1"), Error);
}

// Each test writes through record_fills, then checks the ledger by reading the file itself or
// through ledger_day, and the alert error log where a problem should be noted.
class FillLedger : public AlertsTest {
 protected:
  // The default symbol is lower case and order_id is a number, so the tests can see both being
  // normalized on the way to the file. The account is passed in but is not part of a ledger line.
  static json fill(const std::string& id, const std::string& commission, const std::string& symbol = "aapl") {
    return {{"exec_id", id}, {"symbol", symbol}, {"side", "BOT"}, {"shares", "10"}, {"price", "100.5"},
            {"average_price", "100.5"}, {"commission", commission}, {"order_id", 7}, {"time", "20261008 15:56:01"},
            {"account", "DU111"}};
  }
  // Parses the ledger line by line in file order, so an index is also the position of the record
  // in the file.
  std::vector<json> lines() {
    std::vector<json> out;
    std::ifstream in(trade_ledger_file());
    std::string l;
    while (std::getline(in, l)) out.push_back(parse_json(l));
    return out;
  }
  std::string errors() { return read_file(alert_errors_log()).text; }
};

TEST_F(FillLedger, AppendsEachExecutionOnceInTheFileForm) {
  // No execution list at all counts as nothing to record, not as an error.
  EXPECT_EQ(record_fills(std::nullopt, "2026-10-08"), 0);
  // Four entries give two records: the repeated e1 is written once and the entry with an empty id
  // is skipped.
  json execs{fill("e1", "1.05"), fill("e1", "1.05"), fill("", "1"), fill("e2", "", "ÄB")};
  EXPECT_EQ(record_fills(execs, "2026-10-08"), 2);
  // The ids already in the file are honoured too, so running the same list again adds nothing.
  EXPECT_EQ(record_fills(execs, "2026-10-08"), 0);
  const std::string text = read_file(trade_ledger_file()).text;
  // The comparison is on the exact text: key order, the space after each colon and comma, the
  // upper-cased symbol and order_id turned into a string.
  EXPECT_TRUE(text.starts_with(
      "{\"date\": \"2026-10-08\", \"exec_id\": \"e1\", \"symbol\": \"AAPL\", \"side\": \"BOT\", \"shares\": \"10\", "
      "\"price\": \"100.5\", \"average_price\": \"100.5\", \"commission\": \"1.05\", \"order_id\": \"7\", "
      "\"time\": \"20261008 15:56:01\"}\n"))
      << text;
  EXPECT_NE(text.find("\"symbol\": \"\\u00c4B\""), std::string::npos);
}

TEST_F(FillLedger, LateCommissionsAreCompletedNotLeftEmpty) {
  // The decision cycle records the fills before the broker's commission reports arrive.
  EXPECT_EQ(record_fills(json{fill("e1", ""), fill("e2", "")}, "2026-10-08"), 2);
  // A fill with an empty commission still counts as a fill and is reported separately as missing
  // its commission.
  FillLedgerDay early = ledger_day("2026-10-08");
  EXPECT_EQ(early.fills, 2);
  EXPECT_EQ(early.missing_commissions, 2);
  // The evening pass brings them, and one more fill.
  EXPECT_EQ(record_fills(json{fill("e1", "1.00"), fill("e2", "0.35"), fill("e3", "")}, "2026-10-08"), 1);
  // The call returned 1 because only e3 is new. e1 and e2 were completed in their existing lines,
  // so the file has three lines and not five.
  auto l = lines();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0]["exec_id"], "e1");
  EXPECT_EQ(l[0]["commission"], "1.00");
  EXPECT_EQ(l[1]["commission"], "0.35");
  EXPECT_EQ(l[2]["commission"], "");
  FillLedgerDay day = ledger_day("2026-10-08");
  // 1.00 plus 0.35. The empty commission of e3 adds nothing to the sum and shows up only in the
  // missing count.
  EXPECT_EQ(day.commissions, Decimal::from_string("1.35"));
  EXPECT_EQ(day.missing_commissions, 1);
  // A commission already recorded is never replaced.
  record_fills(json{fill("e1", "9.99")}, "2026-10-08");
  EXPECT_EQ(lines()[0]["commission"], "1.00");
}

TEST_F(FillLedger, ATornLastLineIsSkippedAndTheNextFillStartsOnItsOwnLine) {
  record_fills(json{fill("e1", "1")}, "2026-10-08");
  {
    // Appends a record without its end and without a newline, as a process that dies while writing
    // would leave it.
    std::ofstream out(trade_ledger_file(), std::ios::binary | std::ios::app);
    out << "{\"date\": \"2026-10-08\", \"exec_id\": \"e2\", \"sym";  // killed mid-append
  }
  // The fragment does not count as a record of e2, so both e2 and e3 are written.
  EXPECT_EQ(record_fills(json{fill("e2", "1"), fill("e3", "1")}, "2026-10-08"), 2);
  EXPECT_NE(errors().find("trade ledger: skipped a torn last line"), std::string::npos);
  const std::string text = read_file(trade_ledger_file()).text;
  // A newline is put after the fragment first. Without it the new e2 record would be glued to the
  // broken text and be unreadable as well.
  EXPECT_NE(text.find("\"sym\n{\"date\": \"2026-10-08\", \"exec_id\": \"e2\""), std::string::npos) << text;
  EXPECT_EQ(ledger_day("2026-10-08").fills, 3);
  // The fragment now sits in the middle of the file and must not hide the records after it, or
  // they would be written twice.
  EXPECT_EQ(record_fills(json{fill("e1", "1"), fill("e2", "1"), fill("e3", "1")}, "2026-10-08"), 0);
}

TEST_F(FillLedger, ALineThatIsNoObjectEndsTheCall) {
  fs::create_directories(ledger_dir());
  // The unnamed stream closes at the end of this statement, so the text is on disk before
  // record_fills reads it.
  std::ofstream(trade_ledger_file(), std::ios::binary) << "[1, 2]\n";
  // Valid JSON that is not an object is treated differently from a torn last line: nothing is
  // recorded, the failure goes to the error log and the file keeps its content.
  EXPECT_EQ(record_fills(json{fill("e1", "1")}, "2026-10-08"), 0);
  EXPECT_NE(errors().find("trade ledger write failed: "), std::string::npos);
  EXPECT_EQ(read_file(trade_ledger_file()).text, "[1, 2]\n");
}

class E2ESummaryMail : public MailFixture {
 protected:
  void SetUp() override {
    MailFixture::SetUp();
    // A skip raised in SetUp keeps the test body from running.
    if (auto missing = aiosmtpd_missing()) GTEST_SKIP() << "no real SMTP server here: " << *missing;
  }
};

TEST_F(E2ESummaryMail, ADayOfFillsWithLateCommissionsIsMailed) {
  AiosmtpdOptions options;
  AiosmtpdServer server(ca_, options);
  use_smtp_at(server.port(), options.user, "s3cret-pass");
  auto fill = [](const std::string& id, const std::string& commission) {
    return json{{"exec_id", id}, {"symbol", "AAPL"}, {"side", "BOT"}, {"shares", "5"}, {"price", "100"},
                {"commission", commission}};
  };
  record_fills(json{fill("e1", ""), fill("e2", "")}, "2026-10-08");  // decision cycle: no reports yet
  // The same ids come again with their commissions, which completes the two lines, so no
  // commission is pending in the summary below.
  record_fills(json{fill("e1", "1.00"), fill("e2", "1.00")}, "2026-10-08");  // the evening pass
  FillLedgerDay day = ledger_day("2026-10-08");
  ASSERT_EQ(day.missing_commissions, 0);
  json summary{{"date", "2026-10-08"}, {"nlv", 100000}, {"commissions", day.commissions.to_string()},
               {"commissions_pending", day.missing_commissions}, {"open_count", 1}};
  ASSERT_TRUE(send_daily_summary(summary));
  ASSERT_TRUE(send_monthly_statement(json{{"month_label", "October 2026"}, {"realized_total", 10}}));
  // The server's messages are read only after the flush has reported nothing left over.
  EXPECT_EQ(flush_pending(30), 0u);
  auto messages = server.messages();
  ASSERT_EQ(messages.size(), 2u);
  // Subjects travel as base64 encoded words: compare the encoding of a whole-group prefix.
  auto encoded = [](std::string text) {
    // Base64 turns each 3 bytes into 4 characters, so only a prefix cut to a multiple of 3 encodes
    // the same as it does inside the longer subject. The daily prefix has 40 bytes; 39 are kept
    // and give 52 characters.
    text.resize(text.size() / 3 * 3);
    // EVP_EncodeBlock writes a terminating zero after the text, hence the extra byte here and the
    // pop_back below.
    std::string out(4 * text.size() / 3 + 1, '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(text.data()),
                    static_cast<int>(text.size()));
    out.pop_back();
    return "Subject: =?utf-8?b?" + out;
  };
  int daily = 0, monthly = 0;
  for (const auto& m : messages) {
    // Adds 0 or 1 per message, so the order in which the two mails arrive does not matter.
    daily += m.content.find(encoded("IBKR DU1234567: Daily summary 2026-10-08")) != std::string::npos;
    monthly += m.content.find(encoded("IBKR DU1234567: Monthly statement October")) != std::string::npos;
    EXPECT_TRUE(m.over_tls);
  }
  EXPECT_EQ(daily, 1);
  EXPECT_EQ(monthly, 1);
}

}  // namespace
}  // namespace orvik::test

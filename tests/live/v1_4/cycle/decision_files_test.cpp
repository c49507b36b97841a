// The decision files of one cycle against small expected files, and their names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "live/v1_4_fixtures.h"
#include "orvik_trader/clock.h"
#include "orvik_trader/live/v1_4/cycle/decision_files.h"
#include "orvik_trader/live/v1_4/state/config.h"
#include "support/data_folder.h"

namespace orvik::live {
namespace {

using ::testing::HasSubstr;

using test_support::read_text;

// Checks the four files of one decision cycle, the decisions table, the HTML report, the order log
// and the stop-check log, by name and by whole content. The fixture holds a fixed regime and risk
// assessment; a test fills the decisions, order rows and stop checks it needs and calls write(),
// which hands everything to write_decision_files_v1_4. Day and write time are constants, so
// decision_file_paths gives the same names again without a write. The expected texts are read from
// the decision_files folder of the test data.
std::string expected(const std::string& name) {
  return read_text(fs::path(ORVIK_TEST_DATA_DIR) / "decision_files" / name);
}

const Date DAY{date::year{2026}, date::month{6}, date::day{4}};

// 15:56:07 on the Eastern wall clock, converted to system time; in the file names it reads back as
// 20260604_155607.
SysTime written_at() {
  return from_eastern(date::local_days{date::year{2026} / 6 / 4} + std::chrono::hours(15) + std::chrono::minutes(56) +
                      std::chrono::seconds(7));
}

class DecisionFiles : public orvik::test::DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    config = make_v13_config(data() / "weeks" / "June 1, 2026 week V1.3", V1Limits{});
    regime.session_date = DAY;
    regime.composite_regime_label = "risk_on_uptrend_normal";
    regime.allowed_for_entries = true;
    risk.mode = "caution";
    risk.risk_budget_pct = decimal_from("0.0050");
    risk.daily_drawdown = decimal_from("0.0123");
    // One digit more than the reason text shows: 0.04567 is 4.567 %, rounded there to 4.57 %.
    risk.weekly_drawdown = decimal_from("0.04567");
    // The second reason carries & and angle brackets, so the expected page also fixes how HTML's
    // special characters are written.
    risk.reasons = {"weekly drawdown 4.57% >= 4%", "R&D <check>"};
  }
  DecisionFilePaths write(bool transmit = true) {
    return write_decision_files_v1_4(config.paths, DAY, regime, risk, decisions, order_rows, stop_checks, transmit,
                                     written_at());
  }
  V13Config config;
  MarketRegimeSnapshot regime;
  V13RiskAssessment risk;
  std::vector<SignalDecision> decisions;
  std::vector<json> order_rows;
  std::vector<V13StopCheck> stop_checks;
};

TEST_F(DecisionFiles, NamesCarryTheActiveDateAndOneEasternStamp) {
  const DecisionFilePaths p = decision_file_paths(config.paths, DAY, written_at());
  EXPECT_EQ(p.decisions_csv, config.paths.report_dir / "sivra_v1_4_decisions_2026-06-04_20260604_155607.csv");
  EXPECT_EQ(p.report_html, config.paths.report_dir / "sivra_v1_4_report_2026-06-04_20260604_155607.html");
  EXPECT_EQ(p.order_log, config.paths.log_dir / "sivra_v1_4_orders_2026-06-04_20260604_155607.json");
  EXPECT_EQ(p.stop_check_log, config.paths.log_dir / "sivra_v1_4_stop_checks_2026-06-04_20260604_155607.json");
}

TEST_F(DecisionFiles, CycleWithoutDecisionsWritesAnEmptyTableAndEmptyLogs) {
  const DecisionFilePaths p = write(false);
  ASSERT_TRUE(fs::exists(p.decisions_csv));
  // With no decisions the table has not even a header line, while each log is still a valid empty
  // JSON array.
  EXPECT_EQ(fs::file_size(p.decisions_csv), 0u);
  EXPECT_EQ(read_text(p.order_log), "[]");
  EXPECT_EQ(read_text(p.stop_check_log), "[]");
  const std::string html = read_text(p.report_html);
  EXPECT_THAT(html, HasSubstr("<strong>Transmit mode:</strong> WHAT-IF / DRY RUN"));
  // A header row followed directly by the closing tag means a table without rows; what comes next
  // tells the decisions table from the stop-check table.
  EXPECT_THAT(html, HasSubstr("<th>Reason</th></tr>\n</table>\n<h2>Stop Checks</h2>"));
  EXPECT_THAT(html, HasSubstr("<th>Reason</th></tr>\n</table>\n</body>"));
}

TEST_F(DecisionFiles, OneCycleMatchesTheExpectedFiles) {
  // The rows differ on purpose: MSFT fills every field and has a comma in its reason, AT&T brings
  // quotes and markup, and NVDA leaves out the price as well, so absent values are covered too.
  decisions = {SignalDecision("MSFT", "BUY", true, "zone entry, risk 0.5%", 50, decimal_from("50.00"),
                              decimal_from("50.10"), "Z1", decimal_from("48.00"), decimal_from("50.50"),
                              decimal_from("49.25")),
               SignalDecision("AT&T", "SKIP", false, "blocked: risk mode caution <weekly> \"dd\"", 0, decimal_from("0")),
               SignalDecision("NVDA", "HOLD", false, "hold", 0)};
  json row = json::object();
  row["symbol"] = "MSFT";
  row["action"] = "BUY";
  row["order_id"] = "12";
  row["transmit"] = true;
  // The two bytes are the UTF-8 form of é, and the null below is a present key without a value;
  // the expected log fixes how both are written.
  row["reason"] = "caf\xc3\xa9";
  row["ibkr_position_report"] = nullptr;
  order_rows = {row};
  // The second check has one price missing and one equal to zero, so the two cases can be told
  // apart in the expected files.
  stop_checks = {V13StopCheck{"AAPL", "OK", true, "stop live", 100, decimal_from("41.20"), decimal_from("44.00"), "7"},
                 V13StopCheck{"<b>X</b>", "ALERT", false, "no stop & 'naked'", 5, std::nullopt, decimal_from("0"), ""}};
  const DecisionFilePaths p = write();
  EXPECT_EQ(read_text(p.decisions_csv), expected("decisions.csv"));
  EXPECT_EQ(read_text(p.report_html), expected("report.html"));
  EXPECT_EQ(read_text(p.order_log), expected("orders.json"));
  EXPECT_EQ(read_text(p.stop_check_log), expected("stop_checks.json"));
}

TEST_F(DecisionFiles, AFailedWriteRaisesAndKeepsTheFilesBeforeIt) {
  // The log folder is a file: the table and the page are written, the logs are not.
  fs::create_directories(config.paths.log_dir.parent_path());
  { std::ofstream(config.paths.log_dir) << "x"; }
  EXPECT_THROW(write(), std::exception);
  // write() threw and returned no paths, so they are worked out again from the same day and stamp.
  const DecisionFilePaths p = decision_file_paths(config.paths, DAY, written_at());
  EXPECT_TRUE(fs::exists(p.decisions_csv));
  EXPECT_TRUE(fs::exists(p.report_html));
}

}  // namespace
}  // namespace orvik::live

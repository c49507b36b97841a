#pragma once
// The four files every decision cycle leaves in its week folder: the decision table and the
// HTML report for the investor, the order log and the stop-check log as the record of what
// was sent and found. One time stamp names all four; a same-day re-run writes a second set
// beside the first. The runner takes past decision dates from the order logs' names.
#include <filesystem>
#include <string>
#include <vector>

#include "orvik_trader/clock.h"
#include "orvik_trader/json_io.h"
#include "orvik_trader/live/market_calendar.h"
#include "orvik_trader/live/v1_4/state/records.h"
#include "orvik_trader/live/v1_4_base/records.h"
#include "orvik_trader/live/v1_4_base/report_csv.h"

namespace orvik::live {

inline constexpr std::string_view ORDER_LOG_PREFIX = "sivra_v1_4_orders_";

struct DecisionFilePaths {
  std::filesystem::path decisions_csv;   // reports
  std::filesystem::path report_html;     // reports
  std::filesystem::path order_log;       // logs
  std::filesystem::path stop_check_log;  // logs
};
// <date> is the cycle's active date, <stamp> the Eastern time of `written_at`
// (YYYYmmdd_HHMMSS).
DecisionFilePaths decision_file_paths(const V13Paths& paths, Date active_date, SysTime written_at);

// The decision table's rows: the decision's fields in their order.
std::vector<CsvRecord> decision_csv_rows(const std::vector<SignalDecision>& decisions);

// The stop-check log's object of one row.
json stop_check_json(const V13StopCheck& row);

// A JSON array log: 2-blank indent, non-ASCII escaped. Creates the folder.
void write_json_log(const std::filesystem::path& path, const std::vector<json>& rows);

// The investor's page: session panel, stop-risk caveat, decisions and stop checks; every
// value from outside is escaped. Creates the folder.
void write_html_report_v1_4(const std::filesystem::path& path, Date session_date,
                            const MarketRegimeSnapshot& market_regime, const V13RiskAssessment& risk_assessment,
                            const std::vector<SignalDecision>& decisions, const std::vector<V13StopCheck>& stop_checks,
                            bool transmit);

// The four files in their order (table, page, order log, stop-check log). The first write
// that fails raises; the files written before it stay.
DecisionFilePaths write_decision_files_v1_4(const V13Paths& paths, Date active_date,
                                            const MarketRegimeSnapshot& market_regime,
                                            const V13RiskAssessment& risk_assessment,
                                            const std::vector<SignalDecision>& decisions,
                                            const std::vector<json>& order_rows,
                                            const std::vector<V13StopCheck>& stop_checks, bool transmit,
                                            SysTime written_at);

}  // namespace orvik::live

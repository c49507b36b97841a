#include "orvik_trader/live/v1_4/cycle/decision_files.h"

#include <fmt/format.h>

#include "orvik_trader/files.h"
#include "orvik_trader/live/alerts/text_util.h"

namespace orvik::live {

namespace {

using alerts_text::html_escape;

// A price cell: empty when absent or 0.
std::string price_cell(const std::optional<Decimal>& v) {
  if (!v || v->is_zero()) return "";
  return html_escape(v->to_string());
}

std::string percent(const Decimal& fraction) {
  if (!fraction.is_finite()) return html_escape(fraction.to_string()) + "%";
  return (fraction * Decimal(100)).round_places(2).to_fixed() + "%";
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string cell(std::string_view text) { return "<td>" + html_escape(text) + "</td>"; }

constexpr std::string_view STYLE =
    "body { font-family: Segoe UI, Arial, sans-serif; margin: 24px; color: #16202a; }\n"
    "table { border-collapse: collapse; width: 100%; margin-top: 12px; }\n"
    "th, td { border: 1px solid #d7dee8; padding: 7px 9px; text-align: left; font-size: 13px; }\n"
    "th { background: #eef3f8; }\n"
    ".panel { border: 1px solid #d7dee8; border-radius: 6px; padding: 12px 14px; margin: 14px 0; }\n"
    ".caveat { border-left: 4px solid #b7791f; background: #fffaf0; }\n";

}  // namespace

DecisionFilePaths decision_file_paths(const V13Paths& paths, Date active_date, SysTime written_at) {
  const auto local = date::floor<std::chrono::seconds>(to_eastern(written_at).get_local_time());
  const std::string stamp = date::format("%Y%m%d_%H%M%S", local);
  const std::string day = iso_date(active_date);
  DecisionFilePaths out;
  out.decisions_csv = paths.report_dir / fmt::format("sivra_v1_4_decisions_{}_{}.csv", day, stamp);
  out.report_html = paths.report_dir / fmt::format("sivra_v1_4_report_{}_{}.html", day, stamp);
  out.order_log = paths.log_dir / fmt::format("{}{}_{}.json", ORDER_LOG_PREFIX, day, stamp);
  out.stop_check_log = paths.log_dir / fmt::format("sivra_v1_4_stop_checks_{}_{}.json", day, stamp);
  return out;
}

std::vector<CsvRecord> decision_csv_rows(const std::vector<SignalDecision>& decisions) {
  auto opt = [](const std::optional<Decimal>& v) -> CsvValue { return v ? CsvValue(*v) : CsvValue(); };
  std::vector<CsvRecord> rows;
  for (const SignalDecision& d : decisions) {
    rows.push_back({{"symbol", d.symbol},
                    {"action", d.action},
                    {"approved", d.approved},
                    {"reason", d.reason},
                    {"quantity", d.quantity},
                    {"reference_price", opt(d.reference_price)},
                    {"limit_price", opt(d.limit_price)},
                    {"zone_id", d.zone_id ? CsvValue(*d.zone_id) : CsvValue()},
                    {"zone_low", opt(d.zone_low)},
                    {"zone_high", opt(d.zone_high)},
                    {"zone_center", opt(d.zone_center)}});
  }
  return rows;
}

json stop_check_json(const V13StopCheck& r) {
  auto opt = [](const std::optional<Decimal>& v) { return v ? json(v->to_string()) : json(nullptr); };
  return json{{"symbol", r.symbol},           {"action", r.action},       {"approved", r.approved},
              {"reason", r.reason},           {"quantity", r.quantity},   {"stop_price", opt(r.stop_price)},
              {"reference_price", opt(r.reference_price)}, {"order_id", r.order_id}};
}

void write_json_log(const std::filesystem::path& path, const std::vector<json>& rows) {
  json array = json::array();
  for (const json& r : rows) array.push_back(r);
  write_file_atomic(path, dump_json(array, JsonStyle{2, true, false}));
}

void write_html_report_v1_4(const std::filesystem::path& path, Date session_date,
                            const MarketRegimeSnapshot& market_regime, const V13RiskAssessment& risk_assessment,
                            const std::vector<SignalDecision>& decisions, const std::vector<V13StopCheck>& stop_checks,
                            bool transmit) {
  const std::string day = iso_date(session_date);
  std::string h;
  h += "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  h += "<title>Sivra V1.4 Decision Report " + html_escape(day) + "</title>\n";
  h += "<style>\n" + std::string(STYLE) + "</style>\n</head>\n<body>\n";
  h += "<h1>Sivra V1.4 Decision Report</h1>\n";
  h += "<div class=\"panel\">\n";
  const std::vector<std::pair<std::string, std::string>> panel{
      {"Session:", day},
      {"Transmit mode:", transmit ? "SEND ORDERS" : "WHAT-IF / DRY RUN"},
      {"Regime:", market_regime.composite_regime_label},
      {"Entries allowed by regime:", market_regime.allowed_for_entries ? "yes" : "no"},
      {"Risk mode:", risk_assessment.mode},
      {"Risk budget:", risk_assessment.risk_budget_pct.is_finite() ? risk_assessment.risk_budget_pct.to_fixed()
                                                                    : risk_assessment.risk_budget_pct.to_string()},
      {"Daily drawdown:", percent(risk_assessment.daily_drawdown)},
      {"Weekly drawdown:", percent(risk_assessment.weekly_drawdown)},
      {"Risk reasons:", joined(risk_assessment.reasons, "; ")}};
  for (std::size_t i = 0; i < panel.size(); ++i) {
    if (i) h += "<br>\n";
    h += "<strong>" + html_escape(panel[i].first) + "</strong> " + html_escape(panel[i].second);
  }
  h += "\n</div>\n";
  h += "<div class=\"panel caveat\">&#9888; <strong>Stop-risk caveat:</strong> hard stops are <strong>regular-trading-"
       "hours only</strong>. The modeled per-trade risk (the risk budget, e.g. 0.75% of equity) is the "
       "<em>entry-to-stop</em> distance and is <strong>not an absolute cap</strong>: an overnight or extended-hours "
       "gap below the stop can lose more than that. Position size and concentration should account for gap risk."
       "</div>\n";

  h += "<h2>Decisions</h2>\n<table>\n<tr><th>Symbol</th><th>Action</th><th>Approved</th><th>Qty</th><th>Reference</th>"
       "<th>Limit</th><th>Zone</th><th>Reason</th></tr>\n";
  for (const SignalDecision& d : decisions) {
    h += "<tr>" + cell(d.symbol) + cell(d.action) + cell(d.approved ? "yes" : "no") + cell(std::to_string(d.quantity)) +
         "<td>" + price_cell(d.reference_price) + "</td><td>" + price_cell(d.limit_price) + "</td>" +
         cell(d.zone_id ? *d.zone_id : "") + cell(d.reason) + "</tr>\n";
  }
  h += "</table>\n";
  h += "<h2>Stop Checks</h2>\n<table>\n<tr><th>Symbol</th><th>Action</th><th>Approved</th><th>Qty</th>"
       "<th>Reference</th><th>Stop</th><th>Reason</th></tr>\n";
  for (const V13StopCheck& s : stop_checks) {
    h += "<tr>" + cell(s.symbol) + cell(s.action) + cell(s.approved ? "yes" : "no") + cell(std::to_string(s.quantity)) +
         "<td>" + price_cell(s.reference_price) + "</td><td>" + price_cell(s.stop_price) + "</td>" + cell(s.reason) +
         "</tr>\n";
  }
  h += "</table>\n</body>\n</html>\n";
  write_file_atomic(path, h);
}

DecisionFilePaths write_decision_files_v1_4(const V13Paths& paths, Date active_date,
                                            const MarketRegimeSnapshot& market_regime,
                                            const V13RiskAssessment& risk_assessment,
                                            const std::vector<SignalDecision>& decisions,
                                            const std::vector<json>& order_rows,
                                            const std::vector<V13StopCheck>& stop_checks, bool transmit,
                                            SysTime written_at) {
  const DecisionFilePaths out = decision_file_paths(paths, active_date, written_at);
  write_csv(out.decisions_csv, decision_csv_rows(decisions));
  write_html_report_v1_4(out.report_html, active_date, market_regime, risk_assessment, decisions, stop_checks, transmit);
  write_json_log(out.order_log, order_rows);
  std::vector<json> checks;
  for (const V13StopCheck& s : stop_checks) checks.push_back(stop_check_json(s));
  write_json_log(out.stop_check_log, checks);
  return out;
}

}  // namespace orvik::live

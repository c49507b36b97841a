#pragma once
// Strategy version V1.2's 15:55 decision cycle: the V1 cycle with earnings awareness (the
// week's earnings calendar refreshed first, no entries inside a blackout or, by default,
// with an unknown date) and a sturdier candle step (a symbol without a broker candle or a
// zone file is skipped, not the run). Nothing in the system starts it; it works in the
// week's "05_live_paper_trader_v1_2".
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "orvik_trader/live/earlier/cycle_steps.h"
#include "orvik_trader/live/earlier/v1_positions.h"
#include "orvik_trader/live/v1_4_base/report_csv.h"
#include "orvik_trader/live/v1_4_v2/earnings_calendar.h"

namespace orvik::live::earlier {

inline constexpr double INTRADAY_BAR_TIMEOUT_SECONDS = 20.0;
inline const std::vector<std::string> MARKET_REGIME_SYMBOLS{"SPY", "QQQ"};

struct V12PathOverrides {
  std::optional<fs::path> watchlist, zones_dir, data_dir, state, reports, logs;
};
V1Paths make_v12_paths(const fs::path& week_dir, const V12PathOverrides& overrides = {});
V1Config make_v12_config(const fs::path& week_dir, const V1Limits& limits, const V12PathOverrides& overrides = {},
                         bool close_unmanaged_on_market_exit = false);

// The settings of a V1.2 day; the operations take these values as arguments.
struct V12AutomationSettings {
  fs::path env_file;           // default: the settings file
  fs::path active_week_state;  // default: the V1.2 pointer in the state folder
  std::string wake_time = "15:45";
  std::string ready_time = "15:50";
  std::string decision_time = "15:55";
  std::string maintenance_time = "16:30";
  std::string sleep_time = "16:35";
  std::string friday_build_time = "20:00";
  std::int64_t heartbeat_seconds = 60;
  std::int64_t earnings_stale_days = 3;
  bool block_unknown_earnings = true;
};
V12AutomationSettings default_v12_automation_settings();

// Returns once the Eastern clock is at or past the sleep time (H:MM), saying how long is
// left every heartbeat.
void heartbeat_until_close(Clock& clock, std::string_view sleep_time, double heartbeat_seconds, const Status& status);

bool earnings_record_is_known(const EarningsRecord* record);
// The earnings-week avoidance exit text, or none (the cycle does not use it).
std::optional<std::string> forced_earnings_exit_reason(std::string_view symbol, const EarningsCalendar& records,
                                                       const Date& session_date);

// The decision's fields, then next_earnings_date, earnings_last_trade_date, earnings_status.
json decision_asdict(const SignalDecision& decision, const EarningsCalendar& records);
CsvRecord decision_csv_row(const SignalDecision& decision, const EarningsCalendar& records);

void write_v12_html_report(const fs::path& path, const Date& session_date, const MarketRegimeSnapshot& market_regime,
                           const std::vector<SignalDecision>& decisions, bool transmit,
                           const EarningsCalendar& records);

struct V12CycleOptions : CycleOptions {
  V12CycleOptions() {
    use_ibkr = true;
    transmit = true;
  }
  bool refresh_earnings = true;
  double earnings_stale_days = 3;
  bool block_unknown_earnings = true;
};

CycleResult run_decision_cycle_v1_2(const V1Config& config, const V12CycleOptions& options = {});

}  // namespace orvik::live::earlier

#pragma once
// The records every operation of the V1.4 engine passes around: the risk and protection
// rules, the persistent risk state, the day's risk verdict, one managed position, one
// stop-check row, one week's paths and the engine configuration, with the engine's
// constants and tables. Plain values: a changed record is a copy with fields replaced.
// Prices and ids inside the position and risk-state records stay text so the JSON state
// files store them unchanged.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvik_trader/decimal.h"
#include "orvik_trader/live/v1_4_base/records.h"

namespace orvik::live {

namespace fs = std::filesystem;

inline constexpr std::string_view VERSION = "Sivra V1.4";
inline constexpr std::size_t DEFAULT_MAX_WATCHLIST = 15;
inline constexpr int UNEXPECTED_SHORT_REMINDER_SECONDS = 1800;
inline constexpr std::size_t FLOW_TRADE_CASH_KEEP_DAYS = 7;
inline constexpr std::size_t FLOW_REBASE_LOG_KEEP = 10;
inline constexpr double ADAPTIVE_CALM_SPY_VOL = 0.18;
inline constexpr double ADAPTIVE_CALM_QQQ_VOL = 0.24;
inline constexpr double ADAPTIVE_CALM_SPY_DD = 0.05;
inline constexpr double ADAPTIVE_CALM_QQQ_DD = 0.07;
inline constexpr std::string_view AVWAP_HISTORY_FILENAME = "QQQ_avwap_full.json";
inline constexpr std::string_view AVWAP_LOAD_ENTRY_PATH = "avwap_load";
inline constexpr std::string_view REGIME_EXIT_REASONS[] = {"3:55 broad market risk_off",
                                                           "3:55 broad market downtrend"};
inline constexpr double TRAFFIC_GREEN_BAND = 0.2;
inline constexpr double TRAFFIC_RED_Z = 1.8;
inline constexpr std::string_view TRAFFIC_LINES = "main,+1,-1";
inline constexpr double TRAFFIC_EPS = 1e-09;
inline constexpr std::string_view TRAFFIC_STATE_FILENAME = "qqq_traffic_light.json";
inline const Decimal ADOPTED_MAX_INITIAL_RISK_PCT = decimal_from("0.004");
inline const Decimal ADOPTED_MAX_INITIAL_RISK_PCT_IF_STOP_GT = decimal_from("0.03");
inline const Decimal ADOPTED_RISK_SCALE_BY_STOP_WIDTH = decimal_from("0.028");
inline const Decimal ADOPTED_AVWAP_LOAD_BAND = decimal_from("0.15");
inline constexpr std::string_view ADOPTED_AVWAP_LOAD_LINES = "main,+1,-1";

// A line token of the AVWAP model and its offset in sigma.
struct AvwapLineToken {
  std::string_view token;
  std::string_view name;
  double offset;
};
inline constexpr AvwapLineToken AVWAP_LINE_TOKENS[] = {
    {"main", "main", 0.0}, {"0", "main", 0.0}, {"+1", "+1", 1.0}, {"1", "+1", 1.0}, {"-1", "-1", -1.0}};

// Excess-liquidity modes, least severe first.
inline constexpr std::string_view EL_MODE_NORMAL = "normal";
inline constexpr std::string_view EL_MODE_CAUTION = "caution";
inline constexpr std::string_view EL_MODE_BLOCK = "block";
inline constexpr std::string_view EL_MODE_EXITS_ONLY = "exits_only";
inline constexpr std::string_view EL_MODE_HARD_DERISK = "hard_derisk";
inline constexpr std::string_view EL_MODE_EMERGENCY = "emergency";

// Severity of a risk mode: higher is more severe; a name not in the table ranks 0.
int risk_mode_rank(std::string_view mode) noexcept;

struct V13RiskRules {
  // Risk budgets.
  Decimal base_risk_budget_pct = decimal_from("0.0075");
  Decimal throttle_risk_budget_pct = decimal_from("0.00375");
  // Classic drawdown gates.
  Decimal weekly_throttle_drawdown_pct = decimal_from("0.03");
  Decimal weekly_block_drawdown_pct = decimal_from("0.04");
  Decimal weekly_hard_pause_drawdown_pct = decimal_from("0.05");
  Decimal weekly_derisk_drawdown_pct = decimal_from("0.08");
  Decimal daily_block_drawdown_pct = decimal_from("0.02");
  Decimal daily_next_day_throttle_drawdown_pct = decimal_from("0.03");
  Decimal daily_exit_only_drawdown_pct = decimal_from("0.04");
  // Alternative governor options.
  bool daily_dd_prev_close_anchor = false;
  bool weekly_dd_prev_close_anchor = false;
  bool daily_dd_graduated = false;
  bool book_dd_enabled = false;
  Decimal book_dd_half_pct = decimal_from("0.05");
  Decimal book_dd_quarter_pct = decimal_from("0.075");
  Decimal book_dd_block_pct = decimal_from("0.10");
  bool weekly_gate_redesign_enabled = false;
  Decimal rd_half_enter_pct = decimal_from("0.03");
  Decimal rd_half_leave_pct = decimal_from("0.02");
  Decimal rd_quarter_enter_pct = decimal_from("0.05");
  Decimal rd_quarter_leave_pct = decimal_from("0.04");
  Decimal rd_block_enter_pct = decimal_from("0.08");
  Decimal rd_block_leave_pct = decimal_from("0.06");
  Decimal rd_trim_enter_pct = decimal_from("0.10");
  Decimal rd_trim_leave_pct = decimal_from("0.08");
  Decimal rd_trim_target_leverage = decimal_from("1.0");
  // De-risk freeze, stop placement and stop checks.
  std::int64_t derisk_freeze_trading_days = 5;
  Decimal stop_buffer_pct = decimal_from("0.0025");
  Decimal stop_buffer_atr_fraction = decimal_from("0.10");
  Decimal default_atr_pct = decimal_from("0.03");
  std::int64_t hard_stop_check_minutes = 15;
  // Sizing, leverage and position count.
  bool conviction_sizing_enabled = true;
  Decimal conviction_cap_low = decimal_from("0.05");
  Decimal conviction_cap_high = decimal_from("0.30");
  Decimal conviction_risk_budget_pct = decimal_from("0.015");
  Decimal max_gross_leverage = decimal_from("1.50");
  std::int64_t max_open_positions = 14;
  // Excess-liquidity modes.
  Decimal el_caution_pct = decimal_from("0.30");
  Decimal el_block_pct = decimal_from("0.25");
  Decimal el_exits_only_pct = decimal_from("0.20");
  Decimal el_hard_derisk_pct = decimal_from("0.15");
  Decimal el_emergency_pct = decimal_from("0.10");
  Decimal projection_maint_rate = decimal_from("0.50");
  // Open-risk cap and AVWAP gate.
  Decimal open_risk_cap_pct = decimal_from("0.04");
  bool avwap_gate_enabled = true;
  Decimal avwap_band_width = decimal_from("0.10");
  Decimal avwap_line_cap = decimal_from("0.045");
  Decimal avwap_tail_cap = decimal_from("0.035");
  Decimal avwap_drawdown_pct = decimal_from("0.15");
  std::int64_t avwap_seasoning = 126;
  // Profit protection (R = entry price - initial stop).
  bool conditional_profit_protection_enabled = true;
  Decimal pp_r_mult = decimal_from("2.0");
  Decimal pp_gain_pct = decimal_from("0.25");
  Decimal pp_trail_r = decimal_from("4.0");
  Decimal pp_trail_gain = decimal_from("0.50");
  std::int64_t pp_trail_days = 10;
  Decimal cpp_dd_trigger = decimal_from("0.10");
  std::int64_t cpp_mature_days = 30;
  Decimal cpp_mature_gain = decimal_from("0.20");
  bool adaptive_cpp_dd_enabled = true;
  Decimal adaptive_cpp_calm = decimal_from("0.10");
  Decimal adaptive_cpp_else = decimal_from("0.03");
  bool adaptive_trail_enabled = true;
  std::int64_t adaptive_trail_calm = 10;
  std::int64_t adaptive_trail_else = 7;
  // Winner extension, stop repair.
  bool winner_extension_enabled = true;  // on, unlike the exit rule's own configuration
  std::int64_t winner_extension_hard_max_days = WINNER_EXTENSION_HARD_MAX_DAYS;
  Decimal winner_extension_min_gain = decimal_from(WINNER_EXTENSION_MIN_GAIN);
  std::int64_t winner_extension_ma_window = WINNER_EXTENSION_MA_WINDOW;
  Decimal winner_extension_stop_buffer = decimal_from(WINNER_EXTENSION_STOP_BUFFER);
  bool auto_repair_missing_stop = true;
  // Extended-hours stop monitor.
  bool eth_stop_monitor_enabled = false;
  std::string eth_stop_mode = "alert_only";
  Decimal eth_max_spread_pct = decimal_from("0.010");
  Decimal eth_max_slippage_pct = decimal_from("0.015");
  Decimal eth_emergency_slippage_pct = decimal_from("0.015");
  std::int64_t eth_confirm_seconds = 45;
  std::int64_t eth_confirm_samples = 3;
  std::int64_t eth_max_quote_age_seconds = 5;
  Decimal eth_child_fraction = decimal_from("0.34");
  std::int64_t eth_max_child_attempts = 4;
  Decimal split_suspicion_fraction = decimal_from("0.60");
  std::int64_t eth_sample_seconds = 10;
  Decimal eth_bid_buffer_pct = decimal_from("0.0025");
  // Regular-hours stop failsafe.
  bool rth_failsafe_enabled = true;
  std::string rth_failsafe_mode = "market";
  std::int64_t rth_failsafe_sample_seconds = 10;
  std::int64_t rth_failsafe_confirm_seconds = 30;
  std::int64_t rth_failsafe_confirm_samples = 3;
  Decimal rth_failsafe_bid_buffer_pct = decimal_from("0.0025");
  // Entry risk rule (absent = off).
  std::optional<Decimal> max_initial_risk_pct;
  std::optional<Decimal> max_initial_risk_pct_if_stop_gt;
  std::optional<Decimal> risk_scale_by_stop_width;
  // AVWAP load day.
  bool avwap_load_enabled = false;
  Decimal avwap_load_band = decimal_from("0.15");
  std::string avwap_load_lines = "main,+1,-1";
  bool avwap_load_first_touch_only = true;
  bool avwap_load_exempt_regime_exits = true;

  bool operator==(const V13RiskRules&) const = default;
};

// The persistent state of the drawdown governor and the cash-flow detection; every field
// is text as stored in risk_state.json.
struct V13RiskState {
  std::string day_start_equity = "0";
  std::string week_start_equity = "0";
  std::string week_peak_equity = "0";
  std::string current_risk_mode = "normal";
  std::string cooldown_until;
  std::string next_day_risk_budget_pct;
  std::string week_key;
  std::string last_updated;
  std::string recent_equity;
  std::string pending_stop_cancels;
  std::string weekly_book_index;
  std::string prior_gpv;
  std::string book_index_prev;
  std::string book_last_session;
  std::string weekly_gate_tier;
  std::string risk_episode_anchor;
  std::string flow_cash_snapshot;
  std::string flow_snapshot_date;
  std::string flow_nlv_snapshot;
  std::string flow_trade_cash_by_day;
  std::string flow_rebase_log;
  std::string flow_fx_ledgers;

  bool operator==(const V13RiskState&) const = default;
};

// The 22 fields of V13RiskState in declaration order, for the file's reader and writer.
struct RiskStateField {
  std::string_view key;
  std::string V13RiskState::*member;
};
extern const RiskStateField RISK_STATE_FIELDS[22];

// The day's risk verdict of the governor.
struct V13RiskAssessment {
  std::string mode;
  Decimal risk_budget_pct;
  std::int64_t max_new_entries = 0;
  bool allow_new_entries = false;
  bool exits_only = false;
  Decimal weekly_drawdown;
  Decimal daily_drawdown;
  std::vector<std::string> reasons;
  std::string nlv_tier = "normal";
  Decimal book_dd{0};
  std::string book_tier = "normal";
  std::string final_tier = "normal";
  std::string exposure_basis;
  bool no_gross_expansion = false;
  std::optional<Decimal> trim_to_gross_leverage;
  Decimal friday_weekly_dd{0};
  Decimal episode_anchor_nlv{0};
  Decimal episode_dd{0};
  std::int64_t weekly_gate_tier_before = 0;
  std::int64_t weekly_gate_tier_after = 0;

  bool operator==(const V13RiskAssessment&) const = default;
};

// One position under management: one row of managed_positions.json.
struct V13ManagedPosition {
  std::string symbol;
  std::int64_t quantity = 0;
  std::string entry_date;
  std::string entry_price;
  std::string zone_id;
  std::string zone_low;
  std::string zone_high;
  std::string zone_center;
  std::string structural_stop;
  std::string initial_stop;
  std::string risk_budget_pct = "0.0075";
  std::string risk_dollars_at_entry;
  std::string stop_order_id;
  std::string stop_status = "unknown";
  std::string last_stop_check_at;
  std::string status = "open";
  std::string eth_exit_state;
  std::string notes;
  std::string entry_path;
  // Under a stop typed in TWS (stop_order_id "0"), which the API cannot change: the bot's own
  // stop for the shares that stop leaves uncovered. Empty otherwise, and then not stored.
  std::string gap_stop_order_id;

  // The version-1 form the exit rule takes.
  ManagedPosition as_v1() const;
  bool operator==(const V13ManagedPosition&) const = default;
};

// One row of a stop-check result.
struct V13StopCheck {
  std::string symbol;
  std::string action;  // CHECK, SKIP, ALERT, SELL, OK, REPAIR, REMOVE, ERROR
  bool approved = false;
  std::string reason;
  std::int64_t quantity = 0;
  std::optional<Decimal> stop_price;
  std::optional<Decimal> reference_price;
  std::string order_id;

  bool operator==(const V13StopCheck&) const = default;
};

// One week's paths of the engine.
struct V13Paths {
  fs::path week_dir;
  fs::path watchlist_path;
  fs::path zones_dir;
  fs::path data_dir;
  fs::path state_path;
  fs::path risk_state_path;
  fs::path report_dir;
  fs::path log_dir;
  fs::path gui_events_path;

  bool operator==(const V13Paths&) const = default;
};

struct V13Config {
  V13Paths paths;
  V1Limits limits;
  V13RiskRules risk_rules;
  // Eastern wall-clock times of day, as the time since midnight.
  std::chrono::seconds decision_time = std::chrono::hours(15) + std::chrono::minutes(55);
  std::chrono::seconds order_window_start = std::chrono::hours(15) + std::chrono::minutes(55);
  std::chrono::seconds order_window_end =
      std::chrono::hours(15) + std::chrono::minutes(59) + std::chrono::seconds(59);
  std::int64_t max_hold_trading_days = 60;
  bool close_unmanaged_on_market_exit = false;
  bool use_futures_regime = false;

  bool operator==(const V13Config&) const = default;
};

// The excess-liquidity mode of a ratio ExcessLiquidity / NetLiquidation; each threshold is
// tested strictly below, from the most severe down.
std::string classify_el_mode(const Decimal& el_ratio, const V13RiskRules& rules);

}  // namespace orvik::live

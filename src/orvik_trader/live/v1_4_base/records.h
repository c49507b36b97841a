#pragma once
// The strategy's shared records: account and sizing limits, one week's version-1 paths,
// the decision-time configuration, the day's candle and market regime, the version-1 form
// of a managed position and one decision row. Plain values; a changed record is a copy
// with fields replaced (the engine refreshes V1Limits from the broker every cycle).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "orvik_trader/clock.h"
#include "orvik_trader/decimal.h"

namespace orvik::live {

namespace fs = std::filesystem;

// The zone of every strategy date and wall-clock time ("America/New_York").
const date::time_zone* market_tz();

// Shares per volume unit of the broker's stock bars: bar volumes are multiplied by it.
inline const Decimal IBKR_US_STOCK_VOLUME_LOT{100};
inline const std::set<std::string, std::less<>> TRADABLE_ROLES{"support"};
inline const std::set<std::string, std::less<>> TRADABLE_ZONE_TYPES{"support", "range_low", "breakout_zone",
                                                                    "flipped_resistance"};
inline const std::set<std::string, std::less<>> TRADABLE_STATUSES{"active", "flipped"};
// (The account-value currency, "USD", is broker::ACCOUNT_VALUE_CURRENCY of the broker helpers.)
// Name of the fixed version-1 week folder under the weeks folder.
inline constexpr std::string_view DEFAULT_WEEK_NAME = "May 25, 2026 week";

// The weeks folder joined with DEFAULT_WEEK_NAME (follows ORVIK_TRADER_DATA at each call).
fs::path default_week_dir();

struct V1Limits {
  Decimal account_equity{18484};
  std::int64_t max_open_positions = 7;
  std::int64_t max_new_entries_per_day = 4;
  Decimal max_gross_exposure_pct = decimal_from("0.98");
  Decimal max_position_notional_pct = decimal_from("0.15");
  Decimal max_position_notional{0};  // 0: no fixed cap
  Decimal min_position_notional{500};
  Decimal risk_budget_pct = decimal_from("0.0075");
  Decimal buy_limit_offset_pct = decimal_from("0.0025");
  Decimal sell_limit_offset_pct = decimal_from("0.0025");
  Decimal max_spread_pct = decimal_from("0.015");
  Decimal max_signal_price_drift_pct = decimal_from("0.01");
  Decimal cash_reserve_pct = decimal_from("0.02");
  std::optional<Decimal> total_cash_value;
  std::optional<Decimal> gross_position_value;
  Decimal starting_managed_gross_exposure{0};
  Decimal unmanaged_gross_exposure{0};

  // Derived on every read, each rounded to cents with ties to even (not through money()).
  Decimal max_gross_exposure() const;
  Decimal cash_reserve_dollars() const;
  Decimal max_position_notional_cap() const;
  Decimal risk_budget_dollars() const;

  bool operator==(const V1Limits&) const = default;
};

struct V1Paths {
  fs::path week_dir = default_week_dir();
  fs::path watchlist_path = default_week_dir() / "01_active_watchlist" /
                            "paper_trade_symbols_active_2026-05-26_to_2026-05-29_STRICT.txt";
  fs::path zones_dir = default_week_dir() / "02_balanced_1d_zones";
  fs::path data_dir = default_data_dir();
  fs::path state_path = default_week_dir() / "05_live_paper_trader_v1" / "state" / "managed_positions.json";
  fs::path report_dir = default_week_dir() / "05_live_paper_trader_v1" / "reports";
  fs::path log_dir = default_week_dir() / "05_live_paper_trader_v1" / "logs";

  // The data folder joined with "project-materials/data".
  static fs::path default_data_dir();
  bool operator==(const V1Paths&) const = default;
};

// The winner-extension limits, one declaration for the exit rule's configuration and the
// V1.4 risk rules. The switch differs on purpose: the exit rule's own configuration leaves
// the extension off, the V1.4 rules turn it on, and the engine copies the rules' five
// values into the configuration it builds for each exit decision.
inline constexpr std::int64_t WINNER_EXTENSION_HARD_MAX_DAYS = 120;
inline constexpr std::string_view WINNER_EXTENSION_MIN_GAIN = "0.10";
inline constexpr std::int64_t WINNER_EXTENSION_MA_WINDOW = 20;
inline constexpr std::string_view WINNER_EXTENSION_STOP_BUFFER = "0.05";

struct V1Config {
  V1Paths paths;
  V1Limits limits;
  // Eastern wall-clock times of day, as the time since midnight.
  std::chrono::seconds decision_time = std::chrono::hours(15) + std::chrono::minutes(55);
  std::chrono::seconds order_window_start = std::chrono::hours(15) + std::chrono::minutes(55);
  std::chrono::seconds order_window_end = std::chrono::hours(15) + std::chrono::minutes(59) + std::chrono::seconds(59);
  std::int64_t max_hold_trading_days = 60;
  bool winner_extension_enabled = false;  // off here; the V1.4 rules turn it on
  std::int64_t winner_extension_hard_max_days = WINNER_EXTENSION_HARD_MAX_DAYS;
  Decimal winner_extension_min_gain = decimal_from(WINNER_EXTENSION_MIN_GAIN);
  std::int64_t winner_extension_ma_window = WINNER_EXTENSION_MA_WINDOW;
  Decimal winner_extension_stop_buffer = decimal_from(WINNER_EXTENSION_STOP_BUFFER);
  bool close_unmanaged_on_market_exit = false;
  bool zone_rebuild_enabled = true;

  bool operator==(const V1Config&) const = default;
};

// One symbol's session bar. A non-empty data_warning means the data is stale or was
// substituted; every decision priced off the candle must carry it along.
struct DailyCandle {
  std::string symbol;
  date::year_month_day session_date{};
  Decimal open;
  Decimal high;
  Decimal low;
  Decimal close;
  Decimal volume{0};
  std::string source = "unknown";
  std::string data_warning;

  bool operator==(const DailyCandle&) const = default;
};

struct MarketRegimeSnapshot {
  date::year_month_day session_date{};
  std::string risk_label;          // "risk_on", "risk_off", "mixed"
  std::string market_trend_label;  // "uptrend", "downtrend", "range"
  std::string volatility_label;    // "compressed", "normal", "expanded"
  std::string composite_regime_label;
  double market_trend_score = 0.0;
  double qqq_spy_relative_20d = 0.0;
  std::string data_quality_flag = "ok";
  bool allowed_for_entries = true;

  // Held positions must be sold: risk off or a downtrend.
  bool requires_exit() const;
  bool operator==(const MarketRegimeSnapshot&) const = default;
};

// The version-1 position form the exit rule takes; prices are decimal texts as money()
// writes them.
struct ManagedPosition {
  std::string symbol;
  std::int64_t quantity = 0;
  std::string entry_date;  // YYYY-MM-DD
  std::string entry_price;
  std::string zone_id;
  std::string zone_low;
  std::string zone_high;
  std::string zone_center;
  std::string status = "open";
  std::string notes;
  std::string structural_stop = "0";  // "0": no stop

  bool operator==(const ManagedPosition&) const = default;
};

struct SignalDecision {
  SignalDecision() = default;
  // In field order, as the engine builds it (symbol, action, approved, reason, ...).
  SignalDecision(std::string symbol, std::string action, bool approved, std::string reason,
                 std::int64_t quantity = 0, std::optional<Decimal> reference_price = std::nullopt,
                 std::optional<Decimal> limit_price = std::nullopt, std::optional<std::string> zone_id = std::nullopt,
                 std::optional<Decimal> zone_low = std::nullopt, std::optional<Decimal> zone_high = std::nullopt,
                 std::optional<Decimal> zone_center = std::nullopt)
      : symbol(std::move(symbol)),
        action(std::move(action)),
        approved(approved),
        reason(std::move(reason)),
        quantity(quantity),
        reference_price(std::move(reference_price)),
        limit_price(std::move(limit_price)),
        zone_id(std::move(zone_id)),
        zone_low(std::move(zone_low)),
        zone_high(std::move(zone_high)),
        zone_center(std::move(zone_center)) {}

  std::string symbol;
  std::string action;  // "BUY", "SELL", "HOLD", "SKIP"
  bool approved = false;
  std::string reason;  // several reasons joined by "; "
  std::int64_t quantity = 0;
  std::optional<Decimal> reference_price;
  std::optional<Decimal> limit_price;
  std::optional<std::string> zone_id;
  std::optional<Decimal> zone_low;
  std::optional<Decimal> zone_high;
  std::optional<Decimal> zone_center;

  bool operator==(const SignalDecision&) const = default;
};

}  // namespace orvik::live

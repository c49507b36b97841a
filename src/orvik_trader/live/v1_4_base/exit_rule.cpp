/*
 * Decides whether a held position is sold at the session's close. build_exit_decision gathers the
 * reasons that apply, and only an empty list yields a HOLD. The time held is counted from rows of
 * the price history, so the session counts only if the history already has its row. The winner
 * extension can lift the holding limit alone; a zone, risk or trend reason still sells.
 */
#include "orvik_trader/live/v1_4_base/exit_rule.h"

#include <fmt/format.h>

#include "orvik_trader/error.h"

namespace orvik::live {

std::int64_t trading_days_held(const DailyPriceTable& history, std::string_view entry_date,
                               date::year_month_day session_date) {
  const auto entry = parse_iso_date(entry_date);
  if (!entry) throw ValueError(fmt::format("time data '{}' does not match format '%Y-%m-%d'", entry_date));
  const materials::DateTime from{date::sys_days{*entry}};
  const materials::DateTime to{date::sys_days{session_date}};
  std::int64_t held = 0;
  for (const materials::PriceBar& row : history.rows) {
    // The entry day counts as day one: entered on Monday and checked on Wednesday, with a row for
    // each day, gives 3.
    if (row.date >= from && row.date <= to) ++held;
  }
  return held;
}

std::optional<Decimal> trailing_close_mean(const DailyPriceTable& history, date::year_month_day session_date,
                                           std::int64_t window) {
  // Stops a negative window from turning into a huge unsigned number and a zero window from
  // reaching the division.
  if (window <= 0) return std::nullopt;
  const materials::DateTime to{date::sys_days{session_date}};
  std::vector<double> closes;
  for (const materials::PriceBar& row : history.rows) {
    // Closes are gathered in table order and the tail is averaged, so the rows must be in
    // ascending date order for the tail to be the latest sessions.
    if (row.date <= to) closes.push_back(row.close);
  }
  if (closes.size() < static_cast<std::size_t>(window)) return std::nullopt;
  Decimal sum{0};
  // With five closes and a window of 3 this sums indexes 2, 3 and 4.
  for (std::size_t i = closes.size() - static_cast<std::size_t>(window); i < closes.size(); ++i) {
    sum += decimal_from(closes[i]);
  }
  return sum / Decimal(static_cast<long long>(window));
}

bool winner_extension_holds(const ManagedPosition& position, const DailyCandle& candle,
                            const DailyPriceTable& history, const V1Config& config) {
  const auto entry = Decimal::parse(position.entry_price);
  // An entry price that is no number or not above zero declines the extension, and it keeps the
  // division below from dividing by zero.
  if (!entry || !(*entry > Decimal(0))) return false;
  const Decimal gain = (candle.close - *entry) / *entry;
  // The comparison is strict: bought at 100 and closing at 110 is a gain of 0.1, which does not
  // pass a minimum of 0.1.
  if (!(gain > config.winner_extension_min_gain)) return false;
  const auto mean = trailing_close_mean(history, candle.session_date, config.winner_extension_ma_window);
  if (!mean || !(candle.close > *mean)) return false;
  // A stop that does not parse becomes 0, and a stop of 0 skips this test. With a stop of 100 and
  // a buffer of 0.02 the close must be at least 102.
  const Decimal stop = Decimal::parse(position.structural_stop).value_or(Decimal(0));
  if (stop > Decimal(0) && !(candle.close >= stop * (Decimal(1) + config.winner_extension_stop_buffer))) {
    return false;
  }
  return true;
}

SignalDecision build_exit_decision(const ManagedPosition& position, const DailyCandle& candle,
                                   const MarketRegimeSnapshot& regime, const DailyPriceTable& history,
                                   const V1Config& config) {
  // Converted before any rule is checked, so a bad zone price throws even when the outcome would
  // have been a HOLD.
  const Decimal zone_low = decimal_from(position.zone_low);
  const Decimal zone_high = decimal_from(position.zone_high);
  const Decimal zone_center = decimal_from(position.zone_center);
  const std::int64_t held = trading_days_held(history, position.entry_date, candle.session_date);

  std::vector<std::string> reasons;
  if (candle.close < zone_low) reasons.emplace_back(REASON_CLOSE_BELOW_ZONE);
  if (regime.risk_label == "risk_off") reasons.emplace_back(REASON_MARKET_RISK_OFF);
  if (regime.market_trend_label == "downtrend") reasons.emplace_back(REASON_MARKET_DOWNTREND);
  if (held >= config.max_hold_trading_days) {
    if (config.winner_extension_enabled) {
      // The cap is tested first so that no winner outlasts it. With a limit of 10 and a cap of 20,
      // days 10 to 19 depend on the extension test and day 20 sells regardless. The cap is not
      // looked at before the normal limit is reached.
      if (held >= config.winner_extension_hard_max_days) {
        reasons.push_back(
            fmt::format("max hold {} trading days (winner-extension cap)", config.winner_extension_hard_max_days));
      } else if (!winner_extension_holds(position, candle, history, config)) {
        reasons.push_back(
            fmt::format("max hold {} trading days (winner-extension declined)", config.max_hold_trading_days));
      }
    } else {
      reasons.push_back(fmt::format("max hold {} trading days", config.max_hold_trading_days));
    }
  }
  if (reasons.empty()) {
    SignalDecision hold{position.symbol, "HOLD", false, std::string(REASON_NO_EXIT)};
    hold.reference_price = candle.close;
    return hold;
  }
  // A sell priced off stale or substituted data says so where the investor reads it.
  if (!candle.data_warning.empty()) reasons.push_back("DATA WARNING: " + candle.data_warning);
  SignalDecision sell{position.symbol, "SELL", true, fmt::format("{}", fmt::join(reasons, "; "))};
  sell.quantity = position.quantity;
  sell.reference_price = candle.close;
  // The limit is set below the close by the offset: a close of 100 with an offset of 0.01 gives
  // 99.
  sell.limit_price = money(candle.close * (Decimal(1) - config.limits.sell_limit_offset_pct));
  sell.zone_id = position.zone_id;
  sell.zone_low = zone_low;
  sell.zone_high = zone_high;
  sell.zone_center = zone_center;
  return sell;
}

}  // namespace orvik::live

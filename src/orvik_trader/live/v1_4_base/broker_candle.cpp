/*
 * Folds one session of intraday bars into a single daily candle. The bars are grouped by date, one
 * day is chosen and sorted by time, bars after the cutoff are dropped, and what remains is reduced
 * to open, high, low, close and volume. Doubts about the session or the age of the data do not
 * stop the work: they gather in one warning string that ends up in data_warning. Only an empty
 * input or a cutoff that leaves no bar throws.
 */
#include "orvik_trader/live/v1_4_base/broker_candle.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "orvik_trader/broker/helpers.h"
#include "orvik_trader/error.h"

namespace orvik::live {

namespace {

// The date comes from the zone the bar's own timestamp carries, so the grouping is Eastern only as
// long as the bars are stamped in that zone.
date::year_month_day eastern_day(const HistoricalBar& bar) {
  return date::year_month_day{date::floor<date::days>(bar.timestamp.get_local_time())};
}

// "2026-06-01 15:55:00 EDT"
std::string stamp_text(SysTime t) {
  // Flooring to whole seconds keeps %T from printing a fraction.
  const date::zoned_time<std::chrono::seconds> z(market_tz(), std::chrono::floor<std::chrono::seconds>(t));
  return date::format("%F %T %Z", z);
}

}  // namespace

DailyCandle make_candle_from_ibkr_bars(std::string_view symbol, const std::vector<HistoricalBar>& bars,
                                       std::optional<date::year_month_day> session_date,
                                       std::optional<std::chrono::seconds> cutoff,
                                       std::optional<long long> staleness_threshold_minutes, Clock& clock) {
  if (bars.empty()) throw ValueError(fmt::format("No IBKR bars returned for {}", symbol));
  // The map is ordered by date, which makes its last key the latest session. It holds pointers
  // into `bars`, so they are good only for the length of this call.
  std::map<date::year_month_day, std::vector<const HistoricalBar*>> by_day;
  for (const HistoricalBar& b : bars) by_day[eastern_day(b)].push_back(&b);
  const date::year_month_day latest = by_day.rbegin()->first;
  date::year_month_day selected = session_date.value_or(latest);
  bool substituted = false;
  if (session_date && !by_day.contains(*session_date)) {
    selected = latest;
    substituted = true;
  }
  // `selected` is a key of the map on both paths, so operator[] finds a filled day here and does
  // not insert an empty one.
  std::vector<const HistoricalBar*> day = by_day[selected];
  // The open is taken from the front and the close from the back, so the day must be in time
  // order. Bars with equal stamps keep their input order.
  std::stable_sort(day.begin(), day.end(), [](const HistoricalBar* a, const HistoricalBar* b) {
    return a->timestamp.get_sys_time() < b->timestamp.get_sys_time();
  });

  const date::year_month_day today = eastern_date(clock.utc_now());
  std::string warning;
  if (substituted) {
    warning = fmt::format(
        "IBKR returned NO bars for the requested session for {}; substituted {}. An absent named session is a "
        "data outage, not a silent shrug.",
        symbol, iso_date(selected));
  } else if (!session_date && selected != today) {
    warning = fmt::format(
        "IBKR intraday data for {} is a WHOLE SESSION stale: the latest bars are from {}, but the current ET "
        "session is {}. A decision priced off these bars would be using yesterday's market.",
        symbol, iso_date(selected), iso_date(today));
  }

  if (cutoff) {
    // The cutoff is added to local midnight before the conversion, so it stays a wall-clock time
    // on days when the clocks change: 57300 seconds is 15:55. After a substitution it applies to
    // the substituted day.
    const SysTime cut = from_eastern(date::local_seconds{date::local_days{selected}.time_since_epoch()} + *cutoff);
    std::erase_if(day, [&](const HistoricalBar* b) { return b->timestamp.get_sys_time() > cut; });
    if (day.empty()) {
      throw broker::MarketDataUnavailable(
          fmt::format("No IBKR intraday bars for {} at or before {}.", symbol, stamp_text(cut)));
    }
    if (staleness_threshold_minutes) {
      const SysTime last = day.back()->timestamp.get_sys_time();
      // Minutes are kept fractional: a last bar at 15:39:30 against a 15:55 cutoff is 15.5 minutes
      // old and passes a threshold of 15, while one exactly 15 minutes old does not.
      const double stale_minutes = std::chrono::duration<double, std::ratio<60>>(cut - last).count();
      if (stale_minutes > static_cast<double>(*staleness_threshold_minutes)) {
        if (!warning.empty()) warning += " ";
        warning += fmt::format(
            "IBKR intraday data for {} is stale/delayed. Latest selected bar timestamp is {}; decision cutoff is {}; "
            "configured staleness warning threshold is {} minute(s).",
            symbol, stamp_text(last), stamp_text(cut), *staleness_threshold_minutes);
      }
    }
  }

  DailyCandle c;
  c.symbol = std::string(symbol);
  c.session_date = selected;
  // At least one bar is left here. High and low start from the first bar, since a low starting at
  // zero would never rise to a real price.
  c.open = day.front()->open;
  c.high = day.front()->high;
  c.low = day.front()->low;
  Decimal volume{0};
  for (const HistoricalBar* b : day) {
    if (b->high > c.high) c.high = b->high;
    if (b->low < c.low) c.low = b->low;
    volume += b->volume;
  }
  c.close = day.back()->close;
  c.volume = volume * IBKR_US_STOCK_VOLUME_LOT;
  // The label names the last bar used, so a last bar at 15:54 gives
  // "ibkr_intraday_rth_latest_15:54".
  const auto last_local = day.back()->timestamp.get_local_time();
  c.source = "ibkr_intraday_rth_latest_" +
             date::format("%H:%M", std::chrono::floor<std::chrono::minutes>(last_local));
  c.data_warning = std::move(warning);
  return c;
}

}  // namespace orvik::live

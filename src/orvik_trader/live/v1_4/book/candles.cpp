/*
 * Builds the market inputs of a trading decision: one candle per symbol, the regime that allows or
 * blocks entries, and the list of session dates. load_candles produces the map that the other two
 * functions take. The regime is built from stored daily history with the day's candle appended,
 * first for SPY and QQQ and then, if configured, for the futures pair. Failure is handled by
 * importance: SPY and QQQ problems are raised, while futures problems are reported and the SPY/QQQ
 * answer stands.
 */
#include "orvik_trader/live/v1_4/book/candles.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "orvik_trader/error.h"
#include "orvik_trader/live/v1_4/sessions/maintenance_paths.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "orvik_trader/live/v1_4_base/broker_candle.h"
#include "orvik_trader/live/v1_4_base/price_files.h"
#include "orvik_trader/live/v1_4_base/regime.h"

namespace orvik::live {

namespace {

// The tolerance is written out here as text, so it must be kept in step with
// PAPER_DELAYED_STALENESS_MINUTES.
constexpr std::string_view PAPER_DELAYED_NOTICE =
    "PAPER MODE: delayed-data tolerance active (20 min). Decisions may price off ~15-minute-old bars: fine for paper, "
    "not how live behaves. Before going live, subscribe in IBKR Account Management to US Securities Snapshot and "
    "Futures Value Bundle (the non-professional base); NYSE (Network A/CTA); NYSE American, BATS, ARCA, IEX, and "
    "Regional Exchanges (Network B), which covers SPY; NASDAQ (Network C/UTP), which covers QQQ. Paper accepts "
    "delayed data by default; ORVIK_PAPER_TRIAL_DELAYED=0 in orvik.env forces real-time data in paper. Live accounts "
    "NEVER trade on delayed data.";

// Needed because load_candles may leave a symbol out after a failed broker load. Raising here
// stops a regime from being built without the day's candle.
const DailyCandle& required_candle(const std::map<std::string, DailyCandle>& candles, const std::string& symbol) {
  const auto it = candles.find(symbol);
  if (it == candles.end()) throw Error("no " + symbol + " candle for the market regime", "KeyError");
  return it->second;
}

DailyPriceTable regime_history(const V13Config& config, std::string_view symbol) {
  return load_daily_price_csv(historical_daily_path(config.paths.data_dir, symbol), symbol);
}

}  // namespace

std::map<std::string, DailyCandle> load_candles(const V13Config& config, const std::vector<std::string>& symbols,
                                                bool use_ibkr, broker::IBKRBroker* broker,
                                                const std::optional<Date>& session_date, const Status& say,
                                                Clock& clock) {
  std::map<std::string, DailyCandle> out;
  // Both conditions are needed: a caller that asks for broker data but passes no broker gets the
  // price files instead.
  if (use_ibkr && broker != nullptr) {
    const bool delayed = broker->paper_trial_delayed_active();
    // The wider limit applies only while the broker reports its delayed paper mode as active;
    // otherwise bars are held to the 2-minute limit.
    const long long staleness = delayed ? PAPER_DELAYED_STALENESS_MINUTES : CANDLE_STALENESS_MINUTES;
    if (delayed) orvik::say(say, PAPER_DELAYED_NOTICE);
    for (const std::string& symbol : symbols) {
      // The try sits inside the loop so that one symbol's failure costs only that symbol. Callers
      // must therefore look a symbol up before using it.
      try {
        orvik::say(say, fmt::format("Pulling 1-minute regular-hours bars for {}.", symbol));
        broker::IBKRBroker::HistoricalRequest request;
        request.symbol = symbol;
        request.duration = "2 D";
        request.bar_size = "1 min";
        request.use_regular_trading_hours = true;
        const auto bars = broker->historical_bars(request);
        out[symbol] = make_candle_from_ibkr_bars(symbol, bars, session_date, config.decision_time, staleness, clock);
      } catch (const std::exception& e) {
        orvik::say(say, fmt::format("WARNING: IBKR candle load FAILED for {} ({}: {}); skipping this symbol this cycle.",
                                    symbol, error_kind(e), e.what()));
      }
    }
    return out;
  }
  for (const std::string& symbol : symbols) {
    const std::filesystem::path week_file = _source_price_csv_path(config, symbol);
    std::error_code ec;
    // The error_code form doesn't throw, so a path that can't be checked counts as absent and the
    // regime history is used.
    const std::filesystem::path path = std::filesystem::exists(week_file, ec)
                                           ? week_file
                                           : historical_daily_path(config.paths.data_dir, symbol);
    out[symbol] = make_candle_from_daily_csv(path, symbol, session_date);
  }
  return out;
}

MarketRegimeSnapshot market_regime_with_optional_futures(const V13Config& config, const Date& active_date,
                                                         const std::map<std::string, DailyCandle>& candles,
                                                         Clock& clock, const Status& say) {
  // SPY and QQQ are handled outside the try below, so a missing candle or unreadable history
  // reaches the caller instead of yielding a regime built on partial data.
  const DailyPriceTable spy = append_synthetic_candle(regime_history(config, "SPY"), required_candle(candles, "SPY"));
  const DailyPriceTable qqq = append_synthetic_candle(regime_history(config, "QQQ"), required_candle(candles, "QQQ"));
  const MarketRegimeSnapshot base = build_market_regime(spy, qqq, active_date);
  if (!config.use_futures_regime) return base;
  try {
    DailyPriceTable es = regime_history(config, "ES");
    DailyPriceTable nq = regime_history(config, "NQ");
    // Unlike SPY and QQQ, a futures candle is optional: without one the regime rests on the stored
    // history alone.
    if (auto it = candles.find("ES"); it != candles.end()) es = append_synthetic_candle(es, it->second);
    if (auto it = candles.find("NQ"); it != candles.end()) nq = append_synthetic_candle(nq, it->second);
    const MarketRegimeSnapshot futures = build_market_regime(es, nq, active_date);
    orvik::say(say, "V1.4 futures regime (/ES+/NQ): " + futures.composite_regime_label +
                        "; SPY/QQQ: " + base.composite_regime_label);
    // Either label is enough. A futures trend of "downtrend" blocks entries even when the risk
    // label is not "risk_off".
    const bool bearish = futures.market_trend_label == "downtrend" || futures.risk_label == "risk_off";
    MarketRegimeSnapshot result = base;
    // Futures can only take permission away. If SPY/QQQ already block entries, nothing is
    // overridden and no alert is sent, and a bullish futures regime never turns a blocked base
    // into an allowed one.
    if (bearish && base.allowed_for_entries) {
      orvik::say(say, "V1.4 /ES or /NQ is bearish — overriding SPY/QQQ: entries blocked.");
      emit_event(config, clock, "risk_alert", "Futures bearish override: entries blocked",
                 json{{"source", "futures_regime"}});
      result.allowed_for_entries = false;
      result.data_quality_flag = "futures_override_bearish";
      return result;
    }
    orvik::say(say, "V1.4 /ES /NQ loaded and agree with SPY/QQQ regime.");
    result.data_quality_flag = "futures_confirmed";
    return result;
  } catch (const Error& e) {
    // The kind changes only the wording, so that absent futures files read as a plain notice; both
    // cases return the SPY/QQQ regime unchanged.
    if (e.kind() == "FileNotFoundError")
      orvik::say(say, "V1.4 /ES /NQ daily data not found in regime folder; using SPY/QQQ only.");
    else
      orvik::say(say, fmt::format("V1.4 futures regime load failed ({}); using SPY/QQQ only.", e.what()));
    return base;
  } catch (const std::exception& e) {
    orvik::say(say, fmt::format("V1.4 futures regime load failed ({}); using SPY/QQQ only.", e.what()));
    return base;
  }
}

std::vector<Date> risk_state_session_dates(const V13Config& config, const std::map<std::string, DailyCandle>& candles) {
  // The set sorts the dates and removes repeats: history for the 3rd and 4th plus two candles of
  // the 4th gives two dates, not four.
  std::set<Date> dates;
  try {
    for (const auto& row : regime_history(config, "SPY").rows)
      dates.insert(Date{date::floor<date::days>(row.date)});
  } catch (...) {
    // Drops dates gathered before the failure, so the result never mixes part of the history with
    // the candle dates.
    dates.clear();
  }
  for (const auto& [symbol, candle] : candles) dates.insert(candle.session_date);
  return {dates.begin(), dates.end()};
}

}  // namespace orvik::live

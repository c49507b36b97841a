/*
 * Reads margin figures in US dollars from an account summary and plans which whole positions to
 * sell when liquidity falls short. derive_excess_liquidity builds on the tag readers and turns to
 * a broker what-if when the tags do not suffice. The planner scores the open positions it can
 * price, sorts them from high to low and takes symbols until the projection meets the target.
 * Nothing here places a sale, and no state is kept between calls.
 */
#include "orvik_trader/live/v1_4/risk/excess_liquidity.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <fmt/format.h>

#include "orvik_trader/broker/helpers.h"
#include "orvik_trader/error.h"
#include "orvik_trader/live/v1_4/state/numbers.h"

namespace orvik::live {

namespace {

// The order states that prove a stop works at the broker, and the book's mark for an
// existing broker stop it adopted after confirming it.
bool confirmed_stop_status(std::string status) {
  for (char& c : status) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return status == "active" || status == "submitted" || status == "presubmitted" || status == "pendingsubmit" ||
         status == "linked";
}

// Treats a zero, negative or non-finite amount like a missing one, so a what-if reply without a
// real margin sends the caller on to its next source.
std::optional<Decimal> positive_or_none(const std::optional<Decimal>& v) {
  if (v && v->is_finite() && *v > Decimal(0)) return v;
  return std::nullopt;
}

// Text that does not read becomes 0, which the scoring takes as no stop or zone level and the loss
// calculation as no entry price.
Decimal text_or_zero(const std::string& text) {
  const Decimal d = decimal_text(text, Decimal(0));
  return d.is_finite() ? d : Decimal(0);
}

}  // namespace

std::optional<Decimal> account_excess_liquidity(const std::vector<AccountValue>& summary) {
  return broker::account_value_in_usd(summary, "ExcessLiquidity");
}

std::optional<Decimal> account_maint_margin(const std::vector<AccountValue>& summary) {
  if (auto v = broker::account_value_in_usd(summary, "MaintMarginReq")) return v;
  return broker::account_value_in_usd(summary, "FullMaintMarginReq");
}

std::optional<Decimal> account_equity_with_loan(const std::vector<AccountValue>& summary) {
  return broker::account_value_in_usd(summary, "EquityWithLoanValue");
}

// The first NetLiquidation row with a real currency names the base. Dollars pass through
// unchanged; otherwise the rate is base units per dollar, so 1000 at a rate of 1.25 gives 800. A
// missing or non-positive rate gives none, since an unconverted amount would pass for dollars.
std::optional<Decimal> _base_to_usd(const std::vector<AccountValue>& summary, const std::optional<Decimal>& base_value) {
  if (!base_value) return std::nullopt;
  std::string base;
  for (const auto& row : summary)
    if (row.tag == "NetLiquidation" && !row.currency.empty() && row.currency != "BASE") {
      base = row.currency;
      break;
    }
  if (base == "USD") return base_value;
  const auto rate = broker::account_usd_exchange_rate_to_base(summary);
  if (!rate || !(*rate > Decimal(0))) return std::nullopt;
  return *base_value / *rate;
}

// An exception while reading the summary ends the search with an empty result; the what-if is not
// tried then.
DerivedExcessLiquidity derive_excess_liquidity(const std::vector<AccountValue>& summary, broker::IBKRBroker* broker,
                                               const std::optional<Decimal>& net_liquidation, bool use_ibkr,
                                               const Status& say, const std::string& reference_symbol) noexcept {
  try {
    if (auto full = broker::account_value_in_usd(summary, "FullExcessLiquidity"))
      return {money(*full), "FullExcessLiquidity tag"};
    std::optional<Decimal> ewl = account_equity_with_loan(summary);
    if (!ewl) ewl = net_liquidation;
    if (auto maint = account_maint_margin(summary); maint && ewl)
      return {money(*ewl - *maint), "EquityWithLoan - MaintMarginReq (summary)"};
  } catch (...) {
    return {};
  }
  if (use_ibkr && broker && net_liquidation) {
    try {
      broker::IBKRBroker::HistoricalRequest request;
      request.symbol = reference_symbol;
      request.duration = "1 D";
      request.bar_size = "1 hour";
      request.use_regular_trading_hours = true;
      const auto bars = broker->historical_bars(request);
      if (!bars.empty() && bars.back().close.is_finite() && bars.back().close > Decimal(0)) {
        // The margin after buying one share is close to the margin held now: net liquidation 50000
        // less 32000 gives 18000. The last close serves as the order price, hence the check above
        // that it is finite and positive.
        const auto reply = broker->whatif_order(reference_symbol, OrderSide::BUY, 1, money(bars.back().close));
        const auto after = positive_or_none(_base_to_usd(summary, decimal_or_none(json(reply.maint_margin_after))));
        if (after)
          return {money(*net_liquidation - *after), "what-if NetLiq - maintMarginAfter (1-share ~= current maint)"};
        // Fallback when the reply has no usable margin after the order; it is set against the
        // equity with loan of the same reply if that is positive.
        const auto before = positive_or_none(_base_to_usd(summary, decimal_or_none(json(reply.maint_margin_before))));
        if (before) {
          const auto ewl_before =
              positive_or_none(_base_to_usd(summary, decimal_or_none(json(reply.equity_with_loan_before))));
          const Decimal base = ewl_before ? *ewl_before : *net_liquidation;
          return {money(base - *before), "what-if EquityWithLoan - maintMarginBefore"};
        }
      }
    } catch (const std::exception& e) {
      orvik::say(say, fmt::format("V1.4 what-if ExcessLiquidity derivation failed ({}).", describe(e)));
    } catch (...) {
      orvik::say(say, "V1.4 what-if ExcessLiquidity derivation failed (unknown failure).");
    }
  }
  return {};
}

bool _has_confirmed_stop(const V13ManagedPosition& position) {
  return !position.stop_order_id.empty() && confirmed_stop_status(position.stop_status);
}

// The percentages are fractions: 0.05 margin, 0.20 notional and 0.10 loss add 15 + 40 + 10 = 65,
// and a missing stop lifts that to 1065. A stop or zone level of 0 counts as unknown and adds
// nothing.
Decimal trim_priority_score(bool has_confirmed_stop, const Decimal& price, const Decimal& structural_stop,
                            const Decimal& zone_low, const Decimal& maint_margin_pct, const Decimal& notional_pct,
                            const Decimal& unrealized_loss_pct, bool below_20d_ma, bool rs_negative) {
  Decimal score(0);
  if (!has_confirmed_stop) score += Decimal(1000);
  if (structural_stop > Decimal(0) && price <= structural_stop) score += Decimal(800);
  if (zone_low > Decimal(0) && price <= zone_low) score += Decimal(600);
  score += Decimal(300) * maint_margin_pct;
  score += Decimal(200) * notional_pct;
  score += Decimal(100) * unrealized_loss_pct;
  if (below_20d_ma) score += Decimal(50);
  if (rs_negative) score += Decimal(50);
  return score;
}

// Rows must run oldest first, as the last `window` closes are averaged. One non-finite close among
// them makes the result none.
std::optional<Decimal> _sma_close(const DailyPriceTable* history, std::size_t window) {
  try {
    if (!history || window == 0 || history->size() < window) return std::nullopt;
    double sum = 0.0;
    for (std::size_t i = history->size() - window; i < history->size(); ++i) sum += history->rows[i].close;
    const double mean = sum / static_cast<double>(window);
    if (!std::isfinite(mean)) return std::nullopt;
    return decimal_from(mean);
  } catch (...) {
    return std::nullopt;
  }
}

// A return over 20 rows needs 21 closes, hence `<=` where the average uses `<`. The test on the
// earlier close also rules out a division by zero.
std::optional<Decimal> _trailing_return(const DailyPriceTable* history, std::size_t window) {
  try {
    if (!history || history->size() <= window) return std::nullopt;
    const double last = history->rows.back().close;
    const double earlier = history->rows[history->size() - 1 - window].close;
    if (!(earlier > 0.0) || !std::isfinite(last)) return std::nullopt;
    return (decimal_from(last) - decimal_from(earlier)) / decimal_from(earlier);
  } catch (...) {
    return std::nullopt;
  }
}

TrimCandidate compute_trim_candidate(const V13ManagedPosition& position, const DailyCandle& candle,
                                     const DailyPriceTable* history, const DailyPriceTable* spy_history,
                                     const Decimal& net_liquidation, const Decimal& maint_rate) {
  const Decimal price = candle.close;
  const Decimal value = price * Decimal(static_cast<long long>(position.quantity));
  // Replacing a net liquidation not above 0 by 1 keeps the divisions defined; the ratios then
  // equal dollar amounts.
  const Decimal nlv = net_liquidation > Decimal(0) ? net_liquidation : Decimal(1);
  // An entry of 50 and a close of 45 give a loss of 0.10; a gain counts as 0. An empty entry price
  // is taken as the close and so shows no loss.
  Decimal entry = text_or_zero(position.entry_price);
  if (position.entry_price.empty()) entry = price;
  Decimal loss(0);
  if (entry > Decimal(0)) {
    loss = (entry - price) / entry;
    if (loss < Decimal(0)) loss = Decimal(0);
  }
  // Missing or short history leaves both trend flags false, so a lack of data adds no points.
  const auto sma = _sma_close(history, 20);
  const bool below_ma = sma && price < *sma;
  const auto own_return = _trailing_return(history, 20);
  const auto spy_return = _trailing_return(spy_history, 20);
  const bool weaker = own_return && spy_return && *own_return < *spy_return;
  const Decimal score = trim_priority_score(_has_confirmed_stop(position), price, text_or_zero(position.structural_stop),
                                            text_or_zero(position.zone_low), maint_rate * value / nlv, value / nlv,
                                            loss, below_ma, weaker);
  return {score, value};
}

TrimPlan select_trim_to_target_el(const std::vector<RankedTrim>& ranked, const Decimal& current_el,
                                  const Decimal& target_el, const Decimal& maint_rate) {
  TrimPlan plan{{}, current_el};
  for (const RankedTrim& r : ranked) {
    // At a rate of 0.25, from 1000 towards 5000, values of 12000 and 8000 lift the projection to
    // 4000 and then 6000, so both are chosen. Testing before each pick keeps the plan empty when
    // the target is already met. The list can run out first, so the caller has to compare
    // projected_el with the target.
    if (plan.projected_el >= target_el) break;
    plan.symbols.push_back(r.symbol);
    plan.projected_el += maint_rate * (r.value > Decimal(0) ? r.value : Decimal(0));
  }
  return plan;
}

TrimPlan plan_el_derisk_trim(const ManagedBook& open_positions, const CandleFor& candle_for,
                             const HistoryFor& history_for, const DailyPriceTable* spy_history,
                             const Decimal& net_liquidation, const Decimal& current_el, const Decimal& target_el,
                             const Decimal& maint_rate, const std::set<std::string>& exclude) {
  std::vector<RankedTrim> ranked;
  for (const auto& [symbol, position] : open_positions) {
    if (exclude.count(symbol)) continue;
    const std::optional<DailyCandle> candle = candle_for ? candle_for(symbol) : std::nullopt;
    // Without a usable price neither the score nor the freed liquidity can be known.
    if (!candle || !candle->close.is_finite() || !(candle->close > Decimal(0))) continue;
    const std::optional<DailyPriceTable> history = history_for ? history_for(symbol) : std::nullopt;
    const TrimCandidate c = compute_trim_candidate(position, *candle, history ? &*history : nullptr, spy_history,
                                                   net_liquidation, maint_rate);
    ranked.push_back({symbol, c.score, c.value});
  }
  // Equal scores keep the book's iteration order, which decides who is sold first on a tie.
  std::stable_sort(ranked.begin(), ranked.end(), [](const RankedTrim& a, const RankedTrim& b) { return a.score > b.score; });
  return select_trim_to_target_el(ranked, current_el, target_el, maint_rate);
}

}  // namespace orvik::live

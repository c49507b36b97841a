/*
 * Turns a candle, the account limits and the risk assessment into a buy, skip, sell or hold
 * verdict, and puts sells ahead of everything else. An entry passes the plain refusals first, then
 * gets a zone, a limit and a hard stop, a share count sized from the distance between those two
 * prices, and last a risk rule that may lower that count. An exit is decided by the base rule
 * through a converted configuration. Nothing is remembered between calls, so the caller must
 * supply the current book and the running count of approved entries.
 */
#include "orvik_trader/live/v1_4/risk/decisions.h"

#include <algorithm>

#include "orvik_trader/live/v1_4/risk/stops.h"
#include "orvik_trader/live/v1_4_base/entry_zone.h"
#include "orvik_trader/live/v1_4_base/exit_rule.h"

namespace orvik::live {

namespace {

// The separator goes in only once the output has text, so "a" and "b" give "a; b" and an empty
// list gives an empty string.
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "; ") + p;
  return out;
}

// A zone cell as the exact decimal of its text; the float's shortest text when the cell is absent.
Decimal zone_decimal(const SelectedZone& zone, std::string_view column, double fallback) {
  for (const auto& [name, text] : zone.cells)
    if (name == column) {
      // Text that does not parse, or parses to a non-finite value, does not end the search; the
      // double is used unless a later cell of that name is good.
      if (auto d = Decimal::parse(text); d && d->is_finite()) return *d;
    }
  return decimal_from(fallback);
}

}  // namespace

// The finite test runs first, so a NaN close never reaches the comparison with zero.
bool has_usable_close(const DailyCandle& candle) { return candle.close.is_finite() && candle.close > Decimal(0); }

std::string unusable_price_reason(const DailyCandle& candle) {
  return "DATA WARNING: no usable price for " + candle.symbol + " (close " + candle.close.to_string() +
         "); symbol skipped";
}

SignalDecision build_entry_decision_v1_4(const std::string& symbol, const DailyCandle& candle, const ZoneTable& snapshot,
                                         const MarketRegimeSnapshot& market_regime, const ManagedBook& open_positions,
                                         std::int64_t entries_approved_so_far, const V13Config& config,
                                         const V13RiskAssessment& risk_assessment, const DailyPriceTable& history,
                                         const std::optional<Decimal>& buying_power, std::optional<std::int64_t> rank,
                                         std::optional<std::int64_t> watchlist_size, double anticipatory_prox,
                                         const std::optional<Decimal>& exposure_room_override,
                                         SizingTrace* sizing_trace) {
  // Cleared before the first gate, so an early skip cannot leave the previous symbol's result in a
  // trace that the caller reuses.
  if (sizing_trace) sizing_trace->risk_rule.reset();
  auto skip = [&](std::string reason) { return SignalDecision(symbol, "SKIP", false, std::move(reason), 0, candle.close); };
  const V1Limits& limits = config.limits;

  if (!candle.data_warning.empty()) return skip("stale/delayed intraday data - entry BLOCKED: " + candle.data_warning);
  // Built without the skip helper, which would put the unusable close into the decision as its
  // reference price.
  if (!has_usable_close(candle)) return SignalDecision(symbol, "SKIP", false, unusable_price_reason(candle));
  if (open_positions.count(symbol)) return skip("already have managed position");
  if (!risk_assessment.allow_new_entries) return skip(joined(risk_assessment.reasons));
  if (!market_regime.allowed_for_entries) return skip("market regime blocks entries");
  if (static_cast<std::int64_t>(open_positions.size()) >= limits.max_open_positions)
    return skip("max open positions reached");
  // The limit comes from the risk assessment: with a maximum of 2, counts 0 and 1 pass and 2 is
  // refused.
  if (entries_approved_so_far >= risk_assessment.max_new_entries)
    return skip("V1.4 max new entries reached after risk governor");

  std::optional<SelectedZone> zone;
  // Separation comes before selection, so a zone crowded out by a better-ranked one cannot be
  // picked. An empty snapshot leaves no zone and ends in the skip below.
  if (!snapshot.empty()) zone = select_entry_zone(candle, enforce_zone_separation(snapshot), anticipatory_prox);
  if (!zone) return skip("no eligible touched zone with close above zone high");

  const Decimal zone_low = zone_decimal(*zone, "low", zone->low);
  const Decimal zone_high = zone_decimal(*zone, "high", zone->high);
  const Decimal zone_center = zone_decimal(*zone, "center", zone->center);
  // A low above the zone's high means the candle never entered the zone. The flag only extends the
  // reason text; price and size do not depend on it.
  const bool anticipatory = candle.low > zone_high;
  // An offset of 0.002 on a close of 100 gives a limit of 100.20. Sizing and the risk rule both
  // use this limit, not the close, as the entry price.
  const Decimal limit = money(candle.close * (Decimal(1) + limits.buy_limit_offset_pct));
  const Decimal hard_stop = structural_stop_price(candle, zone_low, history, config);

  // The caller's exposure room is passed on only when the assessment forbids gross expansion.
  // Otherwise the sizer derives the room from leverage and the book, even if an override was
  // given.
  const std::int64_t quantity =
      size_entry_v1_4(candle, limit, hard_stop, config, open_positions, risk_assessment.risk_budget_pct, buying_power,
                      rank, watchlist_size, risk_assessment.no_gross_expansion ? exposure_room_override : std::nullopt);
  if (quantity <= 0) return skip("position size is zero after V1.4 risk/exposure/buying-power limits");
  if (limit * Decimal(static_cast<long long>(quantity)) < limits.min_position_notional)
    return skip("position notional below minimum");

  const EntryRiskRuleResult rule =
      apply_entry_risk_rule_v1_4(quantity, limit, hard_stop, limits.account_equity, config.risk_rules);
  // Stored before the quantity is checked, so a skip caused by the rule still leaves its labels
  // and stop width in the trace.
  if (sizing_trace) sizing_trace->risk_rule = rule;
  if (rule.quantity_out <= 0) return skip(rule.skip_reason.value_or("position size is zero after V1.4 entry risk rule"));

  std::string reason = "V1.4 entry risk-sized from limit " + limit.to_string() + " to hard stop " +
                       hard_stop.to_string() + "; risk_mode=" + risk_assessment.mode;
  if (anticipatory) reason += "; ANTICIPATORY (strength near zone, no touch)";
  return SignalDecision(symbol, "BUY", true, reason, rule.quantity_out, candle.close, limit, zone->zone_id, zone_low,
                        zone_high, zone_center);
}

// Copies field by field, so a setting that is not assigned here reaches the base exit rule with
// the default of V1Config. A new exit setting in V13Config has no effect on that rule until it is
// copied too.
V1Config v1_config_for_exit(const V13Config& config) {
  V1Config v1;
  v1.paths.week_dir = config.paths.week_dir;
  v1.paths.watchlist_path = config.paths.watchlist_path;
  v1.paths.zones_dir = config.paths.zones_dir;
  v1.paths.data_dir = config.paths.data_dir;
  v1.paths.state_path = config.paths.state_path;
  v1.paths.report_dir = config.paths.report_dir;
  v1.paths.log_dir = config.paths.log_dir;
  v1.limits = config.limits;
  v1.max_hold_trading_days = config.max_hold_trading_days;
  const V13RiskRules& r = config.risk_rules;
  v1.winner_extension_enabled = r.winner_extension_enabled;
  v1.winner_extension_hard_max_days = r.winner_extension_hard_max_days;
  v1.winner_extension_min_gain = r.winner_extension_min_gain;
  v1.winner_extension_ma_window = r.winner_extension_ma_window;
  v1.winner_extension_stop_buffer = r.winner_extension_stop_buffer;
  v1.close_unmanaged_on_market_exit = config.close_unmanaged_on_market_exit;
  return v1;
}

SignalDecision build_exit_decision_v1_4(const V13ManagedPosition& position, const DailyCandle& candle,
                                        const MarketRegimeSnapshot& market_regime, const DailyPriceTable& history,
                                        const V13Config& config, const V13RiskAssessment& risk_assessment) {
  // A sell limit priced off a missing close would be 0.00: hold, the broker stop protects.
  if (!has_usable_close(candle))
    return SignalDecision(position.symbol, "HOLD", false,
                          unusable_price_reason(candle) + "; the broker hard stop is retained");
  SignalDecision decision =
      build_exit_decision(position.as_v1(), candle, market_regime, history, v1_config_for_exit(config));
  // An approved exit passes in every risk mode. An unapproved one keeps its own reason unless
  // exits-only is active, in which case the text below replaces it.
  if (decision.approved || !risk_assessment.exits_only) return decision;
  return SignalDecision(position.symbol, "HOLD", false,
                        "V1.4 exits-only risk mode active; no forced sale without price/regime exit: " +
                            joined(risk_assessment.reasons),
                        0, candle.close);
}

std::vector<SignalDecision> _ordered_for_submission(const std::vector<SignalDecision>& orders) {
  std::vector<SignalDecision> out = orders;
  // The partition must be the stable one to keep the order within both groups: BUY A, SELL B, BUY
  // C, SELL D becomes B, D, A, C. Any action other than SELL, holds and skips included, lands in
  // the second group.
  std::stable_partition(out.begin(), out.end(), [](const SignalDecision& d) { return d.action == "SELL"; });
  return out;
}

}  // namespace orvik::live

/*
 * Thins out crowded price zones, works out how many whole shares an entry may buy, and applies a
 * second limit on the risk of that entry. The sizer takes the smallest of four share counts: risk
 * budget, position notional, gross exposure room and cash. The entry risk rule then starts from
 * that count and can only lower it, first by a cap on equity at risk and then by a scale on stop
 * width. Prices and amounts stay in Decimal; doubles serve zone ranking, the conviction weight and
 * percent texts. Zero shares means no trade throughout.
 */
#include "orvik_trader/live/v1_4/risk/entry_sizing.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "orvik_trader/clock.h"
#include "orvik_trader/error.h"
#include "orvik_trader/live/v1_4/state/numbers.h"

namespace orvik::live {

namespace {

bool positive(const Decimal& d) { return d.is_finite() && d > Decimal(0); }

// Whole shares of a non-negative quotient; 0 for anything else.
std::int64_t floor_shares(const Decimal& amount, const Decimal& price) {
  if (!positive(price) || !amount.is_finite() || !(amount > Decimal(0))) return 0;
  // Rounding down keeps the cost within the amount: 1000 at 30 gives 33 shares, as 34 would cost
  // 1020. A quotient that does not fit the integer becomes 0, which refuses the trade.
  const Decimal q = (amount / price).to_integral(Rounding::Floor);
  return q.to_int64().value_or(0);
}

// A missing column, an unreadable cell and a NaN all count as 0. A NaN in a sort key would break
// the strict ordering that the sort needs.
double cell_number(const ZoneTable& t, std::size_t row, std::optional<std::size_t> col) {
  if (!col) return 0.0;
  try {
    const double v = t.number(row, *col);
    return std::isnan(v) ? 0.0 : v;
  } catch (...) {
    return 0.0;
  }
}

// Days since 1970-01-01, from the first ten characters only, so two times on the same day tie.
// Missing or malformed dates give 0 and rank as older than any later day.
double cell_day_number(const ZoneTable& t, std::size_t row, std::optional<std::size_t> col) {
  if (!col) return 0.0;
  const std::string& text = t.text(row, *col);
  if (text.size() < 10) return 0.0;
  const auto d = parse_iso_date(std::string_view(text).substr(0, 10));
  if (!d) return 0.0;
  return static_cast<double>(date::sys_days{*d}.time_since_epoch().count());
}

// Higher is better. The match is exact, and an unknown status ranks below a broken one.
int status_rank(const std::string& status) {
  if (status == "active") return 4;
  if (status == "flipped") return 3;
  if (status == "weak") return 2;
  if (status == "broken") return 1;
  return 0;
}

// Values the book at entry prices, not current ones, so the total moves only when positions or
// their quantities change.
Decimal managed_notional(const ManagedBook& positions) {
  Decimal total(0);
  for (const auto& [symbol, p] : positions) total += decimal_text(p.entry_price) * Decimal(static_cast<long long>(p.quantity));
  return total;
}

std::string percent_g(const Decimal& fraction) { return fmt::format("{:g}", fraction.to_double() * 100.0); }

}  // namespace

// Works greedily: the best-ranked zone is kept, and each later one only if it lies far enough from
// all zones kept so far. The result is in rank order, not snapshot order. A snapshot without rows,
// or lacking the low or high column, comes back unchanged.
ZoneTable enforce_zone_separation(const ZoneTable& snapshot, double min_gap_pct) {
  const auto low_col = snapshot.column("low");
  const auto high_col = snapshot.column("high");
  if (snapshot.empty() || !low_col || !high_col) return snapshot;
  const auto status_col = snapshot.column("status");
  const auto strength_col = snapshot.column("strength_score");
  const auto prob_col = snapshot.column("probability_score");
  const auto touch_col = snapshot.column("touch_count");
  const auto created_col = snapshot.column("created_at");
  const auto last_col = snapshot.column("last_touch_at");

  struct Ranked {
    std::size_t row;
    std::array<double, 7> key;
    double low, high;
  };
  std::vector<Ranked> ranked;
  for (std::size_t i = 0; i < snapshot.size(); ++i) {
    const double low = cell_number(snapshot, i, low_col), high = cell_number(snapshot, i, high_col);
    // Touches saturate at 20: 5 gives 0.25, while 20 and 35 both give 1.0 and leave the choice to
    // the later keys.
    const double touches = std::min(cell_number(snapshot, i, touch_col), 20.0) / 20.0;
    // The key is compared from left to right, so a later entry matters only when all earlier ones
    // tie. The width is negated to let the narrower zone win: -2 beats -5.
    ranked.push_back({i,
                      {static_cast<double>(status_col ? status_rank(snapshot.text(i, *status_col)) : 0),
                       cell_number(snapshot, i, strength_col), cell_number(snapshot, i, prob_col), touches,
                       cell_day_number(snapshot, i, created_col), cell_day_number(snapshot, i, last_col),
                       -(high - low)},
                      low,
                      high});
  }
  // Descending by key; the stable sort leaves complete ties in snapshot order, which keeps the
  // outcome repeatable.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) { return a.key > b.key; });

  // Holds pointers into the ranked vector, which must not grow or be reordered from here on.
  std::vector<const Ranked*> kept;
  for (const Ranked& r : ranked) {
    const bool clear = std::all_of(kept.begin(), kept.end(), [&](const Ranked* k) {
      // Overlapping zones have a gap of 0. For 100 to 102 and 105 to 107 the gap is 3 and the mean
      // centre 103.5, a ratio of about 0.029.
      const double gap = std::max({r.low - k->high, k->low - r.high, 0.0});
      const double mean_centre = ((r.low + r.high) / 2.0 + (k->low + k->high) / 2.0) / 2.0;
      // The lower bound of 1 on the divisor prevents a division by zero when the centres are 0, as
      // with unreadable cells.
      return gap / std::max(mean_centre, 1.0) >= min_gap_pct;
    });
    if (clear) kept.push_back(&r);
  }
  ZoneTable out;
  out.columns = snapshot.columns;
  for (const Ranked* k : kept) out.rows.push_back(snapshot.rows[k->row]);
  return out;
}

Decimal v13_effective_gross_exposure(const V13Config& config, const ManagedBook& positions) {
  return money(config.limits.unmanaged_gross_exposure + managed_notional(positions));
}

// The growth of the managed book over its starting figure: 12000 against 10000 gives 2000. A book
// that shrank gives 0, so closed positions do not add to the cash that the sizer sees as free.
Decimal v13_planned_new_entry_notional(const V13Config& config, const ManagedBook& positions) {
  const Decimal added = money(managed_notional(positions)) - config.limits.starting_managed_gross_exposure;
  return added > Decimal(0) ? added : Decimal(0);
}

Decimal v13_max_gross_exposure(const V13Config& config) {
  return money(config.limits.account_equity * config.risk_rules.max_gross_leverage);
}

std::int64_t size_entry_v1_4(const DailyCandle& candle, const Decimal& entry_price, const Decimal& structural_stop,
                             const V13Config& config, const ManagedBook& open_positions,
                             const Decimal& risk_budget_pct, const std::optional<Decimal>& buying_power,
                             std::optional<std::int64_t> rank, std::optional<std::int64_t> watchlist_size,
                             const std::optional<Decimal>& exposure_room_override) {
  const V13RiskRules& rules = config.risk_rules;
  const V1Limits& limits = config.limits;
  const Decimal equity = limits.account_equity;
  // A missing price or net liquidation would size on a placeholder: refuse instead.
  if (!positive(entry_price) || !positive(candle.close) || !positive(equity) || !structural_stop.is_finite()) return 0;

  const Decimal min_risk = candle.close * decimal_from("0.005");
  Decimal risk_per_share = entry_price - structural_stop;
  // The risk per share is at least 0.5% of the close. With a close of 100, an entry of 100.20 and
  // a stop of 100, the distance of 0.20 becomes 0.50. Without this floor a very near stop would
  // inflate the share count, and one at or above the entry would leave no usable divisor.
  if (risk_per_share < min_risk) risk_per_share = min_risk;

  Decimal risk_budget = risk_budget_pct;
  Decimal notional_cap = limits.max_position_notional_cap();
  // Needs both the rank and a list of at least two names; a list of one would make the divisor
  // below zero.
  if (rules.conviction_sizing_enabled && rank && watchlist_size && *watchlist_size > 1) {
    // In a list of 5, rank 1 gives 1, rank 3 gives 0.5 and rank 5 gives 0. The clamp covers ranks
    // outside the list.
    double w = static_cast<double>(*watchlist_size - *rank) / static_cast<double>(*watchlist_size - 1);
    w = std::clamp(w, 0.0, 1.0);
    // Interpolates between the low and high caps: 0.10 and 0.20 at weight 0.5 allow 15% of equity.
    // A positive fixed notional limit still bounds the result.
    notional_cap = equity * (rules.conviction_cap_low + (rules.conviction_cap_high - rules.conviction_cap_low) * decimal_from(w));
    if (limits.max_position_notional > Decimal(0) && limits.max_position_notional < notional_cap)
      notional_cap = limits.max_position_notional;
    // Scaling by a ratio preserves any reduction already in the given budget: 0.5% with a base of
    // 1% and a conviction budget of 2% becomes 1%. A base of 0 leaves the budget as it is.
    if (rules.base_risk_budget_pct > Decimal(0))
      risk_budget = risk_budget_pct * rules.conviction_risk_budget_pct / rules.base_risk_budget_pct;
  }

  // An equity of 100000 at a budget of 0.01 risks 1000; at 2.50 per share that is 400 shares.
  const std::int64_t risk_size = floor_shares(money(equity * risk_budget), risk_per_share);
  const std::int64_t notional_size = floor_shares(notional_cap, entry_price);
  Decimal room;
  if (exposure_room_override) {
    // An override replaces the computed room entirely, even when it is larger; a negative one
    // counts as no room.
    room = *exposure_room_override > Decimal(0) ? *exposure_room_override : Decimal(0);
  } else {
    room = v13_max_gross_exposure(config) - v13_effective_gross_exposure(config, open_positions);
    if (room < Decimal(0)) room = Decimal(0);
  }
  const std::int64_t exposure_size = floor_shares(room, entry_price);

  // A given buying power wins even when it is not finite; total cash is used only when none was
  // given.
  const std::optional<Decimal> cash = buying_power ? buying_power : limits.total_cash_value;
  std::int64_t cash_size = exposure_size;
  if (!cash || !cash->is_finite()) {
    // With no finite cash figure, leverage above 1 is refused because the exposure room could then
    // exceed equity. At 1 or below, the exposure size stands in for the cash size.
    if (rules.max_gross_leverage > Decimal(1)) return 0;
  } else {
    // Growth of the book is charged against the same cash, so several entries cannot each spend
    // the full amount: 10000 less 4000 already planned leaves 6000.
    const Decimal free = *cash - v13_planned_new_entry_notional(config, open_positions);
    cash_size = floor_shares(free > Decimal(0) ? free : Decimal(0), entry_price);
  }
  return std::max<std::int64_t>(std::min({risk_size, notional_size, exposure_size, cash_size}), 0);
}

EntryRiskRuleResult::EntryRiskRuleResult(std::int64_t quantity_in_, std::int64_t quantity_out_,
                                         std::optional<std::string> cap_, std::optional<std::string> scale_,
                                         std::optional<std::string> skip_reason_, Decimal stop_width_)
    : quantity_in(quantity_in_),
      quantity_out(quantity_out_),
      cap(std::move(cap_)),
      scale(std::move(scale_)),
      skip_reason(std::move(skip_reason_)),
      stop_width(std::move(stop_width_)) {
  // The checks read the members because the parameters have been moved from. For a positive input,
  // a skip reason must be present exactly when the output is not positive.
  if (quantity_in > 0) {
    if ((quantity_out <= 0) != skip_reason.has_value())
      throw ValueError(fmt::format(
          "EntryRiskRuleResult invariant broken: quantity_out={} skip_reason={} (a zero quantity must carry a reason, "
          "and only then)",
          quantity_out, skip_reason ? "'" + *skip_reason + "'" : std::string("None")));
  } else if (quantity_out != quantity_in || skip_reason || cap || scale) {
    throw ValueError("EntryRiskRuleResult invariant broken: a non-positive quantity_in is a pass-through");
  }
}

EntryRiskRuleResult apply_entry_risk_rule_v1_4(std::int64_t quantity, const Decimal& fill, const Decimal& stop,
                                               const Decimal& equity, const V13RiskRules& rules) {
  const std::int64_t q = quantity;
  const Decimal per_share = fill - stop;
  // The stop distance as a fraction of the fill: 100 with a stop at 92 gives 0.08. An unusable
  // fill gives 0 instead of a division by zero.
  const Decimal width = positive(fill) ? per_share / fill : Decimal(0);
  const auto& cap = rules.max_initial_risk_pct;
  const auto& threshold = rules.max_initial_risk_pct_if_stop_gt;
  const auto& reference = rules.risk_scale_by_stop_width;
  // A threshold alone does not activate the rule; without a cap or a reference width the quantity
  // passes through unlabelled.
  if (!(cap || reference) || !positive(equity) || q <= 0 || !positive(fill))
    return EntryRiskRuleResult(q, q, std::nullopt, std::nullopt, std::nullopt, width);

  std::int64_t out = q;
  std::optional<std::string> cap_label, scale_label, reason;
  if (cap) {
    // A width equal to the threshold is still exempt. With no threshold set, the cap applies at
    // every width.
    if (per_share > Decimal(0) && threshold && width <= *threshold) {
      cap_label = "exempt";
    } else if (per_share > Decimal(0)) {
      const Decimal budget = *cap * equity;
      // A cap of 0.01 on an equity of 50000 allows 500 at risk; at 8 per share that is 62 shares,
      // so 80 shrinks to 62. A cap of 0 or less allows none and leads to a skip.
      const std::int64_t cap_qty = budget > Decimal(0) ? floor_shares(budget, per_share) : 0;
      if (cap_qty < out) {
        if (cap_qty <= 0) {
          cap_label = "skip";
          out = 0;
          reason = "initial risk cap: " + percent_g(*cap) + "% would need < 1 share";
        } else {
          cap_label = "shrink";
          out = cap_qty;
        }
      } else {
        cap_label = "untouched";
      }
    } else {
      // A stop at or above the fill leaves no positive loss per share to divide by, so the cap
      // does not act.
      cap_label = "untouched";
    }
  }
  // The scale starts from the capped quantity, so both reductions add up; a skip by the cap ends
  // the rule here.
  if (reference && !reason && out > 0) {
    if (!(width > Decimal(0)) || !(*reference > Decimal(0)) || width <= *reference) {
      scale_label = "exempt";
    } else {
      // With a reference of 0.05 and a width of 0.08, 62 shares become 38.75 and then 38.
      out = (Decimal(static_cast<long long>(out)) * *reference / width).to_integral(Rounding::Floor).to_int64().value_or(0);
      if (out <= 0) {
        out = 0;
        scale_label = "skip";
        reason = "stop-width risk scale: ref " + percent_g(*reference) + "% would need < 1 share";
      } else {
        scale_label = "shrink";
      }
    }
  }
  return EntryRiskRuleResult(q, out, cap_label, scale_label, reason, width);
}

// Mirrors the conditions of the rule in words and must change along with them. A cap of 0.01 with
// a threshold of 0.05 reads "cap 1% of equity when stop > 5% below fill".
std::string describe_entry_risk_rule(const V13RiskRules& rules) {
  const auto& cap = rules.max_initial_risk_pct;
  const auto& threshold = rules.max_initial_risk_pct_if_stop_gt;
  const auto& reference = rules.risk_scale_by_stop_width;
  std::vector<std::string> parts;
  if (cap && threshold)
    parts.push_back("cap " + percent_g(*cap) + "% of equity when stop > " + percent_g(*threshold) + "% below fill");
  else if (cap)
    parts.push_back("cap " + percent_g(*cap) + "% of equity on EVERY entry (no stop-width threshold)");
  if (reference) parts.push_back("shrink x min(1, " + percent_g(*reference) + "%/stop width)");
  if (parts.empty()) {
    std::string line = "OFF (sizer only)";
    if (threshold) line += "; stop-width threshold " + percent_g(*threshold) + "% set but INERT without a cap";
    return line;
  }
  std::string line;
  for (const auto& p : parts) line += (line.empty() ? "" : "; ") + p;
  return line;
}

}  // namespace orvik::live

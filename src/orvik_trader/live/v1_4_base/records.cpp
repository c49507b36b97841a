/*
 * Turns the percentages in the account limits into dollar amounts rounded to cents, joins the
 * default folders from their roots, and decides when a market regime forces selling.
 */
#include "orvik_trader/live/v1_4_base/records.h"

#include <algorithm>

#include "orvik_trader/paths.h"

namespace orvik::live {

const date::time_zone* market_tz() { return eastern_zone(); }

fs::path default_week_dir() { return weeks_dir() / DEFAULT_WEEK_NAME; }

fs::path V1Paths::default_data_dir() { return data_root() / "project-materials" / "data"; }

namespace {
// The derived limits round with the default context's ties-to-even, unlike money().
Decimal cents_even(const Decimal& v) { return v.round_places(2, Rounding::HalfEven); }
}  // namespace

Decimal V1Limits::max_gross_exposure() const {
  return cents_even(std::min(account_equity * max_gross_exposure_pct, account_equity));
}

Decimal V1Limits::cash_reserve_dollars() const { return cents_even(account_equity * cash_reserve_pct); }

Decimal V1Limits::max_position_notional_cap() const {
  // A fixed cap of 0 counts as unset; otherwise the smaller limit wins. With equity 18484 and 0.15
  // the percentage gives 2772.60, so a fixed 2000 lowers it and 5000 changes nothing.
  Decimal cap = account_equity * max_position_notional_pct;
  if (max_position_notional > Decimal(0) && max_position_notional < cap) cap = max_position_notional;
  return cents_even(cap);
}

Decimal V1Limits::risk_budget_dollars() const { return cents_even(account_equity * risk_budget_pct); }

bool MarketRegimeSnapshot::requires_exit() const {
  return risk_label == "risk_off" || market_trend_label == "downtrend";
}

}  // namespace orvik::live

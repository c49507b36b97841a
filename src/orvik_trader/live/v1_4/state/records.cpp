#include "orvik_trader/live/v1_4/state/records.h"

#include <array>

#include "orvik_trader/error.h"

namespace orvik::live {

int risk_mode_rank(std::string_view mode) noexcept {
  struct Rank {
    std::string_view mode;
    int rank;
  };
  static constexpr std::array<Rank, 17> ranks{{
      {"normal", 0},
      {"book_half", 1}, {"weekly_throttle", 1}, {"daily_throttle", 1}, {"weekly_rd_half", 1},
      {"book_quarter", 2}, {"daily_throttle_next_day", 2}, {"weekly_rd_quarter", 2},
      {"book_block", 3}, {"weekly_block", 3}, {"weekly_hard_pause", 3}, {"daily_block", 3},
      {"weekly_rd_block", 3},
      {"weekly_derisk", 4}, {"daily_exit_only", 4}, {"cooldown", 4}, {"weekly_rd_trim", 4},
  }};
  for (const auto& r : ranks)
    if (r.mode == mode) return r.rank;
  return 0;
}

const RiskStateField RISK_STATE_FIELDS[22] = {
    {"day_start_equity", &V13RiskState::day_start_equity},
    {"week_start_equity", &V13RiskState::week_start_equity},
    {"week_peak_equity", &V13RiskState::week_peak_equity},
    {"current_risk_mode", &V13RiskState::current_risk_mode},
    {"cooldown_until", &V13RiskState::cooldown_until},
    {"next_day_risk_budget_pct", &V13RiskState::next_day_risk_budget_pct},
    {"week_key", &V13RiskState::week_key},
    {"last_updated", &V13RiskState::last_updated},
    {"recent_equity", &V13RiskState::recent_equity},
    {"pending_stop_cancels", &V13RiskState::pending_stop_cancels},
    {"weekly_book_index", &V13RiskState::weekly_book_index},
    {"prior_gpv", &V13RiskState::prior_gpv},
    {"book_index_prev", &V13RiskState::book_index_prev},
    {"book_last_session", &V13RiskState::book_last_session},
    {"weekly_gate_tier", &V13RiskState::weekly_gate_tier},
    {"risk_episode_anchor", &V13RiskState::risk_episode_anchor},
    {"flow_cash_snapshot", &V13RiskState::flow_cash_snapshot},
    {"flow_snapshot_date", &V13RiskState::flow_snapshot_date},
    {"flow_nlv_snapshot", &V13RiskState::flow_nlv_snapshot},
    {"flow_trade_cash_by_day", &V13RiskState::flow_trade_cash_by_day},
    {"flow_rebase_log", &V13RiskState::flow_rebase_log},
    {"flow_fx_ledgers", &V13RiskState::flow_fx_ledgers},
};

ManagedPosition V13ManagedPosition::as_v1() const {
  ManagedPosition p;
  p.symbol = symbol;
  p.quantity = quantity;
  p.entry_date = entry_date;
  p.entry_price = entry_price;
  p.zone_id = zone_id;
  p.zone_low = zone_low;
  p.zone_high = zone_high;
  p.zone_center = zone_center;
  p.status = status;
  p.notes = notes;
  p.structural_stop = structural_stop;
  return p;
}

std::string classify_el_mode(const Decimal& el_ratio, const V13RiskRules& rules) {
  // An unknown ratio must not pass as a healthy margin.
  if (el_ratio.is_nan()) throw ValueError("excess-liquidity ratio is NaN");
  if (el_ratio < rules.el_emergency_pct) return std::string(EL_MODE_EMERGENCY);
  if (el_ratio < rules.el_hard_derisk_pct) return std::string(EL_MODE_HARD_DERISK);
  if (el_ratio < rules.el_exits_only_pct) return std::string(EL_MODE_EXITS_ONLY);
  if (el_ratio < rules.el_block_pct) return std::string(EL_MODE_BLOCK);
  if (el_ratio < rules.el_caution_pct) return std::string(EL_MODE_CAUTION);
  return std::string(EL_MODE_NORMAL);
}

}  // namespace orvik::live

#pragma once
// One entry candidate to a whole number of shares: the thinning of a zone table so no two
// kept zones lie within 2 % of each other, the exposure figures of the planned book, the
// sizer (risk budget, conviction-scaled notional cap, gross-exposure room, cash), and the
// entry risk rule applied after it (initial-risk cap, stop-width shrink). Pure arithmetic
// on the records handed in: no broker, no file.
#include <cstdint>
#include <optional>
#include <string>

#include "orvik_trader/live/v1_4/state/records.h"
#include "orvik_trader/live/v1_4/state/state_files.h"
#include "orvik_trader/live/v1_4_base/zone_snapshot.h"

namespace orvik::live {

inline constexpr double MIN_ZONE_GAP_PCT = 0.02;

// Ranks the zones (status, strength, probability, touches, creation, last touch, narrowness)
// and keeps each one whose gap to every kept zone is at least `min_gap_pct` of their mean
// centre. A table without rows, or without both a low and a high column, comes back as it is.
ZoneTable enforce_zone_separation(const ZoneTable& snapshot, double min_gap_pct = MIN_ZONE_GAP_PCT);

// Exposure of the planned book (entry price x quantity of every position), in cents.
Decimal v13_effective_gross_exposure(const V13Config& config, const ManagedBook& positions);
// What this cycle's approved entries add on top of the book the cycle started with; not below 0.
Decimal v13_planned_new_entry_notional(const V13Config& config, const ManagedBook& positions);
Decimal v13_max_gross_exposure(const V13Config& config);

// Whole shares, 0 or more: the least of the risk, notional-cap, exposure-room and cash legs.
// `rank` is the 1-based watchlist place (1 = highest conviction). A price or an equity that
// is missing or not above 0 sizes nothing: no placeholder figure ever buys shares.
std::int64_t size_entry_v1_4(const DailyCandle& candle, const Decimal& entry_price, const Decimal& structural_stop,
                             const V13Config& config, const ManagedBook& open_positions,
                             const Decimal& risk_budget_pct, const std::optional<Decimal>& buying_power,
                             std::optional<std::int64_t> rank = std::nullopt,
                             std::optional<std::int64_t> watchlist_size = std::nullopt,
                             const std::optional<Decimal>& exposure_room_override = std::nullopt);

// The outcome of the entry risk rule. The constructor refuses (ValueError) a record whose
// zero quantity lacks a reason, whose reason comes with shares, or whose non-positive
// `quantity_in` is not a plain pass-through.
class EntryRiskRuleResult {
 public:
  EntryRiskRuleResult(std::int64_t quantity_in, std::int64_t quantity_out, std::optional<std::string> cap,
                      std::optional<std::string> scale, std::optional<std::string> skip_reason, Decimal stop_width);

  std::int64_t quantity_in;
  std::int64_t quantity_out;
  std::optional<std::string> cap;    // "exempt", "skip", "shrink", "untouched"
  std::optional<std::string> scale;  // "exempt", "skip", "shrink"
  std::optional<std::string> skip_reason;
  Decimal stop_width;  // (fill - stop) / fill; 0 when the fill is not above 0

  bool changed() const { return quantity_out != quantity_in; }
  bool operator==(const EntryRiskRuleResult&) const = default;
};

EntryRiskRuleResult apply_entry_risk_rule_v1_4(std::int64_t quantity, const Decimal& fill, const Decimal& stop,
                                               const Decimal& equity, const V13RiskRules& rules);

std::string describe_entry_risk_rule(const V13RiskRules& rules);

// What a sizing pass leaves for its caller to print.
struct SizingTrace {
  std::optional<EntryRiskRuleResult> risk_rule;
};

}  // namespace orvik::live

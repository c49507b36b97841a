// The sizer's legs and the entry risk rule on tables of cases, and the zone thinning.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "live/strategy_fixtures.h"
#include "orvik_trader/error.h"
#include "orvik_trader/live/v1_4/risk/entry_sizing.h"

namespace orvik::live {
namespace {

using test::candle;
using test::ymd;

// Cash starts at 1 000 000, far above an equity of 20 000, so it does not bind unless a test sets
// its own figure. Equity is text so that a row can also send "0" or "NaN" through decimal_from.
V13Config sizing_config(const char* equity = "20000") {
  V13Config c;
  c.limits.account_equity = decimal_from(equity);
  c.limits.total_cash_value = decimal_from("1000000");
  return c;
}

// Sets just the three fields of the entry rule; the other rules keep their defaults. As the
// expected values below show, they amount to a cap of 0.4 % of equity, a stop threshold of 3 % and
// a reference width of 2.8 %.
V13RiskRules adopted_rule() {
  V13RiskRules r;
  r.max_initial_risk_pct = ADOPTED_MAX_INITIAL_RISK_PCT;
  r.max_initial_risk_pct_if_stop_gt = ADOPTED_MAX_INITIAL_RISK_PCT_IF_STOP_GT;
  r.risk_scale_by_stop_width = ADOPTED_RISK_SCALE_BY_STOP_WIDTH;
  return r;
}

// The close of 100 differs from the 100.25 limit, so a size divided by the wrong one shows: a
// notional of 1 000 gives 9 shares at the limit but 10 at the close.
const DailyCandle kClose100 = candle("AAPL", ymd(2026, 6, 4), "99", "101", "98", "100");

// The budget of 0.75 % of 20 000 is 150, and the first rank of fifteen doubles it to 300 over a
// stop distance of 5.25. The rule then works on the sizer's result in order, cap before scale: 57
// falls to 15, and the scale starts from that 15, not from 57.
TEST(EntrySizing, RankOneOfFifteenIsCappedByRiskThenTheRuleShrinksItToEight) {
  const V13Config config = sizing_config();
  const auto qty = size_entry_v1_4(kClose100, decimal_from("100.25"), decimal_from("95.00"), config, {},
                                   decimal_from("0.0075"), std::nullopt, 1, 15);
  EXPECT_EQ(qty, 57);  // risk 300.00 / 5.25; the 6 000 notional cap would allow 59

  const auto rule = apply_entry_risk_rule_v1_4(qty, decimal_from("100.25"), decimal_from("95.00"),
                                               config.limits.account_equity, adopted_rule());
  EXPECT_EQ(rule.quantity_in, 57);
  EXPECT_EQ(rule.cap, "shrink");    // floor(80 / 5.25) = 15
  EXPECT_EQ(rule.scale, "shrink");  // floor(15 x 0.028 / (5.25 / 100.25)) = 8
  EXPECT_EQ(rule.quantity_out, 8);
  EXPECT_TRUE(rule.changed());
  EXPECT_FALSE(rule.skip_reason);
}

// An empty rank, size or cash is passed on as an unknown argument. An empty room_override leaves
// the room to be worked out from leverage and the book.
struct SizerCase {
  const char* name;
  const char* stop;
  std::optional<std::int64_t> rank;
  std::optional<std::int64_t> size;
  std::optional<const char*> cash;
  const char* leverage;
  std::optional<const char*> room_override;
  const char* equity;
  std::int64_t expected;
};

// The smallest leg wins, rounded down to whole shares. In the cash row 2005 / 100.25 is exactly
// 20, and in the override row 1002.50 / 100.25 is exactly 10, both under the 57 that the risk
// budget allows.
TEST(EntrySizing, EachLegCapsTheSize) {
  const SizerCase cases[] = {
      // No conviction scaling: cap 15 % of 20 000 = 3 000 -> 29 shares; budget 150 / 5.25 = 28.
      {"no rank", "95.00", std::nullopt, 15, "1000000", "1.50", std::nullopt, "20000", 28},
      {"list of one", "95.00", 1, 1, "1000000", "1.50", std::nullopt, "20000", 28},
      // A stop 0.2 % under the limit is sized with 0.5 % of the close: 300 / 0.50 = 600; cap 59.
      {"tight stop", "100.05", 1, 15, "1000000", "1.50", std::nullopt, "20000", 59},
      // Last rank: cap 5 % = 1 000 -> 9 shares.
      {"last rank", "95.00", 15, 15, "1000000", "1.50", std::nullopt, "20000", 9},
      {"cash leg", "95.00", 1, 15, "2005", "1.50", std::nullopt, "20000", 20},
      {"no cash above leverage 1", "95.00", 1, 15, std::nullopt, "1.50", std::nullopt, "20000", 0},
      {"no cash at leverage 1", "95.00", 1, 15, std::nullopt, "1.00", std::nullopt, "20000", 57},
      {"exposure override", "95.00", 1, 15, "1000000", "1.50", "1002.50", "20000", 10},
      {"negative override", "95.00", 1, 15, "1000000", "1.50", "-5", "20000", 0},
      // No placeholder equity ever sizes a position.
      {"zero net liquidation", "95.00", 1, 15, "1000000", "1.50", std::nullopt, "0", 0},
      {"unreadable net liquidation", "95.00", 1, 15, "1000000", "1.50", std::nullopt, "NaN", 0},
  };
  for (const auto& c : cases) {
    V13Config config = sizing_config(c.equity);
    // The helper's 1 000 000 is cleared so that cash comes from the row alone; otherwise the "no
    // cash" rows would still carry a cash figure in the config.
    config.limits.total_cash_value.reset();
    // Leverage decides what unknown cash means: at 1.00 the remaining legs stand and give 57,
    // above 1.00 the size is 0.
    config.risk_rules.max_gross_leverage = decimal_from(c.leverage);
    const std::optional<Decimal> cash = c.cash ? std::optional(decimal_from(*c.cash)) : std::nullopt;
    // A negative override has to arrive as a value: -5 means no room and sizes 0, whereas an empty
    // optional would let the row reach 57.
    const std::optional<Decimal> room = c.room_override ? std::optional(decimal_from(*c.room_override)) : std::nullopt;
    EXPECT_EQ(size_entry_v1_4(kClose100, decimal_from("100.25"), decimal_from(c.stop), config, {},
                              decimal_from("0.0075"), cash, c.rank, c.size, room),
              c.expected)
        << c.name;
  }
}

// The book's cost of 140 x 100.00 = 14 000 counts twice. In full, next to the unmanaged 5 000, it
// lowers the exposure room; less the 10 000 held at the start, it is the 4 000 of new notional
// that lowers cash.
TEST(EntrySizing, ThePlannedBookUsesUpExposureRoomAndCash) {
  V13Config config = sizing_config();
  config.risk_rules.max_gross_leverage = decimal_from("1.00");  // room 20 000
  config.limits.unmanaged_gross_exposure = decimal_from("5000");
  ManagedBook book;
  book["MSFT"].entry_price = "100.00";
  book["MSFT"].quantity = 140;  // 14 000 managed
  config.limits.starting_managed_gross_exposure = decimal_from("10000");
  EXPECT_EQ(v13_effective_gross_exposure(config, book), decimal_from("19000.00"));
  EXPECT_EQ(v13_planned_new_entry_notional(config, book), decimal_from("4000.00"));
  EXPECT_EQ(v13_max_gross_exposure(config), decimal_from("20000.00"));
  // Room 1 000 -> 9 shares at 100.25.
  EXPECT_EQ(size_entry_v1_4(kClose100, decimal_from("100.25"), decimal_from("95.00"), config, book,
                            decimal_from("0.0075"), decimal_from("1000000"), 1, 15),
            9);
  // Cash 5 002.50 less the 4 000 this cycle already committed: 10 shares; room allows more.
  config.limits.unmanaged_gross_exposure = Decimal(0);
  // Room is now 20 000 - 14 000 = 6 000, or 59 shares, so the 1 002.50 of cash left decides. Had
  // the 4 000 not been deducted, cash would allow 49 shares.
  EXPECT_EQ(size_entry_v1_4(kClose100, decimal_from("100.25"), decimal_from("95.00"), config, book,
                            decimal_from("0.0075"), decimal_from("5002.50"), 1, 15),
            10);
}

TEST(EntrySizing, AMissingOrNonPositivePriceSizesNothing) {
  const V13Config config = sizing_config();
  // Just the close is zero; the limit and the stop in the call below are usable, so the close
  // alone has to bring the size to 0.
  const DailyCandle no_close = candle("AAPL", ymd(2026, 6, 4), "99", "101", "98", "0");
  EXPECT_EQ(size_entry_v1_4(no_close, decimal_from("100.25"), decimal_from("95"), config, {}, decimal_from("0.0075"),
                            std::nullopt, 1, 15),
            0);
  // The stop of -5 keeps the distance at a positive 5, so it is the zero limit price that must end
  // the sizing, before any division by it.
  EXPECT_EQ(size_entry_v1_4(kClose100, Decimal(0), decimal_from("-5"), config, {}, decimal_from("0.0075"),
                            std::nullopt, 1, 15),
            0);
}

// `threshold` false removes the stop-width condition from the cap. An empty `cap` or `scale` means
// that step gave no verdict, and `reason` is filled just for skips.
struct RuleCase {
  const char* name;
  std::int64_t quantity;
  const char* fill;
  const char* stop;
  const char* equity;
  bool threshold;
  std::int64_t out;
  std::optional<std::string> cap, scale, reason;
};

TEST(EntryRiskRule, CapAndShrinkOutcomes) {
  // The cap allows floor(0.4 % of equity / stop distance): 80 / 1 = 80 in the second row, 4 / 20 =
  // 0 in the third, which ends the rule before the scale gets a verdict. The scale rounds down
  // too: 3 x 0.028 / 0.06 = 1.4 leaves 1, and 1 x 0.028 / 0.50 leaves nothing.
  const RuleCase cases[] = {
      {"stop 2 % below: both exempt", 50, "100", "98", "20000", true, 50, "exempt", "exempt", std::nullopt},
      {"no threshold: the cap hits a 1 % stop", 200, "100", "99", "20000", false, 80, "shrink", "exempt", std::nullopt},
      {"cap quantity 0", 5, "100", "80", "1000", true, 0, "skip", std::nullopt,
       "initial risk cap: 0.4% would need < 1 share"},
      {"stop above the fill", 10, "100", "101", "20000", true, 10, "untouched", "exempt", std::nullopt},
      {"cap not binding, shrink is", 3, "100", "94", "20000", true, 1, "untouched", "shrink", std::nullopt},
      {"shrink to nothing", 1, "100", "50", "1000000", true, 0, "untouched", "skip",
       "stop-width risk scale: ref 2.8% would need < 1 share"},
  };
  for (const auto& c : cases) {
    V13RiskRules rules = adopted_rule();
    // With no threshold the cap applies at every stop width, so even a 1 % stop is cut, while the
    // scale still exempts it for being under 2.8 %.
    if (!c.threshold) rules.max_initial_risk_pct_if_stop_gt.reset();
    const auto r =
        apply_entry_risk_rule_v1_4(c.quantity, decimal_from(c.fill), decimal_from(c.stop), decimal_from(c.equity), rules);
    EXPECT_EQ(r.quantity_out, c.out) << c.name;
    EXPECT_EQ(r.cap, c.cap) << c.name;
    EXPECT_EQ(r.scale, c.scale) << c.name;
    EXPECT_EQ(r.skip_reason, c.reason) << c.name;
  }
  // A stop above the fill gives a signed width, here (100 - 101) / 100 = -0.01; it is neither
  // clamped to zero nor made positive.
  const auto negative = apply_entry_risk_rule_v1_4(10, decimal_from("100"), decimal_from("101"), Decimal(20000),
                                                   adopted_rule());
  EXPECT_TRUE(negative.stop_width < Decimal(0));
}

// A quantity of 0 leaves both verdicts and the reason empty, although the 10 % stop would
// otherwise meet both the cap and the scale.
TEST(EntryRiskRule, ANonPositiveQuantityPassesThroughAndTheRecordGuardsItsInvariants) {
  const auto r = apply_entry_risk_rule_v1_4(0, decimal_from("100"), decimal_from("90"), Decimal(20000), adopted_rule());
  EXPECT_EQ(r.quantity_out, 0);
  EXPECT_FALSE(r.cap || r.scale || r.skip_reason);
  EXPECT_FALSE(r.changed());
  // The constructor refuses records that contradict themselves: a verdict on a quantity of 0, a
  // skip with no reason, and a reason on a quantity that is still positive.
  EXPECT_THROW(EntryRiskRuleResult(0, 0, "exempt", std::nullopt, std::nullopt, Decimal(0)), ValueError);
  EXPECT_THROW(EntryRiskRuleResult(5, 0, "skip", std::nullopt, std::nullopt, Decimal(0)), ValueError);
  EXPECT_THROW(EntryRiskRuleResult(5, 3, "shrink", std::nullopt, "why", Decimal(0)), ValueError);
  // Off: the sizer's quantity stands.
  const auto off = apply_entry_risk_rule_v1_4(57, decimal_from("100.25"), decimal_from("95"), Decimal(20000), {});
  // Default rules hold neither a cap nor a reference width, so both steps stay without a verdict,
  // which differs from "exempt" or "untouched".
  EXPECT_EQ(off.quantity_out, 57);
  EXPECT_FALSE(off.cap || off.scale);
}

TEST(EntryRiskRule, DescriptionLines) {
  EXPECT_EQ(describe_entry_risk_rule(adopted_rule()),
            "cap 0.4% of equity when stop > 3% below fill; shrink x min(1, 2.8%/stop width)");
  // Dropping the threshold widens the cap to all entries instead of turning it off, and the text
  // has to say so.
  V13RiskRules every = adopted_rule();
  every.max_initial_risk_pct_if_stop_gt.reset();
  every.risk_scale_by_stop_width.reset();
  EXPECT_EQ(describe_entry_risk_rule(every), "cap 0.4% of equity on EVERY entry (no stop-width threshold)");
  // The threshold only qualifies the cap. Set alone it changes no quantity, so the rule still
  // reads as off.
  V13RiskRules inert;
  inert.max_initial_risk_pct_if_stop_gt = ADOPTED_MAX_INITIAL_RISK_PCT_IF_STOP_GT;
  EXPECT_EQ(describe_entry_risk_rule(inert), "OFF (sizer only); stop-width threshold 3% set but INERT without a cap");
  EXPECT_EQ(describe_entry_risk_rule({}), "OFF (sizer only)");
}

// Cells are text and follow the column order, so each row must give its values in exactly this
// sequence.
ZoneTable zones(std::vector<std::vector<std::string>> rows) {
  ZoneTable t;
  t.columns = {"zone_id", "status", "low", "high", "strength_score", "probability_score", "touch_count"};
  t.rows = std::move(rows);
  return t;
}

// Column 0 is zone_id. The table's order is kept, so ElementsAre checks the ranking as well as the
// survivors.
std::vector<std::string> kept_ids(const ZoneTable& t) {
  std::vector<std::string> out;
  for (const auto& r : t.rows) out.push_back(r[0]);
  return out;
}

// Zones are ranked first, and one that lies too close to a better one is dropped. The narrow pair
// has a gap of 0.5 over a mean centre of 96.875, about 0.52 %; the far pair has 14 over 88, about
// 15.9 %, so both stay.
TEST(ZoneSeparation, CloseZonesKeepOnlyTheBetterRanked) {
  using ::testing::ElementsAre;
  // 95-96 and 97-98: gap 1 over a mean centre of 96.5, about 1.04 %.
  EXPECT_THAT(kept_ids(enforce_zone_separation(zones({{"a", "active", "95", "96", "1", "1", "3"},
                                                      {"b", "active", "97", "98", "2", "1", "3"}}))),
              ElementsAre("b"));
  // Status outranks any score.
  EXPECT_THAT(kept_ids(enforce_zone_separation(zones({{"f", "flipped", "95", "96", "9", "9", "20"},
                                                      {"a", "active", "97", "98", "1", "1", "1"}}))),
              ElementsAre("a"));
  // All else equal, the narrower zone.
  EXPECT_THAT(kept_ids(enforce_zone_separation(zones({{"wide", "active", "95", "97", "1", "1", "1"},
                                                      {"narrow", "active", "97.5", "98", "1", "1", "1"}}))),
              ElementsAre("narrow"));
  // Far apart zones all stay, in ranked order.
  EXPECT_THAT(kept_ids(enforce_zone_separation(zones({{"low", "active", "80", "81", "1", "1", "1"},
                                                      {"high", "active", "95", "96", "2", "1", "1"}}))),
              ElementsAre("high", "low"));
  // Without a "high" column no gap can be measured, so the rows come back unchanged even though
  // the lows are just 1 % apart.
  ZoneTable no_high;
  no_high.columns = {"zone_id", "low"};
  no_high.rows = {{"a", "1"}, {"b", "1.01"}};
  EXPECT_EQ(enforce_zone_separation(no_high).rows, no_high.rows);
}

}  // namespace
}  // namespace orvik::live

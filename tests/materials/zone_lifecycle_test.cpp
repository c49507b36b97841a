// Zone lifecycle rules: touches, width drift, breaks and flips, merges, scoring, expiry,
// the live-zone cap and the history rows.
#include <cmath>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "orvik_trader/materials/zone_engine/engine.h"
#include "zone_fixtures.h"

namespace orvik::materials {
namespace {

using testing::day;
using testing::neutral_features;
using testing::zone;

class ZoneLifecycle : public ::testing::Test {
 protected:
  DynamicZoneEngine engine;
  ZoneFeatures f = neutral_features(40);

  void bar(std::size_t t, double high, double low, double close) {
    f.high[t] = high;
    f.low[t] = low;
    f.close[t] = close;
  }
  void update(std::vector<ZoneState>& zones, std::size_t t) { engine._update_existing_zones(zones, f, t); }
};

TEST_F(ZoneLifecycle, TouchCountsOncePerBarAndBlendsScores) {
  ZoneState z = zone("Z0001", "support", 99.0, 99.6);
  f.lower_wick_pct[1] = 0.5;
  f.close_location[1] = 0.8;
  f.volume_ratio[1] = 2.2;
  engine._register_touch(z, f, 1);
  engine._register_touch(z, f, 1);
  EXPECT_EQ(z.touch_count, 2);
  EXPECT_EQ(z.last_touch_at, day(1));
  // A support touch rejects by 65 % of the lower wick and 35 % of the close location:
  // 0.325 + 0.28 = 0.605.
  EXPECT_NEAR(engine._touch_rejection_score(z, f, 1), 0.605, 1e-12);
  // Each touch keeps 70 % of the wick score and adds 30 % of r: 0.1815, then 0.30855.
  EXPECT_NEAR(z.wick_rejection_score, 0.30855, 1e-12);
  // Each keeps 72 % of the volume score and adds 28 % of the bar's (1 at a ratio of 2.2):
  // 0.28, then 0.4816.
  EXPECT_NEAR(z.volume_score, 0.4816, 1e-12);
}

TEST_F(ZoneLifecycle, RejectingTouchRevivesAWeakZone) {
  ZoneState z = zone("Z0001", "resistance", 100.2, 100.8, "range_high");
  z.status = "weak";
  z.zone_type = "weak_zone";
  f.upper_wick_pct[1] = 0.0;
  f.close_location[1] = 0.3;  // r = 0.35 * 0.7 = 0.245: not enough
  engine._register_touch(z, f, 1);
  EXPECT_EQ(z.status, "weak");
  f.close_location[2] = 0.2;  // r = 0.28
  engine._register_touch(z, f, 2);
  EXPECT_EQ(z.status, "active");
  EXPECT_EQ(z.zone_type, "range_high");
}

TEST_F(ZoneLifecycle, WidthDriftsTowardsTheTouch) {
  // ATR 1: W = 0.38 for both zones. Each bound keeps 88 % of itself and moves 12 % towards
  // its target around the touch price p (the bar's extreme, or the middle when the bar
  // does not reach it): a support's targets are p - 0.35 W and p + 0.65 W, a resistance's
  // the mirror.
  struct Case {
    const char* name;
    ZoneState zone;
    double bar_high, bar_low;
    double low, high;
  };
  const Case cases[] = {
      // p = the middle 99.3: targets 99.167 and 99.547.
      {"support grazed", zone("Z0001", "support", 99.0, 99.6), 100.0, 99.4, 99.02004, 99.59364},
      // p = the low 98.8: targets 98.667 and 99.047.
      {"support pierced", zone("Z0001", "support", 99.0, 99.6), 100.0, 98.8, 98.96004, 99.53364},
      // p = the middle 100.7: targets 100.453 and 100.833.
      {"resistance grazed", zone("Z0002", "resistance", 100.4, 101.0), 100.6, 100.0, 100.40636, 100.97996},
      // p = the high 101.2: targets 100.953 and 101.333.
      {"resistance pierced", zone("Z0002", "resistance", 100.4, 101.0), 101.2, 100.0, 100.46636, 101.03996},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ZoneState> zones{c.zone};
    bar(1, c.bar_high, c.bar_low, 100.0);
    update(zones, 1);
    EXPECT_NEAR(zones[0].low, c.low, 1e-9);
    EXPECT_NEAR(zones[0].high, c.high, 1e-9);
    EXPECT_EQ(zones[0].touch_count, 2);
  }
  // A bar that misses the zone leaves it alone.
  std::vector<ZoneState> zones{zone("Z0001", "support", 99.0, 99.6)};
  const ZoneState before = zones[0];
  bar(2, 101.5, 100.9, 101.2);
  update(zones, 2);
  EXPECT_EQ(zones[0].low, before.low);
  EXPECT_EQ(zones[0].high, before.high);
  EXPECT_EQ(zones[0].touch_count, before.touch_count);
}

TEST_F(ZoneLifecycle, SupportBreaksDownThenFlipsOnALaterTouch) {
  std::vector<ZoneState> zones{zone("Z0001", "support", 99.0, 100.0)};
  // A close exactly 0.35 ATR under the zone is not yet a break.
  bar(1, 99.2, 98.5, 98.65);
  update(zones, 1);
  EXPECT_EQ(zones[0].status, "active");
  // Closing under the middle while touching: broken, and not flipped on the same bar.
  bar(2, 99.5, 98.0, 98.0);
  update(zones, 2);
  ASSERT_EQ(zones[0].status, "broken");
  EXPECT_EQ(zones[0].broken_at, day(2));
  EXPECT_EQ(zones[0].break_direction, "down");
  // A later bar that does not touch the zone does not flip it.
  bar(3, 98.5, 97.0, 97.5);
  update(zones, 3);
  EXPECT_EQ(zones[0].status, "broken");
  // A touching bar that closes under the middle flips it.
  bar(4, zones[0].low + 0.1, 97.5, 98.0);
  update(zones, 4);
  EXPECT_EQ(zones[0].status, "flipped");
  EXPECT_EQ(zones[0].zone_type, "flipped_resistance");
  EXPECT_EQ(zones[0].role, "resistance");
  EXPECT_EQ(zones[0].flipped_at, day(4));
  // Flipped zones are never broken again.
  bar(5, 110.0, 105.0, 109.0);
  update(zones, 5);
  EXPECT_EQ(zones[0].status, "flipped");
}

TEST_F(ZoneLifecycle, ResistanceBreaksUpThenFlipsToSupport) {
  std::vector<ZoneState> zones{zone("Z0001", "resistance", 100.0, 101.0)};
  zones[0].status = "weak";  // weak zones break too
  bar(1, 102.0, 100.5, 102.0);
  update(zones, 1);
  ASSERT_EQ(zones[0].status, "broken");
  EXPECT_EQ(zones[0].break_direction, "up");
  bar(2, 103.0, zones[0].high - 0.1, zones[0].high + 0.2);
  update(zones, 2);
  EXPECT_EQ(zones[0].status, "flipped");
  EXPECT_EQ(zones[0].zone_type, "flipped_support");
  EXPECT_EQ(zones[0].role, "support");
}

ZoneCandidate candidate(std::string type, std::string role, double low, double high,
                        std::size_t t, std::string reason = "why") {
  ZoneCandidate c;
  c.zone_type = std::move(type);
  c.role = std::move(role);
  c.low = low;
  c.high = high;
  c.created_at = c.anchor_at = day(static_cast<int>(t));
  c.wick_rejection_score = 0.4;
  c.volume_score = 0.3;
  c.initial_strength = 0.42;
  c.origin_reason = std::move(reason);
  return c;
}

TEST_F(ZoneLifecycle, NewZoneTakesTheCandidate) {
  std::vector<ZoneState> zones;
  ZoneCandidate c = candidate("breakout_zone", "support", 99.0, 99.5, 3, "Close above prior range high");
  c.break_direction = "up";
  engine._merge_or_create(zones, c, 1.0);
  ASSERT_EQ(zones.size(), 1u);
  const ZoneState& z = zones[0];
  EXPECT_EQ(z.zone_id, "Z0001");
  EXPECT_EQ(z.base_type, "breakout_zone");
  EXPECT_EQ(z.status, "active");
  EXPECT_EQ(z.touch_count, 1);
  EXPECT_EQ(z.strength_score, 0.42);
  EXPECT_EQ(z.probability_score, 0.42);
  EXPECT_EQ(z.last_touch_at, day(3));
  EXPECT_EQ(z.break_direction, "up");
  EXPECT_EQ(z.origin_reason, "Close above prior range high");
}

TEST_F(ZoneLifecycle, NearbyCandidatesOfOneBarMergeIntoOneZone) {
  std::vector<ZoneState> zones;
  engine._merge_or_create(zones, candidate("support", "support", 99.0, 99.5, 3), 1.0);
  engine._merge_or_create(zones, candidate("range_low", "support", 99.1, 99.7, 3, "later"), 1.0);
  ASSERT_EQ(zones.size(), 1u);
  EXPECT_EQ(zones[0].touch_count, 2);
  // The bounds move 24 % of the way to the candidate's: 99.0 -> 99.024, 99.5 -> 99.548.
  EXPECT_NEAR(zones[0].low, 99.024, 1e-9);
  EXPECT_NEAR(zones[0].high, 99.548, 1e-9);
  EXPECT_EQ(zones[0].base_type, "range_low");  // more specific
  EXPECT_EQ(zones[0].origin_reason, "later");
  // A less specific candidate still merges but leaves type and reason. Its weaker evidence
  // does not replace the zone's: the wick score keeps 86 % (0.4 -> 0.344, over the
  // candidate's 0.1), the volume score 90 % (0.3 -> 0.27, over 0.05).
  ZoneCandidate plain = candidate("support", "support", 99.1, 99.6, 4, "plain");
  plain.wick_rejection_score = 0.1;
  plain.volume_score = 0.05;
  engine._merge_or_create(zones, plain, 1.0);
  EXPECT_EQ(zones[0].touch_count, 3);
  EXPECT_EQ(zones[0].last_touch_at, day(4));
  EXPECT_EQ(zones[0].zone_type, "range_low");
  EXPECT_EQ(zones[0].origin_reason, "later");
  EXPECT_NEAR(zones[0].wick_rejection_score, 0.344, 1e-12);
  EXPECT_NEAR(zones[0].volume_score, 0.27, 1e-12);
}

TEST_F(ZoneLifecycle, EqualDistancesMergeIntoTheEarlierZone) {
  // Both zones lie 1.0 from the candidate's centre, within its own width of 2.
  std::vector<ZoneState> zones{zone("Z0007", "support", 98.8, 99.2), zone("Z0003", "support", 100.8, 101.2)};
  ASSERT_EQ(engine._find_merge_match(zones, candidate("support", "support", 99.0, 101.0, 5), 0.1), 0);
  std::swap(zones[0], zones[1]);
  EXPECT_EQ(zones[engine._find_merge_match(zones, candidate("support", "support", 99.0, 101.0, 5), 0.1)]
                .zone_id,
            "Z0003");
  // A nearer zone wins over list order.
  EXPECT_EQ(engine._find_merge_match(zones, candidate("support", "support", 100.5, 101.3, 5), 0.1), 0);
}

TEST_F(ZoneLifecycle, BrokenZonesAndOtherRolesTakeNoMerge) {
  std::vector<ZoneState> zones{zone("Z0001", "support", 99.0, 99.5), zone("Z0002", "resistance", 99.0, 99.5)};
  zones[0].status = "broken";
  EXPECT_EQ(engine._find_merge_match(zones, candidate("support", "support", 99.0, 99.5, 5), 1.0), -1);
  // Far away but within 0.48 ATR of the middle still matches.
  zones[0].status = "active";
  EXPECT_EQ(engine._find_merge_match(zones, candidate("support", "support", 100.0, 100.1, 5), 2.0), 0);
  EXPECT_EQ(engine._find_merge_match(zones, candidate("support", "support", 100.0, 100.1, 5), 1.0), -1);
}

TEST_F(ZoneLifecycle, MergeIntoWeakOrFlippedZoneKeepsItsStatus) {
  std::vector<ZoneState> zones{zone("Z0001", "support", 99.0, 99.5)};
  zones[0].status = "weak";
  zones[0].zone_type = "weak_zone";
  engine._merge_or_create(zones, candidate("support", "support", 99.0, 99.5, 5), 1.0);
  EXPECT_EQ(zones[0].status, "weak");
  EXPECT_EQ(zones[0].zone_type, "support");

  zones[0].status = "flipped";
  zones[0].zone_type = "flipped_support";
  engine._merge_or_create(zones, candidate("liquidity_sweep_low", "support", 99.0, 99.5, 6), 1.0);
  EXPECT_EQ(zones[0].base_type, "liquidity_sweep_low");
  EXPECT_EQ(zones[0].zone_type, "flipped_support");
  EXPECT_EQ(zones[0].status, "flipped");
}

TEST_F(ZoneLifecycle, ScoreWeighsTheEvidence) {
  // Scored on bar 10 (created on bar 0, rotation 0.8): age score e^(-10/46) = 0.804615.
  struct Case {
    const char* name;
    const char* base_type;
    const char* status;
    int touches;
    double wick, volume;
    int last_touch;
    double strength, probability;
  };
  const Case cases[] = {
      // Touch score 3/5 = 0.6, recent-touch score e^(-8/18) = 0.641180, rotation bonus
      // 0.1 x 0.8: strength 0.18 x 0.804615 + 0.24 x 0.6 + 0.21 x 0.5 + 0.13 x 0.25
      // + 0.14 x 0.641180 + 0.08 = 0.596096; probability 0.48 x 0.596096 + 0.18 x 0.6
      // + 0.16 x 0.5 + 0.12 x 0.8 + 0.06 x 0.25 = 0.585126.
      {"active", "support", "active", 3, 0.5, 0.25, 2, 0.5960959648787572, 0.5851260631418035},
      // The same zone flipped gains 0.08 of strength, and 0.48 x 0.08 of probability.
      {"flipped", "support", "flipped", 3, 0.5, 0.25, 2, 0.6760959648787571, 0.6235260631418034},
      // A broken breakout zone with full evidence touched on this bar: the rotation bonus
      // turns to -0.08 x 0.8 and the break costs 0.22, so strength 0.18 x 0.804615 + 0.24
      // + 0.21 + 0.13 + 0.14 - 0.064 - 0.22 = 0.580831; the probability
      // 0.48 x 0.580831 + 0.18 + 0.16 + 0.096 + 0.06 is cut to 62 %: 0.480375.
      {"broken breakout", "breakout_zone", "broken", 5, 1.0, 1.0, 10, 0.5808307104985635, 0.4803752194443725},
  };
  f.rotation_score[10] = 0.8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZoneState z = zone("Z0001", "support", 99.0, 99.5, c.base_type);
    z.status = c.status;
    z.touch_count = c.touches;
    z.wick_rejection_score = c.wick;
    z.volume_score = c.volume;
    z.last_touch_at = day(c.last_touch);
    engine._score_zone(z, f, 10);
    EXPECT_NEAR(z.age_score, 0.8046150583253528, 1e-12);
    EXPECT_NEAR(z.strength_score, c.strength, 1e-12);
    EXPECT_NEAR(z.probability_score, c.probability, 1e-12);
    EXPECT_EQ(z.status, c.status);
  }
}

TEST_F(ZoneLifecycle, AgeScoreIsOneOnCreationAndOneOverEAfter46Days) {
  ZoneFeatures g = neutral_features(60);
  ZoneState z = zone("Z0001", "support", 99.0, 99.5);
  engine._score_zone(z, g, 0);
  EXPECT_EQ(z.age_score, 1.0);
  engine._score_zone(z, g, 46);
  EXPECT_EQ(z.age_score, std::exp(-1.0));
}

TEST_F(ZoneLifecycle, StatusFollowsStrengthWithABand) {
  ZoneState z = zone("Z0001", "support", 99.0, 99.5, "range_low");
  z.last_touch_at.reset();
  f.rotation_score[30] = 0.0;
  // Old, untouched, no evidence: strength = 0.18 * e^(-30/46) + 0.24 * 0.2 ≈ 0.142.
  engine._score_zone(z, f, 30);
  EXPECT_LT(z.strength_score, 0.24);
  EXPECT_EQ(z.status, "weak");
  EXPECT_EQ(z.zone_type, "weak_zone");
  // Between 0.24 and 0.30 the status stays.
  z.touch_count = 2;  // + 0.048 -> about 0.19; add wick evidence to reach the band
  z.wick_rejection_score = 0.45;
  engine._score_zone(z, f, 30);
  ASSERT_GE(z.strength_score, 0.24);
  ASSERT_LT(z.strength_score, 0.30);
  EXPECT_EQ(z.status, "weak");
  z.wick_rejection_score = 0.9;
  engine._score_zone(z, f, 30);
  ASSERT_GE(z.strength_score, 0.30);
  EXPECT_EQ(z.status, "active");
  EXPECT_EQ(z.zone_type, "range_low");
}

TEST_F(ZoneLifecycle, BrokenZonesExpireAfterEighteenDays) {
  ZoneState z = zone("Z0001", "support", 99.0, 99.5);
  z.status = "broken";
  z.broken_at = day(0);
  z.strength_score = 0.2;
  EXPECT_FALSE(engine._should_expire(z, day(18)));
  EXPECT_TRUE(engine._should_expire(z, day(19)));
  z.strength_score = 0.22;
  EXPECT_FALSE(engine._should_expire(z, day(30)));
  z.strength_score = 0.09;
  EXPECT_TRUE(engine._should_expire(z, day(1)));
  z.status = "active";
  z.strength_score = 0.1;
  EXPECT_FALSE(engine._should_expire(z, day(100)));
}

TEST(ZoneHistory, ShortHistoriesGiveNoRows) {
  DynamicZoneEngine engine;
  EXPECT_TRUE(engine.analyze(testing::bar_frame(testing::wavy_bars(2))).second.empty());
  const auto rows = engine.analyze(testing::bar_frame(testing::wavy_bars(80))).second;
  ASSERT_FALSE(rows.empty());
  EXPECT_GE(rows.front().as_of, day(6));  // pivots are the first candidates, from bar 6
}

TEST(ZoneHistory, RowsAreCappedStrongestFirstAndIdsNeverReturn) {
  ZoneEngineConfig config;
  config.max_active_zones = 3;
  DynamicZoneEngine engine(config);
  const auto rows = engine.analyze(testing::bar_frame(testing::wavy_bars(300))).second;
  ASSERT_FALSE(rows.empty());
  std::map<DateTime, std::vector<const ZoneHistoryRow*>> by_bar;
  for (const ZoneHistoryRow& r : rows) by_bar[r.as_of].push_back(&r);
  std::set<std::string> gone;
  std::set<std::string> previous;
  for (const auto& [when, bar_rows] : by_bar) {
    EXPECT_LE(bar_rows.size(), 3u);
    std::set<std::string> now;
    for (std::size_t i = 0; i < bar_rows.size(); ++i) {
      const ZoneHistoryRow& r = *bar_rows[i];
      if (i > 0) {
        EXPECT_GE(bar_rows[i - 1]->strength_score, r.strength_score);
      }
      EXPECT_EQ(gone.count(r.zone_id), 0u) << r.zone_id << " came back";
      EXPECT_GE(r.strength_score, 0.0);
      EXPECT_LE(r.strength_score, 1.0);
      EXPECT_GE(r.opacity, 0.12);
      EXPECT_LE(r.opacity, 0.54);
      now.insert(r.zone_id);
    }
    for (const std::string& id : previous)
      if (!now.count(id)) gone.insert(id);
    previous = now;
  }
  EXPECT_FALSE(gone.empty());
}

TEST(ZoneHistory, NewZoneIsScoredOnItsOwnBar) {
  DynamicZoneEngine engine;
  const auto rows = engine.analyze(testing::bar_frame(testing::wavy_bars(120))).second;
  ASSERT_FALSE(rows.empty());
  const ZoneHistoryRow& first = rows.front();
  EXPECT_EQ(first.zone_id.substr(0, 1), "Z");
  EXPECT_EQ(first.created_at, first.as_of);
  EXPECT_EQ(first.age_score, 1.0);
  for (double initial : {0.34, 0.36, 0.42, 0.52, 0.58}) EXPECT_NE(first.strength_score, initial);
}

TEST(ZoneHistory, SameBarsGiveTheSameRowsBitForBit) {
  const Frame bars = testing::bar_frame(testing::wavy_bars(250));
  const auto a = DynamicZoneEngine{}.analyze(bars).second;
  const auto b = DynamicZoneEngine{}.analyze(bars).second;
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].zone_id, b[i].zone_id);
    EXPECT_EQ(a[i].price_low, b[i].price_low);
    EXPECT_EQ(a[i].strength_score, b[i].strength_score);
    EXPECT_EQ(a[i].hover_text, b[i].hover_text);
  }
  EXPECT_EQ(a.front().zone_id, "Z0001");
}

TEST(ZoneHistory, SnapshotRowAndHoverText) {
  DynamicZoneEngine engine;
  ZoneFeatures f = neutral_features(5);
  f.regime_label[4] = "rotation/range";
  ZoneState z = zone("Z0012", "resistance", 100.0, 101.0, "liquidity_sweep_high");
  z.anchor_at = day(1);
  z.touch_count = 4;
  z.strength_score = 0.456;
  z.probability_score = 0.5;
  z.wick_rejection_score = 0.125;
  z.volume_score = 1.0;
  z.age_score = 0.994;
  z.origin_reason = "Failed break above prior range high";
  const ZoneHistoryRow r = engine._snapshot(z, f, 4);
  EXPECT_EQ(r.as_of, day(4));
  EXPECT_EQ(r.price_mid, 100.5);
  EXPECT_EQ(r.color, "#f59f00");
  EXPECT_NEAR(r.opacity, 0.31152, 1e-12);  // 0.12 + 0.42 x 0.456
  EXPECT_EQ(r.regime_label, "rotation/range");
  EXPECT_EQ(r.hover_text,
            "<b>Liquidity Sweep High</b><br>Status: active<br>Strength: 0.46<br>Probability: 0.50"
            "<br>Touches: 4<br>Wick rejection: 0.12<br>Volume score: 1.00<br>Age score: 0.99"
            "<br>Created: 2024-01-01<br>Anchor: 2024-01-02<br>Failed break above prior range high");
  f.regime_label.clear();
  EXPECT_EQ(engine._snapshot(z, f, 4).regime_label, "unknown");
}

TEST(ZoneHistory, ColoursAndSpecificity) {
  EXPECT_EQ(zone_color("flipped_resistance"), "#8e44ad");
  EXPECT_EQ(zone_color("weak_zone"), "#8a8f98");
  EXPECT_EQ(zone_color("anything"), "#8a8f98");
  EXPECT_EQ(zone_type_specificity("weak_zone"), 0);
  EXPECT_EQ(zone_type_specificity("resistance"), 1);
  EXPECT_EQ(zone_type_specificity("breakout_zone"), 2);
  EXPECT_EQ(zone_type_specificity("liquidity_sweep_low"), 3);
  EXPECT_EQ(zone_type_specificity("flipped_support"), 4);
  EXPECT_EQ(zone_type_specificity("other"), 1);
}

}  // namespace
}  // namespace orvik::materials

// Feature columns and candidate detectors of the zone engine on small bar fixtures.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "orvik_trader/error.h"
#include "orvik_trader/materials/zone_engine/engine.h"
#include "zone_fixtures.h"

namespace orvik::materials {
namespace {

using testing::Bar;
using testing::bar_frame;
using testing::day;

// A bar without wicks (opens at the low, closes at the high): never a pivot.
const Bar kPlain{99.5, 100.5, 99.5, 100.5, 1000.0};

std::vector<Bar> plain(std::size_t n) { return std::vector<Bar>(n, kPlain); }

TEST(ZoneFeatures, MissingColumnsAreNamedInOrder) {
  Frame f = bar_frame(plain(3));
  Frame no_volume;
  no_volume.index = f.index;
  Frame no_high_volume = no_volume;
  for (const char* name : {"Open", "High", "Low", "Close"}) no_volume.set(name, *f.find(name));
  for (const char* name : {"Open", "Low", "Close"}) no_high_volume.set(name, *f.find(name));
  DynamicZoneEngine engine;
  try {
    engine.add_features(no_volume);
    FAIL() << "no failure";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "OHLCV frame is missing columns: ['Volume']");
  }
  try {
    engine.analyze(no_high_volume);
    FAIL() << "no failure";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "OHLCV frame is missing columns: ['High', 'Volume']");
  }
}

TEST(ZoneFeatures, AtrNeedsThreeTrueRangesAndFollowsTheRecursion) {
  // TR: 2 (high - low of the first bar), then max(1.5, |11-9|, |9.5-9|) = 2, then 0.5.
  const std::vector<Bar> bars{{9, 10, 8, 9, 1}, {10, 11, 9.5, 10, 1}, {10.2, 10.5, 10, 10.2, 1}};
  DynamicZoneEngine engine;
  const ZoneFeatures f = engine.add_features(bar_frame(bars));
  EXPECT_TRUE(std::isnan(f.atr[0]));
  EXPECT_TRUE(std::isnan(f.atr[1]));
  // 2, then 13/14 x 2 + 1/14 x 2 = 2, then 13/14 x 2 + 1/14 x 0.5 = 53/28.
  EXPECT_NEAR(f.atr[2], 1.892857142857143, 1e-12);
  EXPECT_TRUE(engine.build_zone_history(engine.add_features(bar_frame({bars[0], bars[1]}))).empty());
}

TEST(ZoneFeatures, VolumeAverageSkipsZeroVolumeDays) {
  std::vector<Bar> bars = plain(5);
  const double volumes[] = {1000, 0, 0, 2000, 0};
  for (std::size_t i = 0; i < 5; ++i) bars[i].volume = volumes[i];
  DynamicZoneEngine engine;
  const ZoneFeatures f = engine.add_features(bar_frame(bars));
  // The old mean's weight keeps decaying over the two empty days: with a = 2/21 it is
  // w = (19/21)^3 = 6859/9261 on the next traded bar, so the mean becomes
  // (w x 1000 + a x 2000) / (w + a) = 8623000/7741, about 1113.94.
  const double avg3 = 1113.938767601085;
  const Column want_avg{1000, 1000, 1000, avg3, avg3};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_NEAR(f.volume_avg[i], want_avg[i], 1e-9) << i;
  EXPECT_EQ(f.volume_ratio[1], 0.2);
  EXPECT_EQ(engine._volume_score(f, 1), 0.0);
  EXPECT_NEAR(f.volume_ratio[3], 1.795430824539024, 1e-12);  // 2000 / avg3 = 15482/8623

  std::vector<Bar> late = plain(3);
  late[0].volume = late[1].volume = 0;
  late[2].volume = 500;
  const ZoneFeatures g = engine.add_features(bar_frame(late));
  EXPECT_TRUE(std::isnan(g.volume_avg[0]));
  for (double r : g.volume_ratio) EXPECT_EQ(r, 1.0);
}

TEST(ZoneFeatures, WickSharesAndCloseLocation) {
  const std::vector<Bar> bars{{10, 12, 9, 11, 1}, {5, 5, 5, 5, 1}};
  const ZoneFeatures f = DynamicZoneEngine{}.add_features(bar_frame(bars));
  EXPECT_EQ(f.upper_wick_pct[0], 1.0 / 3.0);
  EXPECT_EQ(f.lower_wick_pct[0], 1.0 / 3.0);
  EXPECT_EQ(f.close_location[0], 2.0 / 3.0);
  // A bar with no range: no wicks, closes mid-range.
  EXPECT_EQ(f.upper_wick_pct[1], 0.0);
  EXPECT_EQ(f.lower_wick_pct[1], 0.0);
  EXPECT_EQ(f.close_location[1], 0.5);
}

TEST(ZoneFeatures, RangeWarmUpAndRegime) {
  // A steady climb: one point a bar.
  std::vector<Bar> bars;
  for (int i = 0; i < 40; ++i) {
    const double c = 100.0 + i;
    bars.push_back({c - 0.2, c + 0.5, c - 0.5, c, 1000});
  }
  const ZoneFeatures f = DynamicZoneEngine{}.add_features(bar_frame(bars));
  EXPECT_TRUE(std::isnan(f.rolling_high_prev[9]));
  EXPECT_EQ(f.rolling_high_prev[10], 109.5);
  EXPECT_EQ(f.rolling_low_prev[10], 99.5);
  EXPECT_TRUE(std::isnan(f.rolling_high[8]));
  EXPECT_EQ(f.rolling_high[9], 109.5);
  EXPECT_EQ(f.rolling_low[39], 104.5);  // bars 5..39
  for (std::size_t t = 0; t < 35; ++t) {
    EXPECT_EQ(f.trend_efficiency[t], 0.5) << t;
    EXPECT_EQ(f.rotation_score[t], 0.5) << t;
    EXPECT_EQ(f.regime_label[t], "mixed rotation") << t;
  }
  // |close(35) - close(0)| = 35 over a 35-point span of bars 1..35.
  EXPECT_EQ(f.trend_efficiency[35], 1.0);
  EXPECT_EQ(f.rotation_score[35], 0.0);
  EXPECT_EQ(f.regime_label[35], "directional");
}

TEST(ZoneFeatures, FramesAreSortedAndExtraColumnsCarried) {
  Frame f = bar_frame(plain(3));
  std::swap(f.index[0], f.index[2]);
  f.set("Extra", {1, 2, 3});
  const ZoneFeatures z = DynamicZoneEngine{}.add_features(f);
  EXPECT_EQ(z.index.front(), day(0));
  EXPECT_EQ(*z.carried.find("Extra"), (Column{3, 2, 1}));
}

class ZoneDetectors : public ::testing::Test {
 protected:
  DynamicZoneEngine engine;
  ZoneFeatures features(const std::vector<Bar>& bars) { return engine.add_features(bar_frame(bars)); }
};

TEST_F(ZoneDetectors, PivotHighConfirmsThreeBarsLater) {
  std::vector<Bar> bars = plain(8);
  bars[3] = {100, 101, 99.6, 100.2, 1000};
  const ZoneFeatures f = features(bars);
  EXPECT_TRUE(engine._detect_confirmed_pivots(f, 5).empty());
  const auto found = engine._detect_confirmed_pivots(f, 6);
  ASSERT_EQ(found.size(), 1u);
  const ZoneCandidate& c = found[0];
  // Before bar 10 there is no prior range, so the pivot is a plain resistance.
  EXPECT_EQ(c.zone_type, "resistance");
  EXPECT_EQ(c.role, "resistance");
  // True ranges are 1 but 1.4 on the pivot bar, so ATR(6) = 1 + 0.4/14 x (13/14)^3, about
  // 1.022876; the width 0.38 ATR = 0.388693 beats 0.18 % of 101 (0.1818). The pivot high
  // 101 sits 55 % of it from the bottom of the zone.
  EXPECT_NEAR(c.low, 100.786218940025, 1e-9);
  EXPECT_NEAR(c.high, 101.1749117763432, 1e-9);
  EXPECT_EQ(c.created_at, day(6));
  EXPECT_EQ(c.anchor_at, day(3));
  EXPECT_EQ(c.wick_rejection_score, f.upper_wick_pct[3]);
  EXPECT_EQ(c.initial_strength, 0.36);
  EXPECT_EQ(c.origin_reason, "Confirmed pivot high from 2024-01-04");
  EXPECT_FALSE(c.break_direction.has_value());
}

TEST_F(ZoneDetectors, PivotsNeedSixBarsOfHistory) {
  std::vector<Bar> bars = plain(7);
  bars[0] = bars[2] = {100, 101, 99.6, 100.2, 1000};
  const ZoneFeatures f = features(bars);
  for (std::size_t t = 0; t < 6; ++t) EXPECT_TRUE(engine._detect_confirmed_pivots(f, t).empty()) << t;
}

TEST_F(ZoneDetectors, EqualHighsEachConfirm) {
  std::vector<Bar> bars = plain(10);
  bars[3] = bars[5] = {100, 101, 99.6, 100.2, 1000};
  const ZoneFeatures f = features(bars);
  EXPECT_EQ(engine._detect_confirmed_pivots(f, 6).size(), 1u);
  EXPECT_EQ(engine._detect_confirmed_pivots(f, 8).size(), 1u);
  EXPECT_EQ(engine._detect_confirmed_pivots(f, 8)[0].anchor_at, day(5));
}

TEST_F(ZoneDetectors, OutsideBarGivesHighThenLow) {
  std::vector<Bar> bars = plain(7);
  bars[3] = {100, 101, 99, 100, 1000};
  const auto found = engine._detect_confirmed_pivots(features(bars), 6);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].zone_type, "resistance");
  EXPECT_EQ(found[1].zone_type, "support");
  EXPECT_EQ(found[1].origin_reason, "Confirmed pivot low from 2024-01-04");
}

TEST_F(ZoneDetectors, PivotAtARangeExtremeIsARangeType) {
  // A long sideways range, then a pivot high in the top of it while rotation is high.
  std::vector<Bar> bars = plain(50);
  bars[40] = {100.4, 100.5, 99.9, 100.45, 1000};
  bars[40].high = 100.5;
  const ZoneFeatures f = features(bars);
  // Bar 40 closes at 0.95 of the prior range with rotation 1 (a flat market).
  EXPECT_TRUE(engine._near_range_extreme(f, 40, "high"));
  EXPECT_FALSE(engine._near_range_extreme(f, 40, "low"));
  EXPECT_FALSE(engine._near_range_extreme(f, 9, "high"));  // no prior range yet
}

// Quiet bars (99.5 to 100.5, closing at 100) give a prior range of 99.5 to 100.5; each bar
// below has a range of 1 and leaves ATR at 1, so W = 0.38 (0.18 % of the price is smaller).
// The volume ratio is 1, a volume score of (1 - 0.55) / 1.65 = 3/11.
struct DetectorCase {
  const char* name;
  Bar bar;  // bar 12, after twelve quiet bars
  const char* zone_type;
  const char* role;
  double low, high, wick;
  const char* reason;
};

TEST_F(ZoneDetectors, SweepsPierceThePriorRangeAndCloseBackInside) {
  const DetectorCase cases[] = {
      // The high 101 pierces 100.5 by more than 0.1 ATR and the close 100.1 is back under
      // it: the zone runs from 0.35 W under the old high to 0.15 W over the new one.
      {"upper", {100.2, 101.0, 100.0, 100.1, 1000}, "liquidity_sweep_high", "resistance",
       100.367, 101.057, 0.8, "Failed break above prior range high"},
      {"lower", {99.8, 100.0, 99.0, 99.9, 1000}, "liquidity_sweep_low", "support",
       98.943, 99.633, 0.8, "Failed break below prior range low"},
  };
  for (const DetectorCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bar> bars = testing::quiet_bars(13);
    bars[12] = c.bar;
    const ZoneFeatures f = features(bars);
    ASSERT_NEAR(f.atr[12], 1.0, 1e-12);
    const auto found = engine._detect_liquidity_sweeps(f, 12);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].zone_type, c.zone_type);
    EXPECT_EQ(found[0].role, c.role);
    EXPECT_NEAR(found[0].low, c.low, 1e-9);
    EXPECT_NEAR(found[0].high, c.high, 1e-9);
    EXPECT_NEAR(found[0].wick_rejection_score, c.wick, 1e-12);
    EXPECT_NEAR(found[0].volume_score, 3.0 / 11.0, 1e-12);
    EXPECT_EQ(found[0].anchor_at, day(12));
    EXPECT_EQ(found[0].created_at, day(12));
    EXPECT_EQ(found[0].initial_strength, 0.58);
    EXPECT_EQ(found[0].origin_reason, c.reason);
    EXPECT_FALSE(found[0].break_direction.has_value());

    // The same bar before bar 10 has no prior range to sweep.
    std::vector<Bar> early = testing::quiet_bars(10);
    early[9] = c.bar;
    EXPECT_TRUE(engine._detect_liquidity_sweeps(features(early), 9).empty());
  }
}

TEST_F(ZoneDetectors, BreakoutsSitAtTheBrokenLevelInTheOppositeRole) {
  struct Breakout {
    DetectorCase zone;
    const char* direction;
    Bar weak_close;   // beyond the range by more than 0.35 ATR, but closing mid-bar
    Bar within_buffer;  // a strong close less than 0.35 ATR beyond the range
  };
  const Breakout cases[] = {
      // The close 100.9 lies above 100.5 + 0.35 and in the top 10 % of its bar: the wick
      // score is 0.9 - 0.5, and the zone holds 100.5 with 45 % of W below it.
      {{"upward", {100.0, 101.0, 100.0, 100.9, 1000}, "breakout_zone", "support", 100.329,
        100.709, 0.4, "Close above prior range high"},
       "up",
       {100.0, 102.0, 100.0, 100.9, 1000},  // ATR 15/14, the close at 0.45 of the bar
       {100.0, 101.0, 100.0, 100.8, 1000}},
      {{"downward", {100.0, 100.0, 99.0, 99.1, 1000}, "breakout_zone", "resistance", 99.291,
        99.671, 0.4, "Close below prior range low"},
       "down",
       {100.0, 100.0, 98.0, 99.1, 1000},  // ATR 15/14, the close at 0.55 of the bar
       {100.0, 100.0, 99.0, 99.2, 1000}},
  };
  for (const Breakout& c : cases) {
    SCOPED_TRACE(c.zone.name);
    std::vector<Bar> bars = testing::quiet_bars(13);
    bars[12] = c.zone.bar;
    const ZoneFeatures f = features(bars);
    ASSERT_NEAR(f.atr[12], 1.0, 1e-12);
    const auto found = engine._detect_breakouts(f, 12);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].zone_type, c.zone.zone_type);
    EXPECT_EQ(found[0].role, c.zone.role);
    EXPECT_NEAR(found[0].low, c.zone.low, 1e-9);
    EXPECT_NEAR(found[0].high, c.zone.high, 1e-9);
    EXPECT_NEAR(found[0].wick_rejection_score, c.zone.wick, 1e-12);
    EXPECT_NEAR(found[0].volume_score, 3.0 / 11.0, 1e-12);
    EXPECT_EQ(found[0].initial_strength, 0.34);
    EXPECT_EQ(found[0].origin_reason, c.zone.reason);
    EXPECT_EQ(found[0].break_direction, c.direction);

    for (const Bar& no : {c.weak_close, c.within_buffer}) {
      bars[12] = no;
      EXPECT_TRUE(engine._detect_breakouts(features(bars), 12).empty()) << no.close;
    }
  }
}

TEST_F(ZoneDetectors, BreakoutWickScoreIsAtLeastAFloor) {
  // A strong enough close (location 1.6 / 2.5 = 0.64) only 0.14 over its bar's middle:
  // the score is the floor 0.15.
  std::vector<Bar> bars = testing::quiet_bars(13);
  bars[12] = {100.0, 102.0, 99.5, 101.1, 1000};
  const auto found = engine._detect_breakouts(features(bars), 12);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].wick_rejection_score, 0.15);
}

TEST_F(ZoneDetectors, RangeRejectionNeedsARotatingMarket) {
  // Quiet bars closing mid-range, then a bar that tags the range high and closes low.
  const Bar reject{100.3, 100.6, 99.9, 100.05, 1000};
  std::vector<Bar> early = testing::quiet_bars(35);
  early[34] = reject;
  // Until bar 35 rotation is 0.5, below the 0.55 a rejection needs.
  EXPECT_TRUE(engine._detect_range_rejections(features(early), 34).empty());

  std::vector<Bar> bars = testing::quiet_bars(41);
  bars[40] = reject;
  const ZoneFeatures f = features(bars);
  const auto found = engine._detect_range_rejections(f, 40);
  ASSERT_EQ(found.size(), 1u);
  // The bar's true range 0.7 takes ATR to 13/14 + 0.7/14 = 0.978571, so W = 0.38 ATR =
  // 0.371857 and the zone spans the range high 100.5 with 45 % of it below.
  EXPECT_EQ(found[0].zone_type, "range_high");
  EXPECT_NEAR(found[0].low, 100.33266428571429, 1e-9);
  EXPECT_NEAR(found[0].high, 100.70452142857143, 1e-9);
  EXPECT_EQ(found[0].initial_strength, 0.52);
  EXPECT_EQ(found[0].origin_reason, "Rotation-market rejection at range high");
}

TEST_F(ZoneDetectors, CandidatesComeInDetectorOrder) {
  // Bar 9 is a pivot low confirmed on bar 12; bar 12 itself sweeps the prior high. The
  // pivot detector's candidate comes first although it lies below the sweep.
  std::vector<Bar> bars = plain(13);
  bars[9] = {100, 100.4, 99.0, 100.1, 1000};
  bars[12] = {100.3, 101, 100.0, 100.2, 1000};
  const auto found = engine._detect_candidates(features(bars), 12);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].origin_reason, "Confirmed pivot low from 2024-01-10");
  EXPECT_EQ(found[1].zone_type, "liquidity_sweep_high");
  for (const ZoneCandidate& c : found) EXPECT_EQ(c.created_at, day(12));
}

TEST_F(ZoneDetectors, FlatHistoryHasNoCandidates) {
  const std::vector<Bar> bars(40, Bar{100, 100, 100, 100, 1000});
  const ZoneFeatures f = features(bars);
  EXPECT_EQ(f.atr[20], 0.0);
  for (std::size_t t = 0; t < bars.size(); ++t) EXPECT_TRUE(engine._detect_candidates(f, t).empty());
  EXPECT_TRUE(engine.build_zone_history(f).empty());
}

TEST(ZoneMeasures, ClampAndVolumeScore) {
  EXPECT_EQ(_clamp(NAN), 0.0);
  EXPECT_EQ(_clamp(INFINITY), 0.0);
  EXPECT_EQ(_clamp(1.5), 1.0);
  EXPECT_EQ(_clamp(-0.5), 0.0);
  ZoneFeatures f = testing::neutral_features(3);
  f.volume_ratio = {0.55, 2.2, 1.0};
  DynamicZoneEngine engine;
  EXPECT_EQ(engine._volume_score(f, 0), 0.0);
  EXPECT_EQ(engine._volume_score(f, 1), 1.0);
  EXPECT_EQ(engine._volume_score(f, 2), (1.0 - 0.55) / 1.65);
}

}  // namespace
}  // namespace orvik::materials

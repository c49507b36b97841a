/*
 * Checks the column arithmetic used on price series against small tables of inputs and expected
 * results, where NaN stands for a missing value. Most tests build a list of cases, computing the
 * results as the list is made, and hand each one to a shared comparison that treats missing as
 * equal to missing. The expected numbers are worked out by hand or taken from the pandas
 * documentation. The last tests cover day counts, date text and the sorting of a table by its
 * dates.
 */
#include "orvik_trader/materials/series.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvik::materials {
namespace {

// NaN is not equal to itself, so results are tested with std::isnan and not compared with this
// value.
const double NA = nan();

// Equal as columns: same length, missing in the same places, values within tol.
void expect_column(const Column& got, const Column& want, double tol = 0.0,
                   const std::string& what = "") {
  // The lengths must match before the loop reads `want` by the index of `got`. A mismatch leaves
  // only this helper, so the caller's remaining cases still run.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    // The expected side is tested first. A NaN where a number is wanted still fails below, because
    // it is neither equal nor near to anything.
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << what << " at " << i << ": " << got[i];
    } else if (tol == 0.0) {
      EXPECT_EQ(got[i], want[i]) << what << " at " << i;
    } else {
      EXPECT_NEAR(got[i], want[i], tol) << what << " at " << i;
    }
  }
}

TEST(Series, PositionalMovesAndFills) {
  struct Case {
    std::string what;
    Column got;
    Column want;
  };
  const Column v{1, 4, NA, 9};
  // A difference needs both of its values, so the NA in `v` also empties the row after it. A shift
  // beyond the length leaves nothing but missing values. With a distance of 2, {1, 2, 4, 8} gives
  // 4 - 1 = 3 and 8 - 2 = 6.
  const std::vector<Case> cases{
      {"shift 1", shift(v, 1), {NA, 1, 4, NA}},
      {"shift -1", shift(v, -1), {4, NA, 9, NA}},
      {"shift 9", shift(v, 9), {NA, NA, NA, NA}},
      {"diff", diff(v), {NA, 3, NA, NA}},
      {"diff 2", diff(Column{1, 2, 4, 8}, 2), {NA, NA, 3, 6}},
      {"ffill", ffill(Column{NA, 1, NA, NA, 3}), {NA, 1, 1, 1, 3}},
      {"bfill", bfill(Column{NA, 1, NA, 3, NA}), {1, 1, 3, 3, NA}},
      {"fillna", fillna(v, 0.5), {1, 4, 0.5, 9}},
      {"clip keeps missing", clip(Column{NA, -1, 0.5, 2}, 0, 1), {NA, 0, 0.5, 1}},
      {"finite", finite_or_missing(Column{1, INFINITY, -INFINITY, NA}), {1, NA, NA, NA}},
      {"mask zero", mask_equal(Column{0, 2, 0}, 0.0), {NA, 2, NA}},
  };
  for (const Case& c : cases) expect_column(c.got, c.want, 0.0, c.what);
}

TEST(Series, ExponentialMeans) {
  struct Case {
    std::string what;
    Column input;
    EwmOptions options;
    Column want;
    double tol;
  };
  const Column docs{0, 1, 2, NA, 4};
  // With this alpha each step back multiplies a weight by 1/3, so the second value is (1 + 0/3) /
  // (1 + 1/3) = 0.75.
  const double a = 1.0 / 1.5;  // com 0.5
  // In {1, 3, NA, 5} the mean before the gap is 2. The gap halves its weight once more, to 0.25
  // against 0.5, so the result is (0.25 * 2 + 0.5 * 5) / 0.75 = 4. With ignore_na the weights stay
  // equal and it is 3.5.
  const std::vector<Case> cases{
      // The documented pandas examples (ewm(com=0.5)), six decimals as printed there.
      {"bias-corrected", docs, {.alpha = a, .adjust = true}, {0, 0.75, 1.615385, 1.615385, 3.670213}, 1e-6},
      {"bias-corrected ignore_na", docs, {.alpha = a, .adjust = true, .ignore_na = true},
       {0, 0.75, 1.615385, 1.615385, 3.225}, 1e-6},
      // Hand-computed, alpha 1/2: a gap of one bar gives the next value weight a/(a+(1-a)^2).
      {"recursive with gap", {1, 3, NA, 5}, {.alpha = 0.5}, {1, 2, 2, 4}, 0.0},
      {"recursive ignore_na", {1, 3, NA, 5}, {.alpha = 0.5, .ignore_na = true}, {1, 2, 2, 3.5}, 0.0},
      {"leading missing", {NA, NA, 2, 4}, {.alpha = 0.5}, {NA, NA, 2, 3}, 0.0},
      {"min periods count present values", {1, NA, 3, 5}, {.alpha = 0.5, .min_periods = 3},
       {NA, NA, NA, 11.0 / 3.0}, 1e-12},
  };
  for (const Case& c : cases) expect_column(ewm_mean(c.input, c.options), c.want, c.tol, c.what);
}

TEST(Series, ExponentialMeanIsTheRecursiveFormBitForBit) {
  // y(t) = (1 - a) y(t-1) + a x(t), evaluated in that order, is what the engine relies on.
  const Column x{3.25, 1.5, 2.75, 9.125, 0.3, 7.7, 4.4};
  const double a = 1.0 / 14.0;
  const Column got = ewm_mean(x, {.alpha = a});
  double y = x[0];
  EXPECT_EQ(got[0], y);
  for (std::size_t i = 1; i < x.size(); ++i) {
    y = (1.0 - a) * y + a * x[i];
    // Compared without tolerance: an algebraically equal form such as y + a * (x - y) can round
    // differently and would fail here.
    EXPECT_EQ(got[i], y) << i;
  }
}

TEST(Series, RollingWindows) {
  struct Case {
    std::string what;
    Column got;
    Column want;
    double tol;
  };
  const Column docs{0, 1, 2, NA, 4};
  // The fourth argument that some std cases leave out is the ddof. By default {2, 4} gives sqrt(2
  // / 1), with 0 {1, 3} gives sqrt(2 / 2) = 1. One value is too few for the default, even with a
  // minimum of 1. With a minimum of 0 an empty window sums to 0 but has no maximum. Three times
  // 0.1 must average to exactly 0.1, which adding and dividing in plain doubles misses.
  const std::vector<Case> cases{
      // pandas' documented rolling(2).sum() and rolling(2, min_periods=1).sum().
      {"sum full window", rolling_sum(docs, 2, 2), {NA, 1, 3, NA, NA}, 0.0},
      {"sum at least one", rolling_sum(docs, 2, 1), {0, 1, 3, 2, 4}, 0.0},
      {"sum of none with min 0", rolling_sum(Column{NA, NA}, 1, 0), {0, 0}, 0.0},
      {"mean", rolling_mean(Column{1, 2, 3, 4}, 2, 2), {NA, 1.5, 2.5, 3.5}, 0.0},
      {"mean shrinks at start", rolling_mean(Column{1, 2, 3, 4}, 3, 1), {1, 1.5, 2, 3}, 0.0},
      {"mean of repeats is exact", rolling_mean(Column{0.1, 0.1, 0.1}, 3, 1), {0.1, 0.1, 0.1}, 0.0},
      // pandas' documented Series([5, 5, 6, 7, 5, 5, 5]).rolling(3).std().
      {"std", rolling_std(Column{5, 5, 6, 7, 5, 5, 5}, 3, 3),
       {NA, NA, 0.577350, 1.0, 1.0, 1.154701, 0.0}, 1e-6},
      {"std needs two", rolling_std(Column{2, 4, NA, 8}, 2, 1), {NA, std::sqrt(2.0), NA, NA}, 1e-12},
      {"std ddof 0", rolling_std(Column{1, 3}, 2, 2, 0), {NA, 1.0}, 1e-12},
      {"max with gaps", rolling_max(Column{1, NA, 3, 2, NA, NA}, 3, 2), {NA, NA, 3, 3, 3, NA}, 0.0},
      {"min", rolling_min(Column{5, 4, 6, 7}, 2, 1), {5, 4, 4, 6}, 0.0},
      {"max min 0 still needs one", rolling_max(Column{NA, 1}, 1, 0), {NA, 1}, 0.0},
  };
  for (const Case& c : cases) expect_column(c.got, c.want, c.tol, c.what);
}

TEST(Series, RollingSumStaysAccurateOverLongRuns) {
  // Compensated running sums do not drift when large and small values enter and leave.
  Column v;
  // Each full window holds one 1e8 and one 0.1, so the true sum is the same throughout. Doubles
  // near 1e8 lie about 1.5e-8 apart, and rounding errors of that size, added up over 2000 steps,
  // could exceed the tolerance of 1e-6.
  for (int i = 0; i < 2000; ++i) v.push_back(i % 2 == 0 ? 1e8 : 0.1);
  const Column s = rolling_sum(v, 2, 2);
  for (std::size_t i = 1; i < v.size(); ++i) EXPECT_NEAR(s[i], 1e8 + 0.1, 1e-6) << i;
}

TEST(Series, DatesAndDayCounts) {
  const DateTime a = make_date(2024, 2, 28);
  const DateTime b = make_date(2024, 3, 1);
  // 2024 is a leap year, so the 29th of February lies between the two dates.
  EXPECT_EQ(days_between(a, b), 2);
  EXPECT_EQ(days_between(b, a), -2);
  EXPECT_EQ(days_between(a, a + std::chrono::hours(47)), 1);  // rounded down
  EXPECT_EQ(date_text(b + std::chrono::hours(13)), "2024-03-01");
}

TEST(Series, FrameSortsStablyAndFindsColumns) {
  Frame f;
  f.index = {make_date(2024, 1, 3), make_date(2024, 1, 1), make_date(2024, 1, 3)};
  f.set("x", {1, 2, 3});
  f.set("y", {4, 5, 6});
  // Setting a name again replaces its values but keeps its place, so the names below are still x,
  // then y.
  f.set("x", {7, 8, 9});
  const Frame s = sort_by_index(f);
  EXPECT_EQ(s.names, (std::vector<std::string>{"x", "y"}));
  // The row of the 1st moves to the front. The two rows of the 3rd keep their order, 7 before 9,
  // and both columns move by the same order.
  expect_column(*s.find("x"), {8, 7, 9});
  expect_column(*s.find("y"), {5, 4, 6});
  EXPECT_EQ(s.find("z"), nullptr);
}

}  // namespace
}  // namespace orvik::materials

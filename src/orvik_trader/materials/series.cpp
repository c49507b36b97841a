/*
 * Does arithmetic on columns of doubles in which NaN marks a missing value, along with date
 * helpers and a small table of named columns. The column operations leave their inputs alone and
 * return a new column of the same length, so positions keep lining up between steps. Rolling
 * maximum and minimum rescan each window, while rolling sum, mean and deviation carry a running
 * state from one position to the next, which makes their last bits depend on the order of
 * additions and removals. The whole-column sum, mean and median first drop the missing values.
 */
#include "orvik_trader/materials/series.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

#include <fmt/format.h>

namespace orvik::materials {

double nan() { return std::numeric_limits<double>::quiet_NaN(); }
// NaN is unequal even to itself, so a missing value can be found with this test but not with ==.
bool is_missing(double v) { return std::isnan(v); }

long long days_between(DateTime from, DateTime to) {
  using namespace std::chrono;
  // Floor rounds down, not toward zero: 23 hours forward is 0 days, but 23 hours back is -1.
  return floor<days>(to - from).count();
}

DateTime make_date(int year, unsigned month, unsigned day) {
  using namespace std::chrono;
  // A day past the end of its month rolls over: 2023, 2, 30 gives 2023-03-02. The month must lie
  // in 1 to 12.
  return sys_days{year_month_day{std::chrono::year{year}, std::chrono::month{month},
                                 std::chrono::day{day}}};
}

std::string date_text(DateTime t) {
  using namespace std::chrono;
  const year_month_day ymd{floor<days>(t)};
  const int y = static_cast<int>(ymd.year());
  // The fixed ten-character layout below has room for four year digits and no sign, so other years
  // take the formatter.
  if (y < 0 || y > 9999) {
    return fmt::format("{:04d}-{:02d}-{:02d}", y, static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()));
  }
  // Called for every cell of every zone row, so without a formatter.
  const unsigned m = static_cast<unsigned>(ymd.month());
  const unsigned d = static_cast<unsigned>(ymd.day());
  const char text[10] = {static_cast<char>('0' + y / 1000),     static_cast<char>('0' + y / 100 % 10),
                         static_cast<char>('0' + y / 10 % 10),  static_cast<char>('0' + y % 10),
                         '-',
                         static_cast<char>('0' + m / 10),       static_cast<char>('0' + m % 10),
                         '-',
                         static_cast<char>('0' + d / 10),       static_cast<char>('0' + d % 10)};
  // The array has no terminating zero, so the length must be passed along.
  return std::string(text, sizeof text);
}

// A positive count moves values later and a negative one earlier: 1, 2, 3 shifted by 1 is NaN, 1,
// 2, and by -1 is 2, 3, NaN. The indexes are signed because the source position can fall below
// zero.
Column shift(const Column& values, long periods) {
  const long n = static_cast<long>(values.size());
  Column out(values.size(), nan());
  for (long t = 0; t < n; ++t) {
    const long src = t - periods;
    if (src >= 0 && src < n) out[static_cast<std::size_t>(t)] = values[static_cast<std::size_t>(src)];
  }
  return out;
}

// Positions whose shifted partner falls outside the column come out missing, since NaN passes
// through the subtraction.
Column diff(const Column& values, long periods) { return sub(values, shift(values, periods)); }

Column ffill(const Column& values) {
  Column out(values);
  // Starting from NaN leaves a gap at the head of the column missing, as there is nothing earlier
  // to carry.
  double last = nan();
  for (double& v : out) {
    if (is_missing(v)) v = last;
    else last = v;
  }
  return out;
}

// Fills from the next present value, so a filled position holds information from later in the
// series. A gap at the tail stays missing.
Column bfill(const Column& values) {
  Column out(values);
  double next = nan();
  for (auto it = out.rbegin(); it != out.rend(); ++it) {
    if (is_missing(*it)) *it = next;
    else next = *it;
  }
  return out;
}

Column fillna(const Column& values, double value) {
  Column out(values);
  for (double& v : out)
    if (is_missing(v)) v = value;
  return out;
}

Column clip(const Column& values, double lo, double hi) {
  Column out(values);
  for (double& v : out) {
    if (is_missing(v)) continue;
    // The upper bound is applied last, so it wins if the bounds are crossed: 1 with lo 5 and hi 3
    // ends as 3.
    if (v < lo) v = lo;
    if (v > hi) v = hi;
  }
  return out;
}

// Infinities, such as those a division by zero leaves, become missing here too.
Column finite_or_missing(const Column& values) {
  Column out(values);
  for (double& v : out)
    if (!std::isfinite(v)) v = nan();
  return out;
}

// The comparison is exact, without tolerance. Masking zeros in a divisor makes the quotients
// missing instead of infinite.
Column mask_equal(const Column& values, double target) {
  Column out(values);
  for (double& v : out)
    if (v == target) v = nan();
  return out;
}

Column ewm_mean(const Column& values, const EwmOptions& o) {
  // Written as a negated range so that a NaN alpha, which fails both comparisons, is refused as
  // well.
  if (!(o.alpha > 0.0 && o.alpha <= 1.0)) throw std::invalid_argument("ewm alpha must lie in (0, 1]");
  Column out(values.size(), nan());
  if (values.empty()) return out;
  // The same steps as pandas' ewma kernel, in its order, so results agree bit for bit.
  const double old_wt_factor = 1.0 - o.alpha;
  // With alpha 0.5 and values 1, 3, the adjusted form gives (0.5 * 1 + 1 * 3) / 1.5 = 2.33 and the
  // other gives (0.5 * 1 + 0.5 * 3) / 1 = 2.
  const double new_wt = o.adjust ? 1.0 : o.alpha;
  double weighted = values[0];
  std::size_t nobs = is_missing(weighted) ? 0 : 1;
  out[0] = nobs >= o.min_periods ? weighted : nan();
  double old_wt = 1.0;
  for (std::size_t i = 1; i < values.size(); ++i) {
    const double cur = values[i];
    const bool is_observation = !is_missing(cur);
    nobs += is_observation ? 1 : 0;
    if (!is_missing(weighted)) {
      // A missing value still ages the old weight unless ignore_na is set. Unadjusted with alpha
      // 0.5, the values 1, NaN, 3 bring it to 0.25 by the third step, giving (0.25 * 1 + 0.5 * 3)
      // / 0.75 = 2.33.
      if (is_observation || !o.ignore_na) {
        old_wt *= old_wt_factor;
        if (is_observation) {
          // An equal value skips the arithmetic, so a constant stretch does not drift through
          // rounding.
          if (weighted != cur) {
            weighted = old_wt * weighted + new_wt * cur;
            weighted /= (old_wt + new_wt);
          }
          if (o.adjust) old_wt += new_wt;
          else old_wt = 1.0;
        }
      }
    } else if (is_observation) {
      // The first observation after a missing head becomes the average as it is; the old weight is
      // still 1 at this point.
      weighted = cur;
    }
    // At a missing position the last average is repeated, provided enough observations have been
    // seen.
    out[i] = nobs >= o.min_periods ? weighted : nan();
  }
  return out;
}

namespace {

void check_window(std::size_t window) {
  // A zero window would start at t + 1, beyond its own end at t.
  if (window == 0) throw std::invalid_argument("rolling window must be at least 1");
}

template <typename Better>
Column rolling_extreme(const Column& values, std::size_t window, std::size_t min_periods,
                       Better better) {
  check_window(window);
  Column out(values.size(), nan());
  for (std::size_t t = 0; t < values.size(); ++t) {
    // Early windows are cut short at the column's start: with window 3, t = 1 starts at 0 and t =
    // 4 at 2. Comparing before subtracting keeps the unsigned value from wrapping.
    const std::size_t s = t + 1 >= window ? t + 1 - window : 0;
    std::size_t nobs = 0;
    double best = nan();
    for (std::size_t j = s; j <= t; ++j) {
      const double v = values[j];
      if (is_missing(v)) continue;
      // The first present value is taken without a comparison, because a comparison with the
      // initial NaN would be false.
      if (nobs == 0 || better(v, best)) best = v;
      ++nobs;
    }
    if (nobs > 0 && nobs >= min_periods) out[t] = best;
  }
  return out;
}

// Running compensated sum with the bookkeeping pandas' rolling sum/mean keep.
struct RunningSum {
  std::size_t nobs = 0;
  double sum = 0.0;
  // Additions and removals each carry their own rounding correction; merging the two would change
  // the results.
  double comp_add = 0.0;
  double comp_remove = 0.0;
  std::size_t neg_ct = 0;
  // Length of the run of equal values ending at the newest one. Removals need not lower it: a run
  // at least as long as nobs already proves the window constant.
  std::size_t same_run = 0;
  double prev_value = 0.0;

  void add(double v) {
    if (is_missing(v)) return;
    ++nobs;
    const double y = v - comp_add;
    const double t = sum + y;
    // Recovers what rounding lost in the addition, to be taken off the next value. Compiler
    // options that let floating-point terms be reordered would reduce it to zero.
    comp_add = t - sum - y;
    sum = t;
    if (v < 0) ++neg_ct;
    if (v == prev_value) ++same_run;
    else same_run = 1;
    prev_value = v;
  }
  void remove(double v) {
    if (is_missing(v)) return;
    --nobs;
    const double y = -v - comp_remove;
    const double t = sum + y;
    comp_remove = t - sum - y;
    sum = t;
    if (v < 0) --neg_ct;
  }
};

// Welford's running mean and sum of squared deviations, as pandas' rolling var keeps them.
struct RunningVar {
  std::size_t nobs = 0;
  double mean = 0.0;
  double ssqdm = 0.0;
  double comp_add = 0.0;
  double comp_remove = 0.0;
  std::size_t same_run = 0;
  double prev_value = 0.0;

  void add(double v) {
    if (is_missing(v)) return;
    if (v == prev_value) ++same_run;
    else same_run = 1;
    prev_value = v;
    ++nobs;
    const double prev_mean = mean - comp_add;
    const double y = v - comp_add;
    const double t = y - mean;
    comp_add = t + mean - y;
    mean += t / static_cast<double>(nobs);
    // Uses the deviations from both the old and the new mean: adding 3 to a window holding 1 moves
    // the mean from 1 to 2 and adds (3 - 1) * (3 - 2) = 2.
    ssqdm += (v - prev_mean) * (v - mean);
  }
  void remove(double v) {
    if (is_missing(v)) return;
    --nobs;
    // When the last value leaves, the mean and squares are reset outright, which avoids dividing
    // by zero and drops leftover rounding error.
    if (nobs > 0) {
      const double prev_mean = mean - comp_remove;
      const double y = v - comp_remove;
      const double t = y - mean;
      comp_remove = t + mean - y;
      mean -= t / static_cast<double>(nobs);
      ssqdm -= (v - prev_mean) * (v - mean);
    } else {
      mean = 0.0;
      ssqdm = 0.0;
    }
  }
};

// Walks fixed windows ending at each t, adding entering and removing leaving values, and
// writes emit(state) per position. A window of one restarts the state at every step.
template <typename State, typename Emit>
Column rolling_running(const Column& values, std::size_t window, Emit emit) {
  check_window(window);
  Column out(values.size(), nan());
  State st;
  for (std::size_t t = 0; t < values.size(); ++t) {
    const std::size_t s = t + 1 >= window ? t + 1 - window : 0;
    if (t == 0 || window == 1) {
      st = State{};
      st.prev_value = values[s];
      // The run starts at zero because add counts the first value itself.
      st.same_run = 0;
      for (std::size_t j = s; j <= t; ++j) st.add(values[j]);
    } else {
      // The leaving value goes before the entering one; swapping them would round differently.
      // Nothing leaves while the window still reaches back to the column's start.
      if (s > 0) st.remove(values[s - 1]);
      st.add(values[t]);
    }
    out[t] = emit(st);
  }
  return out;
}

}  // namespace

Column rolling_max(const Column& values, std::size_t window, std::size_t min_periods) {
  return rolling_extreme(values, window, min_periods, [](double a, double b) { return a > b; });
}

Column rolling_min(const Column& values, std::size_t window, std::size_t min_periods) {
  return rolling_extreme(values, window, min_periods, [](double a, double b) { return a < b; });
}

Column rolling_sum(const Column& values, std::size_t window, std::size_t min_periods) {
  return rolling_running<RunningSum>(values, window, [min_periods](const RunningSum& s) {
    if (s.nobs == 0 && min_periods == 0) return 0.0;
    if (s.nobs < min_periods) return nan();
    // A constant window is computed from the value itself, free of the error gathered in the
    // running sum.
    if (s.same_run >= s.nobs) return s.prev_value * static_cast<double>(s.nobs);
    return s.sum;
  });
}

Column rolling_mean(const Column& values, std::size_t window, std::size_t min_periods) {
  return rolling_running<RunningSum>(values, window, [min_periods](const RunningSum& s) {
    if (s.nobs == 0 || s.nobs < min_periods) return nan();
    // Rounding left over from removed values can give the quotient a sign that no value in the
    // window has. The negative count exposes this and the mean is set to zero; a constant window
    // returns its value exactly.
    double r = s.sum / static_cast<double>(s.nobs);
    if (s.same_run >= s.nobs) r = s.prev_value;
    else if (s.neg_ct == 0 && r < 0) r = 0.0;
    else if (s.neg_ct == s.nobs && r > 0) r = 0.0;
    return r;
  });
}

Column rolling_std(const Column& values, std::size_t window, std::size_t min_periods,
                   int ddof) {
  if (ddof < 0) throw std::invalid_argument("ddof must not be negative");
  const auto d = static_cast<std::size_t>(ddof);
  return rolling_running<RunningVar>(values, window, [min_periods, d](const RunningVar& s) {
    // Requiring more values than ddof keeps the unsigned subtraction below from reaching zero or
    // wrapping. With ddof 1 a single value is therefore missing.
    if (s.nobs < min_periods || s.nobs <= d) return nan();
    if (s.nobs == 1 || s.same_run >= s.nobs) return 0.0;
    const double var = s.ssqdm / static_cast<double>(s.nobs - d);
    // Rounding can push the squares slightly below zero, where the root would be NaN and read as
    // missing.
    return var > 0.0 ? std::sqrt(var) : 0.0;
  });
}

namespace {
// Adds halves separately so that rounding error grows far more slowly than in one long running
// sum. Up to 128 values are spread over eight partial sums; longer input is split and recursed.
double pairwise(const double* a, std::size_t n) {
  if (n < 8) {
    double res = 0.0;
    for (std::size_t i = 0; i < n; ++i) res += a[i];
    return res;
  }
  if (n <= 128) {
    double r[8];
    for (std::size_t j = 0; j < 8; ++j) r[j] = a[j];
    std::size_t i = 8;
    // Whole groups of eight end here; the rest is added singly afterwards. For n = 20 this loop
    // takes 8 to 15 and the tail 16 to 19.
    for (; i < n - (n % 8); i += 8)
      for (std::size_t j = 0; j < 8; ++j) r[j] += a[i + j];
    // The grouping is part of the result: adding the partial sums in another order may change the
    // last bits.
    double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += a[i];
    return res;
  }
  std::size_t n2 = n / 2;
  // Rounds the split down to a multiple of eight, so 200 values divide into 96 and 104.
  n2 -= n2 % 8;
  return pairwise(a, n2) + pairwise(a + n2, n - n2);
}

Column present_values(const Column& values) {
  Column out;
  out.reserve(values.size());
  for (double v : values)
    if (!is_missing(v)) out.push_back(v);
  return out;
}
}  // namespace

// With no present value the sum is 0, whereas the mean and median below are then missing.
double pairwise_sum(const Column& values) {
  const Column present = present_values(values);
  return pairwise(present.data(), present.size());
}

double mean_present(const Column& values) {
  const Column present = present_values(values);
  if (present.empty()) return nan();
  return pairwise(present.data(), present.size()) / static_cast<double>(present.size());
}

double median_present(const Column& values) {
  // Works on a filtered copy: the caller's order is kept, and NaN, which would break the ordering
  // std::sort relies on, is gone.
  Column v = present_values(values);
  if (v.empty()) return nan();
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  // An even count averages the middle pair: 1, 2, 4, 9 gives 3.
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

namespace {
template <typename Op>
Column zip(const Column& a, const Column& b, Op op) {
  // Columns are paired purely by position, so unequal lengths are refused instead of being cut to
  // the shorter one.
  if (a.size() != b.size()) throw std::invalid_argument("columns differ in length");
  Column out(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = op(a[i], b[i]);
  return out;
}
}  // namespace

Column add(const Column& a, const Column& b) { return zip(a, b, [](double x, double y) { return x + y; }); }
Column sub(const Column& a, const Column& b) { return zip(a, b, [](double x, double y) { return x - y; }); }
Column mul(const Column& a, const Column& b) { return zip(a, b, [](double x, double y) { return x * y; }); }
// A zero divisor does not throw; it yields an infinity or NaN, which finite_or_missing can turn
// into missing.
Column div(const Column& a, const Column& b) { return zip(a, b, [](double x, double y) { return x / y; }); }
Column abs(const Column& a) {
  Column out(a);
  for (double& v : out) v = std::fabs(v);
  return out;
}

// Relies on names and columns matching by position. The pointer may dangle once set() adds a new
// column, since the vector can move its storage.
const Column* Frame::find(std::string_view name) const {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return &columns[i];
  return nullptr;
}

Column* Frame::find(std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return &columns[i];
  return nullptr;
}

// Replaces an existing column in place, keeping its position, or appends name and values together.
// The length is not compared with the index.
void Frame::set(std::string name, Column values) {
  if (Column* c = find(name)) {
    *c = std::move(values);
    return;
  }
  names.push_back(std::move(name));
  columns.push_back(std::move(values));
}

Frame sort_by_index(const Frame& frame) {
  std::vector<std::size_t> order(frame.index.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Sorts positions instead of data, so one permutation serves the index and the columns alike.
  // Being stable, it keeps rows with equal index values in their former order.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return frame.index[a] < frame.index[b]; });
  Frame out;
  out.names = frame.names;
  out.index.reserve(order.size());
  for (std::size_t i : order) out.index.push_back(frame.index[i]);
  for (const Column& c : frame.columns) {
    Column sorted;
    sorted.reserve(order.size());
    // A column shorter than the index is padded with missing values, and one longer loses its
    // surplus.
    for (std::size_t i : order) sorted.push_back(i < c.size() ? c[i] : nan());
    out.columns.push_back(std::move(sorted));
  }
  return out;
}

}  // namespace orvik::materials

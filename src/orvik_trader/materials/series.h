#pragma once
// A small time-series layer over daily bars: a date-time index beside plain columns of
// doubles, where NaN means "missing". The operations follow the semantics of the tabular
// library the strategy's models were first written against (pandas), so that results are
// reproducible bit for bit:
//
//  - shift/diff move by positions, not by dates; vacated positions are missing.
//  - clip leaves missing values missing.
//  - ewm_mean is the recursive exponential mean with pandas' weighting of missing values
//    (ignore_na=false by default): the weight of the old mean keeps decaying across a gap,
//    so the first value after k missing bars gets the weight it would have had without
//    the gap. min_periods counts present values seen so far (not the window).
//  - rolling_* take the `window` positions ending at t (the window shrinks at the start)
//    and are present only when at least `min_periods` values in it are present. Sums and
//    means use compensated running sums, std uses Welford's running update with the
//    chosen ddof; a window of one repeated value gives exactly that value's sum/mean and a
//    standard deviation of exactly 0.
//
// Nothing here allocates more than the output column, and every loop runs in one pass.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::materials {

// A bar's date-time: zone-less wall-clock values (daily bars sit at midnight).
using DateTime = std::chrono::sys_seconds;
using Column = std::vector<double>;

double nan();
bool is_missing(double v);

// Whole days from `from` to `to`, rounded down (negative when `to` is earlier).
long long days_between(DateTime from, DateTime to);
// Midnight of a calendar day.
DateTime make_date(int year, unsigned month, unsigned day);
// "YYYY-MM-DD" of a date-time's day.
std::string date_text(DateTime t);

// values[t - periods] at t (periods may be negative); missing where out of range.
Column shift(const Column& values, long periods = 1);
// values[t] - values[t - periods]; missing where either side is missing or out of range.
Column diff(const Column& values, long periods = 1);
// Carries the last present value forward over missing ones (leading gaps stay missing).
Column ffill(const Column& values);
// Carries the next present value backward over missing ones (trailing gaps stay missing).
Column bfill(const Column& values);
// Replaces every missing value with `value`.
Column fillna(const Column& values, double value);
// Limits each present value to [lo, hi]; missing stays missing.
Column clip(const Column& values, double lo, double hi);
// Every non-finite value (NaN, +inf, -inf) becomes missing.
Column finite_or_missing(const Column& values);
// Every value equal to `target` becomes missing (e.g. a volume of 0, a range of 0).
Column mask_equal(const Column& values, double target);

struct EwmOptions {
  double alpha = 0.5;        // smoothing factor, 0 < alpha <= 1
  bool adjust = false;       // false: recursive form y = (1-a)y + a x; true: bias-corrected
  std::size_t min_periods = 0;  // present values needed before a result is shown
  bool ignore_na = false;    // true: a gap does not decay the old mean's weight
};
// Exponentially weighted mean. Before the first present value the result is missing; on a
// missing input the previous mean is carried (subject to min_periods).
Column ewm_mean(const Column& values, const EwmOptions& options);

// Rolling window reductions (window >= 1, min_periods >= 0; min_periods 0 behaves as
// pandas: max/min/mean still need one present value, sum of none is 0).
Column rolling_max(const Column& values, std::size_t window, std::size_t min_periods);
Column rolling_min(const Column& values, std::size_t window, std::size_t min_periods);
Column rolling_sum(const Column& values, std::size_t window, std::size_t min_periods);
Column rolling_mean(const Column& values, std::size_t window, std::size_t min_periods);
// Sample standard deviation by default (ddof 1); missing while fewer than ddof+1 present.
Column rolling_std(const Column& values, std::size_t window, std::size_t min_periods,
                   int ddof = 1);

// Sum and mean of the present values with numpy's pairwise summation (eight running
// partial sums per block of up to 128 values, blocks halved recursively), which is what
// the column reductions of the tabular library give. The mean of no values is missing.
double pairwise_sum(const Column& values);
double mean_present(const Column& values);
// Median of the present values (mean of the two middle ones for an even count).
double median_present(const Column& values);

// Element-wise helpers that propagate missing values.
Column add(const Column& a, const Column& b);
Column sub(const Column& a, const Column& b);
Column mul(const Column& a, const Column& b);
Column div(const Column& a, const Column& b);  // x/0 follows IEEE (inf or NaN)
Column abs(const Column& a);

// A column with its index; the index is strictly a label, operations above act on
// positions, so callers keep the index sorted.
struct Series {
  std::vector<DateTime> index;
  Column values;
};

// A table of named float columns sharing one index.
struct Frame {
  std::vector<DateTime> index;
  std::vector<std::string> names;
  std::vector<Column> columns;

  // The column of that name, or null.
  const Column* find(std::string_view name) const;
  Column* find(std::string_view name);
  // Adds or replaces a column (kept in insertion order).
  void set(std::string name, Column values);
  std::size_t rows() const { return index.size(); }
};

// The frame's rows stably sorted by index, ascending.
Frame sort_by_index(const Frame& frame);

}  // namespace orvik::materials

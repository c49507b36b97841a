#include "orvik_trader/decimal.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "orvik_trader/error.h"
#include "orvik_trader/float_text.h"
#include "orvik_trader/python_text.h"

namespace orvik {

namespace {

using u128 = unsigned __int128;

// The default context of Python's decimal module.
constexpr int PREC = Decimal::PRECISION;
constexpr std::int64_t EMAX = 999999;
constexpr std::int64_t EMIN = -999999;
constexpr std::int64_t ETINY = EMIN - PREC + 1;  // exponent of the smallest subnormal
constexpr std::int64_t ETOP = EMAX - PREC + 1;
// A stored coefficient has at most this many digits (10^38 < 2^128).
constexpr int MAX_DIGITS = 38;
// Parsed exponents beyond this are refused; they lie far outside any context anyway.
constexpr std::int64_t PARSE_EXP_LIMIT = 999999999;

[[noreturn]] void signal(const char* kind, const std::string& what) { throw Error(what, kind); }

// Unsigned 256-bit integer, wide enough for a product of two 38-digit coefficients
// (< 10^76 < 2^256) and for the scaled dividends of a division.
struct U256 {
  std::array<std::uint64_t, 4> w{};  // least significant word first

  U256() = default;
  explicit U256(u128 v) {
    w[0] = static_cast<std::uint64_t>(v);
    w[1] = static_cast<std::uint64_t>(v >> 64);
  }

  bool is_zero() const { return (w[0] | w[1] | w[2] | w[3]) == 0; }
  bool fits128() const { return (w[2] | w[3]) == 0; }
  u128 low128() const { return (static_cast<u128>(w[1]) << 64) | w[0]; }
  bool is_odd() const { return (w[0] & 1) != 0; }

  friend bool operator==(const U256& a, const U256& b) = default;
  friend std::strong_ordering operator<=>(const U256& a, const U256& b) {
    for (int i = 3; i >= 0; --i) {
      if (a.w[i] != b.w[i]) return a.w[i] <=> b.w[i];
    }
    return std::strong_ordering::equal;
  }

  friend U256 operator+(const U256& a, const U256& b) {
    U256 r;
    std::uint64_t carry = 0;
    for (int i = 0; i < 4; ++i) {
      const u128 s = static_cast<u128>(a.w[i]) + b.w[i] + carry;
      r.w[i] = static_cast<std::uint64_t>(s);
      carry = static_cast<std::uint64_t>(s >> 64);
    }
    return r;
  }
  // Requires a >= b.
  friend U256 operator-(const U256& a, const U256& b) {
    U256 r;
    std::uint64_t borrow = 0;
    for (int i = 0; i < 4; ++i) {
      const std::uint64_t x = a.w[i];
      const std::uint64_t y = b.w[i];
      r.w[i] = x - y - borrow;
      borrow = (x < y || (x == y && borrow)) ? 1 : 0;
    }
    return r;
  }
  U256 mul_small(std::uint64_t m) const {
    U256 r;
    std::uint64_t carry = 0;
    for (int i = 0; i < 4; ++i) {
      const u128 p = static_cast<u128>(w[i]) * m + carry;
      r.w[i] = static_cast<std::uint64_t>(p);
      carry = static_cast<std::uint64_t>(p >> 64);
    }
    return r;
  }
  // Divides in place; returns the remainder.
  std::uint64_t divmod_small(std::uint64_t d) {
    u128 rem = 0;
    for (int i = 3; i >= 0; --i) {
      const u128 cur = (rem << 64) | w[i];
      w[i] = static_cast<std::uint64_t>(cur / d);
      rem = cur % d;
    }
    return static_cast<std::uint64_t>(rem);
  }
  U256 shl1() const {
    U256 r;
    for (int i = 3; i > 0; --i) r.w[i] = (w[i] << 1) | (w[i - 1] >> 63);
    r.w[0] = w[0] << 1;
    return r;
  }
  bool bit(int i) const { return (w[i / 64] >> (i % 64)) & 1; }
};

U256 mul128(u128 a, u128 b) {
  const std::uint64_t a0 = static_cast<std::uint64_t>(a), a1 = static_cast<std::uint64_t>(a >> 64);
  const std::uint64_t b0 = static_cast<std::uint64_t>(b), b1 = static_cast<std::uint64_t>(b >> 64);
  U256 r;
  const std::uint64_t as[2] = {a0, a1};
  const std::uint64_t bs[2] = {b0, b1};
  for (int i = 0; i < 2; ++i) {
    std::uint64_t carry = 0;
    for (int j = 0; j < 2; ++j) {
      const u128 t = static_cast<u128>(as[i]) * bs[j] + r.w[i + j] + carry;
      r.w[i + j] = static_cast<std::uint64_t>(t);
      carry = static_cast<std::uint64_t>(t >> 64);
    }
    r.w[i + 2] = carry;
  }
  return r;
}

// Schoolbook binary long division; the operands here are small enough that the
// remainder never needs a 257th bit (divisors stay far below 2^255).
U256 divmod(const U256& num, const U256& den, U256& rem) {
  U256 q;
  rem = U256();
  for (int i = 255; i >= 0; --i) {
    rem = rem.shl1();
    if (num.bit(i)) rem.w[0] |= 1;
    if (rem >= den) {
      rem = rem - den;
      q.w[i / 64] |= std::uint64_t{1} << (i % 64);
    }
  }
  return q;
}

constexpr std::array<std::uint64_t, 20> POW10_64 = [] {
  std::array<std::uint64_t, 20> p{};
  p[0] = 1;
  for (std::size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * 10;
  return p;
}();
constexpr std::uint64_t TEN19 = POW10_64[19];

U256 shift_left(const U256& c, std::int64_t k) {
  U256 r = c;
  while (k >= 19) {
    r = r.mul_small(TEN19);
    k -= 19;
  }
  return r.mul_small(POW10_64[static_cast<std::size_t>(k)]);
}

// Number of decimal digits; 1 for zero, as the length of Python's digit string.
int digits(const U256& c) {
  if (c.fits128()) {
    u128 v = c.low128();
    int n = 1;
    while (v >= 10) {
      v /= 10;
      ++n;
    }
    return n;
  }
  U256 v = c;
  int n = 0;
  while (!v.fits128()) {
    v.divmod_small(TEN19);
    n += 19;
  }
  return n + digits(v);
}
int digits(u128 c) { return digits(U256(c)); }

std::string digit_string(u128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v != 0) {
    s.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  std::reverse(s.begin(), s.end());
  return s;
}

// What the digits removed by a rounding were, relative to half a unit of the new last
// digit.
enum class Tail { Exact, Below, Half, Above };

// Removes the k >= 1 lowest digits of c. `sticky` says there is more, below those digits
// and smaller than one unit of the lowest, that is not in c.
Tail drop_digits(U256& c, std::int64_t k, bool sticky) {
  bool rest = sticky;
  while (k > 19) {
    if (c.is_zero()) return rest ? Tail::Below : Tail::Exact;
    rest = c.divmod_small(TEN19) != 0 || rest;
    k -= 19;
  }
  const std::uint64_t r = c.divmod_small(POW10_64[static_cast<std::size_t>(k)]);
  const std::uint64_t unit = POW10_64[static_cast<std::size_t>(k - 1)];
  const std::uint64_t top = r / unit;
  rest = (r % unit) != 0 || rest;
  if (top > 5 || (top == 5 && rest)) return Tail::Above;
  if (top == 5) return Tail::Half;
  return (top > 0 || rest) ? Tail::Below : Tail::Exact;
}

bool rounds_up(Tail t, Rounding mode, bool negative, bool kept_odd) {
  switch (mode) {
    case Rounding::HalfEven: return t == Tail::Above || (t == Tail::Half && kept_odd);
    case Rounding::HalfUp: return t == Tail::Above || t == Tail::Half;
    case Rounding::Down: return false;
    case Rounding::Up: return t != Tail::Exact;
    case Rounding::Floor: return t != Tail::Exact && negative;
    case Rounding::Ceiling: return t != Tail::Exact && !negative;
  }
  return false;
}

// Rounds c (at exponent e) to exponent `target` > e.
U256 round_to(const U256& c, std::int64_t e, std::int64_t target, bool sticky, Rounding mode,
              bool negative) {
  U256 kept = c;
  const Tail t = drop_digits(kept, target - e, sticky);
  if (rounds_up(t, mode, negative, kept.is_odd())) kept = kept + U256(u128{1});
  return kept;
}

using python_text::iequals;

bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Builds and reads values for the free functions of this file.
struct DecimalAccess {
  static Decimal make(bool neg, u128 coeff, std::int64_t exp) {
    Decimal d;
    d.neg_ = neg;
    d.coeff_ = coeff;
    d.exp_ = static_cast<std::int32_t>(exp);
    return d;
  }
  static Decimal special(Decimal::Kind kind, bool neg, u128 payload = 0) {
    Decimal d;
    d.kind_ = kind;
    d.neg_ = neg;
    d.coeff_ = payload;
    return d;
  }
  static bool is_snan(const Decimal& d) { return d.kind_ == Decimal::Kind::SNaN; }
  static bool is_qnan(const Decimal& d) { return d.kind_ == Decimal::Kind::NaN; }
  static u128 coeff(const Decimal& d) { return d.coeff_; }
  static std::int64_t exp(const Decimal& d) { return d.exp_; }
  static bool neg(const Decimal& d) { return d.neg_; }

  // A result of an operation: an exact value c * 10^e (plus, with `sticky`, something
  // positive below one unit of c's last digit) rounded to the context, as Python's _fix.
  static Decimal finish(bool neg, U256 c, std::int64_t e, bool sticky) {
    if (c.is_zero() && !sticky) return make(neg, 0, std::clamp(e, ETINY, EMAX));
    int nd = digits(c);
    std::int64_t exp_min = std::max<std::int64_t>(nd + e - PREC, ETINY);
    if (nd + e - PREC > ETOP) signal("Overflow", "above Emax");
    if (sticky && e >= exp_min) {
      // The remainder must lie below the rounding digit; widen the exact part.
      const std::int64_t widen = e - exp_min + 1;
      c = shift_left(c, widen);
      e -= widen;
    }
    if (e < exp_min) {
      c = round_to(c, e, exp_min, sticky, Rounding::HalfEven, neg);
      if (digits(c) > PREC) {
        c.divmod_small(10);
        ++exp_min;
      }
      if (exp_min > ETOP) signal("Overflow", "above Emax");
      e = exp_min;
    }
    return make(neg, c.low128(), e);
  }

  // Python's _fix_nan: a payload keeps at most PREC digits (the last ones).
  static Decimal quiet_nan_result(const Decimal& d) {
    u128 mod = 1;
    for (int i = 0; i < PREC; ++i) mod *= 10;
    return special(Decimal::Kind::NaN, d.neg_, d.coeff_ % mod);
  }

  // NaN operands: a signalling one raises, else the first quiet one is the result.
  static std::optional<Decimal> check_nans(const Decimal& a, const Decimal* b) {
    if (is_snan(a) || (b && is_snan(*b))) signal("InvalidOperation", "sNaN operand");
    if (is_qnan(a)) return quiet_nan_result(a);
    if (b && is_qnan(*b)) return quiet_nan_result(*b);
    return std::nullopt;
  }

  static Decimal add(const Decimal& x, const Decimal& y, bool negate_y) {
    const bool yneg = negate_y ? !y.neg_ : y.neg_;
    if (auto n = check_nans(x, &y)) return *n;
    if (x.is_infinite()) {
      if (y.is_infinite() && x.neg_ != yneg) signal("InvalidOperation", "-INF + INF");
      return infinity_of(x.neg_);
    }
    if (y.is_infinite()) return infinity_of(yneg);

    const std::int64_t ex = x.exp_, ey = y.exp_;
    if (x.coeff_ == 0 && y.coeff_ == 0) {
      return finish(x.neg_ && yneg, U256(), std::min(ex, ey), false);
    }
    // a is the operand with the larger exponent.
    bool aneg = x.neg_, bneg = yneg;
    u128 ac = x.coeff_, bc = y.coeff_;
    std::int64_t ae = ex, be = ey;
    if (ae < be) {
      std::swap(aneg, bneg);
      std::swap(ac, bc);
      std::swap(ae, be);
    }
    if (ac == 0) return finish(bneg, U256(bc), be, false);

    const std::int64_t gap = ae - be;
    U256 ca, cb(bc);
    std::int64_t e = be;
    bool sticky = false;
    if (gap <= MAX_DIGITS) {
      ca = shift_left(U256(ac), gap);
    } else {
      // b lies wholly below a's 38 digits padded by 38 more: keep the part of b above
      // that position and note whether anything was cut.
      ca = shift_left(U256(ac), MAX_DIGITS);
      e = ae - MAX_DIGITS;
      sticky = drop_digits(cb, e - be, false) != Tail::Exact;
    }
    U256 c;
    bool neg = aneg;
    if (aneg == bneg) {
      c = ca + cb;
    } else if (ca == cb && !sticky) {
      return finish(false, U256(), std::min(ex, ey), false);
    } else if (ca > cb) {
      c = ca - cb;
      // a - (cb + f) with 0 < f < 1 is (a - cb - 1) + (1 - f).
      if (sticky) c = c - U256(u128{1});
    } else {
      c = cb - ca;  // never with sticky: then a dominates
      neg = bneg;
    }
    return finish(neg, c, e, sticky);
  }

  static Decimal infinity_of(bool neg) { return special(Decimal::Kind::Inf, neg); }

  static Decimal mul(const Decimal& a, const Decimal& b) {
    if (auto n = check_nans(a, &b)) return *n;
    const bool neg = a.neg_ != b.neg_;
    if (a.is_infinite() || b.is_infinite()) {
      if (a.is_zero() || b.is_zero()) signal("InvalidOperation", "0 * INF");
      return infinity_of(neg);
    }
    return finish(neg, mul128(a.coeff_, b.coeff_), std::int64_t{a.exp_} + b.exp_, false);
  }

  static Decimal div(const Decimal& a, const Decimal& b) {
    if (auto n = check_nans(a, &b)) return *n;
    const bool neg = a.neg_ != b.neg_;
    if (a.is_infinite()) {
      if (b.is_infinite()) signal("InvalidOperation", "INF / INF");
      return infinity_of(neg);
    }
    if (b.is_infinite()) return make(neg, 0, ETINY);
    if (b.coeff_ == 0) {
      if (a.coeff_ == 0) signal("InvalidOperation", "0 / 0");
      signal("DivisionByZero", "x / 0");
    }
    const std::int64_t ideal = std::int64_t{a.exp_} - b.exp_;
    if (a.coeff_ == 0) return finish(neg, U256(), ideal, false);

    // One digit more than the precision, so the rounding digit is always computed.
    const int shift = digits(b.coeff_) - digits(a.coeff_) + PREC + 1;
    std::int64_t e = ideal - shift;
    U256 num(a.coeff_), den(b.coeff_);
    if (shift >= 0) {
      num = shift_left(num, shift);
    } else {
      den = shift_left(den, -shift);
    }
    U256 rem;
    U256 q = divmod(num, den, rem);
    const bool sticky = !rem.is_zero();
    if (!sticky) {
      // An exact quotient takes the exponent nearest the ideal one.
      while (e < ideal) {
        U256 t = q;
        if (t.divmod_small(10) != 0) break;
        q = t;
        ++e;
      }
    }
    return finish(neg, q, e, sticky);
  }

  // Python's _rescale: to exponent `exp`, rounding as told; no context limits.
  static Decimal rescale(const Decimal& d, std::int64_t exp, Rounding mode) {
    if (d.coeff_ == 0) return make(d.neg_, 0, exp);
    if (d.exp_ >= exp) return make(d.neg_, shift_left(U256(d.coeff_), d.exp_ - exp).low128(), exp);
    const U256 c = round_to(U256(d.coeff_), d.exp_, exp, false, mode, d.neg_);
    return make(d.neg_, c.low128(), exp);
  }

  static Decimal quantize(const Decimal& d, const Decimal& q, Rounding mode) {
    if (auto n = check_nans(d, &q)) return *n;
    if (d.is_infinite() || q.is_infinite()) {
      if (d.is_infinite() && q.is_infinite()) return d;
      signal("InvalidOperation", "quantize with one INF");
    }
    const std::int64_t exp = q.exp_;
    if (exp < ETINY || exp > EMAX) {
      signal("InvalidOperation", "target exponent out of bounds in quantize");
    }
    if (d.coeff_ == 0) return make(d.neg_, 0, exp);
    const std::int64_t adjusted = d.exp_ + digits(d.coeff_) - 1;
    if (adjusted > EMAX) signal("InvalidOperation", "exponent of quantize result too large");
    if (adjusted - exp + 1 > PREC) {
      signal("InvalidOperation", "quantize result has too many digits for current context");
    }
    const Decimal r = rescale(d, exp, mode);
    const int nd = digits(r.coeff_);
    if (r.exp_ + nd - 1 > EMAX) signal("InvalidOperation", "exponent of quantize result too large");
    if (nd > PREC) {
      signal("InvalidOperation", "quantize result has too many digits for current context");
    }
    return r;
  }

  // Magnitude comparison of two finite non-zero values.
  static int compare_magnitude(const Decimal& a, const Decimal& b) {
    const std::int64_t adj_a = a.exp_ + digits(a.coeff_) - 1;
    const std::int64_t adj_b = b.exp_ + digits(b.coeff_) - 1;
    if (adj_a != adj_b) return adj_a < adj_b ? -1 : 1;
    // Same leading position: the exponents differ by less than 38 digits.
    U256 ca(a.coeff_), cb(b.coeff_);
    if (a.exp_ > b.exp_) ca = shift_left(ca, a.exp_ - b.exp_);
    if (b.exp_ > a.exp_) cb = shift_left(cb, b.exp_ - a.exp_);
    if (ca == cb) return 0;
    return ca < cb ? -1 : 1;
  }

  static std::optional<Decimal> parse(std::string_view text);
};

namespace {

// The digits of a literal, at most MAX_DIGITS of them kept. A longer coefficient is cut
// to MAX_DIGITS digits with its last digit made odd when anything non-zero was cut
// ("round to odd"): every later rounding to at most 36 digits then gives exactly what it
// would give on the full literal.
struct Digits {
  u128 coeff = 0;
  std::int64_t dropped = 0;  // digits cut off the end
};

Digits read_coefficient(std::string_view digits) {
  std::size_t first = digits.find_first_not_of('0');
  Digits out;
  if (first == std::string_view::npos) return out;
  digits.remove_prefix(first);
  const std::size_t keep = std::min<std::size_t>(digits.size(), MAX_DIGITS);
  for (std::size_t i = 0; i < keep; ++i) out.coeff = out.coeff * 10 + static_cast<unsigned>(digits[i] - '0');
  if (digits.size() > keep) {
    out.dropped = static_cast<std::int64_t>(digits.size() - keep);
    const bool cut_nonzero = digits.find_first_not_of('0', keep) != std::string_view::npos;
    const unsigned last = static_cast<unsigned>(out.coeff % 10);
    if (cut_nonzero && (last == 0 || last == 5)) out.coeff += 1;
  }
  return out;
}

}  // namespace

std::optional<Decimal> DecimalAccess::parse(std::string_view text) {
  text = python_text::strip_blanks(text);
  // Python's decimal ignores every underscore of the literal.
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    if (c != '_') s.push_back(c);
  }
  std::string_view v = s;
  bool neg = false;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    neg = v.front() == '-';
    v.remove_prefix(1);
  }
  if (iequals(v, "inf") || iequals(v, "infinity")) return special(Decimal::Kind::Inf, neg);
  const bool snan = v.size() >= 4 && iequals(v.substr(0, 4), "snan");
  if (snan || (v.size() >= 3 && iequals(v.substr(0, 3), "nan"))) {
    const std::string_view payload = v.substr(snan ? 4 : 3);
    if (!all_digits(payload)) return std::nullopt;
    Digits p = read_coefficient(payload);
    if (p.dropped > 0) {
      // Longer payloads keep their last digits, as arithmetic on them would.
      p = read_coefficient(payload.substr(payload.size() - PREC));
    }
    return special(snan ? Decimal::Kind::SNaN : Decimal::Kind::NaN, neg, p.coeff);
  }

  std::size_t i = 0;
  std::string mantissa;
  std::int64_t frac = 0;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9') mantissa.push_back(v[i++]);
  if (i < v.size() && v[i] == '.') {
    ++i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') {
      mantissa.push_back(v[i++]);
      ++frac;
    }
  }
  if (mantissa.empty()) return std::nullopt;
  std::int64_t exp = 0;
  if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) eneg = v[i++] == '-';
    const std::size_t start = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') {
      if (exp <= PARSE_EXP_LIMIT * 10) exp = exp * 10 + (v[i] - '0');
      ++i;
    }
    if (i == start) return std::nullopt;
    if (eneg) exp = -exp;
  }
  if (i != v.size()) return std::nullopt;
  const Digits d = read_coefficient(mantissa);
  exp = exp - frac + d.dropped;
  if (exp > PARSE_EXP_LIMIT || exp < -PARSE_EXP_LIMIT) return std::nullopt;
  return make(neg, d.coeff, exp);
}

Decimal::Decimal(long long v) {
  neg_ = v < 0;
  const unsigned long long mag = neg_ ? 0ull - static_cast<unsigned long long>(v)
                                      : static_cast<unsigned long long>(v);
  coeff_ = mag;
}

std::optional<Decimal> Decimal::parse(std::string_view text) { return DecimalAccess::parse(text); }

Decimal Decimal::from_string(std::string_view text) {
  if (auto d = parse(text)) return *d;
  std::string shown(text.substr(0, 80));
  if (text.size() > 80) shown += "...";
  signal("InvalidOperation", "Invalid literal for Decimal: '" + shown + "'");
}

Decimal Decimal::nan() { return DecimalAccess::special(Kind::NaN, false); }
Decimal Decimal::infinity(bool negative) { return DecimalAccess::special(Kind::Inf, negative); }

bool Decimal::is_nan() const noexcept { return kind_ == Kind::NaN || kind_ == Kind::SNaN; }
bool Decimal::is_infinite() const noexcept { return kind_ == Kind::Inf; }
bool Decimal::is_finite() const noexcept { return kind_ == Kind::Finite; }
bool Decimal::is_zero() const noexcept { return kind_ == Kind::Finite && coeff_ == 0; }
bool Decimal::is_negative() const noexcept { return neg_; }

std::string Decimal::to_string() const {
  const std::string sign = neg_ ? "-" : "";
  if (kind_ == Kind::Inf) return sign + "Infinity";
  if (kind_ == Kind::NaN || kind_ == Kind::SNaN) {
    std::string s = sign + (kind_ == Kind::SNaN ? "sNaN" : "NaN");
    if (coeff_ != 0) s += digit_string(coeff_);
    return s;
  }
  const std::string digits = digit_string(coeff_);
  const std::int64_t n = static_cast<std::int64_t>(digits.size());
  const std::int64_t leftdigits = exp_ + n;
  const std::int64_t dotplace = (exp_ <= 0 && leftdigits > -6) ? leftdigits : 1;
  std::string out = sign;
  if (dotplace <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-dotplace), '0');
    out += digits;
  } else if (dotplace >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(dotplace - n), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(dotplace));
    out += '.';
    out.append(digits, static_cast<std::size_t>(dotplace), std::string::npos);
  }
  if (leftdigits != dotplace) {
    const std::int64_t e = leftdigits - dotplace;
    out += e < 0 ? "E-" : "E+";
    out += std::to_string(e < 0 ? -e : e);
  }
  return out;
}

std::string Decimal::to_fixed() const {
  if (!is_finite()) return to_string();
  const std::string sign = neg_ ? "-" : "";
  // A zero with a positive exponent has no fixed form; Python writes it as 0.
  const std::int64_t exp = (coeff_ == 0 && exp_ > 0) ? 0 : exp_;
  const std::string digits = digit_string(coeff_);
  const std::int64_t n = static_cast<std::int64_t>(digits.size());
  const std::int64_t dotplace = exp + n;
  std::string out = sign;
  if (dotplace < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-dotplace), '0');
    out += digits;
  } else if (dotplace > n) {
    out += digits;
    out.append(static_cast<std::size_t>(dotplace - n), '0');
  } else {
    const std::string intpart = dotplace == 0 ? "0" : digits.substr(0, static_cast<std::size_t>(dotplace));
    out += intpart;
    if (dotplace < n) {
      out += '.';
      out.append(digits, static_cast<std::size_t>(dotplace), std::string::npos);
    }
  }
  return out;
}

Decimal Decimal::quantize(const Decimal& exp, Rounding rounding) const {
  return DecimalAccess::quantize(*this, exp, rounding);
}

Decimal Decimal::round_places(int places, Rounding rounding) const {
  return DecimalAccess::quantize(*this, DecimalAccess::make(false, 1, -std::int64_t{places}), rounding);
}

Decimal Decimal::to_integral(Rounding rounding) const {
  if (auto n = DecimalAccess::check_nans(*this, nullptr)) return *n;
  if (!is_finite() || exp_ >= 0) return *this;
  return DecimalAccess::rescale(*this, 0, rounding);
}

int Decimal::exponent() const noexcept { return is_finite() ? exp_ : 0; }

double Decimal::to_double() const {
  if (is_nan()) {
    return neg_ ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
  }
  if (is_infinite()) {
    return neg_ ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // The text is exact and the reader rounds correctly, so the double is the nearest one.
  return parse_float(to_string()).value_or(std::numeric_limits<double>::quiet_NaN());
}

std::optional<std::int64_t> Decimal::to_int64() const {
  if (!is_finite()) return std::nullopt;
  if (coeff_ == 0) return 0;
  U256 mag(coeff_);
  if (exp_ > 0) {
    if (exp_ > 19) return std::nullopt;
    mag = shift_left(mag, exp_);
  } else if (exp_ < 0) {
    drop_digits(mag, -std::int64_t{exp_}, false);
  }
  const U256 limit(static_cast<u128>(std::numeric_limits<std::int64_t>::max()) + (neg_ ? 1 : 0));
  if (mag > limit) return std::nullopt;
  const u128 m = mag.low128();
  if (neg_) return static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(m));
  return static_cast<std::int64_t>(m);
}

Decimal Decimal::operator-() const {
  if (auto n = DecimalAccess::check_nans(*this, nullptr)) return *n;
  if (is_infinite()) return infinity(!neg_);
  // Python's minus gives +0 for either zero and rounds to the context.
  return DecimalAccess::finish(coeff_ == 0 ? false : !neg_, U256(coeff_), exp_, false);
}

Decimal Decimal::abs() const {
  if (auto n = DecimalAccess::check_nans(*this, nullptr)) return *n;
  if (is_infinite()) return infinity(false);
  return DecimalAccess::finish(false, U256(coeff_), exp_, false);
}

Decimal operator+(const Decimal& a, const Decimal& b) { return DecimalAccess::add(a, b, false); }
Decimal operator-(const Decimal& a, const Decimal& b) { return DecimalAccess::add(a, b, true); }
Decimal operator*(const Decimal& a, const Decimal& b) { return DecimalAccess::mul(a, b); }
Decimal operator/(const Decimal& a, const Decimal& b) { return DecimalAccess::div(a, b); }

std::partial_ordering operator<=>(const Decimal& a, const Decimal& b) {
  if (a.is_nan() || b.is_nan()) return std::partial_ordering::unordered;
  // Signed rank: -1 negative, 0 zero, 1 positive; infinities compare by sign alone.
  auto rank = [](const Decimal& d) { return d.is_zero() ? 0 : (d.is_negative() ? -1 : 1); };
  const int ra = rank(a), rb = rank(b);
  if (ra != rb) return ra <=> rb;
  if (ra == 0) return std::partial_ordering::equivalent;
  int mag = 0;
  if (a.is_infinite() || b.is_infinite()) {
    mag = (a.is_infinite() ? 1 : 0) - (b.is_infinite() ? 1 : 0);
  } else {
    mag = DecimalAccess::compare_magnitude(a, b);
  }
  if (ra < 0) mag = -mag;
  return mag <=> 0;
}

bool operator==(const Decimal& a, const Decimal& b) { return (a <=> b) == 0; }

bool Decimal::same_representation(const Decimal& other) const noexcept {
  return kind_ == other.kind_ && neg_ == other.neg_ && coeff_ == other.coeff_ && exp_ == other.exp_;
}

Decimal money(const Decimal& value) { return value.round_places(2, Rounding::HalfUp); }

Decimal decimal_from(double value) { return Decimal::from_string(float_text(value)); }
Decimal decimal_from(long long value) { return Decimal(value); }
Decimal decimal_from(std::string_view text) { return Decimal::from_string(text); }

}  // namespace orvik

#pragma once
// Exact decimal numbers for money and prices: 28 significant digits, a sign, NaN and
// infinities, with the text form and rounding of Python's decimal module (default
// context: precision 28, ties to even), so values read and written by the system's files
// match what the original tools wrote ("2.50", "1E+16", "-0", "NaN", "Infinity").
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvik {

enum class Rounding {
  HalfEven,  // ties to even (the default context)
  HalfUp,    // ties away from zero
  Down,      // toward zero
  Up,        // away from zero
  Floor,     // toward -infinity
  Ceiling,   // toward +infinity
};

class Decimal {
 public:
  static constexpr int PRECISION = 28;

  Decimal() = default;  // 0
  Decimal(int v) : Decimal(static_cast<long long>(v)) {}
  Decimal(long v) : Decimal(static_cast<long long>(v)) {}
  Decimal(long long v);
  Decimal(unsigned v) : Decimal(static_cast<long long>(v)) {}

  // Python's Decimal(str): surrounding white space allowed, optional sign, digits with an
  // optional point, optional exponent, "NaN", "Inf", "Infinity" (any case). No rounding:
  // a longer literal keeps all its digits (as Python does) until an operation rounds it,
  // up to 38 digits. Beyond that it is cut to 38 rounding to odd: its value still rounds
  // to 28 digits as Python's does, but its text and exponent (and results that take that
  // exponent: to_integral, a quantize target, the exponent of a zero quotient) differ.
  static std::optional<Decimal> parse(std::string_view text);
  // As parse, but a text that is not a number throws Error of kind "InvalidOperation".
  static Decimal from_string(std::string_view text);
  static Decimal nan();
  static Decimal infinity(bool negative = false);

  bool is_nan() const noexcept;
  bool is_infinite() const noexcept;
  bool is_finite() const noexcept;
  bool is_zero() const noexcept;     // finite and zero (either sign)
  bool is_negative() const noexcept; // the sign bit (true for -0 and -Infinity)

  // Python's str(Decimal).
  std::string to_string() const;
  // Fixed-point text without exponent (Python's format(d, "f")).
  std::string to_fixed() const;

  // Python's quantize: round to the exponent of `exp` (e.g. Decimal::from_string("0.01")).
  Decimal quantize(const Decimal& exp, Rounding rounding = Rounding::HalfEven) const;
  // Round to `places` digits after the point (quantize to 10^-places).
  Decimal round_places(int places, Rounding rounding = Rounding::HalfEven) const;
  // Integral value, rounded as told (Python's to_integral_value).
  Decimal to_integral(Rounding rounding = Rounding::HalfEven) const;

  // Exponent of the last digit (Python's as_tuple().exponent) for finite values.
  int exponent() const noexcept;

  double to_double() const;
  // Whole-number conversion, truncated toward zero; none for NaN, infinities or overflow.
  std::optional<std::int64_t> to_int64() const;

  Decimal operator-() const;
  Decimal abs() const;
  friend Decimal operator+(const Decimal& a, const Decimal& b);
  friend Decimal operator-(const Decimal& a, const Decimal& b);
  friend Decimal operator*(const Decimal& a, const Decimal& b);
  // Division by zero throws Error of kind "DivisionByZero" (or "InvalidOperation" for 0/0).
  friend Decimal operator/(const Decimal& a, const Decimal& b);
  Decimal& operator+=(const Decimal& b) { return *this = *this + b; }
  Decimal& operator-=(const Decimal& b) { return *this = *this - b; }
  Decimal& operator*=(const Decimal& b) { return *this = *this * b; }
  Decimal& operator/=(const Decimal& b) { return *this = *this / b; }

  // Numeric comparison (1.0 == 1.00); NaN is unordered and equal to nothing.
  friend bool operator==(const Decimal& a, const Decimal& b);
  friend std::partial_ordering operator<=>(const Decimal& a, const Decimal& b);

  // The same digits, exponent and sign (1.0 and 1.00 differ).
  bool same_representation(const Decimal& other) const noexcept;

 private:
  // (The representation is the implementation's to choose.)
  // coefficient * 10^exponent; coefficient holds at most 38 digits before rounding
  // applies the precision (a longer literal is cut to 38 digits rounding to odd, which
  // keeps every 28-digit result exact). Special values use kind_; a NaN's diagnostic
  // digits sit in coeff_. SNaN is Python's signalling NaN: arithmetic on it fails.
  enum class Kind : std::uint8_t { Finite, NaN, SNaN, Inf };
  unsigned __int128 coeff_ = 0;
  std::int32_t exp_ = 0;
  bool neg_ = false;
  Kind kind_ = Kind::Finite;
  friend struct DecimalAccess;
};

// Money: the value rounded to cents with ties away from zero, always with two places.
Decimal money(const Decimal& value);
// The exact decimal of a value's text form: a double through its shortest round-trip
// text (0.1 -> 0.1, NaN -> NaN); a whole number exactly; text as written (throws
// Error "InvalidOperation" when it is no number).
Decimal decimal_from(double value);
Decimal decimal_from(long long value);
inline Decimal decimal_from(int value) { return decimal_from(static_cast<long long>(value)); }
inline Decimal decimal_from(long value) { return decimal_from(static_cast<long long>(value)); }
Decimal decimal_from(std::string_view text);
inline Decimal decimal_from(const char* text) { return decimal_from(std::string_view(text)); }
inline Decimal decimal_from(const std::string& text) { return decimal_from(std::string_view(text)); }
inline Decimal decimal_from(const Decimal& value) { return value; }

}  // namespace orvik

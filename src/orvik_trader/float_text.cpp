#include "orvik_trader/float_text.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "orvik_trader/python_text.h"

namespace orvik {

namespace {

using python_text::iequals;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads `digit (["_"] digit)*` at s[i], appending the digits to out; false when there is
// no digit or an underscore is not between two digits.
bool read_digit_part(std::string_view s, std::size_t& i, std::string& out, std::size_t& count) {
  count = 0;
  if (i >= s.size() || !is_digit(s[i])) return true;
  while (i < s.size()) {
    if (is_digit(s[i])) {
      out.push_back(s[i]);
      ++count;
      ++i;
    } else if (s[i] == '_') {
      if (i + 1 >= s.size() || !is_digit(s[i + 1])) return false;
      ++i;
    } else {
      break;
    }
  }
  return true;
}

}  // namespace

char* write_float_text(char* out, double value) {
  auto put = [&](std::string_view text) {
    for (char c : text) *out++ = c;
    return out;
  };
  if (std::isnan(value)) return put("nan");
  if (std::isinf(value)) return put(value < 0 ? "-inf" : "inf");

  // Shortest round-trip digits and their decimal exponent, from the scientific form
  // "d[.ddd]e±XX".
  char sci[FLOAT_TEXT_MAX];
  const auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  const char* p = sci;
  if (*p == '-') {
    *out++ = '-';
    ++p;
  }
  char digits[FLOAT_TEXT_MAX];
  int n = 0;
  for (; *p != 'e'; ++p)
    if (*p != '.') digits[n++] = *p;
  ++p;  // 'e'
  const bool exp_negative = *p++ == '-';
  int exp10 = 0;
  for (; p < res.ptr; ++p) exp10 = exp10 * 10 + (*p - '0');
  if (exp_negative) exp10 = -exp10;
  // Python trims trailing zeros of the shortest digits ("1e+16", not "1.0e+16").
  while (n > 1 && digits[n - 1] == '0') --n;

  auto put_digits = [&](int from, int to) {
    for (int i = from; i < to; ++i) *out++ = digits[i];
  };
  const int decpt = exp10 + 1;  // position of the point after the first `decpt` digits
  if (exp10 < -4 || exp10 >= 16) {
    *out++ = digits[0];
    if (n > 1) {
      *out++ = '.';
      put_digits(1, n);
    }
    *out++ = 'e';
    *out++ = exp10 < 0 ? '-' : '+';
    const int mag = exp10 < 0 ? -exp10 : exp10;
    if (mag >= 100) *out++ = static_cast<char>('0' + mag / 100);
    *out++ = static_cast<char>('0' + mag / 10 % 10);
    *out++ = static_cast<char>('0' + mag % 10);
  } else if (decpt <= 0) {
    *out++ = '0';
    *out++ = '.';
    for (int i = decpt; i < 0; ++i) *out++ = '0';
    put_digits(0, n);
  } else if (decpt >= n) {
    put_digits(0, n);
    for (int i = n; i < decpt; ++i) *out++ = '0';
    *out++ = '.';
    *out++ = '0';
  } else {
    put_digits(0, decpt);
    *out++ = '.';
    put_digits(decpt, n);
  }
  return out;
}

void append_float_text(std::string& out, double value) {
  char buf[FLOAT_TEXT_MAX];
  out.append(buf, write_float_text(buf, value));
}

std::string float_text(double value) {
  char buf[FLOAT_TEXT_MAX];
  return std::string(buf, write_float_text(buf, value));
}

std::optional<double> parse_float(std::string_view text) {
  std::string_view s = python_text::strip_blanks(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (iequals(s, "nan")) return negative ? -std::numeric_limits<double>::quiet_NaN()
                                         : std::numeric_limits<double>::quiet_NaN();
  if (iequals(s, "inf") || iequals(s, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }

  // number ::= [digitpart] "." digitpart | digitpart ["."]; then an optional exponent.
  std::string clean;
  std::size_t i = 0;
  std::size_t int_digits = 0;
  std::size_t frac_digits = 0;
  if (!read_digit_part(s, i, clean, int_digits)) return std::nullopt;
  if (i < s.size() && s[i] == '.') {
    clean.push_back('.');
    ++i;
    if (!read_digit_part(s, i, clean, frac_digits)) return std::nullopt;
  }
  if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    clean.push_back('e');
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean.push_back(s[i++]);
    std::size_t exp_digits = 0;
    if (!read_digit_part(s, i, clean, exp_digits) || exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;

  double value = 0.0;
  auto res = std::from_chars(clean.data(), clean.data() + clean.size(), value);
  if (res.ec == std::errc::result_out_of_range) {
    // Too large becomes infinity and too small zero, as in Python. Which of the two it
    // is follows from the decimal exponent of the leading significant digit.
    long long lead = 0;
    bool seen = false;
    long long pos = 0;  // exponent of the digit under the cursor
    std::size_t point = clean.find('.');
    std::size_t mant_end = clean.find('e');
    if (mant_end == std::string::npos) mant_end = clean.size();
    std::size_t int_end = point == std::string::npos ? mant_end : point;
    pos = static_cast<long long>(int_end) - 1;
    for (std::size_t k = 0; k < mant_end; ++k) {
      if (clean[k] == '.') continue;
      if (clean[k] != '0') {
        lead = pos;
        seen = true;
        break;
      }
      --pos;
    }
    long long e = 0;
    if (mant_end < clean.size()) {
      // Exponents this large only matter by their sign and size; saturate.
      std::size_t k = mant_end + 1;
      bool eneg = false;
      if (clean[k] == '+' || clean[k] == '-') eneg = clean[k++] == '-';
      for (; k < clean.size(); ++k) {
        if (e < 100000000) e = e * 10 + (clean[k] - '0');
      }
      if (eneg) e = -e;
    }
    value = (seen && lead + e >= 0) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (res.ec != std::errc() || res.ptr != clean.data() + clean.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace orvik

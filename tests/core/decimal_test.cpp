/*
 * Holds Decimal to the behaviour of Python's decimal module: a large generated table is replayed
 * row by row, and smaller tests spell out the cases that matter for money, doubles and long
 * literals. Most results are compared as text, because 2.0 and 2.00 are equal as numbers but are
 * different results. A raised Error is turned into the name of its kind, so one expected column
 * can hold either a number or a failure.
 */
#include "orvik_trader/decimal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>

#include "core/case_table.h"
#include "orvik_trader/error.h"
#include "orvik_trader/float_text.h"

namespace orvik {
namespace {

Decimal D(const std::string& text) { return Decimal::from_string(text); }

// The text of a result, or the kind of the failure it raised.
std::string outcome(const std::function<Decimal()>& fn) {
  try {
    return fn().to_string();
  } catch (const Error& e) {
    return e.kind();
  }
}

Rounding rounding_named(const std::string& name) {
  static const std::map<std::string, Rounding> names = {
      {"HalfEven", Rounding::HalfEven}, {"HalfUp", Rounding::HalfUp}, {"Down", Rounding::Down},
      {"Up", Rounding::Up},             {"Floor", Rounding::Floor},   {"Ceiling", Rounding::Ceiling},
  };
  // at() throws on a name outside the map, so a misspelt mode in the table fails the test instead
  // of rounding in some default way.
  return names.at(name);
}

std::string ordering_text(const Decimal& a, const Decimal& b) {
  const auto o = a <=> b;
  // Must come first: for a NaN both o < 0 and o > 0 are false, so it would otherwise fall through
  // to "=".
  if (o == std::partial_ordering::unordered) return "unordered";
  if (o < 0) return "<";
  if (o > 0) return ">";
  return "=";
}

// Every row of the table produced by Python's decimal module in its default context.
TEST(Decimal, MatchesPythonDecimalTable) {
  const auto rows = test::read_case_table("decimal_cases.tsv");
  // Guards against a cut or empty table, over which the loop would pass having checked little or
  // nothing.
  ASSERT_GT(rows.size(), 1000u);
  std::map<std::string, int> seen;
  for (const auto& row : rows) {
    const auto& f = row.fields;
    const std::string& op = f[0];
    // The last field is the expected result for each operation except parse, which has two: f[2]
    // for to_string and f[3] for to_fixed, with "-" where there is no fixed text to check.
    const std::string& want = f.back();
    ++seen[op];
    SCOPED_TRACE("line " + std::to_string(row.line) + ": " + op);
    if (op == "parse") {
      ASSERT_EQ(f.size(), 4u);
      const auto d = Decimal::parse(f[1]);
      // Bad text must fail in both ways: parse returns an empty optional, and from_string raises
      // InvalidOperation.
      if (f[2] == "ERR") {
        EXPECT_FALSE(d.has_value()) << "'" << f[1] << "'";
        EXPECT_EQ(outcome([&] { return Decimal::from_string(f[1]); }), "InvalidOperation");
        continue;
      }
      ASSERT_TRUE(d.has_value()) << "'" << f[1] << "'";
      EXPECT_EQ(d->to_string(), f[2]) << "'" << f[1] << "'";
      if (f[3] != "-") {
        EXPECT_EQ(d->to_fixed(), f[3]) << "'" << f[1] << "'";
      }
      // str() reads back to the same representation.
      EXPECT_TRUE(Decimal::from_string(d->to_string()).same_representation(*d)) << f[1];
    } else if (op == "add" || op == "sub" || op == "mul" || op == "div") {
      // The operands are built outside outcome, so a failure to read them is not mistaken for the
      // result of the operation.
      const Decimal a = D(f[1]), b = D(f[2]);
      const std::string got = outcome([&] {
        if (op == "add") return a + b;
        if (op == "sub") return a - b;
        if (op == "mul") return a * b;
        return a / b;
      });
      EXPECT_EQ(got, want) << f[1] << " " << op << " " << f[2];
    } else if (op == "quantize") {
      EXPECT_EQ(outcome([&] { return D(f[1]).quantize(D(f[2]), rounding_named(f[3])); }), want)
          << f[1] << " to " << f[2] << " " << f[3];
    } else if (op == "round") {
      EXPECT_EQ(outcome([&] { return D(f[1]).round_places(std::stoi(f[2]), rounding_named(f[3])); }),
                want)
          << f[1] << " places " << f[2] << " " << f[3];
    } else if (op == "integral") {
      EXPECT_EQ(outcome([&] { return D(f[1]).to_integral(rounding_named(f[2])); }), want)
          << f[1] << " " << f[2];
    } else if (op == "neg") {
      EXPECT_EQ(outcome([&] { return -D(f[1]); }), want) << f[1];
    } else if (op == "abs") {
      EXPECT_EQ(outcome([&] { return D(f[1]).abs(); }), want) << f[1];
    } else if (op == "money") {
      EXPECT_EQ(outcome([&] { return money(D(f[1])); }), want) << f[1];
    } else if (op == "cmp") {
      const Decimal a = D(f[1]), b = D(f[2]);
      EXPECT_EQ(ordering_text(a, b), want) << f[1] << " vs " << f[2];
      // The operators must agree with the ordering. For a NaN the expected text is "unordered", so
      // both == and < have to be false.
      EXPECT_EQ(a == b, want == "=") << f[1] << " vs " << f[2];
      EXPECT_EQ(a < b, want == "<") << f[1] << " vs " << f[2];
    } else if (op == "float") {
      EXPECT_EQ(float_text(D(f[1]).to_double()), want) << f[1];
    } else if (op == "int") {
      const auto v = D(f[1]).to_int64();
      // to_int64 gives an empty optional when it has no result, which the table writes as ERR.
      EXPECT_EQ(v ? std::to_string(*v) : "ERR", want) << f[1];
    } else if (op == "fromfloat") {
      // The hex text carries the exact bits of the double, so the table and the test start from
      // the same number.
      EXPECT_EQ(decimal_from(test::from_float_hex(f[1])).to_string(), want) << f[1];
    } else {
      ADD_FAILURE() << "unknown operation " << op;
    }
  }
  for (const char* op : {"parse", "add", "sub", "mul", "div", "quantize", "round", "integral", "neg",
                         "abs", "money", "cmp", "float", "int", "fromfloat"}) {
    // An operation that never occurred is inserted here with a count of 0, so a kind of row
    // missing from the table is reported.
    EXPECT_GT(seen[op], 0) << "no rows for " << op;
  }
}

TEST(Decimal, MoneyRoundsTiesAwayFromZeroWhereCentsRoundToEven) {
  EXPECT_EQ(money(D("2.345")).to_string(), "2.35");
  EXPECT_EQ(money(D("-2.345")).to_string(), "-2.35");
  EXPECT_EQ(money(D("2.5")).to_string(), "2.50");
  EXPECT_EQ(money(D("1E+3")).to_string(), "1000.00");
  // 100.10 * 0.9975 is 99.84975, which rounds to 99.85.
  EXPECT_EQ(money(D("100.10") * (Decimal(1) - D("0.0025"))).to_string(), "99.85");
  // 100.25 * 0.02 is 2.005: to even at cents gives 2.00, money gives 2.01.
  const Decimal product = D("100.25") * D("0.02");
  // The places of the factors add up in a product, two and two giving four, so the trailing zero
  // stays.
  EXPECT_EQ(product.to_string(), "2.0050");
  EXPECT_EQ(product.round_places(2).to_string(), "2.00");
  EXPECT_EQ(money(product).to_string(), "2.01");
  // A NaN passes through money quietly, while an infinity cannot be expressed in cents and raises.
  EXPECT_TRUE(money(Decimal::nan()).is_nan());
  EXPECT_EQ(outcome([] { return money(Decimal::infinity()); }), "InvalidOperation");
}

TEST(Decimal, DecimalFromTakesTheShortestTextOfADouble) {
  EXPECT_EQ(decimal_from(0.1), D("0.1"));
  // The double nearest 0.1 has a much longer exact expansion; equal representation shows that the
  // short text was taken instead.
  EXPECT_TRUE(decimal_from(0.1).same_representation(D("0.1")));
  EXPECT_EQ(decimal_from(187.3).to_string(), "187.3");
  EXPECT_EQ(decimal_from(1e16).to_string(), "1E+16");
  EXPECT_EQ(decimal_from(2.0).to_string(), "2.0");
  EXPECT_TRUE(decimal_from(std::nan("")).is_nan());
  EXPECT_EQ(decimal_from(-INFINITY).to_string(), "-Infinity");
  // An integer has no fraction in its text, while the double 2.0 above keeps its ".0".
  EXPECT_EQ(decimal_from(42).to_string(), "42");
  // 9223372036854775808 does not fit a long long before the minus is applied, so the lowest value
  // is reached by subtracting one.
  EXPECT_EQ(decimal_from(-9223372036854775807LL - 1).to_string(), "-9223372036854775808");
  EXPECT_EQ(decimal_from("2.50").to_string(), "2.50");
  EXPECT_TRUE(decimal_from(D("1.0")).same_representation(D("1.0")));
  try {
    // Text after a leading number makes the whole input invalid; it is not read as 12.
    decimal_from("12 shares");
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "InvalidOperation");
  }
}

TEST(Decimal, LiteralsLongerThanTheCoefficientStillRoundExactly) {
  // 40 digits: the cut keeps the information every 28-digit result needs.
  const Decimal just_above_half = D("1.000000000000000000000000000500000000001");
  // Adding zero forces rounding to 28 digits. The 5 is the 29th digit, and the 1 at the far end
  // lifts the value above the tie, so it rounds up.
  EXPECT_EQ((just_above_half + Decimal(0)).to_string(), "1.000000000000000000000000001");
  const Decimal exactly_half = D("1.000000000000000000000000000500000000000");
  // A true tie goes to the even neighbour, here the one ending in 0, so the result above depended
  // on that last 1.
  EXPECT_EQ((exactly_half + Decimal(0)).to_string(), "1.000000000000000000000000000");
  // Up moves away from zero for any nonzero remainder, however small. If the distant 1 were
  // dropped on reading, this would give 2.
  EXPECT_EQ(D("2.000000000000000000000000000000000000000000001").quantize(D("1"), Rounding::Up).to_string(),
            "3");
  EXPECT_GT(D("1.0000000000000000000000000000000000000001"), Decimal(1));
}

TEST(Decimal, DivisionFailuresCarryPythonsSignalNames) {
  // Python tells these apart: a nonzero number over zero is DivisionByZero, while zero over zero
  // is InvalidOperation.
  EXPECT_EQ(outcome([] { return Decimal(1) / Decimal(0); }), "DivisionByZero");
  EXPECT_EQ(outcome([] { return Decimal(0) / Decimal(0); }), "InvalidOperation");
  EXPECT_EQ(outcome([] { return D("sNaN") + Decimal(1); }), "InvalidOperation");
  // The product would need an exponent of 1000000, one above the largest that Python's default
  // context allows.
  EXPECT_EQ(outcome([] { return D("9E+999999") * Decimal(10); }), "Overflow");
  // 10 / 4 is 2.5, times 3 is 7.5, less 0.5 is 7.0 and plus 1 is 8.0. The kept zero shows that the
  // assignment operators preserve the exponent.
  Decimal x = D("10");
  x /= Decimal(4);
  x *= Decimal(3);
  x -= D("0.5");
  x += Decimal(1);
  EXPECT_EQ(x.to_string(), "8.0");
}

TEST(Decimal, ExponentAndRepresentation) {
  EXPECT_EQ(D("2.50").exponent(), -2);
  EXPECT_EQ(D("1E+16").exponent(), 16);
  EXPECT_EQ(D("1.0"), D("1.00"));
  // == compares values, while same_representation also compares the exponent and the sign of zero.
  EXPECT_FALSE(D("1.0").same_representation(D("1.00")));
  EXPECT_FALSE(D("0").same_representation(D("-0")));
  EXPECT_TRUE(D("-0").is_zero());
  EXPECT_TRUE(D("-0").is_negative());
  EXPECT_TRUE(D("-Infinity").is_negative());
  // As in Python, a NaN is not equal even to itself, so is_nan is the way to test for one.
  EXPECT_FALSE(D("NaN") == D("NaN"));
  EXPECT_TRUE(D("NaN") != Decimal(1));
  EXPECT_EQ(Decimal().to_string(), "0");
}

}  // namespace
}  // namespace orvik

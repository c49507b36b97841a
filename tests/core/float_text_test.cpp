/*
 * Runs float_text and parse_float over a table of cases with expected texts in Python's form. A
 * repr row goes from double to text and back again; a parse row goes from text to double, or
 * expects a refusal marked ERR.
 */
#include "orvik_trader/float_text.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/case_table.h"

namespace orvik {
namespace {

TEST(FloatText, MatchesPythonReprAndFloat) {
  const auto rows = test::read_case_table("float_text_cases.tsv");
  // Guards against a table that is cut short, which would let the loop pass with little or nothing
  // checked.
  ASSERT_GT(rows.size(), 100u);
  for (const auto& row : rows) {
    ASSERT_EQ(row.fields.size(), 3u) << "line " << row.line;
    const std::string& kind = row.fields[0];
    if (kind == "repr") {
      const double v = test::from_float_hex(row.fields[1]);
      const std::string text = float_text(v);
      EXPECT_EQ(text, row.fields[2]) << "line " << row.line;
      // The text reads back to the same double.
      const auto back = parse_float(text);
      ASSERT_TRUE(back.has_value()) << text;
      // NaN compares unequal to itself, so it needs its own check.
      if (std::isnan(v)) {
        EXPECT_TRUE(std::isnan(*back));
      } else {
        // 0.0 == -0.0 holds, so the sign is compared separately.
        EXPECT_EQ(std::signbit(*back), std::signbit(v)) << text;
        EXPECT_EQ(*back, v) << text;
      }
    } else if (kind == "parse") {
      const auto v = parse_float(row.fields[1]);
      if (row.fields[2] == "ERR") {
        EXPECT_FALSE(v.has_value()) << "line " << row.line << " '" << row.fields[1] << "'";
      } else {
        ASSERT_TRUE(v.has_value()) << "line " << row.line << " '" << row.fields[1] << "'";
        EXPECT_EQ(float_text(*v), row.fields[2]) << "line " << row.line;
      }
    } else {
      ADD_FAILURE() << "unknown row kind " << kind;
    }
  }
}

TEST(FloatText, NegativeUnderflowKeepsTheSign) {
  // This is far below the smallest double, about 4.9e-324, so it becomes zero instead of being
  // refused.
  const auto v = parse_float("-1e-400");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(float_text(*v), "-0.0");
}

}  // namespace
}  // namespace orvik

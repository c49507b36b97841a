#include "orvik_trader/materials/symbol_names.h"

#include <gtest/gtest.h>

#include <string>

namespace orvik::materials {
namespace {

using namespace std::string_literals;

TEST(Tickers, OnlySymbolsNamePaths) {
  for (const char* ok : {"AAPL", "brk.b", "BRK-B", "BF/B", "X", " msft\n", "ABCDEFGHIJKLMNO"})
    EXPECT_TRUE(is_valid_ticker(ok)) << ok;
  for (const std::string& bad : {""s, ".."s, "../ETC"s, "A..B"s, "AAPL/"s, "A B"s, "A\\B"s, "TOOLONGTICKERNAME"s,
                                 "ABCDEFGHIJKLMNOP"s, "-A"s, "A\0B"s, "CAF\xc3\x89"s, "A_B"s})
    EXPECT_FALSE(is_valid_ticker(bad)) << bad;
}

TEST(Tickers, UserFormIsTrimmedUpperCaseWithDashes) {
  const std::pair<std::string, std::string> cases[] = {
      {"brk.b", "BRK-B"}, {" bf/b\t", "BF-B"}, {"AAPL", "AAPL"}, {"", ""},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(user_ticker_form(raw), want) << raw;
}

}  // namespace
}  // namespace orvik::materials

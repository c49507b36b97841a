#include "orvik_trader/symbols.h"

#include <gtest/gtest.h>

#include <string>

namespace orvik {
namespace {

TEST(Normalize, SymbolsAndAccountsAreTrimmedAndAsciiUpperCased) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"  ", ""},
      {"aapl", "AAPL"},
      {" brk.b\t", "BRK.B"},
      {"\r\nbf/b\n", "BF/B"},
      {"du1234567", "DU1234567"},
      {"a b", "A B"},                      // a blank inside stays
      {"caf\xc3\xa9", "CAF\xc3\xa9"},      // non-ASCII bytes pass unchanged
  };
  for (const auto& [raw, want] : cases) {
    EXPECT_EQ(normalize_symbol(raw), want) << raw;
    EXPECT_EQ(normalize_account(raw), want) << raw;
  }
}

}  // namespace
}  // namespace orvik

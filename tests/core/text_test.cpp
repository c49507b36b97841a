#include "orvik_trader/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace orvik {
namespace {

using namespace std::string_literals;

TEST(PythonRepr, QuotesAndEscapesAsPythonDoes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "''"},
      {"plain", "'plain'"},
      {"it's", "\"it's\""},                 // a single quote alone switches to double quotes
      {"say \"hi\"", "'say \"hi\"'"},
      {"it's \"x\"", "'it\\'s \"x\"'"},     // both: single quotes, the single one escaped
      {"back\\slash", "'back\\\\slash'"},
      {"a\nb", "'a\\nb'"},
      {"a\r\nb", "'a\\r\\nb'"},
      {"tab\there", "'tab\\there'"},
      {"nul\0x"s, "'nul\\x00x'"},
      {"bell\x07 esc\x1b del\x7f", "'bell\\x07 esc\\x1b del\\x7f'"},
      {"nel\xc2\x85 end", "'nel\\x85 end'"},  // U+0085, a C1 line break
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "'ls\\u2028ps\\u2029'"},
      {"caf\xc3\xa9 \xe2\x82\xac", "'caf\xc3\xa9 \xe2\x82\xac'"},  // printable non-ASCII stays
      {"lone \xc2", "'lone \xc2'"},           // a cut sequence is not read past the end
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(python_repr(text), want) << want;
}

TEST(PythonRepr, NeverCarriesALineBreakOrControlCharacter) {
  std::string all;
  for (int c = 0; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  const std::string quoted = python_repr(all);
  EXPECT_FALSE(has_control_char(quoted)) << quoted;
}

TEST(AsciiCase, ChangesOnlyAsciiLetters) {
  // Bytes past 0x7F (UTF-8 or Latin-1 alike) pass unchanged whatever the locale says.
  const std::string mixed = "aZ09._-/ \xc3\xa9\xc3\x89\xe4\xb5\xff";
  EXPECT_EQ(ascii_upper(mixed), "AZ09._-/ \xc3\xa9\xc3\x89\xe4\xb5\xff");
  EXPECT_EQ(ascii_lower(mixed), "az09._-/ \xc3\xa9\xc3\x89\xe4\xb5\xff");
  EXPECT_EQ(ascii_upper("brk.b"), "BRK.B");
  EXPECT_EQ(ascii_lower("@[`{"), "@[`{");  // the neighbours of the letter ranges
  EXPECT_EQ(ascii_upper("@[`{"), "@[`{");
  for (int b = 0; b < 256; ++b) {  // the one-character forms agree with the text forms
    const char c = static_cast<char>(b);
    EXPECT_EQ(std::string(1, ascii_upper(c)), ascii_upper(std::string_view(&c, 1))) << b;
    EXPECT_EQ(std::string(1, ascii_lower(c)), ascii_lower(std::string_view(&c, 1))) << b;
  }
}

TEST(StripTrailingSlashes, DropsOnlyTheSlashesAtTheEnd) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"/", ""},
      {"https://h.example/api///", "https://h.example/api"},
      {"https://h.example/api", "https://h.example/api"},
      {"/a/b/ ", "/a/b/ "},  // a blank after the slash is not trimmed here
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(strip_trailing_slashes(text), want) << text;
}

}  // namespace
}  // namespace orvik

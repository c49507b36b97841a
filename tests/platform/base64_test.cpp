#include "orvik_trader/platform/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace orvik::platform {
namespace {

using namespace std::string_literals;

TEST(Base64, EncodesAndDecodesTheRfcVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},    {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf"s, "+/+/"},                  // the two characters past the letters and digits
      {"\0\0\0"s, "AAAA"},
  };
  for (const auto& [raw, text] : cases) {
    EXPECT_EQ(base64_encode(raw), text) << text;
    EXPECT_EQ(base64_decode(text), raw) << text;
  }
}

TEST(Base64, RoundTripsEveryByte) {
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  EXPECT_EQ(base64_decode(base64_encode(all)), all);
}

TEST(Base64, RejectsMalformedText) {
  const std::string cases[] = {
      "Zg",         // length not a multiple of 4
      "Zg=",        //
      "Zm9v\n",     // a line end
      " Zm9",       // a blank
      "Zm9-",       // URL-safe alphabet
      "Z===",       // padding too early in the group
      "Zg==Zm9v",   // data after padding
      "Zm=v",       // padding in the middle of the last group
      "Zm9\0"s,     // a NUL byte
      "Zm9\xc3"s,   // a non-ASCII byte
  };
  for (const auto& text : cases) EXPECT_FALSE(base64_decode(text).has_value()) << text;
}

}  // namespace
}  // namespace orvik::platform

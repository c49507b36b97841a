/*
 * Checks the hex and SHA-256 helpers against fixed tables of input and expected text, and that
 * hashing in pieces agrees with hashing whole.
 */
#include "orvik_trader/encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace orvik {
namespace {

using namespace std::string_literals;

TEST(ToHex, TwoLowerCaseDigitsPerByte) {
  // The s suffix keeps the NUL byte; a plain "\0" literal would become an empty string.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"\0"s, "00"},
      {"\x0f\xf0", "0ff0"},
      {"\x7f\x80\xff", "7f80ff"},  // bytes past 0x7F are never sign-extended
      {"AZ", "415a"},
  };
  for (const auto& [raw, hex] : cases) EXPECT_EQ(to_hex(raw), hex) << hex;
}

TEST(Sha256Hex, MatchesKnownDigestsWholeAndInPieces) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& [data, digest] : cases) {
    EXPECT_EQ(sha256_hex(data), digest);
    Sha256 pieces;
    // The 56-byte row needs a second block, since 56 + 1 + 8 padding bytes exceed 64.
    for (char c : data) pieces.update(std::string_view(&c, 1));
    EXPECT_EQ(pieces.hex_digest(), digest);
  }
}

}  // namespace
}  // namespace orvik

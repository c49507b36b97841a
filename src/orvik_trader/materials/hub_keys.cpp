#include "orvik_trader/materials/hub_keys.h"

#include <algorithm>
#include <cctype>

#include "orvik_trader/env.h"
#include "orvik_trader/error.h"
#include "orvik_trader/materials/bundle.h"
#include "orvik_trader/materials/text.h"
#include "orvik_trader/paths.h"

namespace orvik::materials {
namespace {

std::string trimmed(std::string_view s) { return std::string(trim(s)); }

bool all_zero_digits(std::string_view hex) {
  return std::all_of(hex.begin(), hex.end(), [](char c) { return c == '0'; });
}

std::string decode_hex(std::string_view hex, std::string_view what) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) throw ValueError(std::string(what) + " is not hexadecimal (odd length)");
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]);
    int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      throw ValueError(std::string(what) + " is not hexadecimal (character at " +
                       std::to_string(hi < 0 ? i : i + 1) + ")");
    }
    out += static_cast<char>((hi << 4) | lo);
  }
  return out;
}

}  // namespace

KeySources key_sources(const KeyNames& names) {
  KeySources s;
  s.packaged = is_frozen();
  if (!s.packaged) s.env_hex = env_get_trimmed(names.env).value_or("");
  s.build_hex = trimmed(build_value(names.build_value));
  return s;
}

bool is_dev_placeholder(const KeySources& sources) {
  const std::string env = sources.packaged ? std::string() : trimmed(sources.env_hex);
  return env.empty() && all_zero_digits(trimmed(sources.build_hex));
}

std::string public_key_bytes(const KeySources& sources, const KeyNames& names) {
  const std::string what(names.what);
  const std::string setting = "-DORVIK_" + std::string(names.build_value);
  if (is_dev_placeholder(sources)) {
    throw ConfigError(sources.packaged
                          ? what + " not configured in this build (rebuild with " + setting +
                                "=<64 hex digits>)"
                          : what + " not configured (set " + std::string(names.env) +
                                " or build with " + setting + ")");
  }
  const std::string env = sources.packaged ? std::string() : trimmed(sources.env_hex);
  const std::string key = decode_hex(!env.empty() ? env : trimmed(sources.build_hex), what);
  if (key.size() != 32) throw ValueError(what + " must be 32 bytes");
  if (!is_usable_public_key(key)) throw ValueError(what + " is not a usable Ed25519 key");
  return key;
}

std::string public_key_bytes() { return public_key_bytes(key_sources()); }
bool is_dev_placeholder() { return is_dev_placeholder(key_sources()); }

}  // namespace orvik::materials

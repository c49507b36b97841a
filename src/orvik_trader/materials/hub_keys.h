#pragma once
// The public key that verifies signed materials and signed updates. No key ships in the
// source: a packaged build carries the maker's key as a build setting
// (ORVIK_MATERIALS_PUBKEY_HEX), and a development run may name one in
// ORVIK_MATERIALS_PUBKEY. Without a usable key nothing is verified, so nothing is
// installed: the all-zero placeholder and other unusable keys are refused everywhere.
#include <string>
#include <string_view>

namespace orvik::materials {

// What a build without a materials key reports as its key: 64 "0" characters.
inline constexpr std::string_view ORVIK_MATERIALS_PUBKEY_HEX =
    "0000000000000000000000000000000000000000000000000000000000000000";

// Where the key may come from.
struct KeySources {
  bool packaged = false;
  std::string env_hex;    // ORVIK_MATERIALS_PUBKEY, trimmed; ignored in a packaged build
  std::string build_hex;  // the build value MATERIALS_PUBKEY_HEX, trimmed; may be empty
};

// The sources as this process sees them now.
KeySources key_sources();

// The 32-byte raw key: the development key when set, else the build's. Throws ConfigError
// when no key is configured (placeholder), ValueError when the text is not hexadecimal,
// not 32 bytes ("materials public key must be 32 bytes") or not a usable Ed25519 key.
std::string public_key_bytes(const KeySources& sources);
std::string public_key_bytes();

// Whether the placeholder stands in for a missing key: no development key and a build key
// of "0" characters only (or none).
bool is_dev_placeholder(const KeySources& sources);
bool is_dev_placeholder();

}  // namespace orvik::materials

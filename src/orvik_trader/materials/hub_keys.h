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

// What one verifying key is called: in messages, in a development run's environment and
// among the build values (paths.h). The updater's key has its own names (no key serves
// both materials and updates unless the build gives the same one twice).
struct KeyNames {
  std::string_view what;         // "materials public key"
  std::string_view env;          // "ORVIK_MATERIALS_PUBKEY"
  std::string_view build_value;  // "MATERIALS_PUBKEY_HEX" (CMake: -DORVIK_<build_value>)
};
inline constexpr KeyNames MATERIALS_KEY{"materials public key", "ORVIK_MATERIALS_PUBKEY",
                                        "MATERIALS_PUBKEY_HEX"};

// Where the key may come from.
struct KeySources {
  bool packaged = false;
  std::string env_hex;    // ORVIK_MATERIALS_PUBKEY, trimmed; ignored in a packaged build
  std::string build_hex;  // the build value MATERIALS_PUBKEY_HEX, trimmed; may be empty
};

// The sources as this process sees them now.
KeySources key_sources(const KeyNames& names = MATERIALS_KEY);

// The 32-byte raw key: the development key when set, else the build's. Throws ConfigError
// when no key is configured (placeholder), ValueError when the text is not hexadecimal,
// not 32 bytes ("<what> must be 32 bytes") or not a usable Ed25519 key (the all-zero key
// and the other small-order points among them).
std::string public_key_bytes(const KeySources& sources, const KeyNames& names = MATERIALS_KEY);
std::string public_key_bytes();

// Whether the placeholder stands in for a missing key: no development key and a build key
// of "0" characters only (or none).
bool is_dev_placeholder(const KeySources& sources);
bool is_dev_placeholder();

}  // namespace orvik::materials

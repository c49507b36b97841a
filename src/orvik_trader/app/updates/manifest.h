#pragma once
// The maker's signed update manifest: where updates come from, how versions compare, the
// manifest record, and its fetch with signature check and replay guard.
//
//   <update base>/manifest.json      the manifest object
//   <update base>/manifest.json.sig  base64 Ed25519 signature of its exact bytes
//
// The manifest verifies with the update key (a build setting of its own, or
// ORVIK_UPDATE_PUBKEY in a development run), never with the materials key.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "orvik_trader/error.h"
#include "orvik_trader/json_io.h"
#include "orvik_trader/materials/hub_keys.h"

namespace orvik::app::updates {

namespace fs = std::filesystem;

inline constexpr std::string_view USER_AGENT = "OrvikTrader-updater/0.1";
inline constexpr double MIN_CHECK_INTERVAL_S = 3600;
inline constexpr std::string_view KILL_REASON_PREFIX = "KILL SWITCH (Orvik service)";
inline constexpr std::string_view STAGE_MARKER = ".stage_complete.json";
inline constexpr std::string_view PUBLISHED_AT_KEY = "last_update_manifest_published_at";
inline constexpr std::string_view PRODUCT = "orvik-trader";

inline constexpr materials::KeyNames UPDATE_KEY{"update public key", "ORVIK_UPDATE_PUBKEY",
                                                "UPDATE_PUBKEY_HEX"};

// Every refused or failed update step; the text says why in one line.
class UpdateError : public Error {
 public:
  explicit UpdateError(const std::string& message) : Error(message, "UpdateError") {}
};

// The update base URL without trailing "/": the build's in a packaged build; otherwise
// ORVIK_UPDATE_URL (trimmed) when set, else the build's. Empty: updates are off.
std::string update_url();

// The updates folder of the data root and its staged-update record.
fs::path updates_dir();
fs::path pending_file();

// Comparable version: parts split at ".", each the number of its digits (0 without any),
// padded to 3 parts and cut to 4.
std::vector<long long> parse_version(std::string_view text);
// Whether `a` is above `b` in that order.
bool version_above(std::string_view a, std::string_view b);

struct Manifest {
  std::string version;
  std::string url;
  std::string sha256;  // lower case
  long long size = 0;
  std::string min_version;  // "0.0.0" when absent
  std::string kill_switch;  // "", "freeze" or "entries_off"
  std::string kill_message;
  std::string notes;
  std::string published_at;

  // Throws UpdateError "manifest kill_switch value invalid: '<value>'".
  static Manifest from_json(const json& object);
};

// The 32-byte update key; ConfigError or ValueError as the materials key's reader gives.
std::string update_public_key();

struct FetchOptions {
  double timeout_s = 30.0;
};

// GETs the manifest and its signature, verifies the signature with the update key, checks
// schema and product, applies the replay guard on `published_at` (which then remembers the
// newest time seen) and builds the record. Every refusal is an UpdateError.
Manifest fetch_manifest(const std::string& base_url, const FetchOptions& options = {});
Manifest fetch_manifest();

// The replay guard alone: refuses a manifest without a readable `published_at`, one older
// than the newest seen, and one that cannot be ordered against it (one time with a UTC
// offset, the other without); a newer one becomes the newest seen.
void refuse_replayed(const json& manifest);

}  // namespace orvik::app::updates

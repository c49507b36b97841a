#pragma once
// The signed weekly bundle: one ZIP archive of a week's materials with a detached Ed25519
// signature over the archive's exact bytes.
//
//   bundle_YYYY-MM-DD.zip       (the week's Monday) members below, manifest.json last
//   bundle_YYYY-MM-DD.zip.sig   standard base64 text of the 64-byte signature
//
// Members are paths relative to the week folder with "/" separators: the four allowed
// root files, every file below the allowed folders and, optionally, the price folder.
// manifest.json (indented by one blank) lists every other member with its SHA-256 and size.
//
// Nothing of an archive is read before its signature holds, and nothing is written from an
// archive whose members are not all regular files with safe, whitelisted, unique names.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <date/date.h>

#include "orvik_trader/clock.h"
#include "orvik_trader/encoding.h"
#include "orvik_trader/error.h"
#include "orvik_trader/materials/week_layout.h"

namespace orvik::materials {

namespace fs = std::filesystem;

inline constexpr int SCHEMA = 1;
inline constexpr std::string_view MANIFEST_NAME = "manifest.json";
inline constexpr std::string_view DEFAULT_MIN_CLIENT_VERSION = "0.1.0";
// Largest archive accepted from the service, and largest file a member may unpack to:
// deflate lets a small archive hold a far larger member, so its size is counted as it is
// read and never held whole in memory.
inline constexpr std::uint64_t MAX_BUNDLE_BYTES = 256ull * 1024 * 1024;
inline constexpr std::uint64_t MAX_MEMBER_BYTES = MAX_BUNDLE_BYTES;

inline constexpr std::array<std::string_view, 4> BUNDLE_WHITELIST_FILES = {
    TICKERS_FILE, README_FILE, QQQ_AVWAP_FULL_FILE, SPLITS_WINDOW_FILE};
inline constexpr std::array<std::string_view, 3> BUNDLE_WHITELIST_DIRS = {
    ACTIVE_WATCHLIST_DIR, EARNINGS_BLACKOUT_DIR, REGIME_DATA_DIR};
inline constexpr std::array<std::string_view, 1> BUNDLE_OPTIONAL_DIRS = {SOURCE_PRICE_DIR};
inline constexpr std::array<std::string_view, 3> BUNDLE_NEVER_DIRS = {
    ZONES_DIR, PINE_SCRIPTS_DIR, DEFAULT_STATE_SUBDIR};

// Every refused or unreadable archive; the text says why.
class BundleError : public Error {
 public:
  explicit BundleError(const std::string& message) : Error(message, "BundleError") {}
};

// An archive whose signature, manifest and members all checked out.
struct VerifiedBundle {
  date::year_month_day week_monday;
  date::year_month_day source_friday;
  std::string built_at;            // empty when the manifest has none
  std::string publisher;           // empty when the manifest has none
  int files = 0;                   // members listed in the manifest
  std::string sha256;              // lower-case hex digest of the whole archive
  std::string min_client_version;  // "0.0.0" when the manifest has none
};

// "bundle_YYYY-MM-DD.zip" for the week's Monday.
std::string bundle_name(date::year_month_day monday);

// Reads the file in pieces of 1 MiB; throws Error "OSError" when it cannot be read.
std::string sha256_file(const fs::path& path);

// Whether a 32-byte raw public key can serve at all: the all-zero key and the other
// small-order points of the curve (which let anyone forge a signature) cannot.
bool is_usable_public_key(std::string_view raw_key);

// Checks the base64 Ed25519 signature (blanks and line ends around it ignored) of `data`
// against the 32-byte raw public key. Throws BundleError "bundle signature INVALID
// (<reason>)": InvalidSignature when it does not match, InvalidBase64 when the text does
// not decode, InvalidKey when the key is not 32 bytes or not usable.
void verify_bytes(std::string_view public_key, std::string_view data,
                  std::string_view signature_b64);

// Signature, manifest, dates, the expected week, the member list, the whitelist, safe
// paths and member hashes, in that order; the first failure throws BundleError. A member
// (the manifest included) that unpacks to more than `max_member_bytes` is refused
// ("member too large: <name> (more than <n> bytes)"), and so is a member whose name is
// also the folder of another ("member is both a file and a folder: <name>").
VerifiedBundle verify_bundle(std::string_view archive, std::string_view signature_b64,
                             std::string_view public_key,
                             std::optional<date::year_month_day> expected_monday,
                             std::uint64_t max_member_bytes = MAX_MEMBER_BYTES);

// Writes every member except the manifest below `destination`, creating folders and
// replacing files; returns the count written. Call after verify_bundle. Every member is
// checked (safe unique whitelisted name, regular file, no file and folder of one name,
// declared size within the cap, every folder already on its way inside `destination`)
// before the first folder or file is made, so no file or folder lands outside
// `destination`, also through a symbolic link already there. Members stream to disk; one
// that unpacks past `max_member_bytes` is refused as in verification.
int extract_bundle(std::string_view archive, const fs::path& destination,
                   std::uint64_t max_member_bytes = MAX_MEMBER_BYTES);

// An archive file (not a bundle: no manifest, no whitelist) unpacked below `destination`
// with the checks that protect the disk, every member checked before the first is written:
// no absolute path, ".." component, drive or stream colon or backslash in a name, no link
// or device, no two names for one file, no file and folder of one name, nothing outside
// `destination`, and no member past `max_member_bytes`. Folder entries make no file; a
// member stored with an execute bit keeps it. Returns the names of the files written, in
// archive order. Throws BundleError.
std::vector<std::string> extract_archive_file(const fs::path& zip_path,
                                              const fs::path& destination,
                                              std::uint64_t max_member_bytes);

// ---- Writer side (the publishing service and test fixtures).

// (private key, public key), each 32 raw bytes.
std::pair<std::string, std::string> generate_keypair();
// Base64 text of the Ed25519 signature of `data` by the 32-byte raw private key.
std::string sign_bytes(std::string_view private_key, std::string_view data);
// The archive of a week folder's allowed files; BundleError "nothing to bundle under
// <folder>" when there is none.
std::string build_bundle(const fs::path& week_dir, date::year_month_day monday,
                         date::year_month_day source_friday, std::string_view publisher,
                         bool include_prices = true,
                         std::string_view min_client_version = DEFAULT_MIN_CLIENT_VERSION,
                         Clock& clock = real_clock());

}  // namespace orvik::materials

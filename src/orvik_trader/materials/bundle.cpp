/*
 * Publishes and checks weekly ZIP bundles: one side packs a week folder with a manifest of file
 * hashes and signs bytes with Ed25519, the other verifies a signature, checks the archive against
 * its manifest and unpacks it. verify_bundle tests the signature over the whole archive before
 * libzip parses a byte, then compares manifest and members in both directions. extract_bundle
 * looks at neither signature nor hashes, so a caller runs verify_bundle first on the same bytes.
 * Both extraction entry points share extract_members, which settles every target path before it
 * writes. Failures are reported by throwing, mostly BundleError.
 */
#include "orvik_trader/materials/bundle.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "orvik_trader/files.h"
#include "orvik_trader/json_io.h"
#include "orvik_trader/materials/text.h"
#include "orvik_trader/platform/base64.h"

namespace orvik::materials {
namespace {

constexpr std::size_t ED25519_KEY_BYTES = 32;
constexpr std::size_t ED25519_SIG_BYTES = 64;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// ---- C library handles, released by their own free function.

template <auto Free>
struct Freer {
  // One deleter serves handles of different C types, because the free function is the template
  // argument and the pointer type is deduced. unique_ptr skips the call for a null pointer, so a
  // failed create call can be wrapped directly and tested afterwards.
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using Pkey = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Freer<EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Freer<EVP_MD_CTX_free>>;
using Zip = std::unique_ptr<zip_t, Freer<zip_discard>>;  // read-only: nothing to save
using ZipFile = std::unique_ptr<zip_file_t, Freer<zip_fclose>>;
using ZipSource = std::unique_ptr<zip_source_t, Freer<zip_source_free>>;

// Being noreturn, it lets verify_bytes use the decoded signature and the key straight after their
// checks without an else branch.
[[noreturn]] void invalid_signature(std::string_view reason) {
  throw BundleError("bundle signature INVALID (" + std::string(reason) + ")");
}

// ---- ZIP reading.

struct Member {
  // Holds the name as stored in the archive, with no separator or letter case changed; the checks
  // fold their own copies, so messages show the original.
  std::string name;
  // Reading goes by this position and not by name, so the entry that was checked is the entry that
  // gets read.
  zip_uint64_t index = 0;
  bool regular = true;  // no symbolic link, folder or device
  bool folder = false;  // a folder entry (makes no file)
  bool executable = false;  // stored from a POSIX system with an execute bit set
  // Empty when libzip reports no size; the cap then rests on the byte count in read_member alone.
  std::optional<zip_uint64_t> declared_size;  // unpacked size the archive states
};

// Opens the archive held in memory; the bytes must outlive the handle. Throws the
// libzip failure as text.
Zip open_zip(std::string_view archive, std::string& error) {
  zip_error_t err;
  zip_error_init(&err);
  // The 0 tells libzip not to free the buffer, which stays the caller's. Failure at this step or
  // the next gives a null handle with the reason in `error`, and the callers turn that into a
  // BundleError.
  zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &err);
  if (src == nullptr) {
    error = zip_error_strerror(&err);
    zip_error_fini(&err);
    return nullptr;
  }
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (za == nullptr) {
    error = zip_error_strerror(&err);
    zip_error_fini(&err);
    // The archive takes over the source only when the open succeeds, so on this path it must be
    // released by hand. The error text was copied out first, since zip_error_fini may free it.
    zip_source_free(src);
    return nullptr;
  }
  zip_error_fini(&err);
  return Zip(za);
}

// Sorts an entry into regular file, folder or neither (a link or a device), and notes an
// execute bit a POSIX archiver stored.
void classify_entry(zip_t* za, Member& m) {
  // A trailing separator marks a folder whatever system wrote the entry; the backslash form is
  // accepted here as well.
  const bool slash = !m.name.empty() && (m.name.back() == '/' || m.name.back() == '\\');
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  // An entry whose attributes cannot be read counts as neither file nor folder, so both extraction
  // paths refuse it instead of guessing.
  if (zip_file_get_external_attributes(za, m.index, 0, &opsys, &attributes) != 0) {
    m.regular = false;
    return;
  }
  bool folder_attr = false;
  bool other_type = false;
  if (opsys == ZIP_OPSYS_UNIX) {
    // POSIX archivers keep the st_mode value in the upper 16 bits. Mode 0100755 gives type S_IFREG
    // with execute bits, so a regular executable; 0120777 is a symbolic link and ends up neither
    // regular nor folder.
    const zip_uint32_t mode = attributes >> 16;
    const zip_uint32_t type = mode & S_IFMT;
    folder_attr = type == S_IFDIR;
    // Type 0 means the archiver stored permissions without a file type; such an entry is treated
    // as a plain file unless its name ends in a separator.
    other_type = type != 0 && type != S_IFREG && type != S_IFDIR;
    m.executable = type != S_IFDIR && (mode & 0111) != 0;
  } else if (opsys == ZIP_OPSYS_DOS) {
    folder_attr = (attributes & 0x10) != 0;  // the folder attribute
  }
  // A link or device stays refused even when its name ends in a slash: other_type wins over both
  // folder signs.
  m.folder = !other_type && (slash || folder_attr);
  m.regular = !other_type && !m.folder;
}

// Lists every entry in archive order, duplicates included, so that the later checks can see them.
// Callers keep pointers into the returned vector, which must therefore not grow or be moved from
// while those are in use.
std::vector<Member> list_members(zip_t* za) {
  std::vector<Member> members;
  const zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    // The raw flag asks for the stored name without charset conversion, so the comparisons with
    // manifest paths work on the bytes in the archive.
    const char* raw = zip_get_name(za, index, ZIP_FL_ENC_RAW);
    if (raw == nullptr) throw BundleError("bundle unreadable / no manifest (BadZipFile: "
                                          "member " + std::to_string(i) + " has no name)");
    Member m;
    m.name = raw;
    m.index = index;
    classify_entry(za, m);
    zip_stat_t st;
    zip_stat_init(&st);
    // A failed stat is no error here: the size stays empty, and a member that is really damaged
    // shows itself when it is read.
    if (zip_stat_index(za, index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) {
      m.declared_size = st.size;
    }
    members.push_back(std::move(m));
  }
  return members;
}

[[noreturn]] void too_large(const Member& m, std::uint64_t max_bytes) {
  throw BundleError("member too large: " + m.name + " (more than " + std::to_string(max_bytes) +
                    " bytes)");
}

// A size stated in the archive past the cap is refused before anything is read.
void check_declared_size(const Member& m, std::uint64_t max_bytes) {
  if (m.declared_size && *m.declared_size > max_bytes) too_large(m, max_bytes);
}

// Reads a member piece by piece; returns false (with the reason) when it cannot be read,
// including a CRC mismatch found at its end. The stated size may lie, so the bytes are
// counted: past `max_bytes` the member is refused before that piece reaches the sink.
template <typename Sink>
bool read_member(zip_t* za, const Member& m, std::uint64_t max_bytes, Sink&& sink,
                 std::string& error) {
  // Two kinds of failure leave this function: an unreadable member returns false so the caller can
  // word the message, while one over the cap throws at once through too_large. The handle closes
  // itself in both cases.
  ZipFile f(zip_fopen_index(za, m.index, 0));
  if (!f) {
    error = zip_strerror(za);
    return false;
  }
  std::vector<char> buffer(1 << 16);
  std::uint64_t total = 0;
  for (;;) {
    zip_int64_t got = zip_fread(f.get(), buffer.data(), buffer.size());
    if (got < 0) {
      error = zip_file_strerror(f.get());
      return false;
    }
    // Zero marks the end of the data, so an empty member succeeds without the sink ever being
    // called.
    if (got == 0) return true;
    // With a cap of 100000 bytes, a first full piece of 65536 passes; a second full piece brings
    // the total to 131072 and throws before the sink sees it. Exactly 100000 bytes are still
    // accepted.
    total += static_cast<std::uint64_t>(got);
    if (total > max_bytes) too_large(m, max_bytes);
    sink(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
}

// Python's repr of a list of texts: ['a', 'b'].
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += python_repr(names[i]);
  }
  return out + "]";
}

// Keeps empty parts: "a//b" gives "a", "", "b", and an empty text gives one empty part. The parts
// are views into `s`, so they are valid only as long as its characters are.
std::vector<std::string_view> split_any(std::string_view s, std::string_view seps) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find_first_of(seps, start);
    parts.push_back(s.substr(start, pos == std::string_view::npos ? pos : pos - start));
    if (pos == std::string_view::npos) return parts;
    start = pos + 1;
  }
}

// A root file must match a table entry exactly, letter case included; anything else needs an
// allowed first folder. The optional folders pass here too, so a bundle built with prices and one
// built without both verify.
bool whitelisted(std::string_view path) {
  if (std::find(BUNDLE_WHITELIST_FILES.begin(), BUNDLE_WHITELIST_FILES.end(), path) !=
      BUNDLE_WHITELIST_FILES.end()) {
    return true;
  }
  const auto slash = path.find('/');
  // A name without a slash has no folder to test, and one whose first slash is its last character
  // names the folder itself, not something in it.
  if (slash == std::string_view::npos || slash + 1 == path.size()) return false;
  const auto top = path.substr(0, slash);
  auto in = [&](const auto& list) {
    return std::find(list.begin(), list.end(), top) != list.end();
  };
  return in(BUNDLE_WHITELIST_DIRS) || in(BUNDLE_OPTIONAL_DIRS);
}

// No ".." component (split at "/" and "\"), nothing absolute ("/", "\"), no drive or
// stream colon, no NUL.
bool safe_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.front() == '\\') return false;
  if (path.find(':') != std::string_view::npos) return false;
  if (path.find('\0') != std::string_view::npos) return false;
  // Whole components are compared, so "a..b" passes while "a/../b" and "a\..\b" are refused.
  // Single "." components are harmless to the path and pass.
  for (auto part : split_any(path, "/\\")) {
    if (part == "..") return false;
  }
  return true;
}

// The member checks that protect the disk, shared by verification and extraction.
void check_member(const Member& m) {
  // The order decides which message a bad name gets: "../x" fails as outside the whitelist, while
  // an allowed folder followed by "/../x" gets past that test and fails as an unsafe path.
  if (!whitelisted(m.name)) throw BundleError("unexpected member outside the whitelist: " + m.name);
  if (!safe_path(m.name)) throw BundleError("unsafe member path: " + m.name);
  if (!m.regular) throw BundleError("unsafe member (not a regular file): " + m.name);
}

// Refuses two members whose names are equal, also in another letter case (one file on
// the investor's platform).
void check_unique(const std::vector<Member>& members) {
  std::set<std::string> seen;
  for (const auto& m : members) {
    // insert reports false when the folded name is already there, so "A/x.json" after "a/x.json"
    // is refused. Folding covers ASCII letters.
    if (!seen.insert(ascii_lower(m.name)).second) {
      throw BundleError("duplicate member in archive: " + m.name);
    }
  }
}

// Refuses a member whose name is also a folder on the way to another member
// ("07_regime_data/a" beside "07_regime_data/a/b"): the two cannot both be written. Names
// compare as the disk sees them: "/" and "\" alike, empty and "." components skipped,
// letter case folded.
void check_no_file_and_folder(const std::vector<Member>& members) {
  auto folded = [](std::string_view name) {
    std::vector<std::string> parts;
    for (auto part : split_any(name, "/\\")) {
      if (!part.empty() && part != ".") parts.push_back(ascii_lower(part));
    }
    return parts;
  };
  // Two passes, because the conflict must be found whichever member comes first. For "A/b" and
  // "a/b/c" the first pass stores "a" and "a/b"; the second folds "A/b" to "a/b", finds it among
  // the folders and throws.
  std::set<std::string> folders;
  for (const auto& m : members) {
    std::string path;
    const auto parts = folded(m.name);
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      path += parts[i];
      folders.insert(path);
      path += '/';
    }
  }
  for (const auto& m : members) {
    std::string path;
    for (const auto& part : folded(m.name)) path += (path.empty() ? "" : "/") + part;
    if (folders.count(path)) throw BundleError("member is both a file and a folder: " + m.name);
  }
}

// Strings come back without JSON quotes, other values as their JSON text, so the number 3 becomes
// "3".
std::string json_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  return dump_json(v, JsonStyle{.indent = -1});
}

// Returns none with the cause in `detail`, and leaves `detail` alone on success. A missing key and
// an explicit null are treated alike.
std::optional<date::year_month_day> manifest_date(const json& manifest, const char* key,
                                                  std::string& detail) {
  auto it = manifest.find(key);
  if (it == manifest.end() || it->is_null()) {
    detail = std::string(key) + " missing";
    return std::nullopt;
  }
  if (!it->is_string()) {
    detail = std::string(key) + " " + json_text(*it) + " is not a YYYY-MM-DD date";
    return std::nullopt;
  }
  const auto text = it->get<std::string>();
  // The length test comes before parsing so that only the full ten-character form, such as
  // "2026-09-07", counts; ok() then rejects days the calendar does not have.
  auto d = text.size() == 10 ? parse_iso_date(text) : std::nullopt;
  if (!d || !d->ok()) {
    detail = std::string(key) + " '" + text + "' is not a YYYY-MM-DD date";
    return std::nullopt;
  }
  return d;
}

// Null counts as missing and gives the fallback, and a value that is no string is turned into text
// instead of being refused.
std::string optional_text(const json& manifest, const char* key, std::string fallback) {
  auto it = manifest.find(key);
  if (it == manifest.end() || it->is_null()) return fallback;
  return json_text(*it);
}

// A manifest's `schema` as a whole number; none when it is not one.
std::optional<long long> whole_number(const json& v) {
  // An unsigned value above INT64_MAX would change its value when read as long long, so it is
  // sorted out before the integer branch.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    // A float passes only when it has no fraction: 1.0 gives 1, while 1.5 casts to 1, no longer
    // equals itself and gives none. NaN fails the range comparison before any cast.
    const double d = v.get<double>();
    // Beyond the range of the count the cast itself is undefined: such a schema is none.
    if (std::fabs(d) < 9.2e18 && d == static_cast<double>(static_cast<long long>(d))) {
      return static_cast<long long>(d);
    }
  }
  return std::nullopt;
}

// Flooring to microseconds fixes the fraction at six digits, as in
// 2026-09-07T08:00:00.000000+00:00, whatever the clock's own precision.
std::string iso_utc_micros(SysTime t) {
  auto micros = std::chrono::floor<std::chrono::microseconds>(t);
  return date::format("%FT%T", micros) + "+00:00";
}

}  // namespace

// ---- names and digests

std::string bundle_name(date::year_month_day monday) {
  return "bundle_" + iso_date(monday) + ".zip";
}

// Hashes in pieces of 1 MiB, so memory use does not grow with the file. An empty file gives the
// digest of no data.
std::string sha256_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("cannot read " + path.string(), "OSError");
  Sha256 h;
  std::vector<char> buffer(1 << 20);
  while (in) {
    // The last read is usually short and sets the end and fail flags although it delivered bytes;
    // gcount is therefore used before the loop condition is tested again. A file of 1.5 MiB takes
    // one full read and one of 512 KiB.
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in.gcount() > 0) h.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
  }
  // Reaching the end also sets failbit, so only badbit tells a real read error from a normal
  // finish.
  if (in.bad()) throw Error("cannot read " + path.string(), "OSError");
  return h.hex_digest();
}

// ---- signatures

bool is_usable_public_key(std::string_view raw_key) {
  // The length test must come first, since the comparison below reads 32 bytes.
  if (raw_key.size() != ED25519_KEY_BYTES) return false;
  // Encodings of the points of order 1, 2, 4 and 8 (also with y read past the prime);
  // the sign bit is ignored. A key among them verifies forged signatures.
  static constexpr unsigned char small_order[][32] = {
      {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
      {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
      {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
       0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
      {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
       0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
      {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
      {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
      {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
  };
  const unsigned char* k = bytes(raw_key);
  for (const auto& bad : small_order) {
    // The top bit of the last byte holds the sign and is masked off, so a last byte of 0x85
    // compares as 0x05 and one table row covers both signs.
    if (std::memcmp(k, bad, 31) == 0 && (k[31] & 0x7f) == bad[31]) return false;
  }
  return true;
}

// Returns quietly when the signature fits and throws BundleError otherwise; there is no result to
// ignore. The word in brackets tells which step refused.
void verify_bytes(std::string_view public_key, std::string_view data,
                  std::string_view signature_b64) {
  if (!is_usable_public_key(public_key)) invalid_signature("InvalidKey");
  // Trimming lets the text of a signature file with a closing newline pass unchanged.
  auto signature = platform::base64_decode(trim(signature_b64));
  if (!signature) invalid_signature("InvalidBase64");
  if (signature->size() != ED25519_SIG_BYTES) invalid_signature("InvalidSignature");
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(public_key),
                                       public_key.size()));
  if (!key) invalid_signature("InvalidKey");
  MdCtx ctx(EVP_MD_CTX_new());
  // No digest is named because Ed25519 does its own hashing; it also works in one shot, which is
  // why `data` must be held in memory as a whole.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    invalid_signature("InvalidKey");
  }
  // OpenSSL returns 1 for a match, 0 for a mismatch and possibly a negative value for an error.
  // Testing for exactly 1 keeps an error from passing as success.
  const int ok = EVP_DigestVerify(ctx.get(), bytes(*signature), signature->size(), bytes(data),
                                  data.size());
  if (ok != 1) invalid_signature("InvalidSignature");
}

// ---- verification

VerifiedBundle verify_bundle(std::string_view archive, std::string_view signature_b64,
                             std::string_view public_key,
                             std::optional<date::year_month_day> expected_monday,
                             std::uint64_t max_member_bytes) {
  // Must stay the first step: everything below reads structures and text from the archive, and
  // nothing of it is used until the signature holds.
  verify_bytes(public_key, archive, signature_b64);

  std::string zip_error;
  Zip za = open_zip(archive, zip_error);
  if (!za) throw BundleError("bundle unreadable / no manifest (BadZipFile: " + zip_error + ")");
  auto members = list_members(za.get());

  const Member* manifest_member = nullptr;
  // The search does not stop at the first hit, because a second manifest of the same name would
  // leave it open which one describes the bundle.
  for (const auto& m : members) {
    if (m.name == MANIFEST_NAME) {
      if (manifest_member != nullptr) {
        throw BundleError("duplicate member in archive: " + std::string(MANIFEST_NAME));
      }
      manifest_member = &m;
    }
  }
  if (manifest_member == nullptr) {
    throw BundleError("bundle unreadable / no manifest (KeyError: There is no item named '" +
                      std::string(MANIFEST_NAME) + "' in the archive)");
  }
  std::string manifest_text;
  std::string read_error;
  check_declared_size(*manifest_member, max_member_bytes);
  if (!read_member(za.get(), *manifest_member, max_member_bytes,
                   [&](std::string_view piece) { manifest_text += piece; }, read_error)) {
    throw BundleError("bundle unreadable / no manifest (BadZipFile: " + read_error + ")");
  }
  json manifest;
  try {
    manifest = parse_json(manifest_text);
  } catch (const std::exception& e) {
    throw BundleError("bundle unreadable / no manifest (" + error_kind(e) + ": " + e.what() + ")");
  }
  if (!manifest.is_object()) {
    throw BundleError("bundle unreadable / no manifest (TypeError: manifest is not a JSON object)");
  }

  // A missing schema becomes -1 so that the message below has a value to show; a float such as 1.0
  // still counts as the whole number 1.
  json schema = manifest.contains("schema") ? manifest["schema"] : json(-1);
  auto schema_value = whole_number(schema);
  if (!schema_value || *schema_value != SCHEMA) {
    throw BundleError("bundle schema " + dump_json(schema, JsonStyle{.indent = -1}) + " != " + std::to_string(SCHEMA));
  }

  std::string detail;
  auto week_monday = manifest_date(manifest, "week_monday", detail);
  std::optional<date::year_month_day> source_friday;
  // The second date is read only when the first was good, so `detail` describes the first problem
  // and is not overwritten.
  if (week_monday) source_friday = manifest_date(manifest, "source_friday", detail);
  if (!week_monday || !source_friday) {
    throw BundleError("manifest dates missing/invalid: " + detail);
  }
  // With an expected Monday of 2026-09-14, a correctly signed bundle for 2026-09-07 is refused.
  // Without one any week passes, and the caller must judge the returned date.
  if (expected_monday && *week_monday != *expected_monday) {
    throw BundleError("bundle is for week " + iso_date(*week_monday) + ", expected " +
                      iso_date(*expected_monday) + " (replay/rollback refused)");
  }

  const auto files_it = manifest.find("files");
  if (files_it == manifest.end() || !files_it->is_array()) {
    throw BundleError("bundle unreadable / no manifest (TypeError: manifest files is not a list)");
  }
  struct Listed {
    std::string path;
    std::string sha256;
  };
  std::vector<Listed> listed;
  std::set<std::string> listed_paths;
  for (std::size_t i = 0; i < files_it->size(); ++i) {
    const json& entry = (*files_it)[i];
    if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string()) {
      throw BundleError("bundle unreadable / no manifest (TypeError: files entry " +
                        std::to_string(i) + " is not an object with a path)");
    }
    Listed l{entry["path"].get<std::string>(), {}};
    // A missing hash, or one that is no string, stays empty and can never equal a digest of 64 hex
    // digits, so the entry fails at the hash comparison. Lower-casing lets hashes in capitals
    // match.
    if (auto s = entry.find("sha256"); s != entry.end() && s->is_string()) {
      l.sha256 = ascii_lower(s->get<std::string>());
    }
    if (!listed_paths.insert(l.path).second) {
      throw BundleError("manifest lists a member twice: " + l.path);
    }
    listed.push_back(std::move(l));
  }

  check_unique(members);
  check_no_file_and_folder(members);
  std::map<std::string, const Member*> by_name;
  for (const auto& m : members) {
    // The manifest cannot hold its own hash, so it is left out here; a manifest that lists itself
    // therefore fails as a mismatch.
    if (m.name != MANIFEST_NAME) by_name.emplace(m.name, &m);
  }
  // Collects names found on one side only: listed but not packed, then packed but not listed. A
  // name cannot land here twice, since both sources hold unique names.
  std::vector<std::string> one_side;
  for (const auto& p : listed_paths) {
    if (!by_name.count(p)) one_side.push_back(p);
  }
  for (const auto& [name, m] : by_name) {
    if (!listed_paths.count(name)) one_side.push_back(name);
  }
  if (!one_side.empty()) {
    std::sort(one_side.begin(), one_side.end());
    // Shortens only the message; a single name is enough to refuse the bundle.
    if (one_side.size() > 5) one_side.resize(5);
    throw BundleError("manifest/member mismatch: " + quoted_list(one_side));
  }

  for (const auto& l : listed) {
    // at() cannot throw here, because the mismatch check has already shown that every listed path
    // has a member.
    const Member& m = *by_name.at(l.path);
    check_member(m);
    check_declared_size(m, max_member_bytes);
    // The member is hashed as it is unpacked and not kept, so a large file costs one buffer of
    // memory.
    Sha256 h;
    if (!read_member(za.get(), m, max_member_bytes,
                     [&](std::string_view piece) { h.update(piece); }, read_error)) {
      throw BundleError("member unreadable: " + l.path + " (" + read_error + ")");
    }
    if (h.hex_digest() != l.sha256) throw BundleError("member hash mismatch: " + l.path);
  }

  VerifiedBundle v;
  v.week_monday = *week_monday;
  v.source_friday = *source_friday;
  v.built_at = optional_text(manifest, "built_at", "");
  v.publisher = optional_text(manifest, "publisher", "");
  // Counts the listed files without the manifest, which matches what extract_bundle returns for
  // the same archive.
  v.files = static_cast<int>(listed.size());
  v.sha256 = sha256_hex(archive);
  // The version is only handed on; comparing it with the running client is left to the caller.
  v.min_client_version = optional_text(manifest, "min_client_version", "0.0.0");
  return v;
}

// ---- extraction

namespace {

// Whether every folder already standing on the way to `target` is a folder inside `root`,
// checked before anything is created: a link is followed only to see where it leads.
// A folder still missing ends the walk, since everything below it is made afresh.
bool way_stays_inside(const fs::path& root, const fs::path& target,
                      const std::function<bool(const fs::path&)>& inside) {
  fs::path p = root;
  for (const auto& part : target.lexically_relative(root).parent_path()) {
    p /= part;
    std::error_code ec;
    const auto st = fs::symlink_status(p, ec);
    // Tested before `ec`, because a missing path may set the error code as well, and a folder not
    // yet made is the normal case on a first extraction.
    if (st.type() == fs::file_type::not_found) return true;
    if (ec) return false;
    if (fs::is_symlink(st)) {
      // canonical follows the whole chain of links to the real place. A link that leads nowhere or
      // in a loop gives an error and counts as outside.
      const fs::path real = fs::canonical(p, ec);
      if (ec || !inside(real)) return false;
    }
  }
  return true;
}

}  // namespace

namespace {

// Writes the members below `destination` after checking every one of them first, so no
// file or folder lands outside it, also through a symbolic link already there. Returns
// the member names written, in archive order.
std::vector<std::string> extract_members(zip_t* za, const std::vector<const Member*>& todo,
                                         const fs::path& destination,
                                         std::uint64_t max_member_bytes, bool keep_exec) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  // Links in the destination itself are resolved once here, so the later comparisons set real
  // paths against a real root.
  const fs::path root = fs::weakly_canonical(destination);
  // Compares path components, not text: with root /data/week, "/data/week/a" gives "a" and passes,
  // while "/data/week2/a" gives "../week2/a" and is refused. The root itself gives "." and passes.
  const std::function<bool(const fs::path&)> inside = [&](const fs::path& p) {
    auto rel = p.lexically_normal().lexically_relative(root);
    return !rel.empty() && *rel.begin() != ".." && !rel.is_absolute();
  };
  // A separate pass, so one bad path stops the extraction before any member is written. Failures
  // in the second pass, such as a CRC mismatch, leave the files already written in place.
  for (const Member* m : todo) {
    const fs::path target = root / fs::path(m->name);
    if (!inside(target) || !way_stays_inside(root, target, inside)) {
      throw BundleError("unsafe member path: " + m->name);
    }
  }

  std::vector<std::string> written;
  for (const Member* m : todo) {
    const fs::path target = root / fs::path(m->name);
    fs::create_directories(target.parent_path());
    // Checked again now that the folders stand: one may have changed since.
    if (!inside(fs::canonical(target.parent_path()) / target.filename())) {
      throw BundleError("unsafe member path: " + m->name);
    }
    // Renamed into place: a link standing at the target is replaced, never followed.
    write_file_atomic_pieces(target, [&](const PieceWriter& write) {
      std::string read_error;
      if (!read_member(za, *m, max_member_bytes, write, read_error)) {
        throw BundleError("member unreadable: " + m->name + " (" + read_error + ")");
      }
    });
    // Execute bits are added to the finished file, on top of the permissions it already has. Only
    // the execute bit travels; the other stored mode bits are not applied.
    if (keep_exec && m->executable) {
      fs::permissions(target,
                      fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                      fs::perm_options::add);
    }
    written.push_back(m->name);
  }
  return written;
}

}  // namespace

// Returns the number of files written, without the manifest, which stays in the archive. Names,
// types and sizes are checked again because this function takes raw bytes and not the result of
// verify_bundle.
int extract_bundle(std::string_view archive, const fs::path& destination,
                   std::uint64_t max_member_bytes) {
  std::string zip_error;
  Zip za = open_zip(archive, zip_error);
  if (!za) throw BundleError("bundle unreadable / no manifest (BadZipFile: " + zip_error + ")");
  auto members = list_members(za.get());
  check_unique(members);
  check_no_file_and_folder(members);
  std::vector<const Member*> todo;
  for (const auto& m : members) {
    if (m.name == MANIFEST_NAME) continue;
    // Folder entries are refused here as not regular, unlike in extract_archive_file, which skips
    // them.
    check_member(m);
    check_declared_size(m, max_member_bytes);
    todo.push_back(&m);
  }
  return static_cast<int>(
      extract_members(za.get(), todo, destination, max_member_bytes, false).size());
}

// Unpacks an archive that has no manifest and no whitelist, so path, type, size and name conflicts
// are all it checks. It reads from disk, keeps execute bits and returns the names written.
std::vector<std::string> extract_archive_file(const fs::path& zip_path,
                                              const fs::path& destination,
                                              std::uint64_t max_member_bytes) {
  int code = 0;
  zip_t* raw = zip_open(zip_path.c_str(), ZIP_RDONLY, &code);
  if (raw == nullptr) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    std::string why = zip_error_strerror(&err);
    zip_error_fini(&err);
    throw BundleError("archive unreadable (BadZipFile: " + why + ")");
  }
  Zip za(raw);
  const auto members = list_members(za.get());
  std::vector<Member> files;
  std::vector<const Member*> todo;
  for (const auto& m : members) {
    // A backslash is a separator on the investor's platform and a name character here;
    // a name that means two things is refused.
    if (!safe_path(m.name) || m.name.find('\\') != std::string::npos) {
      throw BundleError("unsafe member path: " + m.name);
    }
    // The name has been checked by now, so even a folder entry with an unsafe path stops the
    // extraction.
    if (m.folder) continue;  // folders are made on the way to their files
    if (!m.regular) throw BundleError("unsafe member (not a regular file): " + m.name);
    check_declared_size(m, max_member_bytes);
    files.push_back(m);
  }
  check_unique(files);
  check_no_file_and_folder(files);
  // Pointers are taken only once `files` is complete; taken inside the loop above they would
  // dangle as soon as push_back moved the elements.
  for (const auto& m : files) todo.push_back(&m);
  return extract_members(za.get(), todo, destination, max_member_bytes, true);
}

// ---- writer side

std::pair<std::string, std::string> generate_keypair() {
  // Returns the raw private key first and the public key second, 32 bytes each and not encoded;
  // sign_bytes and verify_bytes take them in this form.
  PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    throw Error("Ed25519 key generation failed", "OpenSSLError");
  }
  Pkey key(raw);
  std::string priv(ED25519_KEY_BYTES, '\0');
  std::string pub(ED25519_KEY_BYTES, '\0');
  // The lengths go in as buffer sizes and come back as bytes written, which is why they are
  // compared again after the export.
  std::size_t priv_len = priv.size();
  std::size_t pub_len = pub.size();
  if (EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(priv.data()),
                                   &priv_len) != 1 ||
      EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()),
                                  &pub_len) != 1 ||
      priv_len != ED25519_KEY_BYTES || pub_len != ED25519_KEY_BYTES) {
    throw Error("Ed25519 key export failed", "OpenSSLError");
  }
  return {priv, pub};
}

// The result is base64 text, the form verify_bytes expects as its signature.
std::string sign_bytes(std::string_view private_key, std::string_view data) {
  if (private_key.size() != ED25519_KEY_BYTES) {
    throw ValueError("Ed25519 private key must be 32 bytes");
  }
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(private_key),
                                        private_key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  std::string signature(ED25519_SIG_BYTES, '\0');
  std::size_t len = signature.size();
  // The conditions run from left to right and stop at the first failure, so a null key or context
  // never reaches the signing calls.
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &len,
                     bytes(data), data.size()) != 1) {
    throw Error("Ed25519 signing failed", "OpenSSLError");
  }
  signature.resize(len);
  return platform::base64_encode(signature);
}

namespace {

// The week folder's files that travel, as (member name, path): the allowed root files in
// table order, then every file below each allowed folder in sorted path order.
std::vector<std::pair<std::string, fs::path>> iter_week_files(const fs::path& week_dir,
                                                              bool include_prices) {
  std::vector<std::pair<std::string, fs::path>> out;
  for (auto name : BUNDLE_WHITELIST_FILES) {
    fs::path p = week_dir / name;
    // Root files that do not exist are left out silently; build_bundle complains only when nothing
    // at all was found.
    if (fs::is_regular_file(p)) out.emplace_back(std::string(name), p);
  }
  std::vector<std::string_view> dirs(BUNDLE_WHITELIST_DIRS.begin(), BUNDLE_WHITELIST_DIRS.end());
  if (include_prices) dirs.insert(dirs.end(), BUNDLE_OPTIONAL_DIRS.begin(), BUNDLE_OPTIONAL_DIRS.end());
  for (auto dir : dirs) {
    fs::path base = week_dir / dir;
    if (!fs::is_directory(base)) continue;
    std::vector<std::pair<std::string, fs::path>> found;
    for (const auto& entry : fs::recursive_directory_iterator(base)) {
      // This test follows links, so a link to a regular file travels as that file's contents; the
      // iterator does not descend into linked folders.
      if (!entry.is_regular_file()) continue;
      // generic_string writes "/" on every platform, which is the separator the whitelist test
      // looks for.
      found.emplace_back(entry.path().lexically_relative(week_dir).generic_string(), entry.path());
    }
    // Directory iteration has no defined order; sorting by member name makes the same folder give
    // the same order each time.
    std::sort(found.begin(), found.end());
    out.insert(out.end(), found.begin(), found.end());
  }
  return out;
}

}  // namespace

// Returns the unsigned archive bytes; the caller signs exactly these with sign_bytes, since a
// single changed byte breaks the signature.
std::string build_bundle(const fs::path& week_dir, date::year_month_day monday,
                         date::year_month_day source_friday, std::string_view publisher,
                         bool include_prices, std::string_view min_client_version,
                         Clock& clock) {
  const auto files = iter_week_files(week_dir, include_prices);
  if (files.empty()) throw BundleError("nothing to bundle under " + week_dir.string());

  json manifest = json::object();
  manifest["schema"] = SCHEMA;
  manifest["week_monday"] = iso_date(monday);
  manifest["source_friday"] = iso_date(source_friday);
  manifest["built_at"] = iso_utc_micros(clock.utc_now());
  manifest["publisher"] = std::string(publisher);
  manifest["min_client_version"] = std::string(min_client_version);
  manifest["files"] = json::array();

  std::deque<std::string> contents;  // libzip reads them when the archive is closed
  for (const auto& [name, path] : files) {
    // Each file is read once, and the same bytes are hashed and packed, so a change on disk in
    // between cannot make manifest and member disagree.
    contents.push_back(read_file_or_throw(path));
    manifest["files"].push_back(json{{"path", name},
                                     {"sha256", sha256_hex(contents.back())},
                                     {"size", contents.back().size()}});
  }
  // The manifest goes last, after all files, so contents.back() is the manifest and the earlier
  // entries run parallel to `files`.
  contents.push_back(dump_json(manifest, JsonStyle{.indent = 1}));

  zip_error_t err;
  zip_error_init(&err);
  ZipSource out(zip_source_buffer_create(nullptr, 0, 0, &err));
  if (!out) throw BundleError(std::string("cannot build archive: ") + zip_error_strerror(&err));
  zip_source_keep(out.get());  // the archive's close must not free our output buffer
  zip_t* za = zip_open_from_source(out.get(), ZIP_TRUNCATE, &err);
  if (za == nullptr) {
    std::string why = zip_error_strerror(&err);
    zip_error_fini(&err);
    // The failed open took no reference, so the extra one is dropped here and the ZipSource
    // releases the other as it goes out of scope.
    zip_source_free(out.get());  // undo the keep
    throw BundleError("cannot build archive: " + why);
  }
  zip_error_fini(&err);
  // The text is copied into a string for the parameter before zip_discard runs, which matters
  // because zip_strerror points into the archive being freed. It always throws, so no step
  // continues after it.
  auto fail = [&](const std::string& why) {
    zip_discard(za);
    throw BundleError("cannot build archive: " + why);
  };
  std::size_t i = 0;
  auto add = [&](const std::string& name, const std::string& data) {
    zip_source_t* s = zip_source_buffer(za, data.data(), data.size(), 0);
    if (s == nullptr) fail(zip_strerror(za));
    zip_int64_t idx = zip_file_add(za, name.c_str(), s, ZIP_FL_ENC_UTF_8);
    // A source belongs to the archive only after zip_file_add has succeeded; on failure it must be
    // freed here, before the archive is discarded.
    if (idx < 0) {
      zip_source_free(s);
      fail(zip_strerror(za));
    }
    if (zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0) != 0) {
      fail(zip_strerror(za));
    }
  };
  for (const auto& [name, path] : files) add(name, contents[i++]);
  add(std::string(MANIFEST_NAME), contents.back());
  // Compression and writing happen in this call, so read and memory errors surface here. After a
  // failed close the archive is still open, and the discard in `fail` releases it.
  if (zip_close(za) != 0) fail(zip_strerror(za));

  zip_stat_t st;
  zip_stat_init(&st);
  // The close has dropped the archive's reference; the one kept earlier still holds the finished
  // bytes, which can now be opened for reading.
  if (zip_source_stat(out.get(), &st) != 0 || zip_source_open(out.get()) != 0) {
    throw BundleError("cannot build archive: output not readable");
  }
  std::string archive(static_cast<std::size_t>(st.size), '\0');
  const zip_int64_t got = zip_source_read(out.get(), archive.data(), st.size);
  zip_source_close(out.get());
  // A short read is refused as well, since the string was sized in advance and would otherwise end
  // in zero bytes.
  if (got < 0 || static_cast<zip_uint64_t>(got) != st.size) {
    throw BundleError("cannot build archive: output not readable");
  }
  return archive;
}

}  // namespace orvik::materials

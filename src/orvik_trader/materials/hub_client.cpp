/*
 * Downloads one week's bundle and its signature, checks them and installs the result as that
 * week's folder. fetch_and_install drives the rest: fetch_bundle streams the archive through a
 * temporary file into memory, then install_bundle verifies it, unpacks it into a staging folder,
 * swaps that folder into place and finally writes the active-week pointer. The steps report
 * failures as HubMaterialsError, and the retry loop tells a wait from a final failure by the
 * message text alone, so rewording a message can change what is retried.
 */
#include "orvik_trader/materials/hub_client.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <set>

#include "orvik_trader/env.h"
#include "orvik_trader/files.h"
#include "orvik_trader/json_io.h"
#include "orvik_trader/materials/hub_keys.h"
#include "orvik_trader/materials/text.h"
#include "orvik_trader/materials/week_layout.h"
#include "orvik_trader/net.h"
#include "orvik_trader/paths.h"
#include "orvik_trader/service_endpoints.h"

namespace orvik::materials {
namespace {

std::string trimmed(std::string_view s) { return std::string(trim(s)); }

Clock& clock_of(const InstallOptions& o) { return o.clock ? *o.clock : real_clock(); }

// The no-cache header makes caches on the way check with the host first, so a poll for a new week
// is not answered from an old stored response.
HttpRequest get_request(const std::string& url) {
  HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.headers = {{"User-Agent", std::string(USER_AGENT)}, {"Cache-Control", "no-cache"}};
  return req;
}

// Turns a request failure into the service failure the callers tell apart.
[[noreturn]] void rethrow_as_hub_error(const std::exception& e, date::year_month_day monday,
                                       const std::string& name) {
  if (auto* http = dynamic_cast<const HttpError*>(&e)) {
    if (http->status() == 404) {
      // fetch_and_install matches both "bundle for week " at the start and "not published yet" to
      // decide on another try. Other HTTP statuses get the text below, which matches nothing there
      // and ends the wait.
      throw HubMaterialsError("bundle for week " + iso_date(monday) + " not published yet (404 " +
                              name + ")");
    }
    throw HubMaterialsError("materials host returned HTTP " + std::to_string(http->status()) +
                            " for " + name);
  }
  throw HubMaterialsError("materials host unreachable (" + error_kind(e) + ": " + e.what() + ")");
}

// Covers a response that urlopen returns rather than throws. Only 200 passes, so an empty 204 or a
// partial 206 is refused as well.
void check_status(const HttpResponse& resp, const std::string& name) {
  if (resp.status != 200) {
    throw HubMaterialsError("materials host returned HTTP " + std::to_string(resp.status) +
                            " for " + name);
  }
}

[[noreturn]] void too_large(std::uint64_t cap, const std::string& name) {
  throw HubMaterialsError("materials host sent more than " + std::to_string(cap) + " bytes for " +
                          name);
}

// A partial download that is removed whatever happens.
struct PartialFile {
  fs::path path;
  // Uses the error_code overload because a destructor must not throw while another exception is
  // unwinding. The path stays empty until a file name has been chosen, and then nothing is
  // removed.
  ~PartialFile() {
    std::error_code ec;
    if (!path.empty()) fs::remove(path, ec);
  }
};

std::string utc_stamp(SysTime t) {
  // Rounded down to whole seconds first, since a finer time would print a fraction after %S. 5
  // March 2024 14:07:09.8 UTC gives 20240305T140709Z.
  return date::format("%Y%m%dT%H%M%SZ", std::chrono::floor<std::chrono::seconds>(t));
}

// weeks/F.replaced-<stamp>, with "-2", "-3", ... when an earlier install of the same second
// already took the name.
fs::path aside_path(const fs::path& weeks, const std::string& folder, SysTime now) {
  const std::string base = folder + ".replaced-" + utc_stamp(now);
  fs::path p = weeks / base;
  // symlink_status looks at the name itself, so a link whose target is gone still counts as taken.
  for (int n = 2; fs::exists(fs::symlink_status(p)); ++n) p = weeks / (base + "-" + std::to_string(n));
  return p;
}

// The folders of a replaced week folder that a fresh bundle never brings: the engine's state
// folder under whatever name each deployment gives it, and those of earlier versions. Folders
// the bundle delivers and the ones the zone builder makes anew stay with the old folder.
bool carried_over(const std::string& name) {
  auto in = [&](const auto& list) {
    return std::find(list.begin(), list.end(), name) != list.end();
  };
  return !(in(BUNDLE_WHITELIST_DIRS) || in(BUNDLE_OPTIONAL_DIRS) || in(PC_BUILT_DIRS));
}

// Copies rather than moves, so the old folder stays complete if a later step fails. Only folders
// directly below old_dir are considered; loose files there stay behind with it.
void carry_state_folders(const fs::path& old_dir, const fs::path& new_dir) {
  for (const auto& entry : fs::directory_iterator(old_dir)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_directory() || !carried_over(name)) continue;
    // is_directory follows links, so a link to a folder gets this far. It is recreated as a link
    // instead of having its target's contents copied.
    if (entry.is_symlink()) {
      fs::copy_symlink(entry.path(), new_dir / name);
      continue;
    }
    fs::copy(entry.path(), new_dir / name,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks |
                 fs::copy_options::overwrite_existing);
  }
}

// Holds two separate times: built_at_et is the moment of this install, while bundle_built_at is
// the manifest's own text and is empty when the manifest has none.
std::string build_meta(const VerifiedBundle& v, SysTime now) {
  json meta = json::object();
  meta["built_at_et"] = iso_eastern(now, true);
  meta["as_of"] = iso_date(v.source_friday);
  meta["source"] = HUB_SOURCE;
  meta["bundle_sha256"] = v.sha256;
  meta["publisher"] = v.publisher;
  meta["bundle_built_at"] = v.built_at;
  return dump_json(meta, JsonStyle{.indent = -1});
}

std::string active_week_pointer(const fs::path& week, SysTime now) {
  json p = json::object();
  p["version"] = ACTIVE_WEEK_VERSION;
  p["week_dir"] = week.string();
  p["updated_at"] = iso_eastern(now, true);
  p["source"] = HUB_SOURCE;
  return dump_json(p, JsonStyle{.indent = 2});
}

}  // namespace

// A frozen build ignores the environment. Otherwise the variable is trimmed and lower-cased, and
// an unset or blank one means HUB_SOURCE.
std::string materials_source() {
  if (is_frozen()) return std::string(HUB_SOURCE);
  const std::string v = ascii_lower(env_get_trimmed("ORVIK_MATERIALS_SOURCE").value_or(""));
  return v.empty() ? std::string(HUB_SOURCE) : v;
}

// Trailing slashes go because fetch_bundle puts its own "/" between this root and the file name.
std::string materials_url() {
  if (!is_frozen()) {
    if (auto v = env_get_trimmed("ORVIK_MATERIALS_URL")) return strip_trailing_slashes(*v);
  }
  return strip_trailing_slashes(trimmed(build_value("MATERIALS_URL")));
}

// Returns the archive and signature unverified; install_bundle does the checking. The archive is
// hashed as it arrives, capped at max_bytes, and read back from disk only once the transfer has
// ended well.
FetchedBundle fetch_bundle(std::string_view base_url, date::year_month_day monday,
                           double timeout_s, const std::optional<fs::path>& download_dir,
                           std::uint64_t max_bytes) {
  const std::string base = strip_trailing_slashes(trimmed(base_url));
  if (base.empty()) {
    throw HubMaterialsError(is_frozen()
                                ? "materials URL not configured in this build (rebuild with "
                                  "-DORVIK_SERVICE_URL=<service API root>)"
                                : "materials URL not configured (ORVIK_MATERIALS_URL)");
  }
  const std::string name = bundle_name(monday);
  const std::string sig_name = name + std::string(SIGNATURE_SUFFIX);

  FetchedBundle out;
  {
    // Declared outside the try block so that the stream inside it is closed before this destructor
    // removes the file; Windows normally refuses to delete an open file.
    PartialFile part;
    std::uint64_t received = 0;
    bool over_cap = false;
    std::string write_error;
    Sha256 hash;
    try {
      const fs::path dir = download_dir ? *download_dir : weeks_dir() / INCOMING_DIR;
      fs::create_directories(dir);
      // The random part keeps two downloads of the same week from writing to one file.
      part.path = dir / (name + "." + random_hex8() + ".part");
      std::ofstream file(part.path, std::ios::binary | std::ios::trunc);
      if (!file) throw Error("cannot create " + part.path.string(), "OSError");

      HttpOptions options;
      options.timeout_s = timeout_s;
      options.step_timeout_s = timeout_s;
      options.max_bytes = max_bytes;
      options.on_chunk = [&](std::string_view chunk) {
        // Counted before the test, so exactly max_bytes is accepted and one byte more stops the
        // transfer. The reason is kept in over_cap or write_error because the callback can only
        // return false.
        received += chunk.size();
        if (received > max_bytes) {
          over_cap = true;
          return false;
        }
        hash.update(chunk);
        file.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        if (!file) {
          write_error = "cannot write " + part.path.string();
          return false;
        }
        return true;
      };
      HttpResponse resp = urlopen(get_request(base + "/" + name), options);
      // Looked at before the status, so a transfer stopped by the callback is reported by its real
      // cause.
      if (over_cap) too_large(max_bytes, name);
      if (!write_error.empty()) throw Error(write_error, "OSError");
      check_status(resp, name);
      // Closing flushes the last buffered bytes, so a full disk may show up only here.
      file.close();
      if (!file) throw Error("cannot write " + part.path.string(), "OSError");
      out.archive = read_file_or_throw(part.path);
      if (out.archive.size() != received) throw Error("short read of " + part.path.string(), "OSError");
      out.sha256 = hash.hex_digest();
    } catch (const HubMaterialsError&) {
      // Already worded for the callers. The handler below would turn it into "unreachable", which
      // fetch_and_install retries.
      throw;
    } catch (const std::exception& e) {
      if (over_cap || error_kind(e) == "ResponseTooLarge") too_large(max_bytes, name);
      rethrow_as_hub_error(e, monday, name);
    }
  }

  try {
    HttpOptions options;
    options.timeout_s = timeout_s;
    options.step_timeout_s = timeout_s;
    options.max_bytes = MAX_SIGNATURE_BYTES;
    HttpResponse resp = urlopen(get_request(base + "/" + sig_name), options);
    check_status(resp, name);
    // Read as unsigned char because a signed char is never 0x80 or more, and the test would let
    // every byte through.
    for (unsigned char c : resp.body) {
      if (c >= 0x80) throw Error("signature is not ASCII text", "UnicodeDecodeError");
    }
    out.signature = trimmed(resp.body);
  } catch (const HubMaterialsError&) {
    throw;
  } catch (const std::exception& e) {
    if (error_kind(e) == "ResponseTooLarge") too_large(MAX_SIGNATURE_BYTES, sig_name);
    // A 404 for the signature also reads as "not published yet", so a week whose archive is up
    // before its signature is waited for.
    rethrow_as_hub_error(e, monday, name);
  }
  return out;
}

InstalledBundle install_bundle(std::string_view archive, std::string_view signature,
                               date::year_month_day monday, const InstallOptions& options) {
  const std::string day = iso_date(monday);
  VerifiedBundle verified;
  try {
    // Runs before any folder is touched. Passing monday refuses a correctly signed bundle of
    // another week, and the "REFUSED" text is not one that gets retried.
    verified = verify_bundle(archive, signature, public_key_bytes(), monday);
  } catch (const std::exception& e) {
    throw HubMaterialsError("REFUSED bundle for " + day + ": " + e.what());
  }

  Clock& clock = clock_of(options);
  const fs::path weeks = options.weeks_dir ? *options.weeks_dir : weeks_dir();
  const fs::path state = options.state_dir ? *options.state_dir : state_dir();
  const std::string folder = week_folder_name(monday);
  // Staged below the same weeks folder because a rename cannot cross file systems. The name is
  // fixed per week, so an interrupted install can leave one behind.
  const fs::path staging = weeks / INCOMING_DIR / (folder + ".tmp");
  const fs::path target = weeks / folder;

  int files = 0;
  try {
    fs::create_directories(weeks / INCOMING_DIR);
    std::error_code ec;
    fs::remove_all(staging, ec);
    // create_directory does not fail on an existing folder, so leftovers would otherwise mix with
    // the new files.
    if (fs::exists(fs::symlink_status(staging))) {
      throw Error("cannot clear leftover staging folder " + staging.string(), "OSError");
    }
    fs::create_directory(staging);
    files = extract_bundle(archive, staging);
    write_file_atomic(staging / WEEKLY_BUILD_META_FILE, build_meta(verified, clock.utc_now()));

    std::optional<fs::path> aside;
    if (fs::exists(fs::symlink_status(target))) {
      // Done while the old folder is still in place, so a failed copy leaves the installed week as
      // it was.
      carry_state_folders(target, staging);
      aside = aside_path(weeks, folder, clock.utc_now());
      fs::rename(target, *aside);
      say(options.status, "materials: previous '" + folder + "' moved aside to " +
                              aside->filename().string());
    }
    try {
      // Between the two renames the week has no folder. If this one fails, the old folder is
      // renamed back; on a first install aside is empty and there is nothing to restore.
      fs::rename(staging, target);
    } catch (...) {
      // Never leave the week without its folder: the pointer and the engine expect it.
      if (aside) fs::rename(*aside, target, ec);
      throw;
    }
  } catch (const std::exception& e) {
    std::error_code ec;
    fs::remove_all(staging, ec);
    throw HubMaterialsError("install failed for " + day + ": " + error_kind(e) + ": " + e.what());
  }

  fs::create_directories(state);
  // Written only after the swap, so a failed install leaves the previous pointer alone. The path
  // is made absolute so that it holds from any working directory.
  write_file_atomic(state / ACTIVE_WEEK_FILE, active_week_pointer(fs::absolute(target), clock.utc_now()),
                    AtomicWriteOptions{.temp_pattern = "{name}.tmp", .make_parents = true});

  say(options.status, "materials: installed week " + day + " (" + std::to_string(files) +
                          " files, bundle " + verified.sha256.substr(0, 12) + ", published " +
                          verified.built_at + ") -> " + target.string());
  return InstalledBundle{target, verified, files};
}

InstalledBundle fetch_and_install(date::year_month_day monday, const FetchOptions& options) {
  Clock& clock = clock_of(options.install);
  // Monotonic time keeps changes of the system clock from moving the deadline. A negative wait
  // counts as zero, which still allows one attempt.
  const double deadline = clock.monotonic() + std::max(0.0, options.wait_minutes) * 60.0;
  const std::string base = options.base_url ? *options.base_url : materials_url();
  const std::optional<fs::path> downloads =
      options.install.weeks_dir ? std::optional<fs::path>(*options.install.weeks_dir / INCOMING_DIR)
                                : std::nullopt;
  for (;;) {
    try {
      FetchedBundle fetched = fetch_bundle(base, monday, options.timeout_s, downloads);
      return install_bundle(fetched.archive, fetched.signature, monday, options.install);
    } catch (const HubMaterialsError& e) {
      const std::string text = e.what();
      const bool worth_retry =
          (text.rfind("bundle for week ", 0) == 0 && text.find("not published yet") != std::string::npos) ||
          text.rfind("materials host unreachable", 0) == 0;
      // The deadline is tested after a failure and the sleep is not shortened to fit. With a 25
      // minute wait and 600 s polls, ignoring transfer time, attempts start at 0, 600, 1200 and
      // 1800 s, the last one past the 1500 s deadline.
      if (!worth_retry || clock.monotonic() >= deadline) throw;
      // Rounded down for the message only: 90 s reads as 1 min, while the sleep uses the full
      // value.
      const auto minutes = static_cast<long long>(std::floor(options.poll_seconds / 60.0));
      say(options.install.status,
          "materials: " + text + " \u2014 retrying in " + std::to_string(minutes) + " min");
      clock.sleep(Seconds(options.poll_seconds));
    }
  }
}

}  // namespace orvik::materials

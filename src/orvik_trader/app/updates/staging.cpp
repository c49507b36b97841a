#include "orvik_trader/app/updates/staging.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>

#include "orvik_trader/encoding.h"
#include "orvik_trader/files.h"
#include "orvik_trader/materials/bundle.h"
#include "orvik_trader/net.h"
#include "orvik_trader/paths.h"
#include "orvik_trader/text.h"

namespace orvik::app::updates {
namespace {

constexpr auto STALE_AGE = std::chrono::seconds(1800);
// Largest file a member of a build zip may unpack to (deflate lets a small zip hold far more).
constexpr std::uint64_t MAX_MEMBER_BYTES = 1ull << 30;

std::string pid_text() { return std::to_string(::getpid()); }

std::string utc_iso(SysTime t) {
  return date::format("%FT%T", std::chrono::floor<std::chrono::microseconds>(t)) + "+00:00";
}

// A version names a folder: it must be a plain name.
void check_version_name(const std::string& version) {
  bool ok = !version.empty() && version.front() != '.' && version.size() <= 64;
  for (char c : version) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) ok = false;
  }
  if (!ok) throw UpdateError("REFUSED update: version '" + version + "' is not a plain name");
}

std::string zip_name_of(const std::string& url) {
  std::string path = url.substr(0, url.find_first_of("?#"));
  std::string name = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
  return name.empty() ? "update.zip" : name;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

void sweep_stale(const fs::path& dir, std::string_view suffix, std::string_view infix = {}) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return;
  const auto now = fs::file_time_type::clock::now();
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    if (!infix.empty() && name.find(infix) == std::string::npos) continue;
    std::error_code e2;
    const auto mtime = fs::last_write_time(it->path(), e2);
    if (!e2 && now - mtime >= STALE_AGE) remove_quietly(it->path());
  }
}

// Every file below `root` with its digest, by "/"-separated relative path; throws when
// something other than a folder or regular file stands there.
std::map<std::string, std::string> hash_tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto st = it->symlink_status();
    if (fs::is_directory(st)) continue;
    if (!fs::is_regular_file(st)) {
      throw UpdateError("not a regular file in the stage: " + it->path().string());
    }
    if (it->path().filename() == STAGE_MARKER) continue;
    out[it->path().lexically_relative(root).generic_string()] = materials::sha256_file(it->path());
  }
  return out;
}

std::size_t count_files(const fs::path& root) {
  std::size_t n = 0;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_directory()) ++n;
  }
  return n;
}

// Streams the zip to the partial file, hashed as it arrives and cut off past `cap`.
std::string download(const std::string& url, const fs::path& part, std::uint64_t cap,
                     const std::string& version, double timeout_s) {
  std::ofstream file(part, std::ios::binary | std::ios::trunc);
  if (!file) throw UpdateError("download failed: OSError: cannot create " + part.string());
  Sha256 hash;
  std::uint64_t received = 0;
  bool over_cap = false;
  bool write_failed = false;
  HttpRequest req;
  req.url = url;
  req.headers = {{"User-Agent", std::string(USER_AGENT)}, {"Cache-Control", "no-cache"}};
  HttpOptions options;
  options.timeout_s = timeout_s;
  options.on_chunk = [&](std::string_view chunk) {
    received += chunk.size();
    if (received > cap) {
      over_cap = true;
      return false;
    }
    hash.update(chunk);
    file.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (!file) write_failed = true;
    return !write_failed;
  };
  try {
    HttpResponse resp = urlopen(req, options);
    if (resp.status != 200) throw HttpError(resp.status, "HTTP Error " + std::to_string(resp.status));
  } catch (const std::exception& e) {
    if (!over_cap && !write_failed) {
      throw UpdateError("download failed: " + error_kind(e) + ": " + redact_url(e.what()));
    }
  }
  if (over_cap) {
    throw UpdateError("REFUSED update " + version + ": the build zip is larger than the " +
                      std::to_string(cap) + " bytes the manifest states");
  }
  file.close();
  if (write_failed || !file) throw UpdateError("download failed: OSError: cannot write " + part.string());
  return hash.hex_digest();
}

void write_pending(const Manifest& m, const fs::path& staged, SysTime now) {
  json p = json::object();
  p["version"] = m.version;
  p["staged_dir"] = staged.string();
  p["sha256"] = m.sha256;
  p["notes"] = m.notes;
  p["staged_at"] = utc_iso(now);
  write_file_atomic(pending_file(), dump_json(p, JsonStyle{.indent = 1}),
                    AtomicWriteOptions{.temp_pattern = "{name}.{pid}.tmp"});
}

}  // namespace

fs::path staged_root() { return updates_dir() / "staged"; }

fs::path program_in(const fs::path& build_dir, std::string_view module) {
  return fs::path(packaged_module_command(build_dir, module, {}).front());
}

std::optional<bool> stage_is_complete(const fs::path& folder, const std::string& sha256) {
  const fs::path marker = folder / STAGE_MARKER;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(marker, ec))) return std::nullopt;
  try {
    if (!fs::is_regular_file(fs::symlink_status(marker))) return false;
    const json m = parse_json(read_file_or_throw(marker));
    if (!m.is_object()) return false;
    if (!sha256.empty() && (!m.contains("sha256") || !m["sha256"].is_string() ||
                            m["sha256"].get<std::string>() != ascii_lower(sha256))) {
      return false;
    }
    if (!m.contains("files") || !m["files"].is_number_integer() || !m.contains("hashes") ||
        !m["hashes"].is_object()) {
      return false;
    }
    const auto found = hash_tree(folder);
    if (static_cast<long long>(found.size()) != m["files"].get<long long>()) return false;
    if (found.size() != m["hashes"].size()) return false;
    for (const auto& [path, digest] : found) {
      auto it = m["hashes"].find(path);
      if (it == m["hashes"].end() || !it->is_string() || it->get<std::string>() != digest) return false;
    }
    return true;
  } catch (...) {
    return false;
  }
}

std::optional<json> read_pending() {
  const ReadResult r = read_file(pending_file());
  if (r.outcome != ReadOutcome::Ok) return std::nullopt;
  try {
    json p = parse_json(r.text);
    if (!p.is_object()) return std::nullopt;
    return p;
  } catch (...) {
    return std::nullopt;
  }
}

std::string staged_version() {
  const auto p = read_pending();
  if (!p || !p->contains("version") || !(*p)["version"].is_string()) return "";
  return (*p)["version"].get<std::string>();
}

std::optional<fs::path> stage_if_newer(const Manifest& m, const Status& status,
                                       const StageOptions& options) {
  Clock& clock = options.clock ? *options.clock : real_clock();
  const std::string current =
      options.current_version.empty() ? program_version() : options.current_version;
  if (m.version.empty() || !version_above(m.version, current)) return std::nullopt;
  check_version_name(m.version);

  const fs::path staged_dir = staged_root();
  const fs::path final_dir = staged_dir / m.version;
  if (staged_version() == m.version && fs::exists(program_in(final_dir, GUI_MODULE)) &&
      stage_is_complete(final_dir) == true) {
    const auto p = read_pending();
    if (p && p->value("sha256", "") == m.sha256) return final_dir;
    say(status, "UPDATE: " + m.version +
                    " was staged from a different payload (sha256 changed) - re-staging.");
    remove_quietly(final_dir);
  }

  std::string base = options.base_url.empty() ? update_url() : options.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string url = m.url.find("://") != std::string::npos ? m.url : base + "/" + m.url;
  if (m.size <= 0) {
    throw UpdateError("REFUSED update " + m.version + ": the manifest states no size for the build zip");
  }

  sweep_stale(staged_dir, ".tmp");
  sweep_stale(updates_dir() / "download", ".part");
  sweep_stale(updates_dir(), ".tmp", "pending.json.");

  const fs::path download_dir = updates_dir() / "download";
  try {
    fs::create_directories(download_dir);
  } catch (const std::exception& e) {
    throw UpdateError("download failed: " + error_kind(e) + ": " + e.what());
  }
  char mb[32];
  std::snprintf(mb, sizeof mb, "%.1f", static_cast<double>(m.size) / 1'000'000.0);
  say(status, "UPDATE: downloading " + m.version + " (" + mb + " MB) ...");

  const fs::path part = download_dir / (zip_name_of(url) + "." + pid_text() + ".part");
  const fs::path unpack = staged_dir / (m.version + "." + pid_text() + ".tmp");
  struct Cleanup {
    fs::path part, unpack;
    ~Cleanup() {
      remove_quietly(part);
      remove_quietly(unpack);
    }
  } cleanup{part, unpack};

  const std::string digest = download(url, part, static_cast<std::uint64_t>(m.size), m.version, options.timeout_s);
  if (digest != m.sha256) {
    throw UpdateError("REFUSED update " + m.version + ": sha256 mismatch (" + digest.substr(0, 12) +
                      " != " + m.sha256.substr(0, 12) + ")");
  }

  try {
    remove_quietly(unpack);
    fs::create_directories(unpack);
    const auto written = materials::extract_archive_file(part, unpack, MAX_MEMBER_BYTES);
    fs::path root;
    if (fs::is_regular_file(program_in(unpack, GUI_MODULE))) {
      root = unpack;
    } else {
      std::vector<fs::path> entries;
      for (const auto& e : fs::directory_iterator(unpack)) entries.push_back(e.path());
      if (entries.size() == 1 && fs::is_directory(fs::symlink_status(entries[0])) &&
          fs::is_regular_file(program_in(entries[0], GUI_MODULE))) {
        root = entries[0];
      } else {
        throw UpdateError("update zip does not contain " + program_in({}, GUI_MODULE).filename().string());
      }
    }
    const std::size_t files = count_files(unpack);
    if (files != written.size()) {
      throw UpdateError("incomplete unpack (" + std::to_string(files) + " of " +
                        std::to_string(written.size()) + " files)");
    }
    const auto hashes = hash_tree(root);
    json marker = json::object();
    marker["sha256"] = m.sha256;
    marker["files"] = hashes.size();
    marker["hashes"] = json::object();
    for (const auto& [path, h] : hashes) marker["hashes"][path] = h;
    write_file_atomic(root / STAGE_MARKER, dump_json(marker, JsonStyle{.indent = -1}));

    if (stage_is_complete(final_dir, m.sha256) == true) {
      remove_quietly(unpack);
    } else {
      remove_quietly(final_dir);
      fs::rename(root, final_dir);
      remove_quietly(unpack);
    }
  } catch (const std::exception& e) {
    remove_quietly(unpack);
    throw UpdateError("stage failed: " + error_kind(e) + ": " + e.what());
  }
  remove_quietly(part);

  write_pending(m, final_dir, clock.utc_now());
  say(status, "UPDATE: " + m.version +
                  " staged; it installs at the next launch of Orvik Trader outside 04:00-20:00 ET "
                  "on trading days (and while no bot loop is running).");
  return final_dir;
}

}  // namespace orvik::app::updates

/*
 * Fetches the update manifest and lets it through only after a chain of checks. fetch_manifest
 * downloads the text and its signature, verifies the raw bytes, parses them, compares schema and
 * product, and has refuse_replayed order the publication time against the last one stored; only
 * then does Manifest::from_json read the fields. That stored time lives in the runtime facts,
 * which other processes may change too, and it only moves forward. The version functions here also
 * decide for the installer which build is newer.
 */
#include "orvik_trader/app/updates/manifest.h"

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include <date/date.h>

#include "orvik_trader/env.h"
#include "orvik_trader/live/alerts/settings.h"
#include "orvik_trader/materials/bundle.h"
#include "orvik_trader/net.h"
#include "orvik_trader/paths.h"
#include "orvik_trader/service_endpoints.h"
#include "orvik_trader/text.h"

namespace orvik::app::updates {
namespace {

// Removes all trailing slashes, so joining with "/" later gives exactly one separator.
std::string without_trailing_slash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Values that are not strings keep their JSON spelling, so a version written as the number 2 reads
// as "2".
std::string json_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return dump_json(v, JsonStyle{.indent = -1});
}

// The fallback covers a missing or null field only. A field that is present but blank comes back
// as "", which is why from_json tests min_version once more.
std::string field_text(const json& o, const char* key, std::string fallback = "") {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return fallback;
  return trim(json_text(*it));
}

// A whole number of the manifest; none for anything else, a number too large for one included.
std::optional<long long> whole_number(const json& v) {
  constexpr long long top = std::numeric_limits<long long>::max();
  if (v.is_number_unsigned()) {
    // Tested before the conversion, which would turn a larger value into a negative one.
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(top)) return std::nullopt;
    return v.get<long long>();
  }
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The bound stays below 2^63, because converting a double outside the range of long long is
    // undefined; NaN fails it as well. 12.0 gives 12, while 12.5 gives none.
    if (std::fabs(d) < 9.2e18 && d == static_cast<double>(static_cast<long long>(d))) return static_cast<long long>(d);
  }
  if (v.is_string()) {
    const std::string t = trim(v.get<std::string>());
    if (t.empty()) return std::nullopt;
    long long n = 0;
    for (char c : t) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      // Checked before multiplying, so n never overflows. With n at 922337203685477580 a next
      // digit 7 still fits, while 8 is turned down. Signs are not digits, so "-5" gives none.
      if (n > (top - (c - '0')) / 10) return std::nullopt;
      n = n * 10 + (c - '0');
    }
    return n;
  }
  return std::nullopt;
}

// An ISO time as the manifest writer gives it: the wall time and, when written, its UTC
// offset. Times with an offset order by their instant, times without by their wall time.
struct IsoTime {
  std::chrono::sys_time<std::chrono::microseconds> wall;
  std::optional<std::chrono::seconds> offset;
};

std::optional<IsoTime> parse_iso_time(std::string_view text) {
  std::size_t i = 0;
  // Moves the position only when all n digits are there; `out` may hold a partial number after a
  // failure, which is harmless because the callers give up then.
  auto digits = [&](std::size_t n, int& out) {
    if (i + n > text.size()) return false;
    out = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const char c = text[i + k];
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
      out = out * 10 + (c - '0');
    }
    i += n;
    return true;
  };
  auto take = [&](char c) {
    if (i < text.size() && text[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  long long micros = 0;
  if (!digits(4, y) || !take('-') || !digits(2, mo) || !take('-') || !digits(2, d)) return std::nullopt;
  const date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)},
                                 date::day{static_cast<unsigned>(d)}};
  // Turns down dates that do not exist, such as 2023-02-29.
  if (!ymd.ok()) return std::nullopt;
  IsoTime out;
  // A date alone is accepted and stands for midnight without an offset.
  if (i < text.size()) {
    if (!(take('T') || take(' '))) return std::nullopt;
    if (!digits(2, h) || !take(':') || !digits(2, mi)) return std::nullopt;
    if (take(':')) {
      if (!digits(2, s)) return std::nullopt;
      if (take('.')) {
        std::size_t n = 0;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && n < 6) {
          micros = micros * 10 + (text[i++] - '0');
          ++n;
        }
        // Three digits are milliseconds and are scaled up: ".250" becomes 250000 microseconds. The
        // loop stops after six digits, so a seventh is left over and fails the end-of-text test
        // below.
        if (n != 3 && n != 6) return std::nullopt;
        if (n == 3) micros *= 1000;
      }
    }
    if (h > 23 || mi > 59 || s > 59) return std::nullopt;
    if (take('Z')) {
      out.offset = std::chrono::seconds(0);
    } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      const int sign = text[i++] == '-' ? -1 : 1;
      int oh = 0, om = 0;
      if (!digits(2, oh) || !take(':') || !digits(2, om) || oh > 23 || om > 59) return std::nullopt;
      // The sign covers hours and minutes together: "-05:30" is -(5 * 3600 + 30 * 60) = -19800
      // seconds.
      out.offset = std::chrono::seconds(sign * (oh * 3600 + om * 60));
    }
    if (i != text.size()) return std::nullopt;
  }
  out.wall = date::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
             std::chrono::seconds(s) + std::chrono::microseconds(micros);
  return out;
}

// -1, 0 or 1; none when one time has an offset and the other has not.
std::optional<int> compare_times(const IsoTime& a, const IsoTime& b) {
  if (a.offset.has_value() != b.offset.has_value()) return std::nullopt;
  // Subtracting the offset gives UTC: 12:00+02:00 and 10:00Z are both 10:00, so they compare as
  // equal. When neither time has an offset, the wall times are compared as they stand.
  auto instant = [](const IsoTime& t) { return t.wall - t.offset.value_or(std::chrono::seconds(0)); };
  const auto x = instant(a);
  const auto y = instant(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

HttpRequest get_request(const std::string& url) {
  HttpRequest req;
  req.url = url;
  req.headers = {{"User-Agent", std::string(USER_AGENT)}, {"Cache-Control", "no-cache"}};
  return req;
}

std::string fetch_body(const std::string& url, double timeout_s) {
  HttpOptions options;
  options.timeout_s = timeout_s;
  // A manifest and its signature are small; nothing larger is taken in.
  options.max_bytes = 1024 * 1024;
  try {
    HttpResponse resp = urlopen(get_request(url), options);
    if (resp.status != 200) {
      throw UpdateError("update host returned HTTP " + std::to_string(resp.status));
    }
    return std::move(resp.body);
  } catch (const UpdateError&) {
    // Passed on as it is; the last handler would otherwise catch the status error thrown above and
    // report the host as unreachable.
    throw;
  } catch (const HttpError& e) {
    throw UpdateError("update host returned HTTP " + std::to_string(e.status()));
  } catch (const std::exception& e) {
    throw UpdateError("update host unreachable (" + error_kind(e) + ": " + e.what() + ")");
  }
}

}  // namespace

std::string update_url() {
  // A packaged build ignores the environment and uses only the URL built into it.
  if (!is_frozen()) {
    if (auto v = env_get_trimmed("ORVIK_UPDATE_URL")) return without_trailing_slash(*v);
  }
  return without_trailing_slash(trim(build_value("UPDATE_URL")));
}

fs::path updates_dir() { return data_root() / "updates"; }
fs::path pending_file() { return updates_dir() / "pending.json"; }

// Characters other than digits are skipped and missing parts become 0, so "v1.4" gives 1, 4, 0 and
// an empty text gives 0, 0, 0. Parts beyond the fourth are dropped.
std::vector<long long> parse_version(std::string_view text) {
  std::vector<long long> parts;
  const std::string t = trim(text);
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = t.find('.', start);
    const std::string_view part =
        std::string_view(t).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    long long n = 0;
    for (char c : part) {
      if (!std::isdigit(static_cast<unsigned char>(c))) continue;
      // A part too long for the number stays at its largest value, still above every shorter one.
      constexpr long long top = std::numeric_limits<long long>::max();
      n = n > (top - (c - '0')) / 10 ? top : n * 10 + (c - '0');
    }
    parts.push_back(n);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  while (parts.size() < 3) parts.push_back(0);
  if (parts.size() > 4) parts.resize(4);
  return parts;
}

bool version_above(std::string_view a, std::string_view b) {
  // The vectors compare part by part as numbers, so 1.10.0 is above 1.9.9, which a comparison of
  // the texts would get wrong. Equal versions give false.
  return parse_version(a) > parse_version(b);
}

Manifest Manifest::from_json(const json& o) {
  Manifest m;
  m.version = field_text(o, "version");
  m.url = field_text(o, "url");
  m.sha256 = ascii_lower(field_text(o, "sha256"));
  // A missing or unreadable size becomes 0 and does not fail the manifest.
  if (auto it = o.find("size"); it != o.end()) m.size = whole_number(*it).value_or(0);
  m.min_version = field_text(o, "min_version", "0.0.0");
  if (m.min_version.empty()) m.min_version = "0.0.0";
  std::string kill;
  if (auto it = o.find("kill_switch"); it != o.end()) {
    if (it->is_boolean()) {
      // A plain true means the stronger word "freeze"; false means no switch.
      kill = it->get<bool>() ? "freeze" : "";
    } else {
      kill = ascii_lower(trim(json_text(*it)));
    }
  }
  if (kill == "false") kill.clear();
  // An unknown word is an error, so a misspelt switch is not taken for no switch at all.
  if (!kill.empty() && kill != "freeze" && kill != "entries_off") {
    throw UpdateError("manifest kill_switch value invalid: '" + kill + "'");
  }
  m.kill_switch = kill;
  m.kill_message = field_text(o, "kill_message");
  m.notes = field_text(o, "notes");
  m.published_at = field_text(o, "published_at");
  return m;
}

std::string update_public_key() {
  return materials::public_key_bytes(materials::key_sources(UPDATE_KEY), UPDATE_KEY);
}

// Throws before anything is stored when the publication time is missing, unreadable, older than
// the stored one or not comparable with it.
void refuse_replayed(const json& manifest) {
  const std::string published = field_text(manifest, "published_at");
  // Without a readable publication time a manifest cannot be ordered against the ones seen,
  // and an old one could bring back a superseded policy.
  const auto mine = parse_iso_time(published);
  if (!mine) {
    throw UpdateError(published.empty()
                          ? "REFUSED manifest: published_at missing - a manifest that cannot be "
                            "ordered could be a replay; the previous policy stays in force"
                          : "REFUSED manifest: published_at '" + published +
                                "' is not an ISO time - a manifest that cannot be ordered could "
                                "be a replay; the previous policy stays in force");
  }
  const std::string stored = field_text(live::read_runtime(), std::string(PUBLISHED_AT_KEY).c_str());
  // A stored time this program did not write in ISO form counts as none.
  if (const auto seen = parse_iso_time(stored)) {
    const auto order = compare_times(*mine, *seen);
    if (!order) {
      throw UpdateError("REFUSED manifest: published_at " + published +
                        " cannot be ordered against the last one seen (" + stored +
                        "); the previous policy stays in force");
    }
    if (*order < 0) {
      throw UpdateError("REFUSED manifest: published_at " + published +
                        " is OLDER than the last one seen (" + stored +
                        ") - possible replay of a superseded manifest; the previous policy "
                        "stays in force");
    }
    // The same manifest fetched again has an equal time; it passes and there is nothing to store.
    if (*order == 0) return;
  }
  // The read above happened outside this update, so the comparison is repeated on the facts handed
  // in here. Without it, a slower process could put an older time over a newer one.
  live::_update_runtime([&](json& facts) {
    const std::string now_stored = field_text(facts, std::string(PUBLISHED_AT_KEY).c_str());
    const auto seen = parse_iso_time(now_stored);
    // Another process may have stored a newer time meanwhile; it stays.
    if (seen) {
      const auto order = compare_times(*mine, *seen);
      if (!order || *order <= 0) return;
    }
    // Stored as the manifest wrote it, offset included, because compare_times needs to know
    // whether there was one.
    facts[std::string(PUBLISHED_AT_KEY)] = published;
  });
}

Manifest fetch_manifest(const std::string& base_url, const FetchOptions& options) {
  const std::string base = without_trailing_slash(trim(base_url));
  if (base.empty()) {
    throw UpdateError(is_frozen() ? "this build carries no update URL (rebuild with "
                                    "-DORVIK_SERVICE_URL=<service API root>)"
                                  : "update URL not configured (ORVIK_UPDATE_URL)");
  }
  const std::string manifest_url = base + "/" + std::string(UPDATE_MANIFEST_NAME);
  const std::string raw = fetch_body(manifest_url, options.timeout_s);
  const std::string sig_raw = fetch_body(manifest_url + std::string(SIGNATURE_SUFFIX), options.timeout_s);
  for (unsigned char c : sig_raw) {
    if (c > 0x7f) {
      throw UpdateError("update host unreachable (UnicodeDecodeError: the signature is not ASCII)");
    }
  }
  const std::string signature = trim(sig_raw);

  try {
    // The signature covers the bytes exactly as received, so `raw` is verified before it is
    // parsed; JSON written out again could differ in spacing or order.
    materials::verify_bytes(update_public_key(), raw, signature);
  } catch (const std::exception& e) {
    throw UpdateError("REFUSED manifest: " + std::string(e.what()));
  }

  json object;
  try {
    object = parse_json(raw);
  } catch (const std::exception& e) {
    throw UpdateError("manifest is not JSON: " + std::string(e.what()));
  }
  if (!object.is_object()) throw UpdateError("manifest schema/product mismatch");
  // A missing schema and one that is not a whole number both end up as -1 and fail the test for 1.
  // The forms whole_number accepts, such as "1" or 1.0, pass.
  const auto schema = object.contains("schema") ? whole_number(object["schema"]) : std::optional<long long>(-1);
  const auto product = object.find("product");
  if (schema.value_or(-1) != 1 || product == object.end() || !product->is_string() ||
      product->get<std::string>() != PRODUCT) {
    throw UpdateError("manifest schema/product mismatch");
  }
  // Comes after the signature check, so an unsigned manifest with a far future time cannot move
  // the stored time ahead and block the genuine ones that follow.
  refuse_replayed(object);
  return Manifest::from_json(object);
}

Manifest fetch_manifest() { return fetch_manifest(update_url()); }

}  // namespace orvik::app::updates

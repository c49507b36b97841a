/*
 * Finds the base URL of the service, sends it one JSON request and turns the outcome into a
 * ServiceReply or an Offline. _post goes through _http, which asks server_url anew for each
 * request, checks the URL and only then sends. Error statuses with a readable reason come back as
 * ordinary replies, so callers have to look at the status as well as catch Offline.
 */
#include "orvik_trader/live/alerts/transport.h"

#include <algorithm>
#include <array>

#include "orvik_trader/env.h"
#include "orvik_trader/live/alerts/settings.h"
#include "orvik_trader/live/alerts/text_util.h"
#include "orvik_trader/text.h"
#include "orvik_trader/net.h"
#include "orvik_trader/paths.h"

namespace orvik::live {


namespace {

// Statuses whose error body the callers read (the relay's refusal reasons).
constexpr std::array<long, 6> kReadableErrorStatuses{400, 401, 403, 404, 409, 413};

// An empty body counts as "{}", and valid JSON that is not an object becomes an empty object. Only
// text that does not parse depends on `strict`: it throws or also gives an empty object.
json object_or_empty(std::string_view body, bool strict) {
  std::string_view text = body.empty() ? std::string_view("{}") : body;
  json value;
  try {
    value = parse_json(text);
  } catch (...) {
    if (strict) throw;
    return json::object();
  }
  return value.is_object() ? value : json::object();
}

struct UrlParts {
  std::string scheme;
  std::string host;
};

UrlParts split_url(std::string_view url) {
  UrlParts parts;
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return parts;
  parts.scheme = ascii_lower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    // An IPv6 host is taken without its brackets, "[::1]:8080" giving "::1", because its own
    // colons would mislead the port split below.
    parts.host = std::string(rest.substr(1, close == std::string_view::npos ? close : close - 1));
  } else {
    parts.host = std::string(rest.substr(0, rest.find(':')));
  }
  parts.host = ascii_lower(parts.host);
  return parts;
}

std::string user_agent() { return "OrvikTrader/" + program_version() + " (service client)"; }

}  // namespace

std::string server_url() {
  // A frozen build uses only its built-in value; the environment is not consulted.
  if (orvik::is_frozen()) return strip_trailing_slashes(trim(build_value("SERVICE_URL")));
  std::string url = trim(env_get("ORVIK_SERVICE_URL").value_or(""));
  if (url.empty()) {
    _load_env();
    url = trim(env_get("ORVIK_SERVICE_URL").value_or(""));
  }
  if (url.empty()) url = trim(build_value("SERVICE_URL"));
  // Tested after the fallbacks: "off" in the environment is not empty, so it keeps the built-in
  // URL from being used.
  if (ascii_lower(url) == "off") return "";
  return strip_trailing_slashes(url);
}

bool enabled() { return !server_url().empty(); }

void _check_url_scheme(std::string_view url) {
  UrlParts parts = split_url(url);
  if (parts.scheme == "https" && !parts.host.empty()) return;
  if (parts.scheme == "http" && !orvik::is_frozen() &&
      (parts.host == "127.0.0.1" || parts.host == "localhost" || parts.host == "::1")) {
    return;
  }
  throw Offline("service URL not allowed (HTTPS only): " + redact_url(url));
}

ServiceReply _http(std::string_view method, std::string_view path,
                   const std::optional<json>& payload) {
  std::string base = server_url();
  if (base.empty()) throw Offline("no service configured (ORVIK_SERVICE_URL is empty or off)");
  _check_url_scheme(base);

  HttpRequest request;
  request.method = std::string(method);
  request.url = base + std::string(path);
  request.headers = {{"Content-Type", "application/json"},
                     {"Accept", "application/json"},
                     {"User-Agent", user_agent()}};
  if (payload) request.body = dump_json(*payload, JsonStyle{.indent = -1});

  HttpOptions options;
  options.timeout_s = HTTP_DEADLINE_S;
  options.step_timeout_s = HTTP_TIMEOUT_S;
  options.max_bytes = MAX_REPLY_BYTES;

  try {
    HttpResponse response = urlopen(request, options);
    if (response.body.size() > MAX_REPLY_BYTES) throw Offline("reply too large");
    // Strict here: a success status with a body that does not parse ends as Offline through the
    // handlers below.
    return ServiceReply{response.status, object_or_empty(response.body, true)};
  } catch (const Offline&) {
    throw;
  } catch (const HttpError& e) {
    if (std::find(kReadableErrorStatuses.begin(), kReadableErrorStatuses.end(), e.status()) !=
        kReadableErrorStatuses.end()) {
      std::string_view body(e.body());
      // A body cut at the limit may no longer parse; the lenient mode then still delivers the
      // status, with an empty object.
      return ServiceReply{e.status(), object_or_empty(body.substr(0, MAX_REPLY_BYTES), false)};
    }
    throw Offline("HTTP " + std::to_string(e.status()));
  } catch (const Error& e) {
    if (e.kind() == "ResponseTooLarge") throw Offline("reply too large");
    std::string text = e.what();
    if (e.kind() == "URLError" && text.rfind("timed out", 0) == 0) {
      throw Offline("the service did not answer within 15 s");
    }
    throw Offline(e.kind() + ": " + alerts_text::one_line(text));
  } catch (const std::exception& e) {
    throw Offline(error_kind(e) + ": " + alerts_text::one_line(e.what()));
  }
}

ServiceReply _post(std::string_view path, const json& payload) {
  return _http("POST", path, payload);
}

}  // namespace orvik::live

#pragma once
// The one HTTP(S) client of the programs (libcurl): server certificate and host-name
// verification always on, the system's trusted roots plus the CA bundle the programs
// carry, redirects that never leave https.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvik_trader/error.h"

namespace orvik {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;  // names as sent by the server
  std::string body;     // empty when the body went to `on_chunk`
  std::optional<std::string> header(std::string_view name) const;  // any letter case
};

struct HttpOptions {
  // Whole-request deadline in seconds.
  double timeout_s = 30.0;
  // Connect and each network step; 0 leaves only the whole deadline.
  double step_timeout_s = 0.0;
  // Largest body accepted; a longer one fails with kind "ResponseTooLarge".
  std::optional<std::uint64_t> max_bytes;
  // The body streams to this sink instead of the response; returning false aborts.
  std::function<bool(std::string_view)> on_chunk;
  // Extra CA certificate (PEM) trusted besides the system's roots (tests' loopback servers).
  std::optional<std::filesystem::path> extra_ca_file;
  bool follow_redirects = true;
};

// An HTTP status of 400 or above: kind "HTTPError"; status() tells which.
class HttpError : public Error {
 public:
  HttpError(long status, const std::string& message, std::string body = {})
      : Error(message, "HTTPError"), status_(status), body_(std::move(body)) {}
  long status() const noexcept { return status_; }
  const std::string& body() const noexcept { return body_; }

 private:
  long status_;
  std::string body_;
};

// Performs the request. A status of 400 or above throws HttpError; a network failure,
// TLS failure or time-out throws Error of kind "URLError" (time-outs: text begins with
// "timed out"). The text of a failure never holds the request's query string, so a key
// carried there does not reach a log.
HttpResponse urlopen(const HttpRequest& request, const HttpOptions& options = {});
HttpResponse urlopen(const std::string& url, double timeout_s = 30.0);

// Readies libcurl for this process once, from any thread: its global set-up, and
// SIGPIPE ignored (transfers run with CURLOPT_NOSIGNAL so that time-outs work in threads,
// and a peer that closes a TLS connection mid-write would otherwise end the process).
// Every user of libcurl calls it before its first handle.
void curl_process_init();

// The URL without its query string and fragment (for messages).
std::string redact_url(std::string_view url);

// The CA bundle the programs carry, added to the system's roots when it can be loaded;
// settable from the environment variable ORVIK_CA_BUNDLE and by tests (none goes back to
// the environment's).
void set_extra_ca_bundle(std::optional<std::filesystem::path> path);

}  // namespace orvik

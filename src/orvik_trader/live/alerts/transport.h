#pragma once
// The client of the maker's service (the mail relay goes through it): HTTPS only (plain
// HTTP only to this machine in a development run), one JSON request with a hard deadline,
// a capped reply, and one failure kind for every way a request can go wrong.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "orvik_trader/error.h"
#include "orvik_trader/json_io.h"

namespace orvik::live {

inline constexpr double HTTP_TIMEOUT_S = 10.0;          // each blocking network step
inline constexpr double HTTP_DEADLINE_S = 15.0;         // the whole request
inline constexpr std::size_t MAX_REPLY_BYTES = 262144;  // largest reply body accepted

// The service could not be used: not configured, URL not allowed, no answer in time, reply
// too large, an HTTP status outside the accepted ones, or any network, TLS or reply failure.
class Offline : public Error {
 public:
  explicit Offline(const std::string& message) : Error(message, "Offline") {}
};

struct ServiceReply {
  long status = 0;
  json object = json::object();  // always an object
};

// The service base URL without trailing slashes, or "" when none is configured.
std::string server_url();
bool enabled();
// Throws Offline unless the URL may be used.
void _check_url_scheme(std::string_view url);
// `path` begins with "/" and is appended unchanged to the base URL. Throws Offline.
ServiceReply _http(std::string_view method, std::string_view path,
                   const std::optional<json>& payload);
ServiceReply _post(std::string_view path, const json& payload);

}  // namespace orvik::live

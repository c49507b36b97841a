#include "orvik_trader/net.h"

#include <csignal>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <mutex>

#include <curl/curl.h>
#include <fmt/core.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "orvik_trader/env.h"
#include "orvik_trader/files.h"
#include "orvik_trader/text.h"

#ifndef ORVIK_VERSION
#define ORVIK_VERSION "dev"
#endif

namespace orvik {

namespace {

// The body of an error reply is kept for the caller's message, but never without bound.
constexpr std::size_t kErrorBodyCap = 64 * 1024;

std::once_flag g_curl_once;

std::mutex g_ca_mutex;
bool g_ca_set = false;
std::optional<std::filesystem::path> g_ca_bundle;

std::optional<std::filesystem::path> carried_ca_bundle() {
  {
    std::lock_guard lock(g_ca_mutex);
    if (g_ca_set) return g_ca_bundle;
  }
  auto env = env_get_trimmed("ORVIK_CA_BUNDLE");
  if (!env) return std::nullopt;
  return std::filesystem::path(*env);
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// Every URL-looking token of a library message loses its query, and the request's own
// query is cut wherever it shows, so no key carried in a URL reaches a message.
std::string scrub(std::string text, std::string_view request_url) {
  std::size_t q = request_url.find_first_of("?#");
  if (q != std::string_view::npos && q + 1 < request_url.size()) {
    std::string query(request_url.substr(q + 1));
    for (std::size_t at; (at = text.find(query)) != std::string::npos;) text.replace(at, query.size(), "...");
  }
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t scheme = text.find("://", pos);
    if (scheme == std::string::npos) break;
    std::size_t start = scheme;
    while (start > pos && std::isalpha(static_cast<unsigned char>(text[start - 1]))) --start;
    std::size_t end = text.find_first_of(" \t\r\n'\"<>", scheme);
    if (end == std::string::npos) end = text.size();
    out += text.substr(pos, start - pos);
    out += redact_url(std::string_view(text).substr(start, end - start));
    pos = end;
  }
  out += text.substr(pos);
  return out;
}

struct Transfer {
  const HttpOptions* options = nullptr;
  CURL* curl = nullptr;
  HttpResponse response;
  std::string reason;
  std::uint64_t received = 0;
  bool too_large = false;
  bool aborted = false;
  std::exception_ptr sink_error;
  std::optional<std::filesystem::path> extra_ca[2];
};

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new status line: an earlier reply (a redirect, 100 Continue) is forgotten.
    t->response.headers.clear();
    t->reason.clear();
    std::size_t sp1 = line.find(' ');
    std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 != std::string_view::npos) t->reason = trim(line.substr(sp2 + 1));
    return size * n;
  }
  std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->response.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400) {
    // An error reply's body is only for the message: keep its head, drop the rest.
    std::size_t room = kErrorBodyCap - std::min(kErrorBodyCap, t->response.body.size());
    t->response.body.append(data, std::min(room, len));
    return len;
  }
  t->received += len;
  if (t->options->max_bytes && t->received > *t->options->max_bytes) {
    t->too_large = true;
    return 0;
  }
  if (t->options->on_chunk) {
    try {
      if (!t->options->on_chunk(std::string_view(data, len))) {
        t->aborted = true;
        return 0;
      }
    } catch (...) {
      t->sink_error = std::current_exception();
      return 0;
    }
    return len;
  }
  t->response.body.append(data, len);
  return len;
}

// Adds the carried CA certificates to the roots curl has already loaded from the system.
CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
  auto* t = static_cast<Transfer*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (const auto& file : t->extra_ca) {
    if (!file) continue;
    ReadResult pem = read_file(*file);
    if (pem.outcome != ReadOutcome::Ok) continue;  // an unloadable bundle leaves the system roots
    BIO* bio = BIO_new_mem_buf(pem.text.data(), static_cast<int>(pem.text.size()));
    if (bio == nullptr) continue;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, cert);  // a duplicate is refused harmlessly
      X509_free(cert);
    }
    ERR_clear_error();
    BIO_free(bio);
  }
  return CURLE_OK;
}

struct CurlHandle {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  ~CurlHandle() {
    curl_slist_free_all(headers);
    if (h) curl_easy_cleanup(h);
  }
};

long to_ms(double seconds) {
  if (!(seconds > 0)) return 0;
  return static_cast<long>(std::ceil(seconds * 1000.0));
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::string redact_url(std::string_view url) {
  std::size_t cut = url.find_first_of("?#");
  std::string_view base = url.substr(0, cut);
  // A user name and password before the host are secrets too.
  std::size_t scheme = base.find("://");
  if (scheme != std::string_view::npos) {
    std::size_t host = scheme + 3;
    std::size_t path = base.find('/', host);
    std::size_t at = base.substr(0, path).rfind('@');
    if (at != std::string_view::npos && at >= host) {
      return std::string(base.substr(0, host)) + std::string(base.substr(at + 1));
    }
  }
  return std::string(base);
}

// None goes back to the environment's ORVIK_CA_BUNDLE.
void set_extra_ca_bundle(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(g_ca_mutex);
  g_ca_set = path.has_value();
  g_ca_bundle = std::move(path);
}

void curl_process_init() {
  std::call_once(g_curl_once, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      ::signal(SIGPIPE, SIG_IGN);
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

HttpResponse urlopen(const HttpRequest& request, const HttpOptions& options) {
  curl_process_init();
  const std::string shown = redact_url(request.url);

  CurlHandle handle;
  if (handle.h == nullptr) throw Error("cannot start an HTTP request for " + shown, "URLError");
  CURL* c = handle.h;

  Transfer t;
  t.options = &options;
  t.curl = c;
  t.extra_ca[0] = carried_ca_bundle();
  t.extra_ca[1] = options.extra_ca_file;

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect may never leave https, whatever the first URL was.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &t);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "OrvikTrader/" ORVIK_VERSION);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  if (long ms = to_ms(options.timeout_s)) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ms);
  if (long ms = to_ms(options.step_timeout_s)) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, ms);
    // No byte for a whole step counts as a stalled step.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, (ms + 999) / 1000));
  }

  bool has_expect = false;
  for (const auto& [name, value] : request.headers) {
    if (iequals(name, "Expect")) has_expect = true;
    handle.headers = curl_slist_append(handle.headers, (name + ": " + value).c_str());
  }
  if (!has_expect) handle.headers = curl_slist_append(handle.headers, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, handle.headers);

  if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    if (request.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  CURLcode rc = curl_easy_perform(c);
  if (t.sink_error) std::rethrow_exception(t.sink_error);
  if (t.too_large) {
    throw Error(fmt::format("response from {} is larger than {} bytes", shown, *options.max_bytes),
                "ResponseTooLarge");
  }
  if (t.aborted) throw Error("download from " + shown + " was stopped by its receiver", "URLError");
  if (rc != CURLE_OK) {
    std::string detail = scrub(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc), request.url);
    bool web_url = request.url.starts_with("https://") || request.url.starts_with("http://");
    if (rc == CURLE_UNSUPPORTED_PROTOCOL && web_url) {
      // The first URL was http(s), so the refused protocol came from a redirect.
      throw Error(fmt::format("refused a redirect away from https ({})", shown), "URLError");
    }
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      throw Error(fmt::format("timed out: {} ({})", shown, detail), "URLError");
    }
    throw Error(fmt::format("{} ({})", detail, shown), "URLError");
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.response.status);
  if (t.response.status >= 400) {
    std::string reason = t.reason.empty() ? "error" : t.reason;
    throw HttpError(t.response.status, fmt::format("HTTP Error {}: {}", t.response.status, reason),
                    std::move(t.response.body));
  }
  return std::move(t.response);
}

HttpResponse urlopen(const std::string& url, double timeout_s) {
  HttpRequest request;
  request.url = url;
  HttpOptions options;
  options.timeout_s = timeout_s;
  return urlopen(request, options);
}

}  // namespace orvik

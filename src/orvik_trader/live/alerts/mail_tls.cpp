/*
 * Checks and formats the host names that go into mail URLs, and sets up a curl handle so that its
 * TLS handshake verifies the server. verify_server only stores options; add_extra_ca runs later,
 * when curl prepares the SSL context, and reads the path through the stored pointer.
 */
#include "orvik_trader/live/alerts/mail_tls.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "orvik_trader/env.h"
#include "orvik_trader/text.h"

namespace orvik::live::mail_tls {

namespace {

CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* user) {
  const auto* path = static_cast<const std::string*>(user);
  if (path && !path->empty()) {
    // Certificates are added to the context's existing store, so the roots curl loaded there stay
    // in use.
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    X509_STORE_load_file(store, path->c_str());
  }
  return CURLE_OK;
}

}  // namespace

bool valid_host(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '-' || c == ':';
    if (!ok) return false;
  }
  return true;
}

std::string url_host(std::string_view host) {
  // "::1" becomes "[::1]"; without the brackets its colons would read as the port separator.
  if (host.find(':') == std::string_view::npos) return std::string(host);
  // Appended in place: `"[" + std::string(host) + "]"` sets off GCC 12's false -Wrestrict.
  std::string bracketed;
  bracketed.reserve(host.size() + 2);
  bracketed += '[';
  bracketed += host;
  bracketed += ']';
  return bracketed;
}

void verify_server(CURL* h, const std::string* extra_ca) {
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 requires the certificate to name this host; peer verification alone accepts a valid
  // certificate issued for another one.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, add_extra_ca);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, extra_ca);
}

std::string extra_ca_bundle() { return trim(env_get("ORVIK_CA_BUNDLE").value_or("")); }

}  // namespace orvik::live::mail_tls

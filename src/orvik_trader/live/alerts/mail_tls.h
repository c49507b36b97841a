#pragma once
// What the SMTP and IMAP transfers share on a libcurl handle: a host name check before a
// URL is built from a setting, and TLS with the server's certificate and host name
// verified against the system's roots plus the programs' CA bundle (ORVIK_CA_BUNDLE).
#include <curl/curl.h>

#include <string>
#include <string_view>

namespace orvik::live::mail_tls {

// Letters, digits, ".", "-" and ":" (IPv6), 1 to 253 characters.
bool valid_host(std::string_view host);

// The host as it stands in a URL (IPv6 in brackets).
std::string url_host(std::string_view host);

// Turns verification on for the handle. `extra_ca` (a PEM file path, may be empty) must
// outlive the transfer.
void verify_server(CURL* handle, const std::string* extra_ca);

// The programs' CA bundle from the environment, trimmed ("" when unset).
std::string extra_ca_bundle();

}  // namespace orvik::live::mail_tls

#pragma once
// What the programs fix about the maker's online service, so that a stand-in service can
// serve them. One API root per deployment (a build setting; development runs may name the
// bases through ORVIK_SERVICE_URL, ORVIK_MATERIALS_URL and ORVIK_UPDATE_URL):
//
//   GET  {root}/materials/bundle_YYYY-MM-DD.zip      404 until the week is published
//   GET  {root}/materials/bundle_YYYY-MM-DD.zip.sig  detached base64 Ed25519 signature
//   GET  {root}/updates/manifest.json                signed update manifest
//   GET  {root}/updates/manifest.json.sig            its detached signature
//   GET  <build archive named by the manifest>       zip whose SHA-256 the manifest states
//   POST {root}/v1/mail/send                         202 when accepted; else {error, hint}
//
// Every request goes over HTTPS through orvik::urlopen; the bundle's signature verifies
// with the build's materials key, the manifest's with its own update key.
#include <string>
#include <string_view>

namespace orvik {

inline constexpr std::string_view MATERIALS_PATH = "/materials";
inline constexpr std::string_view UPDATES_PATH = "/updates";
inline constexpr std::string_view MAIL_SEND_PATH = "/v1/mail/send";
inline constexpr std::string_view UPDATE_MANIFEST_NAME = "manifest.json";
// Appended to a published file's name to name its detached signature.
inline constexpr std::string_view SIGNATURE_SUFFIX = ".sig";
// Status of a mail the relay accepted.
inline constexpr long MAIL_ACCEPTED_STATUS = 202;

// `base` without its trailing "/" characters followed by `path`; empty when base is blank.
inline std::string service_url(std::string_view base, std::string_view path) {
  while (!base.empty() && (base.back() == '/' || base.back() == ' ')) base.remove_suffix(1);
  while (!base.empty() && base.front() == ' ') base.remove_prefix(1);
  if (base.empty()) return {};
  std::string url(base);
  url += path;
  return url;
}

}  // namespace orvik

#pragma once
// A mailbox read over IMAP with implicit TLS (libcurl, imaps only): the server's
// certificate and host name are verified before the login, and nothing is marked seen
// unless asked (headers are fetched with BODY.PEEK).
//
//   ImapMailbox box({.host = "imap.example.org", .user = "...", .password = "..."});
//   for (auto uid : box.uid_search("UNSEEN")) { auto m = box.fetch_headers(uid); ... }
//   box.mark_seen(uid);
//
// Failures throw orvik::Error of kind "SSLCertVerificationError", "IMAPLoginError",
// "TimeoutError", "ConnectionError" or "IMAPError"; no text holds the password.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::live {

struct ImapAccount {
  std::string host;
  int port = 993;
  std::string user;
  std::string password;
  std::string mailbox = "INBOX";
  // Connect and every wait for the server, in whole seconds (at least 1).
  double timeout_s = 30.0;
};

struct FetchedHeaders {
  std::uint64_t uid = 0;
  std::optional<std::string> internaldate;  // the server's arrival time, as sent
  std::string header_block;                 // the requested fields, CRLF lines
};

class ImapMailbox {
 public:
  // Nothing goes over the network until the first command.
  explicit ImapMailbox(ImapAccount account);
  // Logs out when connected; failures are ignored.
  ~ImapMailbox();
  ImapMailbox(const ImapMailbox&) = delete;
  ImapMailbox& operator=(const ImapMailbox&) = delete;

  // UID SEARCH with the given criteria; the UIDs in the server's order.
  std::vector<std::uint64_t> uid_search(std::string_view criteria);
  // The arrival time and the named header fields ("FROM DATE SUBJECT"), leaving the
  // message unseen; none when the server returned nothing for that UID.
  std::optional<FetchedHeaders> fetch_headers(std::uint64_t uid, std::string_view field_names);
  void mark_seen(std::uint64_t uid);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A quoted IMAP string; throws ValueError for text with CR, LF or NUL.
std::string imap_quoted(std::string_view text);

// Reading the server's replies (exposed for tests): the UIDs of the SEARCH responses,
// and the FETCH response that carries `uid`.
std::vector<std::uint64_t> parse_search_responses(std::string_view stream);
std::optional<FetchedHeaders> parse_fetch_response(std::string_view stream, std::uint64_t uid);

}  // namespace orvik::live

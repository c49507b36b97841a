#pragma once
// Reading the header fields of a received mail: unfolding, encoded words, the addresses of
// an address field, the two date forms a mailbox shows (the Date field and the server's
// arrival time) and the receiving server's authentication verdict.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvik::live::mail_headers {

struct HeaderField {
  std::string name;   // as written
  std::string value;  // unfolded, surrounding blanks removed
};

// The fields of a header block (lines up to the first empty line), in the mail's order.
std::vector<HeaderField> parse_header_block(std::string_view block);
// The values of every field of that name (any letter case), in the mail's order.
std::vector<std::string> field_values(const std::vector<HeaderField>& fields, std::string_view name);

// Encoded words (=?charset?B|Q?...?=) decoded to UTF-8; the raw text when a word cannot be
// decoded (unknown charset, bad encoding).
std::string decode_encoded_words(std::string_view value);

// The bare addresses of an address field ("Name <a@b>", "\"Last, First\" <a@b>",
// "a@b (comment)", several separated by commas); none when the field does not parse. A
// group's members count as addresses of the field.
std::optional<std::vector<std::string>> parse_address_list(std::string_view value);

// Seconds since 1970 of a Date field ("Thu, 8 Oct 2026 13:35:28 -0400", the obsolete zone
// names and two-digit years included); none when it does not parse.
std::optional<std::int64_t> parse_rfc5322_date(std::string_view value);
// Seconds since 1970 of an IMAP arrival time ("08-Oct-2026 13:35:28 -0400").
std::optional<std::int64_t> parse_imap_internaldate(std::string_view value);

struct AuthMethodResult {
  std::string method;  // lower case, version dropped ("dkim", "dmarc", "spf")
  std::string result;  // lower case ("pass", "fail", ...)
  std::vector<std::pair<std::string, std::string>> properties;  // "header.d" -> "example.org"
};
struct AuthenticationResults {
  std::string authserv_id;
  std::vector<AuthMethodResult> results;
};
// One Authentication-Results field; none when it does not parse.
std::optional<AuthenticationResults> parse_authentication_results(std::string_view value);

// The verdict shows that mail claiming `domain` in From really comes from that domain:
// DMARC passed (for that From domain when the verdict names it), or a DKIM signature of
// exactly that domain passed.
bool from_domain_authenticated(const AuthenticationResults& verdict, std::string_view domain);

}  // namespace orvik::live::mail_headers

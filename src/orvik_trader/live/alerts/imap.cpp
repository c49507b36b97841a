#include "orvik_trader/live/alerts/imap.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "orvik_trader/error.h"
#include "orvik_trader/live/alerts/mail_tls.h"
#include "orvik_trader/live/alerts/text_util.h"
#include "orvik_trader/net.h"
#include "orvik_trader/text.h"

namespace orvik::live {

namespace {

// A reply larger than this is not a mailbox's answer to one small command.
constexpr std::size_t kMaxReplyBytes = 8u << 20;
constexpr int kMaxListDepth = 16;

struct Value {
  enum class Kind { Atom, String, Nil, List };
  Kind kind = Kind::Atom;
  std::string text;
  std::vector<Value> items;
};

// Reads IMAP values (atoms, quoted strings, literals, NIL, lists) from the reply stream.
class Reader {
 public:
  Reader(std::string_view s, std::size_t pos) : s_(s), i_(pos) {}
  std::size_t pos() const { return i_; }

  bool value(Value& out, int depth = 0) {
    skip_blanks();
    if (i_ >= s_.size()) return false;
    char c = s_[i_];
    if (c == '(') {
      if (depth >= kMaxListDepth) return false;
      ++i_;
      out.kind = Value::Kind::List;
      for (;;) {
        skip_blanks();
        if (i_ >= s_.size()) return false;
        if (s_[i_] == ')') {
          ++i_;
          return true;
        }
        Value item;
        if (!value(item, depth + 1)) return false;
        out.items.push_back(std::move(item));
      }
    }
    if (c == '"') return quoted(out);
    if (c == '{') return literal(out);
    return atom(out);
  }

 private:
  void skip_blanks() {
    while (i_ < s_.size() && s_[i_] == ' ') ++i_;
  }
  bool quoted(Value& out) {
    out.kind = Value::Kind::String;
    for (++i_; i_ < s_.size(); ++i_) {
      char c = s_[i_];
      if (c == '\\' && i_ + 1 < s_.size()) {
        out.text += s_[++i_];
      } else if (c == '"') {
        ++i_;
        return true;
      } else if (c == '\r' || c == '\n') {
        return false;
      } else {
        out.text += c;
      }
    }
    return false;
  }
  bool literal(Value& out) {
    std::size_t close = s_.find('}', i_);
    if (close == std::string_view::npos) return false;
    std::string_view digits = s_.substr(i_ + 1, close - i_ - 1);
    if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
    if (digits.empty() || digits.size() > 9) return false;
    std::size_t n = 0;
    for (char d : digits) {
      if (d < '0' || d > '9') return false;
      n = n * 10 + static_cast<std::size_t>(d - '0');
    }
    if (s_.compare(close + 1, 2, "\r\n") != 0) return false;
    std::size_t start = close + 3;
    if (n > s_.size() - std::min(start, s_.size())) return false;
    out.kind = Value::Kind::String;
    out.text = std::string(s_.substr(start, n));
    i_ = start + n;
    return true;
  }
  bool atom(Value& out) {
    std::size_t start = i_;
    int bracket = 0;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '[') ++bracket;
      if (c == ']') --bracket;
      if (bracket <= 0 && (c == ' ' || c == '(' || c == ')' || c == '\r' || c == '\n')) break;
      if (bracket > 0 && (c == '\r' || c == '\n')) return false;
      ++i_;
    }
    if (i_ == start) return false;
    out.text = std::string(s_.substr(start, i_ - start));
    out.kind = ascii_upper(out.text) == "NIL" ? Value::Kind::Nil : Value::Kind::Atom;
    return true;
  }

  std::string_view s_;
  std::size_t i_;
};

bool parse_uid(std::string_view text, std::uint64_t& out) {
  if (text.empty() || text.size() > 10) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v == 0 || v > 0xFFFFFFFFull) return false;
  out = v;
  return true;
}

std::size_t next_line(std::string_view s, std::size_t pos) {
  std::size_t eol = s.find('\n', pos);
  return eol == std::string_view::npos ? s.size() : eol + 1;
}

// "* <n> <word> " at `pos`: the position after it, or npos.
std::size_t after_untagged(std::string_view s, std::size_t pos, std::string_view word, bool numbered) {
  if (s.compare(pos, 2, "* ") != 0) return std::string_view::npos;
  std::size_t i = pos + 2;
  if (numbered) {
    std::size_t start = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    if (i == start || i >= s.size() || s[i] != ' ') return std::string_view::npos;
    ++i;
  }
  if (s.size() - i < word.size() || ascii_upper(s.substr(i, word.size())) != word) return std::string_view::npos;
  i += word.size();
  if (i < s.size() && s[i] != ' ' && s[i] != '\r' && s[i] != '\n') return std::string_view::npos;
  return i;
}

struct Transfer {
  std::string stream;
  bool too_large = false;
};

std::size_t on_reply_line(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  if (t->stream.size() + len > kMaxReplyBytes) {
    t->too_large = true;
    return 0;
  }
  t->stream.append(data, len);
  return len;
}

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// The text of the tagged line that ended the command ("A004 NO ..."), for a refusal's message.
std::string last_tagged_line(std::string_view stream) {
  std::size_t end = stream.size();
  while (end > 0) {
    std::size_t start = stream.rfind('\n', end >= 2 ? end - 2 : 0);
    start = start == std::string_view::npos ? 0 : start + 1;
    std::string_view line = trim_view(stream.substr(start, end - start));
    if (!line.empty() && line[0] != '*' && line[0] != '+') return alerts_text::utf8_prefix(alerts_text::one_line(line), 200);
    if (start == 0) break;
    end = start;
  }
  return {};
}

}  // namespace

struct ImapMailbox::Impl {
  ImapAccount account;
  std::string url;
  std::string extra_ca;
  CURL* handle = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  ~Impl() {
    if (handle) curl_easy_cleanup(handle);  // sends LOGOUT on a live connection
  }

  [[noreturn]] void fail(CURLcode code, const Transfer& t, std::string_view command) {
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    detail = alerts_text::one_line(trim(detail));
    switch (code) {
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_ISSUER_ERROR:
        throw Error("certificate verify failed: " + detail, "SSLCertVerificationError");
      case CURLE_LOGIN_DENIED:
        throw Error("the IMAP server refused the login (" + detail + ")", "IMAPLoginError");
      case CURLE_OPERATION_TIMEDOUT:
        throw Error("timed out: " + detail, "TimeoutError");
      case CURLE_COULDNT_CONNECT:
      case CURLE_COULDNT_RESOLVE_HOST:
        throw Error(detail, "ConnectionError");
      case CURLE_QUOTE_ERROR: {
        std::string tagged = last_tagged_line(t.stream);
        throw Error("the IMAP server refused " + std::string(command) + (tagged.empty() ? "" : " (" + tagged + ")"),
                    "IMAPError");
      }
      default:
        break;
    }
    if (t.too_large) throw Error("the IMAP server's reply is too large", "IMAPError");
    throw Error(detail, "IMAPError");
  }

  std::string run(const std::string& command) {
    if (!handle) {
      if (!mail_tls::valid_host(account.host)) throw Error("IMAP_HOST is not a host name", "ConfigError");
      if (account.port <= 0 || account.port > 65535) throw Error("the IMAP port is out of range", "ConfigError");
      handle = (curl_process_init(), curl_easy_init());
      if (!handle) throw Error("could not start the IMAP client", "IMAPError");
      extra_ca = mail_tls::extra_ca_bundle();
      // The mailbox name is a fixed ASCII word here, so it needs no URL escaping.
      url = "imaps://" + mail_tls::url_host(account.host) + ":" + std::to_string(account.port) + "/" + account.mailbox;
      const long timeout = account.timeout_s > 1.0 ? static_cast<long>(std::ceil(account.timeout_s)) : 1L;
      CURL* h = handle;
      curl_easy_setopt(h, CURLOPT_URL, url.c_str());
      curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "imaps");
      curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
      mail_tls::verify_server(h, &extra_ca);
      curl_easy_setopt(h, CURLOPT_USERNAME, account.user.c_str());
      curl_easy_setopt(h, CURLOPT_PASSWORD, account.password.c_str());
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, timeout);
      curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, timeout);
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, timeout);
      // Every reply line reaches the header sink (literals included); the body sink only
      // sees the untagged lines again.
      curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_reply_line);
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
    }
    Transfer t;
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, command.c_str());
    errbuf[0] = '\0';
    CURLcode code = curl_easy_perform(handle);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, nullptr);
    std::string verb = command.substr(0, command.find(' ', command.find(' ') + 1));
    if (code != CURLE_OK) fail(code, t, verb);
    return std::move(t.stream);
  }
};

ImapMailbox::ImapMailbox(ImapAccount account) : impl_(std::make_unique<Impl>()) {
  impl_->account = std::move(account);
}

ImapMailbox::~ImapMailbox() = default;

std::vector<std::uint64_t> ImapMailbox::uid_search(std::string_view criteria) {
  if (has_control_char(criteria)) throw ValueError("IMAP search criteria hold a control character");
  return parse_search_responses(impl_->run("UID SEARCH " + std::string(criteria)));
}

std::optional<FetchedHeaders> ImapMailbox::fetch_headers(std::uint64_t uid, std::string_view field_names) {
  for (char c : field_names) {
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == ' ';
    if (!ok) throw ValueError("header field names must be plain words");
  }
  std::string command = "UID FETCH " + std::to_string(uid) + " (UID INTERNALDATE BODY.PEEK[HEADER.FIELDS (" +
                        std::string(field_names) + ")])";
  return parse_fetch_response(impl_->run(command), uid);
}

void ImapMailbox::mark_seen(std::uint64_t uid) {
  impl_->run("UID STORE " + std::to_string(uid) + " +FLAGS.SILENT (\\Seen)");
}

std::string imap_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == '\0') throw ValueError("an IMAP string cannot hold CR, LF or NUL");
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::vector<std::uint64_t> parse_search_responses(std::string_view s) {
  std::vector<std::uint64_t> out;
  for (std::size_t pos = 0; pos < s.size(); pos = next_line(s, pos)) {
    std::size_t i = after_untagged(s, pos, "SEARCH", false);
    if (i == std::string_view::npos) continue;
    std::size_t end = s.find('\n', i);
    std::string_view rest = s.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    std::size_t k = 0;
    while (k < rest.size()) {
      while (k < rest.size() && (rest[k] == ' ' || rest[k] == '\r')) ++k;
      std::size_t start = k;
      while (k < rest.size() && rest[k] != ' ' && rest[k] != '\r') ++k;
      if (k == start) break;
      std::uint64_t uid = 0;
      if (!parse_uid(rest.substr(start, k - start), uid)) {
        throw Error("the IMAP server's SEARCH reply does not parse", "IMAPError");
      }
      out.push_back(uid);
    }
  }
  return out;
}

std::optional<FetchedHeaders> parse_fetch_response(std::string_view s, std::uint64_t uid) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t i = after_untagged(s, pos, "FETCH", true);
    if (i == std::string_view::npos) {
      pos = next_line(s, pos);
      continue;
    }
    Reader reader(s, i);
    Value list;
    if (!reader.value(list) || list.kind != Value::Kind::List) {
      throw Error("the IMAP server's FETCH reply does not parse", "IMAPError");
    }
    pos = next_line(s, reader.pos());
    FetchedHeaders got;
    bool has_headers = false;
    for (std::size_t k = 0; k + 1 < list.items.size(); k += 2) {
      std::string name = ascii_upper(list.items[k].text);
      const Value& v = list.items[k + 1];
      if (name == "UID") {
        if (!parse_uid(v.text, got.uid)) got.uid = 0;
      } else if (name == "INTERNALDATE" && v.kind == Value::Kind::String) {
        got.internaldate = v.text;
      } else if (name.rfind("BODY[HEADER.FIELDS", 0) == 0 && v.kind == Value::Kind::String) {
        got.header_block = v.text;
        has_headers = true;
      }
    }
    if (got.uid == uid && has_headers) return got;
  }
  return std::nullopt;
}

}  // namespace orvik::live

/*
 * Delivers one finished alert over either of two transports. send_email checks the recipients,
 * swaps the content for a short notice unless full detail applies, posts it to the relay when the
 * configuration allows, and otherwise falls back to SMTP. The SMTP path builds a separate MIME
 * message for each recipient and streams them through a single libcurl handle. Failures found here
 * leave as an Error whose kind is_terminal_send_failure can classify.
 */
#include "orvik_trader/live/alerts/mail.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <cmath>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "orvik_trader/encoding.h"
#include "orvik_trader/env.h"
#include "orvik_trader/net.h"
#include "orvik_trader/files.h"
#include "orvik_trader/json_io.h"
#include "orvik_trader/live/alerts/events.h"
#include "orvik_trader/live/alerts/mail_tls.h"
#include "orvik_trader/live/alerts/text_util.h"
#include "orvik_trader/text.h"
#include "orvik_trader/live/alerts/transport.h"
#include "orvik_trader/live/service_clock.h"
#include "orvik_trader/paths.h"
#include "orvik_trader/platform/base64.h"
#include "orvik_trader/service_endpoints.h"

namespace orvik::live {

using alerts_text::html_escape;
using alerts_text::one_line;
using alerts_text::utf8_prefix;

namespace {

// Base64 in lines of 76 characters, the longest MIME allows for this encoding. 100 bytes encode to
// 136 characters, so the lines hold 76 and 60.
std::string base64_lines(std::string_view data) {
  std::string encoded = platform::base64_encode(data);
  std::string out;
  for (std::size_t i = 0; i < encoded.size(); i += 76) out += encoded.substr(i, 76) + "\r\n";
  return out;
}

bool is_plain_ascii(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7F) return false;
  }
  return true;
}

// A header value as RFC 2047 encoded words when it is not plain ASCII.
std::string header_text(std::string_view value) {
  std::string line = one_line(value);
  if (is_plain_ascii(line)) return line;
  std::string out;
  std::size_t i = 0;
  while (i < line.size()) {
    // Whole UTF-8 characters are gathered into one word: continuation bytes (10xxxxxx) stay with
    // their lead byte, so no character is split between two words.
    std::size_t end = i;
    while (end < line.size()) {
      std::size_t next = end + 1;
      while (next < line.size() && (static_cast<unsigned char>(line[next]) & 0xC0) == 0x80) ++next;
      // 45 bytes become 60 base64 characters, and with the 12 of the wrapper the word has 72,
      // under RFC 2047's limit of 75. Fifty two-byte characters are cut into 44, 44 and 12 bytes.
      // The second test accepts an overlong first step whole, so every round moves forward.
      if (next - i > 45 && end > i) break;
      end = next;
    }
    if (!out.empty()) out += "\r\n ";
    out += "=?utf-8?b?" + platform::base64_encode(std::string_view(line).substr(i, end - i)) + "?=";
    i = end;
  }
  return out;
}

std::string rfc5322_date() {
  auto zt = to_eastern(std::chrono::floor<std::chrono::seconds>(service_clock().utc_now()));
  auto local = std::chrono::floor<std::chrono::seconds>(zt.get_local_time());
  long long off = std::chrono::duration_cast<std::chrono::minutes>(zt.get_info().offset).count();
  char sign = off < 0 ? '-' : '+';
  // The sign is split off first so that division and remainder work on a positive number: -300
  // minutes gives "-", 5 and 0, written -0500.
  off = off < 0 ? -off : off;
  return date::format("%a, %d %b %Y %H:%M:%S ", local) + fmt::format("{}{:02}{:02}", sign, off / 60, off % 60);
}

// ---- libcurl SMTP

struct CurlHandle {
  CURL* h = (curl_process_init(), curl_easy_init());
  curl_slist* rcpt = nullptr;
  ~CurlHandle() {
    if (rcpt) curl_slist_free_all(rcpt);
    if (h) curl_easy_cleanup(h);
  }
};

// What read_upload still has to hand over. The view does not own its bytes, so the message must
// outlive the transfer.
struct Upload {
  std::string_view data;
  std::size_t pos = 0;
};

// libcurl calls this repeatedly; each call copies what fits and advances pos, and a return of 0
// ends the message. With 100 bytes and room for 64 the calls return 64, 36 and 0.
size_t read_upload(char* buffer, size_t size, size_t count, void* user) {
  auto* up = static_cast<Upload*>(user);
  std::size_t room = size * count;
  std::size_t left = up->data.size() - up->pos;
  std::size_t n = left < room ? left : room;
  std::memcpy(buffer, up->data.data() + up->pos, n);
  up->pos += n;
  return n;
}

Error smtp_failure(CURLcode code, const char* errbuf) {
  std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  detail = one_line(trim(detail));
  switch (code) {
    case CURLE_LOGIN_DENIED:
      return Error("the SMTP server refused the login (" + detail + ")", std::string(kSmtpAuthRefused));
    case CURLE_OPERATION_TIMEDOUT:
      return Error("timed out: " + detail, "TimeoutError");
    case CURLE_USE_SSL_FAILED:
      return Error("STARTTLS failed, nothing was sent (" + detail + ")", "SMTPNotSupportedError");
    case CURLE_PEER_FAILED_VERIFICATION:
      return Error("certificate verify failed: " + detail, "SSLCertVerificationError");
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
      return Error(detail, "ConnectionError");
    default:
      break;
  }
  // A refused RCPT or MAIL command has no case above, so it is recognised by the start of
  // libcurl's message. Both kinds are final for is_terminal_send_failure; the SMTPError below is
  // not.
  if (detail.rfind("RCPT failed", 0) == 0) {
    return Error("the SMTP server refused the recipient (" + detail + ")",
                 std::string(kSmtpRecipientsRefused));
  }
  if (detail.rfind("MAIL failed", 0) == 0) {
    return Error("the SMTP server refused the sender (" + detail + ")", std::string(kSmtpSenderRefused));
  }
  return Error(detail, "SMTPError");
}

void relay_send(const AlertConfig&, const std::vector<std::string>& recipients,
                std::string_view subject, std::string_view html_body, std::string_view text_body,
                std::string_view kind, std::string_view idem_key) {
  auto creds = service_credentials();
  if (!creds) throw Offline("no service credentials");
  json to = json::array();
  for (const auto& r : recipients) to.push_back(r);
  json payload = json::object();
  payload["activation_id"] = creds->activation_id;
  payload["session_token"] = creds->session_token;
  payload["kind"] = std::string(kind);
  payload["subject"] = one_line(utf8_prefix(subject, 200));
  payload["text"] = std::string(text_body);
  payload["html"] = std::string(html_body);
  payload["to"] = to;
  payload["idempotency_key"] =
      idem_key.empty() ? derived_idempotency_key(subject, text_body) : std::string(idem_key);
  ServiceReply reply = _post(MAIL_SEND_PATH, payload);
  if (reply.status == MAIL_ACCEPTED_STATUS) return;
  auto field = [&](const char* key) -> std::string {
    auto it = reply.object.find(key);
    if (it == reply.object.end() || it->is_null()) return {};
    return it->is_string() ? it->get<std::string>() : dump_json(*it, {.indent = -1});
  };
  std::string error = field("error");
  // A refusal without an error text is reported by its status: 429 and no hint give "mail relay
  // refused: 429", since the loop below cuts the trailing blank.
  if (error.empty()) error = std::to_string(reply.status);
  std::string text = "mail relay refused: " + error + " " + field("hint");
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  throw Error(one_line(text), "MailRelayRefused");
}

}  // namespace

// Timeouts, connection and TLS failures and relay refusals are not listed, so they do not count as
// final.
bool is_terminal_send_failure(std::string_view kind) {
  return kind == kSmtpAuthRefused || kind == kSmtpRecipientsRefused || kind == kSmtpSenderRefused ||
         kind == kInvalidAddress;
}

std::vector<std::string> mail_recipients(const AlertConfig& cfg) {
  std::vector<std::string> out;
  if (!cfg.email.empty()) out.push_back(cfg.email);
  if (!cfg.self_copy.empty()) {
    bool known = false;
    for (const auto& r : out) known = known || ascii_lower(r) == ascii_lower(cfg.self_copy);
    if (!known) out.push_back(cfg.self_copy);
  }
  return out;
}

// The first source with a known mode wins: packaged build, environment variable, saved settings,
// then the default. Another value, such as a misspelling, is passed over, so callers get one of
// the two words.
std::string email_detail_mode() {
  if (orvik::is_frozen()) return "minimal";  // a packaged build (the freeze by e-mail is live::is_frozen)
  std::string mode = ascii_lower(trim(env_get("ORVIK_EMAIL_DETAIL").value_or("")));
  if (mode == "full" || mode == "minimal") return mode;
  json settings = read_alert_settings();
  auto it = settings.find("detail_mode");
  if (it != settings.end() && it->is_string()) {
    mode = ascii_lower(trim(it->get<std::string>()));
    if (mode == "full" || mode == "minimal") return mode;
  }
  return "full";
}

// The tests run in order and the first match wins: "Important: daily summary" is a Daily summary.
// None of the original subject is carried over.
std::string _email_category(std::string_view subject) {
  std::string s = ascii_lower(subject);
  if (s.find("daily summary") != std::string::npos) return "Daily summary";
  if (s.find("monthly statement") != std::string::npos) return "Monthly statement";
  if (s.find("important") != std::string::npos) return "Important alert";
  return "Status update";
}

fs::path mail_local_dir() { return state_dir() / "mail_local"; }

MailContent _minimalize(std::string_view subject, std::string_view html_body,
                        std::string_view text_body) {
  (void)html_body;
  std::string category = _email_category(subject);
  std::string file_name;
  try {
    std::string slug = ascii_lower(category);
    for (char& c : slug) {
      bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
      if (!keep) c = '-';
    }
    auto now = service_clock().utc_now();
    auto local = std::chrono::floor<std::chrono::microseconds>(to_eastern(now).get_local_time());
    // Whole seconds are split off because %S would otherwise print the fraction too. 09:30:05 and
    // 123 microseconds give a name ending in 093005_000123_daily-summary.txt.
    auto secs = std::chrono::floor<std::chrono::seconds>(local);
    long long micros = (local - secs).count();
    std::string stem = date::format("%Y%m%d_%H%M%S", secs) + fmt::format("_{:06}_", micros) + slug;
    fs::path dir = mail_local_dir();
    fs::create_directories(dir);
    // Two notices in the same microsecond must not overwrite each other's copy.
    std::string name = stem + ".txt";
    for (int n = 1; fs::exists(dir / name); ++n) name = stem + "-" + std::to_string(n) + ".txt";
    // The copy holds the original subject and plain text, not the HTML. file_name is set after the
    // write, so the notice names a file only once it was saved.
    write_file_atomic(dir / name, std::string(subject) + "\n\n" + std::string(text_body));
    file_name = name;
  } catch (...) {
    // A failed save does not stop the mail; the notice just leaves out the file.
    file_name.clear();
  }
  auto now_local = std::chrono::floor<std::chrono::minutes>(
      to_eastern(service_clock().utc_now()).get_local_time());
  std::string stamp = date::format("%Y-%m-%d %H:%M", now_local) + " ET";
  const std::string sentence_head =
      "Detailed account information is not sent by e-mail. Open Orvik Trader on the PC that runs "
      "it for the full details";
  const std::string sentence_tail = ", or review your account directly at Interactive Brokers.";
  MailContent out;
  out.subject = "Orvik Trader - " + category;
  out.text = category + " generated at " + stamp + ".\n\n" + sentence_head;
  if (!file_name.empty()) {
    out.text += " (saved on that PC in the mail_local folder as " + file_name + ")";
  }
  out.text += sentence_tail + "\n";
  out.html = "<p><b>" + html_escape(category) + "</b> generated at " + html_escape(stamp) +
             ".</p><p>" + html_escape(sentence_head);
  if (!file_name.empty()) {
    out.html += " (saved on that PC in the mail_local folder as <code>" + html_escape(file_name) +
                "</code>)";
  }
  out.html += html_escape(sentence_tail) + "</p>";
  return out;
}

// Hashes the subject, a bounded start of the text and the current Eastern minute. The same mail
// repeated within that minute gets the same key; once the minute turns, the key differs.
std::string derived_idempotency_key(std::string_view subject, std::string_view text_body) {
  auto minute = std::chrono::floor<std::chrono::minutes>(
      to_eastern(service_clock().utc_now()).get_local_time());
  std::string basis = std::string(subject) + "|" + utf8_prefix(text_body, 2000) + "|" +
                      date::format("%Y-%m-%d %H:%M", minute);
  return sha256_hex(basis).substr(0, 40);
}

std::string compose_mime_message(std::string_view from_name, std::string_view from_address,
                                 std::string_view to, std::string_view subject,
                                 std::string_view text_body, std::string_view html_body) {
  // The delimiter cannot turn up inside a part: both bodies are base64, whose alphabet has no "-",
  // while a delimiter line starts with two.
  std::string boundary = "==orvik-" + random_hex8() + random_hex8() + "==";
  std::string msg;
  msg += "From: " + header_text(from_name) + " <" + one_line(from_address) + ">\r\n";
  msg += "To: " + one_line(to) + "\r\n";
  msg += "Subject: " + header_text(subject) + "\r\n";
  msg += "Date: " + rfc5322_date() + "\r\n";
  msg += "Message-ID: <" + random_hex8() + random_hex8() + "@orvik-trader>\r\n";
  msg += "MIME-Version: 1.0\r\n";
  msg += "Content-Type: multipart/alternative; boundary=\"" + boundary + "\"\r\n\r\n";
  std::string text = text_body.empty() ? std::string(" ") : std::string(text_body);
  // Plain text first and HTML last, because multipart/alternative lists its versions in rising
  // order of preference.
  msg += "--" + boundary + "\r\n";
  msg += "Content-Type: text/plain; charset=\"utf-8\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  msg += base64_lines(text);
  msg += "--" + boundary + "\r\n";
  msg += "Content-Type: text/html; charset=\"utf-8\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  msg += base64_lines(html_body);
  msg += "--" + boundary + "--\r\n";
  return msg;
}

void smtp_send(const AlertConfig& cfg, const std::vector<std::string>& recipients,
               std::string_view subject, std::string_view html_body, std::string_view text_body,
               double timeout_s) {
  if (!mail_tls::valid_host(cfg.smtp_host)) throw Error("SMTP_HOST is not a host name", "ConfigError");
  if (cfg.smtp_port <= 0 || cfg.smtp_port > 65535) throw Error("SMTP_PORT is out of range", "ConfigError");
  if (!is_single_address(cfg.smtp_user)) {
    throw Error("SMTP_USER is not one e-mail address (it is also the sender)", std::string(kInvalidAddress));
  }
  std::string url = "smtp://" + mail_tls::url_host(cfg.smtp_host) + ":" + std::to_string(cfg.smtp_port);
  std::string ca = mail_tls::extra_ca_bundle();
  std::string mail_from = "<" + cfg.smtp_user + ">";
  // Rounded up and never below 1, since libcurl does not read 0 as a short limit: 2.2 becomes 3,
  // and 0.5 becomes 1.
  const long timeout = timeout_s > 1.0 ? static_cast<long>(std::ceil(timeout_s)) : 1L;

  CurlHandle curl;
  if (!curl.h) throw Error("could not start the SMTP client", "SMTPError");
  char errbuf[CURL_ERROR_SIZE];
  CURL* h = curl.h;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The login goes only over a connection whose STARTTLS succeeded with the server's
  // certificate and host name verified.
  curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  mail_tls::verify_server(h, &ca);
  curl_easy_setopt(h, CURLOPT_USERNAME, cfg.smtp_user.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, cfg.smtp_password.c_str());
  // Connecting, waiting for a reply and a stalled transfer are limited separately. The low-speed
  // pair ends a transfer that stays under 1 byte per second for the whole period.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, timeout);
  curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, timeout);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, timeout);
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, mail_from.c_str());
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, read_upload);

  // Reusing the handle lets libcurl keep the connection between messages. The first failure
  // throws, so the recipients after it are not tried.
  for (const auto& to : recipients) {
    std::string message = compose_mime_message(cfg.from_name, cfg.smtp_user, to, subject, text_body, html_body);
    // libcurl keeps pointers to the upload and the recipient list without copying them, so both
    // must stay alive until curl_easy_perform returns. The last list is freed by ~CurlHandle.
    Upload upload{message};
    if (curl.rcpt) curl_slist_free_all(curl.rcpt);
    curl.rcpt = curl_slist_append(nullptr, ("<" + to + ">").c_str());
    curl_easy_setopt(h, CURLOPT_MAIL_RCPT, curl.rcpt);
    curl_easy_setopt(h, CURLOPT_READDATA, &upload);
    // libcurl writes here only when it has an error text, and smtp_failure reads the first byte to
    // see whether there is one.
    errbuf[0] = '\0';
    CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) throw smtp_failure(code, errbuf);
  }
}

void send_email(const AlertConfig& cfg, std::string_view subject, std::string_view html_body,
                std::string_view text_body, std::string_view kind, std::string_view idem_key,
                bool preminimalized) {
  std::vector<std::string> recipients = mail_recipients(cfg);
  if (recipients.empty()) return;
  // Every address is checked before anything goes out, so one bad address stops the whole mail
  // instead of half of it.
  for (const auto& r : recipients) {
    if (!is_single_address(r)) {
      throw Error("an alert recipient is not one e-mail address", std::string(kInvalidAddress));
    }
  }
  MailContent mail{std::string(subject), std::string(html_body), std::string(text_body)};
  // A test mail goes out as written, and so does content the caller has already reduced. Reducing
  // that again would save a second local copy, holding the notice instead of the full text.
  if (kind != "test" && !preminimalized && email_detail_mode() != "full") {
    mail = _minimalize(subject, html_body, text_body);
  }
  if (cfg.relay_ready()) {
    // With SMTP configured, a relay failure is dropped and the same content goes out that way to
    // all recipients. Without it, the relay's own error reaches the caller.
    try {
      relay_send(cfg, recipients, mail.subject, mail.html, mail.text, kind, idem_key);
      return;
    } catch (const std::exception&) {
      if (!cfg.smtp_ready()) throw;
    }
  }
  if (!cfg.smtp_ready()) throw Error("no mail transport is configured", "SMTPError");
  smtp_send(cfg, recipients, mail.subject, mail.html, mail.text);
}

}  // namespace orvik::live

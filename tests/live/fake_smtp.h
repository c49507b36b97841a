/*
 * Runs a scripted mail server inside the test process, so a test can send real SMTP and then look
 * at what arrived. The constructor binds a free port and starts one background thread; serve()
 * accepts a connection, runs session() on it to the end and closes it before taking the next.
 * Sessions add to lists guarded by a mutex, and the test thread reads copies of them. Waiting for
 * quiet before reading makes sure that earlier connections are finished. Two free functions decode
 * the subject and the plain text of a recorded message.
 */
#pragma once
// A small SMTP server on 127.0.0.1 for the mail tests: EHLO, STARTTLS (with the test CA's
// server certificate), AUTH PLAIN and LOGIN checked against one user, MAIL, RCPT, DATA.
// It records what each message and login looked like, so tests can tell that a login
// never went over a plain connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "orvik_trader/platform/base64.h"
#include "support/test_tls.h"

namespace orvik::test {

struct FakeSmtpOptions {
  // When false, STARTTLS is neither announced nor accepted. It also takes a certificate authority
  // passed to the constructor.
  bool offer_starttls = true;
  bool silent = false;  // accepts and never says a word
  std::string user = "bot@example.test";
  std::string password = "s3cret-pass";
  // Matched exactly, letter case included, against the address between the angle brackets of RCPT.
  std::set<std::string> refused_recipients;
  std::string address = "127.0.0.1";  // any 127.x.y.z: all of them are this machine
};

struct SmtpMessage {
  std::string mail_from;
  std::vector<std::string> recipients;
  std::string data;
  bool over_tls = false;
  bool authenticated = false;
  // The data ended with its closing "." line; a client that died mid-message leaves it
  // false (a real server would discard such a message).
  bool complete = false;
};

// One entry for each AUTH exchange that reached the password check. An unknown mechanism, or a
// client that leaves halfway, adds none.
struct SmtpLogin {
  bool over_tls = false;
  bool accepted = false;
  std::string user;
};

// A received message's Subject header, its encoded words decoded ("" when it has none).
inline std::string mail_subject(const SmtpMessage& m) {
  // The CRLF put in front lets a Subject on the very first line match the search below. Cutting at
  // the blank line keeps body text from matching.
  const std::string d = "\r\n" + m.data.substr(0, m.data.find("\r\n\r\n"));  // the headers
  std::size_t at = d.find("\r\nSubject: ");
  if (at == std::string::npos) return "";
  at += 11;
  // The value with its folded continuation lines.
  std::string value;
  // A line that starts with a space continues the header. end + 3 skips the CRLF and that space,
  // and a single blank is put back in their place. On the last line end is npos, so it is tested
  // before end + 2 is used.
  for (;;) {
    const std::size_t end = d.find("\r\n", at);
    value += d.substr(at, end - at);
    if (end == std::string::npos || d.compare(end + 2, 1, " ") != 0) break;
    at = end + 3;
    value += " ";
  }
  // Encoded words ("=?utf-8?b?...?=") decoded; the blanks between two of them dropped.
  std::string out;
  std::size_t i = 0;
  bool after_word = false;
  // Each pass copies the text before the next encoded word and then decodes the word.
  // "=?utf-8?b?QQ==?= =?utf-8?b?Qg==?=" becomes "AB": the blank between the words is dropped
  // because after_word is set and the text is all blanks. The flag needs no reset, since every
  // later pass begins right after a word.
  while (i < value.size()) {
    const std::size_t word = value.find("=?utf-8?b?", i);
    std::string plain = value.substr(i, word == std::string::npos ? std::string::npos : word - i);
    if (!(after_word && plain.find_first_not_of(' ') == std::string::npos)) out += plain;
    if (word == std::string::npos) break;
    const std::size_t close = value.find("?=", word + 10);
    // An encoded word without its end is kept as it stands.
    if (close == std::string::npos) {
      out += value.substr(word);
      break;
    }
    out += orvik::platform::base64_decode(value.substr(word + 10, close - word - 10)).value_or("?");
    after_word = true;
    i = close + 2;
  }
  return out;
}

// A received message's text/plain part, decoded from its base64 lines ("" when it has none).
inline std::string mail_text(const SmtpMessage& m) {
  const std::string& d = m.data;
  std::size_t at = d.find("Content-Type: text/plain");
  if (at == std::string::npos) return "";
  at = d.find("\r\n\r\n", at);
  if (at == std::string::npos) return "";
  at += 4;
  std::string encoded;
  // Gathers the base64 lines up to a blank line or the next boundary. "-" is not in the base64
  // alphabet, so a line starting with "--" cannot be data.
  for (std::size_t end; (end = d.find("\r\n", at)) != std::string::npos; at = end + 2) {
    const std::string line = d.substr(at, end - at);
    if (line.empty() || line.starts_with("--")) break;
    encoded += line;
  }
  return orvik::platform::base64_decode(encoded).value_or("?");
}

class FakeSmtpServer {
 public:
  FakeSmtpServer(const TestCa* ca, FakeSmtpOptions options) : ca_(ca), options_(std::move(options)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays zero, which lets the system pick a free one; getsockname below reads back
    // which it was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, options_.address.c_str(), &addr.sin_addr);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 8) != 0) {
      throw std::runtime_error("fake smtp: cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Without a CA there is no TLS context, and the server then never offers STARTTLS.
    if (ca_ != nullptr) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate(ctx_, ca_->server_cert());
      SSL_CTX_use_PrivateKey(ctx_, ca_->server_key());
    }
    // Started last, in the body: serve() uses the socket, the context, the mutex and the flags,
    // and all of them must exist before it runs.
    thread_ = std::thread([this] { serve(); });
  }
  // The thread is joined before the socket and the TLS context are released, because it uses both
  // until it ends.
  ~FakeSmtpServer() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
    if (ctx_) SSL_CTX_free(ctx_);
  }
  FakeSmtpServer(const FakeSmtpServer&) = delete;
  FakeSmtpServer& operator=(const FakeSmtpServer&) = delete;

  int port() const { return port_; }
  // Returns a copy, so the caller can look at it while the server goes on recording.
  std::vector<SmtpMessage> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::vector<SmtpLogin> logins() {
    std::lock_guard lock(mutex_);
    return logins_;
  }
  // Counts accepted connections, including those that never log in or send a message.
  int connections() const { return connections_.load(); }

  // Returns once every connection made before the call has been served to its end: the
  // server is single-threaded, so two whole rounds of waiting for a connection that find
  // none mean nothing made earlier is left (the first may have begun before the call).
  void await_quiet() {
    std::unique_lock lock(mutex_);
    // With 7 rounds counted at the call, round 8 may have begun earlier, so the wait ends at 9.
    const long from = idle_rounds_;
    idle_.wait(lock, [&] { return idle_rounds_ >= from + 2 || stopping_; });
  }

 private:
  // The state of one connection. The buffer keeps bytes that arrived beyond the line last handed
  // out.
  struct Conn {
    int fd = -1;
    SSL* ssl = nullptr;
    std::string buffer;
  };

  // Waits in steps of 50 ms so that a stop is noticed. A client hanging up counts as readable; the
  // read that follows then returns 0 and ends the session.
  bool wait_readable(int fd) {
    while (!stopping_) {
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, 50);
      if (r > 0) return true;
      if (r < 0) return false;
    }
    return false;
  }

  // Uses TLS as soon as c.ssl is set. Apart from the greeting, session() ignores the result, and a
  // lost client shows at the next read_line.
  bool send(Conn& c, const std::string& text) {
    if (c.ssl) return SSL_write(c.ssl, text.data(), static_cast<int>(text.size())) > 0;
    return ::write(c.fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  // Hands out one line without its CRLF. It returns false when the client closes, on an error or
  // on a stop, and an unfinished last line is then not delivered.
  bool read_line(Conn& c, std::string& line) {
    while (true) {
      auto nl = c.buffer.find("\r\n");
      if (nl != std::string::npos) {
        line = c.buffer.substr(0, nl);
        c.buffer.erase(0, nl + 2);
        return true;
      }
      char buf[4096];
      int n = 0;
      if (c.ssl) {
        // Bytes that OpenSSL has already decrypted are invisible to poll, so waiting on the socket
        // while some are pending could stall.
        if (SSL_pending(c.ssl) == 0 && !wait_readable(c.fd)) return false;
        n = SSL_read(c.ssl, buf, sizeof buf);
      } else {
        if (!wait_readable(c.fd)) return false;
        n = static_cast<int>(::read(c.fd, buf, sizeof buf));
      }
      if (n <= 0) return false;
      c.buffer.append(buf, static_cast<std::size_t>(n));
    }
  }

  // EVP_DecodeBlock gives three bytes for every four characters and counts padding as zero bytes.
  // "QQ==" yields 3, less two "=" signs, which leaves one byte. Bad input gives an empty string.
  static std::string b64decode(const std::string& in) {
    std::string out(in.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    if (n < 0) return {};
    std::size_t pad = 0;
    for (auto it = in.rbegin(); it != in.rend() && *it == '='; ++it) ++pad;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
  }

  static std::string upper(std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
  }

  void record_login(bool tls, bool ok, const std::string& user) {
    std::lock_guard lock(mutex_);
    logins_.push_back({tls, ok, user});
  }

  // Holds the whole dialogue with one client. The login lasts for the connection, while the
  // message starts afresh at each MAIL. The caller closes the descriptor.
  void session(int fd) {
    Conn c;
    c.fd = fd;
    // Keeps the connection open and discards what comes in until the client leaves or the server
    // stops.
    if (options_.silent) {
      std::string ignored;
      while (!stopping_ && read_line(c, ignored)) {
      }
      return;
    }
    bool authed = false;
    SmtpMessage current;
    if (!send(c, "220 fake.test ESMTP ready\r\n")) return;
    std::string line;
    while (read_line(c, line)) {
      std::string cmd = upper(line.substr(0, line.find(' ')));
      std::string arg = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
      if (cmd == "EHLO" || cmd == "HELO") {
        std::string reply = "250-fake.test\r\n";
        if (options_.offer_starttls && !c.ssl && ctx_) reply += "250-STARTTLS\r\n";
        reply += "250-AUTH PLAIN LOGIN\r\n250 8BITMIME\r\n";
        send(c, reply);
      } else if (cmd == "STARTTLS" && ctx_ && !c.ssl && options_.offer_starttls) {
        // This reply has to go out before c.ssl is set, since send() would otherwise try to
        // encrypt it.
        send(c, "220 2.0.0 ready to start TLS\r\n");
        c.ssl = SSL_new(ctx_);
        SSL_set_fd(c.ssl, fd);
        if (SSL_accept(c.ssl) <= 0) break;
        // Anything the client sent in plain text after STARTTLS is thrown away, so it cannot be
        // taken for a command that came over TLS.
        c.buffer.clear();
      } else if (cmd == "AUTH") {
        std::string mech = upper(arg.substr(0, arg.find(' ')));
        std::string rest = arg.find(' ') == std::string::npos ? "" : arg.substr(arg.find(' ') + 1);
        std::string user, pass;
        if (mech == "PLAIN") {
          // The client may send its credentials on the AUTH line itself or wait for the empty
          // challenge.
          if (rest.empty()) {
            send(c, "334 \r\n");
            if (!read_line(c, rest)) break;
          }
          std::string decoded = b64decode(rest);
          // The decoded text is an identity, a NUL, the user, a NUL and the password. With fewer
          // than two NULs, user and password stay empty.
          auto a = decoded.find('\0');
          auto b = a == std::string::npos ? a : decoded.find('\0', a + 1);
          if (b != std::string::npos) {
            user = decoded.substr(a + 1, b - a - 1);
            pass = decoded.substr(b + 1);
          }
        } else if (mech == "LOGIN") {
          std::string u = rest;
          if (u.empty()) {
            send(c, "334 VXNlcm5hbWU6\r\n");
            if (!read_line(c, u)) break;
          }
          send(c, "334 UGFzc3dvcmQ6\r\n");
          std::string p;
          if (!read_line(c, p)) break;
          user = b64decode(u);
          pass = b64decode(p);
        } else {
          send(c, "504 unrecognised mechanism\r\n");
          continue;
        }
        // The newest attempt decides, so a failed login after a good one leaves the session
        // unauthenticated.
        authed = user == options_.user && pass == options_.password;
        record_login(c.ssl != nullptr, authed, user);
        send(c, authed ? "235 2.7.0 authenticated\r\n" : "535 5.7.8 authentication failed\r\n");
      } else if (cmd == "MAIL") {
        if (!authed) {
          send(c, "530 5.7.0 authentication required\r\n");
          continue;
        }
        // A fresh message, so recipients of an earlier one in the same session are not carried
        // over.
        current = SmtpMessage{};
        current.mail_from = arg;
        send(c, "250 2.1.0 ok\r\n");
      } else if (cmd == "RCPT") {
        auto lt = arg.find('<'), gt = arg.find('>');
        std::string who = lt == std::string::npos ? arg : arg.substr(lt + 1, gt - lt - 1);
        if (options_.refused_recipients.count(who)) {
          send(c, "550 5.1.1 no such user\r\n");
        } else {
          current.recipients.push_back(who);
          send(c, "250 2.1.5 ok\r\n");
        }
      } else if (cmd == "DATA") {
        send(c, "354 end with <CRLF>.<CRLF>\r\n");
        std::string data, l;
        bool ended = false;
        // Also ends when the client drops; the message is then still recorded, with complete left
        // false.
        while (read_line(c, l)) {
          if (l == ".") {
            ended = true;
            break;
          }
          data += l + "\r\n";
        }
        current.complete = ended;
        current.over_tls = c.ssl != nullptr;
        current.authenticated = authed;
        current.data = data;
        {
          // Recorded before the 250 goes out, so a test whose client has seen that reply finds the
          // message in messages().
          std::lock_guard lock(mutex_);
          messages_.push_back(current);
        }
        send(c, "250 2.0.0 queued\r\n");
      } else if (cmd == "RSET" || cmd == "NOOP") {
        send(c, "250 ok\r\n");
      } else if (cmd == "QUIT") {
        send(c, "221 bye\r\n");
        break;
      } else {
        send(c, "502 5.5.2 command not recognised\r\n");
      }
    }
    if (c.ssl) {
      SSL_shutdown(c.ssl);
      SSL_free(c.ssl);
    }
  }

  void serve() {
    while (!stopping_) {
      pollfd p{listen_fd_, POLLIN, 0};
      const int r = ::poll(&p, 1, 50);
      // Only a wait that timed out counts as an idle round. A connection still queued on the
      // listening socket makes poll return at once, so it cannot be missed.
      if (r == 0) {
        {
          std::lock_guard lock(mutex_);
          ++idle_rounds_;
        }
        idle_.notify_all();
      }
      if (r <= 0) continue;
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      ++connections_;
      session(fd);
      ::close(fd);
    }
  }

  const TestCa* ca_;
  FakeSmtpOptions options_;
  int listen_fd_ = -1;
  int port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  // Guards messages_, logins_ and idle_rounds_. The port and the TLS context are set before the
  // thread starts and stay unchanged while it runs.
  std::mutex mutex_;
  std::vector<SmtpMessage> messages_;
  std::vector<SmtpLogin> logins_;
  long idle_rounds_ = 0;  // under mutex_
  std::condition_variable idle_;
};

}  // namespace orvik::test

#pragma once
// A real SMTP server on 127.0.0.1 for the end-to-end mail tests: Debian's aiosmtpd, run by
// tests/live/support/aiosmtpd_server.py under Debian's own interpreter, with STARTTLS
// required (the test CA's server certificate) and one account. What it saw (login attempts
// and accepted messages) is read back from its JSON lines log.
//
//   AiosmtpdServer server(ca, {});     // started; port() is the port it listens on
//   ... send mail to 127.0.0.1:server.port() ...
//   server.messages(), server.auth_attempts()
//
// Tests call aiosmtpd_missing() first and skip with its reason: a machine without
// python3-aiosmtpd (scripts/deps.sh installs it) cannot run them.
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "orvik_trader/json_io.h"
#include "orvik_trader/platform/platform.h"
#include "support/temp_dir.h"
#include "support/test_tls.h"

namespace orvik::test {

// Debian's interpreter: the one python3-aiosmtpd is installed for (a python3 earlier on PATH
// may be another installation without Debian's packages).
inline const char* const kDebianPython = "/usr/bin/python3";

inline std::filesystem::path aiosmtpd_script() {
  return std::filesystem::path(ORVIK_TEST_DATA_DIR).parent_path() / "live" / "support" / "aiosmtpd_server.py";
}

// Why the real SMTP server cannot run here, or none when it can.
inline std::optional<std::string> aiosmtpd_missing() {
  if (::access(kDebianPython, X_OK) != 0) return std::string(kDebianPython) + " is missing";
  platform::ChildOptions options;
  options.timeout = std::chrono::seconds(30);
  platform::ChildResult r = platform::run_child({kDebianPython, "-I", "-c", "import aiosmtpd.controller"}, options);
  if (r.exit_code != 0) {
    return "the aiosmtpd module is missing for " + std::string(kDebianPython) +
           " (install python3-aiosmtpd; scripts/deps.sh does)";
  }
  return std::nullopt;
}

struct AiosmtpdOptions {
  std::string user = "bot@example.test";
  std::string password = "s3cret-pass";
  std::optional<std::string> only_mechanism;  // "PLAIN" or "LOGIN"; both are offered otherwise
  bool offer_starttls = true;
};

struct AiosmtpdMessage {
  std::string mail_from;
  std::vector<std::string> rcpt_tos;
  bool over_tls = false;
  std::optional<std::string> login;  // the authenticated user, none without a login
  std::string content;
};

struct AiosmtpdAuth {
  std::string mechanism;
  std::string login;
  bool success = false;
  bool over_tls = false;
};

class AiosmtpdServer {
 public:
  AiosmtpdServer(const TestCa& ca, const AiosmtpdOptions& options) {
    write_pem(dir_ / "server.pem", tls_detail::cert_pem(ca.server_cert()));
    write_pem(dir_ / "server.key", key_pem(ca.server_key()));
    std::vector<std::string> argv = {kDebianPython,
                                     "-I",
                                     aiosmtpd_script().string(),
                                     "--port",
                                     "0",
                                     "--cert",
                                     (dir_ / "server.pem").string(),
                                     "--key",
                                     (dir_ / "server.key").string(),
                                     "--user",
                                     options.user,
                                     "--password",
                                     options.password,
                                     "--log",
                                     log_file().string()};
    if (options.only_mechanism) argv.insert(argv.end(), {"--only-mechanism", *options.only_mechanism});
    if (!options.offer_starttls) argv.push_back("--no-starttls");
    child_ = std::make_unique<platform::ChildProcess>(argv, platform::ChildOptions{},
                                                      [this](const std::string& line, bool is_err) { on_line(line, is_err); });
    // Python's start-up on a loaded machine may take a while; a child that ends is not waited for.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        if (cv_.wait_for(lock, std::chrono::milliseconds(100), [&] { return port_ > 0 || ended_; })) break;
      }
      if (!child_->running() || std::chrono::steady_clock::now() >= deadline) break;
    }
    if (port_ <= 0) {
      child_->wait_for(std::chrono::milliseconds(500));  // its last words on stderr
      std::string err;
      {
        std::lock_guard lock(mutex_);
        err = stderr_text_;
      }
      child_.reset();
      throw std::runtime_error("the aiosmtpd server did not start: " + (err.empty() ? "no port line" : err));
    }
  }
  ~AiosmtpdServer() {
    if (child_) child_->terminate();
  }
  AiosmtpdServer(const AiosmtpdServer&) = delete;
  AiosmtpdServer& operator=(const AiosmtpdServer&) = delete;

  int port() const { return port_; }

  // Messages the server accepted, oldest first. Each is in the log before its 250 reply.
  std::vector<AiosmtpdMessage> messages() const {
    std::vector<AiosmtpdMessage> out;
    for (const json& e : events("message")) {
      AiosmtpdMessage m;
      m.mail_from = e.value("mail_from", "");
      for (const auto& r : e["rcpt_tos"]) m.rcpt_tos.push_back(r.get<std::string>());
      m.over_tls = e.value("tls", false);
      if (e["login"].is_string()) m.login = e["login"].get<std::string>();
      m.content = e.value("content", "");
      out.push_back(std::move(m));
    }
    return out;
  }
  // Every AUTH exchange that reached a user name and password, accepted or not.
  std::vector<AiosmtpdAuth> auth_attempts() const {
    std::vector<AiosmtpdAuth> out;
    for (const json& e : events("auth")) {
      out.push_back({e.value("mechanism", ""), e["login"].is_string() ? e["login"].get<std::string>() : "",
                     e.value("success", false), e.value("tls", false)});
    }
    return out;
  }

 private:
  static std::string key_pem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return out;
  }
  static void write_pem(const std::filesystem::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + p.string());
  }
  std::filesystem::path log_file() const { return dir_ / "events.jsonl"; }

  std::vector<json> events(const std::string& kind) const {
    std::vector<json> out;
    std::ifstream in(log_file());
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      json e = parse_json(line);
      if (e.value("event", "") == kind) out.push_back(std::move(e));
    }
    return out;
  }

  void on_line(const std::string& line, bool is_err) {
    std::lock_guard lock(mutex_);
    if (is_err) {
      stderr_text_ += line + "\n";
    } else if (port_ <= 0) {
      try {
        port_ = std::stoi(line);
      } catch (const std::exception&) {
        stderr_text_ += "unexpected first line: " + line + "\n";
        ended_ = true;
      }
    }
    cv_.notify_all();
  }

  TempDir dir_{"orvik-aiosmtpd"};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::atomic<int> port_{-1};
  bool ended_ = false;
  std::string stderr_text_;
  std::unique_ptr<platform::ChildProcess> child_;
};

}  // namespace orvik::test

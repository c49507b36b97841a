#pragma once
// A real IMAP server on 127.0.0.1 for the end-to-end mailbox tests: Debian's dovecot-imapd,
// run in the foreground as a child with its own configuration in a temporary folder (its
// own base_dir, a passwd-file with one user, a maildir, implicit TLS only with a test
// certificate). No system service or system folder is touched. Mail is delivered by
// writing maildir files; what the server did with a message is read back from its file
// name (maildir flags), and its log lines arrive on its standard error.
//
//   DovecotServer server(ca);            // started; port() is the imaps port
//   auto id = server.deliver(raw, arrival_time);
//   server.seen(id)
//
// Tests call dovecot_missing() first and skip with its reason.
#include <openssl/pem.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvik_trader/platform/platform.h"
#include "support/temp_dir.h"
#include "support/test_tls.h"

namespace orvik::test {

inline const char* const kDovecotBinary = "/usr/sbin/dovecot";

inline std::optional<std::string> dovecot_missing() {
  if (::access(kDovecotBinary, X_OK) != 0) {
    return std::string(kDovecotBinary) + " is missing (install dovecot-imapd; scripts/deps.sh does)";
  }
  if (::access("/usr/lib/dovecot/imap", X_OK) != 0) return std::string("dovecot's imap service is missing (dovecot-imapd)");
  return std::nullopt;
}

struct DovecotOptions {
  std::string user = "bot@example.test";
  std::string password = "s3cret-pass";
};

class DovecotServer {
 public:
  // `certificate_ca` signs the server's certificate (a CA the client does not trust makes an
  // untrusted server).
  explicit DovecotServer(const TestCa& certificate_ca, DovecotOptions options = {}) : options_(std::move(options)) {
    namespace fs = std::filesystem;
    // The login and mail processes run as dovecot's own users when started as root; they
    // must reach this folder.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    write_file(dir_ / "server.pem", tls_detail::cert_pem(certificate_ca.server_cert()), 0644);
    write_file(dir_ / "server.key", key_pem(certificate_ca.server_key()), 0600);
    fs::create_directories(maildir() / "new");
    fs::create_directories(maildir() / "cur");
    fs::create_directories(maildir() / "tmp");
    fs::create_directories(dir_ / "base");
    fs::create_directories(dir_ / "state");
    as_root_ = ::geteuid() == 0;
    if (as_root_) {
      // getpwnam answers in one static record: take the ids before the next call.
      const passwd* mail = ::getpwnam("dovecot");
      if (mail != nullptr) {
        mail_uid_ = mail->pw_uid;
        mail_gid_ = mail->pw_gid;
      }
      if (mail == nullptr || ::getpwnam("dovenull") == nullptr) {
        throw std::runtime_error("dovecot's system users (dovecot, dovenull) are missing; reinstall dovecot-core");
      }
      chown_tree(dir_ / "mail");
    }
    write_file(dir_ / "passwd", options_.user + ":{PLAIN}" + options_.password + "::::" + maildir().string() + "::\n",
               0644);
    for (int attempt = 0; attempt < 3 && !started_; ++attempt) start(unused_loopback_port());
    if (!started_) throw std::runtime_error("dovecot did not start: " + log_text());
  }
  ~DovecotServer() {
    if (child_) {
      child_->terminate();
      child_->wait_for(std::chrono::seconds(10));
    }
  }
  DovecotServer(const DovecotServer&) = delete;
  DovecotServer& operator=(const DovecotServer&) = delete;

  int port() const { return port_; }

  // Puts one message in the inbox as the server would after receiving it at `arrival`
  // (the arrival time is the file's modification time); returns its maildir name.
  std::string deliver(const std::string& raw_message, std::chrono::system_clock::time_point arrival) {
    namespace fs = std::filesystem;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(arrival.time_since_epoch()).count();
    std::string name = std::to_string(secs) + ".M" + std::to_string(++delivered_) + "P1.orvik-test";
    fs::path tmp = maildir() / "tmp" / name;
    write_file(tmp, raw_message, 0644);
    timeval times[2] = {{static_cast<time_t>(secs), 0}, {static_cast<time_t>(secs), 0}};
    if (::utimes(tmp.c_str(), times) != 0) throw std::runtime_error("cannot set the arrival time");
    if (as_root_ && ::chown(tmp.c_str(), mail_uid_, mail_gid_) != 0) throw std::runtime_error("cannot chown a mail");
    fs::rename(tmp, maildir() / "new" / name);
    return name;
  }

  // Whether the server holds the message as seen (the maildir "S" flag).
  bool seen(const std::string& name) const {
    namespace fs = std::filesystem;
    for (const auto& e : fs::directory_iterator(maildir() / "cur")) {
      std::string f = e.path().filename().string();
      if (f.rfind(name, 0) != 0) continue;
      std::size_t info = f.find(":2,");
      return info != std::string::npos && f.find('S', info + 3) != std::string::npos;
    }
    if (fs::exists(maildir() / "new" / name)) return false;
    throw std::runtime_error("no such message in the mailbox: " + name);
  }

  // Waits for a log line holding every one of `parts`; returns it, or none after `limit`.
  std::optional<std::string> wait_for_log(const std::vector<std::string>& parts,
                                          std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    cv_.wait_for(lock, limit, [&] {
      for (const auto& line : log_) {
        bool all = true;
        for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
        if (all) {
          found = line;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::string log_text() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& l : log_) out += l + "\n";
    return out;
  }

 private:
  std::filesystem::path maildir() const { return dir_ / "mail" / options_.user; }

  void start(int port) {
    std::string login_user = "dovenull", internal_user = "dovecot";
    if (!as_root_) {
      const passwd* me = ::getpwuid(::geteuid());
      if (me == nullptr) throw std::runtime_error("the test user has no name");
      login_user = internal_user = me->pw_name;
    }
    std::string conf;
    conf += "base_dir = " + (dir_ / "base").string() + "\n";
    conf += "state_dir = " + (dir_ / "state").string() + "\n";
    conf += "instance_name = orvik-test-" + std::to_string(::getpid()) + "-" + std::to_string(port) + "\n";
    conf += "protocols = imap\nlisten = 127.0.0.1\n";
    conf += "log_path = /dev/stderr\ninfo_log_path = /dev/stderr\n";
    conf += "default_login_user = " + login_user + "\ndefault_internal_user = " + internal_user + "\n";
    if (as_root_) conf += "mail_uid = dovecot\nmail_gid = dovecot\nfirst_valid_uid = 1\nfirst_valid_gid = 1\n";
    conf += "ssl = required\n";
    conf += "ssl_cert = <" + (dir_ / "server.pem").string() + "\n";
    conf += "ssl_key = <" + (dir_ / "server.key").string() + "\n";
    conf += "disable_plaintext_auth = yes\nauth_mechanisms = plain login\n";
    conf += "mail_location = maildir:" + (dir_ / "mail").string() + "/%u\n";
    conf += "passdb {\n  driver = passwd-file\n  args = " + (dir_ / "passwd").string() + "\n}\n";
    conf += "userdb {\n  driver = passwd-file\n  args = " + (dir_ / "passwd").string() + "\n}\n";
    conf += "service imap-login {\n  chroot =\n  inet_listener imap {\n    port = 0\n  }\n"
            "  inet_listener imaps {\n    port = " + std::to_string(port) + "\n    ssl = yes\n  }\n}\n";
    conf += "service anvil {\n  chroot =\n}\n";
    write_file(dir_ / "dovecot.conf", conf, 0644);
    {
      std::lock_guard lock(mutex_);
      log_.clear();
    }
    child_ = std::make_unique<platform::ChildProcess>(
        std::vector<std::string>{kDovecotBinary, "-F", "-c", (dir_ / "dovecot.conf").string()}, platform::ChildOptions{},
        [this](const std::string& line, bool) {
          std::lock_guard lock(mutex_);
          log_.push_back(line);
          cv_.notify_all();
        });
    // The master binds its listeners before it announces the start; a fatal line or the
    // child's end means this attempt failed.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        bool decided = cv_.wait_for(lock, std::chrono::milliseconds(200), [&] {
          for (const auto& l : log_) {
            if (l.find("starting up") != std::string::npos || l.find("Fatal") != std::string::npos) return true;
          }
          return false;
        });
        if (decided) {
          for (const auto& l : log_) {
            if (l.find("Fatal") != std::string::npos) decided = false;
          }
          if (decided) {
            started_ = true;
            port_ = port;
            return;
          }
          break;
        }
      }
      if (!child_->running() || std::chrono::steady_clock::now() >= deadline) break;
    }
    child_->terminate();
    child_->wait_for(std::chrono::seconds(10));
    child_.reset();
  }

  void chown_tree(const std::filesystem::path& root) {
    if (::chown(root.c_str(), mail_uid_, mail_gid_) != 0) throw std::runtime_error("cannot chown " + root.string());
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
      if (::chown(e.path().c_str(), mail_uid_, mail_gid_) != 0) throw std::runtime_error("cannot chown " + e.path().string());
    }
  }
  static std::string key_pem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return out;
  }
  static void write_file(const std::filesystem::path& p, const std::string& text, mode_t mode) {
    {
      std::ofstream out(p, std::ios::binary);
      out << text;
      if (!out) throw std::runtime_error("cannot write " + p.string());
    }
    ::chmod(p.c_str(), mode);
  }

  DovecotOptions options_;
  TempDir dir_{"orvik-dovecot"};
  bool as_root_ = false;
  uid_t mail_uid_ = 0;
  gid_t mail_gid_ = 0;
  bool started_ = false;
  int port_ = -1;
  int delivered_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> log_;
  std::unique_ptr<platform::ChildProcess> child_;
};

}  // namespace orvik::test

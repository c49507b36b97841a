#pragma once
// Test-only TLS material and loopback HTTP(S) servers. Certificates are made fresh at test
// time with OpenSSL (a self-signed CA and a server certificate for 127.0.0.1 and
// localhost), so no key is kept in the source tree. Header-only: any test program includes
// "support/test_tls.h" and links cpp-httplib (Debian ships it compiled) and OpenSSL.
//
//   orvik::test::TestCa ca;                       // a CA and its server certificate
//   orvik::test::LoopbackServer server(&ca);      // HTTPS on 127.0.0.1, a free port
//   server.http().Get("/x", [](const httplib::Request&, httplib::Response& r) { ... });
//   server.start();
//   urlopen({.url = server.url("/x")}, {.extra_ca_file = ca.ca_file()});

// The same settings Debian's libcpp-httplib is built with, so class layouts agree.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#ifndef CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#endif
#ifndef CPPHTTPLIB_BROTLI_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#endif
#include <httplib.h>

#include "support/temp_dir.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvik::test {

namespace tls_detail {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

inline void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what + " failed");
}

inline PkeyPtr make_key() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

inline void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `subject_cn`, signed by `issuer_key` (self-signed when issuer is null).
inline X509Ptr make_cert(EVP_PKEY* key, const char* subject_cn, X509* issuer, EVP_PKEY* issuer_key,
                         bool is_ca, long serial) {
  X509Ptr cert(X509_new());
  check(cert != nullptr, "X509_new");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Orvik tests"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(subject_cn), -1,
                             -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (is_ca) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  check(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "signing");
  return cert;
}

inline std::string cert_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

}  // namespace tls_detail

// A throw-away certificate authority and one server certificate it signed for 127.0.0.1
// and localhost. The CA's PEM file (for a client's extra CA) lives in a temporary folder
// removed with the object.
class TestCa {
 public:
  TestCa() {
    using namespace tls_detail;
    ca_key_ = make_key();
    ca_cert_ = make_cert(ca_key_.get(), "Orvik test CA", nullptr, nullptr, true, 1);
    server_key_ = make_key();
    server_cert_ = make_cert(server_key_.get(), "127.0.0.1", ca_cert_.get(), ca_key_.get(), false, 2);
    std::ofstream(dir_ / "ca.pem") << ca_pem();
  }
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  std::string ca_pem() const { return tls_detail::cert_pem(ca_cert_.get()); }
  // The CA certificate as a PEM file, for HttpOptions::extra_ca_file or ORVIK_CA_BUNDLE.
  std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
  X509* server_cert() const { return server_cert_.get(); }
  EVP_PKEY* server_key() const { return server_key_.get(); }

 private:
  tls_detail::PkeyPtr ca_key_;
  tls_detail::X509Ptr ca_cert_;
  tls_detail::PkeyPtr server_key_;
  tls_detail::X509Ptr server_cert_;
  TempDir dir_{"orvik-test-ca"};
};

// An HTTP server on 127.0.0.1 and a free port: HTTPS with the CA's server certificate when
// one is given, plain HTTP otherwise. Add routes through http(), then start(). The
// destructor stops it; a handler that waits should poll stopping() so the stop is quick.
class LoopbackServer {
 public:
  explicit LoopbackServer(const TestCa* ca = nullptr) : tls_(ca != nullptr) {
    if (ca != nullptr) {
      server_ = std::make_unique<httplib::SSLServer>(ca->server_cert(), ca->server_key());
    } else {
      server_ = std::make_unique<httplib::Server>();
    }
    if (!server_->is_valid()) throw std::runtime_error("loopback server: TLS setup failed");
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("loopback server: cannot bind 127.0.0.1");
  }
  ~LoopbackServer() { stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& http() { return *server_; }
  void start() {
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    for (int i = 0; i < 500 && !server_->is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }
  bool stopping() const { return stopping_; }
  // Waits up to `limit`, returning early when the server stops (for slow-reply routes).
  void linger(std::chrono::milliseconds limit) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!stopping_ && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  int port() const { return port_; }
  std::string base_url() const { return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return base_url() + path; }

 private:
  bool tls_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = -1;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
};

// A port on 127.0.0.1 that nothing listens on (bound, then closed): connecting is refused.
inline int unused_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  if (port <= 0) throw std::runtime_error("cannot find a free loopback port");
  return port;
}

}  // namespace orvik::test

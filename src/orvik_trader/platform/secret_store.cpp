// Secrets are sealed with AES-256-GCM under a per-user key kept in a file only the user
// can read, the nearest this platform has to the desktop's per-user data protection. The
// stored form is "orvik-protected:v1:" followed by base64 of nonce | ciphertext | tag.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include <fmt/core.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "orvik_trader/error.h"
#include "orvik_trader/platform/base64.h"
#include "orvik_trader/platform/platform.h"

namespace orvik::platform {

namespace {

constexpr std::string_view kMarker = "orvik-protected:v1:";
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

[[noreturn]] void secret_error(const std::string& text) { throw Error(text, "SecretError"); }

// Frees the context on every way out, including a throw from secret_error. The allocation can
// fail, so users test ctx for null before the first call.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// Gives none only when the file does not exist; other failures throw. key_for_protect relies on
// this difference, because none is what lets it create a new key.
std::optional<std::string> read_key(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    secret_error(fmt::format("cannot read the secret key {}: {}", file.string(), std::strerror(errno)));
  }
  // One byte of room beyond the key exposes a file that is too long: it yields 33 bytes, which
  // fails the size check just as a short one does.
  std::string key(kKeySize + 1, '\0');
  std::size_t got = 0;
  while (got < key.size()) {
    ssize_t n = ::read(fd, key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // A damaged key is never replaced: every value sealed with it would be lost.
  if (got != kKeySize) secret_error(fmt::format("the secret key {} is damaged", file.string()));
  key.resize(kKeySize);
  return key;
}

// Creates the key whole or not at all: written to a private temporary file, then linked
// into place, so a second process that races us finds either no key or the complete one.
std::string create_key(const fs::path& file) {
  fs::path dir = file.parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) secret_error(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
  ::chmod(dir.c_str(), 0700);

  std::string key(kKeySize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(kKeySize)) != 1) {
    secret_error("the system's random source failed");
  }
  // The process id keeps the temporary files of two processes apart. The file sits beside the key
  // because a hard link cannot cross file systems.
  fs::path temp = file;
  temp += fmt::format(".{}.tmp", ::getpid());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) secret_error(fmt::format("cannot write the secret key {}: {}", file.string(), std::strerror(errno)));
  // The bytes are flushed to disk before the link gives them their final name.
  bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
  // close comes first in the expression so that it runs even after a failed write.
  ok = ::close(fd) == 0 && ok;
  int link_err = 0;
  // Unlike rename, link fails with EEXIST instead of replacing a key that is already there.
  if (ok && ::link(temp.c_str(), file.c_str()) != 0) link_err = errno;
  ::unlink(temp.c_str());
  if (!ok) secret_error(fmt::format("cannot write the secret key {}", file.string()));
  // Another process created its key first. Its key is adopted and ours dropped, so both seal under
  // the same one; if that file has vanished again, the error below is raised.
  if (link_err == EEXIST) {
    if (auto other = read_key(file)) return *other;
  }
  if (link_err != 0) {
    secret_error(fmt::format("cannot write the secret key {}: {}", file.string(), std::strerror(link_err)));
  }
  return key;
}

// Seals and opens secrets with the key in one file. The key is read from the file again on each
// call and not kept in the object, and only sealing may create it.
class FileSecretStore final : public SecretStore {
 public:
  explicit FileSecretStore(fs::path key_file) : key_file_(std::move(key_file)) {}

  std::string protect(const std::string& plain) override {
    std::string key = key_for_protect();
    std::string nonce(kNonceSize, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), static_cast<int>(kNonceSize)) != 1) {
      secret_error("the system's random source failed");
    }
    CipherCtx c;
    // GCM adds no padding, so the ciphertext is as long as the plain text and the extra room is
    // for the tag. A 5-byte secret needs 21 bytes here, and 33 once the nonce is put in front.
    std::string cipher(plain.size() + kTagSize, '\0');
    int len = 0;
    int total = 0;
    // The chain stops at the first failing step. The update with a null output feeds the marker in
    // as associated data: it is covered by the tag but not encrypted, so unprotect must supply the
    // identical marker or the tag will not match.
    bool ok = c.ctx != nullptr &&
              EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                 reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
              EVP_EncryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(kMarker.data()),
                                static_cast<int>(kMarker.size())) == 1 &&
              EVP_EncryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(cipher.data()), &len,
                                reinterpret_cast<const unsigned char*>(plain.data()),
                                static_cast<int>(plain.size())) == 1;
    total = len;
    ok = ok && EVP_EncryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(cipher.data()) + total, &len) == 1;
    total += len;
    // The tag exists only after the final step, and it is written right behind the ciphertext.
    ok = ok && EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                                   cipher.data() + total) == 1;
    if (!ok) secret_error("the secret could not be protected");
    cipher.resize(static_cast<std::size_t>(total) + kTagSize);
    return std::string(kMarker) + base64_encode(nonce + cipher);
  }

  std::string unprotect(const std::string& protected_text) override {
    if (!is_protected_text(protected_text)) secret_error("the value is not a protected secret");
    auto raw = base64_decode(std::string_view(protected_text).substr(kMarker.size()));
    // The smallest valid input is 28 bytes, a nonce and a tag around an empty secret. This check
    // also keeps the subtraction for clen from wrapping below zero.
    if (!raw || raw->size() < kNonceSize + kTagSize) secret_error("the protected secret is damaged");
    auto key = key_for_unprotect();
    const auto* bytes = reinterpret_cast<const unsigned char*>(raw->data());
    // With 33 raw bytes, clen is 5: the ciphertext occupies bytes 12 to 16 and the tag starts at
    // 17.
    std::size_t clen = raw->size() - kNonceSize - kTagSize;
    std::string tag = raw->substr(kNonceSize + clen);
    std::string plain(clen, '\0');
    CipherCtx c;
    int len = 0;
    bool ok = c.ctx != nullptr &&
              EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                 bytes) == 1 &&
              EVP_DecryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(kMarker.data()),
                                static_cast<int>(kMarker.size())) == 1 &&
              EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, bytes + kNonceSize,
                                static_cast<int>(clen)) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) == 1;
    int final_len = 0;
    // This step compares the tag. Until it succeeds the decrypted bytes are unverified, which is
    // why a failure wipes them instead of returning them.
    ok = ok && EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &final_len) == 1;
    if (!ok) {
      OPENSSL_cleanse(plain.data(), plain.size());
      secret_error("the protected secret does not open with this user's key (changed, or sealed for another user)");
    }
    return plain;
  }

 private:
  // The lock spans both the look and the creation, so two threads sharing this store cannot both
  // find the key missing. Races between processes are settled in create_key.
  std::string key_for_protect() {
    std::lock_guard lock(mutex_);
    if (auto key = read_key(key_file_)) return *key;
    return create_key(key_file_);
  }
  // A missing key is an error here, since a newly made one could not open anything sealed earlier.
  std::string key_for_unprotect() {
    std::lock_guard lock(mutex_);
    auto key = read_key(key_file_);
    if (!key) secret_error(fmt::format("the secret key {} is missing", key_file_.string()));
    return *key;
  }

  fs::path key_file_;
  std::mutex mutex_;
};

// The user's store follows the current data folder, so it is looked up at each use.
class UserSecretStore final : public SecretStore {
 public:
  std::string protect(const std::string& plain) override { return store()->protect(plain); }
  std::string unprotect(const std::string& text) override { return store()->unprotect(text); }

 private:
  // Each call builds a new store, and the temporary lives until the protect or unprotect call on
  // it has returned.
  std::unique_ptr<SecretStore> store() { return file_secret_store(local_app_data() / "OrvikTrader-secrets" / "user.key"); }
};

}  // namespace

// Looks at the prefix alone, so a damaged text still passes here and is rejected in unprotect.
bool is_protected_text(const std::string& text) { return std::string_view(text).starts_with(kMarker); }

std::unique_ptr<SecretStore> file_secret_store(const fs::path& key_file) {
  return std::make_unique<FileSecretStore>(key_file);
}

// The store is built on the first call and the same object is returned afterwards, so callers must
// not delete it.
SecretStore& user_secret_store() {
  static UserSecretStore store;
  return store;
}

}  // namespace orvik::platform

#pragma once
// Bytes as text: lower-case hexadecimal and the SHA-256 digest, whole or fed piece by piece.
// (Base64 lives in platform/base64.h, the layer below, whose secret store needs it.)
#include <memory>
#include <string>
#include <string_view>

namespace orvik {

// Two lower-case hexadecimal digits per byte.
std::string to_hex(std::string_view bytes);

// Lower-case hexadecimal SHA-256 digest of the bytes. Throws Error "OpenSSLError" when
// the digest is not available.
std::string sha256_hex(std::string_view data);

// SHA-256 fed piece by piece (a download or a file hashed as it arrives).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  // Lower-case hex digest; the object is spent afterwards.
  std::string hex_digest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvik

#pragma once
// A secret store for tests: reversible, marked, and never touching the user's key file.
#include <string>

#include "orvik_trader/error.h"
#include "orvik_trader/platform/platform.h"

namespace orvik::testing {

class FakeSecretStore : public platform::SecretStore {
 public:
  std::string protect(const std::string& plain) override {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out = "fake.";
    for (unsigned char c : plain) {
      out += digits[c >> 4];
      out += digits[c & 0x0f];
    }
    ++protects;
    return out;
  }
  std::string unprotect(const std::string& text) override {
    if (text.rfind("fake.", 0) != 0 || (text.size() - 5) % 2 != 0) {
      throw Error("cannot unprotect", "SecretError");
    }
    std::string out;
    for (std::size_t i = 5; i < text.size(); i += 2) {
      out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    }
    return out;
  }
  int protects = 0;
};

}  // namespace orvik::testing

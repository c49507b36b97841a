#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "orvik_trader/error.h"
#include "orvik_trader/platform/platform.h"
#include "support/temp_dir.h"

namespace orvik::platform {
namespace {

class SecretTest : public ::testing::Test {
 protected:
  static std::string kind_of(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const Error& e) {
      return e.kind();
    }
    return "no error";
  }
  test::TempDir temp_{"orvik-secret"};
  fs::path dir_ = temp_.path();
};

TEST_F(SecretTest, RoundTripWithAPrivateKeyFile) {
  fs::path key = dir_ / "secrets" / "user.key";
  auto store = file_secret_store(key);
  for (std::string plain : {std::string("hunter2 app password"), std::string(), std::string("ü€ 𝄞"),
                            std::string(5000, 'k')}) {
    std::string sealed = store->protect(plain);
    EXPECT_TRUE(is_protected_text(sealed));
    EXPECT_EQ(sealed.rfind("orvik-protected:v1:", 0), 0u);
    if (!plain.empty()) {
      EXPECT_EQ(sealed.find(plain), std::string::npos);
    }
    EXPECT_EQ(store->unprotect(sealed), plain);
    EXPECT_EQ(file_secret_store(key)->unprotect(sealed), plain);  // a later process
  }
  EXPECT_NE(store->protect("same"), store->protect("same"));  // fresh nonce each time
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_FALSE(is_protected_text("typed-by-hand"));
}

TEST_F(SecretTest, TamperWrongKeyOrMissingKeyFail) {
  fs::path key = dir_ / "user.key";
  auto store = file_secret_store(key);
  std::string sealed = store->protect("FMP key 123");

  std::string flipped = sealed;
  char& c = flipped[flipped.size() - 6];
  c = c == 'A' ? 'B' : 'A';
  EXPECT_EQ(kind_of([&] { store->unprotect(flipped); }), "SecretError");
  EXPECT_EQ(kind_of([&] { store->unprotect(sealed.substr(0, sealed.size() - 4)); }), "SecretError");
  EXPECT_EQ(kind_of([&] { store->unprotect("orvik-protected:v1:!!!!"); }), "SecretError");
  EXPECT_EQ(kind_of([&] { store->unprotect("plain"); }), "SecretError");

  // Another user's key does not open it, and a missing key is not silently replaced.
  EXPECT_EQ(kind_of([&] { file_secret_store(dir_ / "other.key")->unprotect(sealed); }), "SecretError");
  EXPECT_FALSE(fs::exists(dir_ / "other.key"));
  fs::remove(key);
  EXPECT_EQ(kind_of([&] { store->unprotect(sealed); }), "SecretError");

  // A damaged key file is reported, never overwritten by a new key.
  std::ofstream(key) << "short";
  EXPECT_EQ(kind_of([&] { store->protect("x"); }), "SecretError");
  EXPECT_EQ(fs::file_size(key), 5u);
}

TEST_F(SecretTest, UserStoreLivesUnderLocalAppData) {
  const char* old = std::getenv("XDG_DATA_HOME");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_DATA_HOME", dir_.c_str(), 1);
  EXPECT_EQ(local_app_data(), dir_);
  std::string sealed = user_secret_store().protect("pw");
  EXPECT_EQ(user_secret_store().unprotect(sealed), "pw");
  EXPECT_TRUE(fs::exists(dir_ / "OrvikTrader-secrets" / "user.key"));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "OrvikTrader-secrets").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  if (saved) {
    ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
}

}  // namespace
}  // namespace orvik::platform

#pragma once
// The alert fixture set up for mail: the test CA trusted, the maker's service off, one
// account and one saved recipient (ann@example.test). Tests start their own SMTP server.
#include <functional>
#include <optional>
#include <string>

#include "live/alerts_fixture.h"
#include "orvik_trader/env.h"
#include "orvik_trader/error.h"
#include "orvik_trader/net.h"
#include "support/test_tls.h"

namespace orvik::test {

class MailFixture : public AlertsTest {
 protected:
  void SetUp() override {
    AlertsTest::SetUp();
    env_set("ORVIK_CA_BUNDLE", ca_.ca_file().string());
    set_extra_ca_bundle(ca_.ca_file());
    env_set("ORVIK_SERVICE_URL", "off");
    env_set("IBKR_ACCOUNT", "DU1234567");
    save_alerts("detail", "ann@example.test");
  }
  void TearDown() override {
    set_extra_ca_bundle(std::nullopt);
    AlertsTest::TearDown();
  }
  // Mail goes out through the SMTP server on 127.0.0.1 at `port`, logging in as `user`.
  static void use_smtp_at(int port, const std::string& user, const std::string& password) {
    env_set("SMTP_HOST", "127.0.0.1");
    env_set("SMTP_PORT", std::to_string(port));
    env_set("SMTP_USER", user);
    env_set("SMTP_PASSWORD", password);
  }
  // The error kind `fn` failed with, or "" when it did not fail.
  static std::string failure_kind(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      return error_kind(e);
    }
    return "";
  }
  TestCa ca_;
};

}  // namespace orvik::test

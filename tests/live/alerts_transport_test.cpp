/*
 * Checks how the service client finds its address, which addresses it accepts and how _post turns
 * a server's behaviour into either a ServiceReply or an Offline exception. Most tests register
 * handlers on a loopback server, then call serve, which starts it and puts its address into
 * ORVIK_SERVICE_URL, where _post picks it up. The setting and the extra CA bundle are shared state
 * outside the test objects, so the fixture installs its test CA before each test and removes it
 * afterwards.
 */
#include <chrono>
#include <thread>

#include "live/alerts_fixture.h"
#include "orvik_trader/env.h"
#include "orvik_trader/net.h"
#include "support/test_tls.h"

namespace orvik::test {
namespace {

using namespace orvik::live;

class ServiceTransportTest : public AlertsTest {
 protected:
  void SetUp() override {
    AlertsTest::SetUp();
    set_extra_ca_bundle(ca_.ca_file());
  }
  void TearDown() override {
    set_extra_ca_bundle(std::nullopt);
    AlertsTest::TearDown();
  }
  // The server is started before its address is asked for. The added slash also makes each request
  // rely on server_url stripping it, since the paths begin with one.
  void serve(test::LoopbackServer& server) {
    server.start();
    env_set("ORVIK_SERVICE_URL", server.base_url() + "/");
  }
  // Returns the message of the Offline that fn must throw. If nothing is thrown the test is marked
  // failed and gets an empty text; other exceptions pass through.
  std::string offline_text(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const Offline& e) {
      return e.what();
    }
    ADD_FAILURE() << "no Offline";
    return {};
  }
  test::TestCa ca_;
};

TEST_F(ServiceTransportTest, ServerUrlFromTheSettingWithoutTrailingSlashes) {
  // Surrounding blanks and both trailing slashes go, while the path /api stays.
  env_set("ORVIK_SERVICE_URL", " https://svc.example.test/api// ");
  EXPECT_EQ(server_url(), "https://svc.example.test/api");
  EXPECT_TRUE(enabled());
  // The word is matched without regard to case.
  env_set("ORVIK_SERVICE_URL", "Off");
  EXPECT_EQ(server_url(), "");
  EXPECT_FALSE(enabled());
  env_set("ORVIK_SERVICE_URL", "");
  EXPECT_FALSE(enabled());  // a development build carries no service URL
}

TEST_F(ServiceTransportTest, ServerUrlMayStandInTheSettingsFile) {
  put(env_file(), "ORVIK_SERVICE_URL=https://file.example.test/\n");
  EXPECT_EQ(server_url(), "https://file.example.test");
}

TEST_F(ServiceTransportTest, OnlyHttpsOrPlainHttpToThisMachine) {
  struct Case {
    const char* url;
    // The refused cases include a host that merely begins with "localhost" and one with a user
    // part before the host, so comparing the start of the URL is not enough. The scheme may be in
    // upper case but must be present.
    bool allowed;
  } cases[] = {{"https://svc.example.test", true},  {"HTTPS://svc.example.test:8443/x", true},
               {"http://localhost:8080", true},      {"http://127.0.0.1", true},
               {"http://[::1]:9000/v1", true},       {"http://svc.example.test", false},
               {"http://localhost.evil.test", false}, {"http://user@evil.test", false},
               {"ftp://svc.example.test", false},    {"svc.example.test", false}};
  for (const auto& c : cases) {
    bool ok = true;
    try {
      _check_url_scheme(c.url);
    } catch (const Offline& e) {
      ok = false;
      EXPECT_NE(std::string(e.what()).find("not allowed"), std::string::npos) << e.what();
    }
    EXPECT_EQ(ok, c.allowed) << c.url;
  }
}

TEST_F(ServiceTransportTest, NoServiceConfiguredIsOffline) {
  env_set("ORVIK_SERVICE_URL", "off");
  EXPECT_THROW(_post("/v1/mail/send", json::object()), Offline);
}

TEST_F(ServiceTransportTest, PostsJsonAndReadsTheObject) {
  test::LoopbackServer server(&ca_);
  // Filled by the handler while the request is served and read only after _post has returned.
  std::string seen_body, seen_type, seen_agent;
  server.http().Post("/v1/echo", [&](const httplib::Request& req, httplib::Response& res) {
    seen_body = req.body;
    seen_type = req.get_header_value("Content-Type");
    seen_agent = req.get_header_value("User-Agent");
    res.status = 202;
    res.set_content("{\"queued\": true}", "application/json");
  });
  serve(server);
  ServiceReply reply = _post("/v1/echo", json{{"a", 1}});
  EXPECT_EQ(reply.status, 202);
  EXPECT_EQ(reply.object, json({{"queued", true}}));
  // The body is sent with a space after the colon, so the comparison is on the exact text.
  EXPECT_EQ(seen_body, "{\"a\": 1}");
  EXPECT_EQ(seen_type, "application/json");
  EXPECT_NE(seen_agent.find("OrvikTrader"), std::string::npos);
}

TEST_F(ServiceTransportTest, RepliesAndStatuses) {
  test::LoopbackServer server(&ca_);
  // Status and body are captured by value because the handler runs long after this helper has
  // returned.
  auto route = [&](const std::string& path, int status, std::string body) {
    server.http().Post(path, [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  };
  route("/empty202", 202, "");
  route("/list200", 200, "[1, 2]");
  route("/bad409", 409, "not json");
  route("/why403", 403, "{\"error\": \"denied\", \"hint\": \"sign in\"}");
  route("/fail500", 500, "{}");
  route("/garbled200", 200, "{oops");
  serve(server);

  EXPECT_EQ(_post("/empty202", json::object()).status, 202);
  EXPECT_TRUE(_post("/empty202", json::object()).object.empty());
  // A JSON reply that is not an object keeps its status but yields an empty object, so callers can
  // look up keys without checking the type.
  ServiceReply list = _post("/list200", json::object());
  EXPECT_EQ(list.status, 200);
  EXPECT_TRUE(list.object.is_object() && list.object.empty());
  // An unreadable body is tolerated with status 409, whereas with status 200 it ends in Offline
  // below.
  ServiceReply bad = _post("/bad409", json::object());
  EXPECT_EQ(bad.status, 409);
  EXPECT_TRUE(bad.object.empty());
  EXPECT_EQ(_post("/why403", json::object()).object["hint"], "sign in");
  // A 500 is reported as Offline even though its body is valid JSON.
  EXPECT_EQ(offline_text([&] { _post("/fail500", json::object()); }), "HTTP 500");
  EXPECT_NE(offline_text([&] { _post("/garbled200", json::object()); }).find("JSONDecodeError"),
            std::string::npos);
}

TEST_F(ServiceTransportTest, ReplySizeCap) {
  test::LoopbackServer server(&ca_);
  // The JSON around the filler takes 9 bytes, 7 before and 2 after, so the whole body is exactly n
  // bytes long.
  auto body_of = [](std::size_t n) { return "{\"p\": \"" + std::string(n - 9, 'x') + "\"}"; };
  // The two bodies sit on either side of the limit: the cap itself is accepted and one byte more
  // is refused.
  std::string exact = body_of(MAX_REPLY_BYTES), over = body_of(MAX_REPLY_BYTES + 1);
  ASSERT_EQ(exact.size(), MAX_REPLY_BYTES);
  server.http().Post("/exact", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(exact, "application/json");
  });
  server.http().Post("/over", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(over, "application/json");
  });
  serve(server);
  EXPECT_EQ(_post("/exact", json::object()).status, 200);
  EXPECT_EQ(offline_text([&] { _post("/over", json::object()); }), "reply too large");
}

TEST_F(ServiceTransportTest, PlainHttpToLocalhostWorksInADevelopmentRun) {
  // No CA is passed, so this server speaks plain HTTP.
  test::LoopbackServer server(nullptr);
  server.http().Post("/ping", [](const httplib::Request&, httplib::Response& res) {
    res.status = 202;
  });
  server.start();
  env_set("ORVIK_SERVICE_URL", "http://localhost:" + std::to_string(server.port()));
  EXPECT_EQ(_post("/ping", json::object()).status, 202);
}

TEST_F(ServiceTransportTest, UntrustedCertificateIsOffline) {
  // Takes back the trust given in SetUp. The server still uses a certificate from the same CA, so
  // trust is the only difference from the passing tests.
  set_extra_ca_bundle(std::nullopt);
  test::LoopbackServer server(&ca_);
  server.http().Post("/x", [](const httplib::Request&, httplib::Response& res) { res.status = 202; });
  serve(server);
  EXPECT_THROW(_post("/x", json::object()), Offline);
}

TEST_F(ServiceTransportTest, RefusedConnectionIsOffline) {
  // Nothing listens on this port, so the connection fails before TLS begins.
  env_set("ORVIK_SERVICE_URL", "https://127.0.0.1:" + std::to_string(test::unused_loopback_port()));
  EXPECT_THROW(_post("/x", json::object()), Offline);
}

// Waits the real 15 s deadline.
using E2EServiceTransportTest = ServiceTransportTest;
TEST_F(E2EServiceTransportTest, SilentServerFailsAtTheDeadline) {
  test::LoopbackServer server(&ca_);
  server.http().Post("/slow", [&](const httplib::Request&, httplib::Response& res) {
    // Stays silent well past the 15 s deadline, so the 202 cannot arrive in time.
    server.linger(std::chrono::seconds(40));
    res.status = 202;
  });
  serve(server);
  auto started = std::chrono::steady_clock::now();
  std::string text = offline_text([&] { _post("/slow", json::object()); });
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(text, "the service did not answer within 15 s");
  // The wide limits allow for a slow machine: at least 9 s rules out an immediate failure, and
  // under 25 s shows that the client did not wait out the server's 40 s.
  EXPECT_GE(waited, 9.0);
  EXPECT_LT(waited, 25.0);
}

}  // namespace
}  // namespace orvik::test

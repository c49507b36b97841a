/*
 * Drives urlopen against two loopback servers, one with a certificate from a test authority and
 * one over plain HTTP, so that status codes, size limits, timeouts, certificate checks and
 * redirects are met over real sockets. SetUp registers the routes and then starts the servers;
 * each test picks its limits through HttpOptions. The extra CA bundle and the environment overlay
 * outlive a test, so TearDown clears both. Several tests also search the failure text for query
 * values, which must not appear there.
 */
#include "orvik_trader/net.h"

#include <gtest/gtest.h>

#include "orvik_trader/env.h"
#include "support/test_tls.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

class NetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A bundle left over from elsewhere could make the certificate tests pass or fail for the
    // wrong reason.
    set_extra_ca_bundle(std::nullopt);
    auto& s = server_.http();
    s.Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Echo", req.get_param_value("q"));
      res.set_content("hello world", "text/plain");
    });
    s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + ":" + req.body, "text/plain");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      // Far larger than the 64 KiB an HttpError may carry, so the cap is really reached.
      res.set_content(std::string(200000, 'x'), "text/plain");
    });
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(100000, 'b'), "application/octet-stream");
    });
    s.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      // Five seconds is well past the 0.5 and 1 second limits the timeout test sets.
      server_.linger(5s);
      res.set_content("late", "text/plain");
    });
    s.Get("/to-http", [this](const httplib::Request&, httplib::Response& res) {
      // The query value is planted so the redirect test can check that the refused target is not
      // quoted in full.
      res.set_redirect(plain_.url("/hello?token=REDIRSECRET"));
    });
    s.Get("/to-https", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(server_.url("/hello"));
    });
    server_.start();
    plain_.http().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("plain", "text/plain");
    });
    plain_.start();
  }
  void TearDown() override {
    set_extra_ca_bundle(std::nullopt);
    env_reset_overlay();
  }

  HttpOptions trusted() const {
    HttpOptions o;
    o.timeout_s = 10;
    o.extra_ca_file = ca_.ca_file();
    return o;
  }
  static HttpRequest get(const std::string& url) {
    HttpRequest r;
    r.url = url;
    return r;
  }

  // Must be declared before server_, which is given its address, so that it is built first and
  // destroyed last.
  test::TestCa ca_;
  test::LoopbackServer server_{&ca_};
  test::LoopbackServer plain_;
};

TEST_F(NetTest, OkReplyWithBodyAndHeaders) {
  HttpResponse r = urlopen(get(server_.url("/hello?q=abc")), trusted());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello world");
  // Header names are matched without regard to case, while an absent header gives an empty
  // optional and not an empty string.
  EXPECT_EQ(r.header("x-echo"), "abc");
  EXPECT_EQ(r.header("CONTENT-TYPE"), "text/plain");
  EXPECT_EQ(r.header("X-Absent"), std::nullopt);

  HttpRequest post = get(server_.url("/echo"));
  post.method = "POST";
  post.body = "a=1&b=2";
  post.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  EXPECT_EQ(urlopen(post, trusted()).body, "POST:a=1&b=2");
}

TEST_F(NetTest, ErrorStatusThrowsHttpErrorWithCappedBody) {
  try {
    urlopen(get(server_.url("/missing?key=SECRET")), trusted());
    FAIL() << "no error";
  } catch (const HttpError& e) {
    // An error status is thrown, not returned, so callers read the status and the body from the
    // exception.
    EXPECT_EQ(e.status(), 404);
    EXPECT_EQ(e.kind(), "HTTPError");
    EXPECT_EQ(std::string(e.what()), "HTTP Error 404: Not Found");
    EXPECT_GT(e.body().size(), 0u);
    EXPECT_LE(e.body().size(), 64u * 1024);
  }
}

TEST_F(NetTest, BodyOverTheCapIsRefused) {
  HttpOptions o = trusted();
  o.max_bytes = 100000;
  // The limit is inclusive: 100000 bytes pass at a cap of 100000 and are refused at 99999.
  EXPECT_EQ(urlopen(get(server_.url("/big")), o).body.size(), 100000u);
  o.max_bytes = 99999;
  try {
    urlopen(get(server_.url("/big")), o);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "ResponseTooLarge");
  }
}

TEST_F(NetTest, ChunksStreamToTheSinkWhichMayStop) {
  HttpOptions o = trusted();
  std::size_t seen = 0;
  o.on_chunk = [&](std::string_view chunk) {
    seen += chunk.size();
    return true;
  };
  HttpResponse r = urlopen(get(server_.url("/big")), o);
  EXPECT_EQ(seen, 100000u);
  // With a sink set, the body goes only to the sink, so a large download is not also held in
  // memory.
  EXPECT_TRUE(r.body.empty());

  // Returning false stops the transfer, and this ends in an error so that a partial body is not
  // taken for a complete one.
  o.on_chunk = [](std::string_view) { return false; };
  EXPECT_THROW(urlopen(get(server_.url("/big")), o), Error);

  // An exception from the sink must reach the caller with its own type, not wrapped as a network
  // error.
  o.on_chunk = [](std::string_view) -> bool { throw std::logic_error("disk full"); };
  EXPECT_THROW(urlopen(get(server_.url("/big")), o), std::logic_error);
}

TEST_F(NetTest, SlowReplyTimesOut) {
  // Runs once with the overall limit at 0.5 seconds and once with the step limit at 1 second while
  // the overall one stays at 10, so each has to fire by itself.
  for (bool step : {false, true}) {
    HttpOptions o = trusted();
    if (step) {
      o.step_timeout_s = 1;
    } else {
      o.timeout_s = 0.5;
    }
    try {
      urlopen(get(server_.url("/slow?apikey=SLOWSECRET")), o);
      FAIL() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), "URLError");
      // rfind with position 0 tests for a prefix; more text may follow "timed out".
      EXPECT_EQ(std::string(e.what()).rfind("timed out", 0), 0u) << e.what();
      EXPECT_EQ(std::string(e.what()).find("SLOWSECRET"), std::string::npos) << e.what();
    }
  }
}

TEST_F(NetTest, UntrustedCertificateIsRefused) {
  test::TestCa other;
  HttpOptions o;
  o.extra_ca_file = other.ca_file();
  // The first options carry no extra authority and the second carry one that did not sign the
  // server's certificate; both must fail.
  for (const HttpOptions& opts : {HttpOptions{}, o}) {
    try {
      urlopen(get(server_.url("/hello")), opts);
      FAIL() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), "URLError") << e.what();
    }
  }
}

TEST_F(NetTest, CarriedBundleFromSetterOrEnvironmentIsTrusted) {
  // Shows that the server is refused by default, so the successes below come from the bundle.
  EXPECT_THROW(urlopen(server_.url("/hello"), 10), Error);
  env_set("ORVIK_CA_BUNDLE", ca_.ca_file().string());
  EXPECT_EQ(urlopen(server_.url("/hello"), 10).body, "hello world");
  test::TestCa other;
  set_extra_ca_bundle(other.ca_file());  // a set bundle wins over the environment
  // The environment still names the right authority here, so this failure shows that the two
  // sources are not merged.
  EXPECT_THROW(urlopen(server_.url("/hello"), 10), Error);
  // Removes the other source, so the last fetch can succeed only through the setter.
  env_unset("ORVIK_CA_BUNDLE");
  set_extra_ca_bundle(ca_.ca_file());
  EXPECT_EQ(urlopen(server_.url("/hello"), 10).body, "hello world");
}

TEST_F(NetTest, RedirectsStayOnHttps) {
  EXPECT_EQ(urlopen(get(server_.url("/to-https")), trusted()).body, "hello world");
  try {
    // Following this would move the request from https to plain http, so it must fail even though
    // the target is up and would answer.
    urlopen(get(server_.url("/to-http")), trusted());
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "URLError");
    EXPECT_EQ(std::string(e.what()).find("REDIRSECRET"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("redirect"), std::string::npos) << e.what();
  }
  // A plain http URL given by the caller is fetched as given.
  EXPECT_EQ(urlopen(get(plain_.url("/hello")), trusted()).body, "plain");
}

TEST_F(NetTest, QueryStringNeverInFailureText) {
  // With no listener on the port the connection itself fails, which puts the URL into an error
  // text. The path has to remain for diagnosis, while the query has to go.
  int closed_port = test::unused_loopback_port();
  try {
    urlopen(get("https://127.0.0.1:" + std::to_string(closed_port) + "/v1/quote?apikey=TOPSECRET#frag"), trusted());
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "URLError");
    std::string text = e.what();
    EXPECT_EQ(text.find("TOPSECRET"), std::string::npos) << text;
    EXPECT_NE(text.find("/v1/quote"), std::string::npos) << text;
  }
}

TEST(RedactUrl, DropsQueryFragmentAndUserInfo) {
  EXPECT_EQ(redact_url("https://h.example/a/b?key=1&x=2#f"), "https://h.example/a/b");
  // The cut is made at whichever of ? and # comes first, so a ? inside the fragment makes no
  // difference.
  EXPECT_EQ(redact_url("https://h.example/a#f?x"), "https://h.example/a");
  EXPECT_EQ(redact_url("https://user:pw@h.example:8443/p"), "https://h.example:8443/p");
  // An @ counts as the end of user info only before the first slash of the path; here it belongs
  // to the path and stays.
  EXPECT_EQ(redact_url("https://h.example/p@q"), "https://h.example/p@q");
  EXPECT_EQ(redact_url("plain text"), "plain text");
}

}  // namespace
}  // namespace orvik

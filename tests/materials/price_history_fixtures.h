#pragma once
// Shared pieces of the price-history tests: a stand-in for the end-of-day web service on
// 127.0.0.1 (HTTPS with a throw-away CA) and a fixture with a temporary data folder, its
// own price-history state and a simulated clock.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orvik_trader/clock.h"
#include "orvik_trader/env.h"
#include "orvik_trader/materials/price_history_fallback.h"
#include "orvik_trader/net.h"
#include "support/data_folder.h"
#include "support/test_tls.h"

namespace orvik::materials::fixtures {

inline constexpr const char* kApiKey = "s3cr3t-K3Y-9f8e7d";
// A five-year window as the zone builder asks for it.
inline const DateTime kStart = make_date(2021, 12, 8);
inline const DateTime kEnd = make_date(2026, 12, 18);

class FmpService {
 public:
  struct Reply {
    int status = 200;
    std::string body = "[]";
    std::chrono::milliseconds delay{0};
  };
  struct Seen {
    std::string target;  // path and raw query
    std::string user_agent;
    std::string accept;
  };

  FmpService() {
    server_.http().Get(R"(/stable/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      Reply reply;
      {
        std::lock_guard lock(mutex_);
        seen_.push_back({req.target, req.get_header_value("User-Agent"), req.get_header_value("Accept")});
        reply = reply_;
      }
      if (reply.delay.count() > 0) server_.linger(reply.delay);
      res.status = reply.status;
      res.set_content(reply.body, "application/json");
    });
    server_.start();
  }
  void set(Reply reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::string root() const { return server_.url("/stable"); }
  std::filesystem::path ca_file() const { return ca_.ca_file(); }

 private:
  orvik::test::TestCa ca_;
  orvik::test::LoopbackServer server_{&ca_};
  std::mutex mutex_;
  Reply reply_;
  std::vector<Seen> seen_;
};

class PriceHistoryTest : public orvik::test::DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    state_ = std::make_unique<PriceHistoryState>(scratch() / "orvik.env");
    context_.clock = &clock_;
    context_.state = state_.get();
    context_.out = [this](std::string_view line) {
      std::lock_guard lock(lines_mutex_);
      lines_.emplace_back(line);
    };
  }
  void TearDown() override {
    set_extra_ca_bundle(std::nullopt);
    DataFolderTest::TearDown();
  }
  // Points the web leg at `service` with the test key.
  void serve_from(FmpService& service) {
    env_set(FMP_API_ROOT_SETTING, service.root());
    env_set("FMP_API_KEY", kApiKey);
    set_extra_ca_bundle(service.ca_file());
  }
  void write_settings(const std::string& text) { std::ofstream(state_->settings_file, std::ios::binary) << text; }
  std::vector<std::string> lines() {
    std::lock_guard lock(lines_mutex_);
    return lines_;
  }

  SimulatedClock clock_{SysTime{} + std::chrono::hours(24 * 20000)};
  std::unique_ptr<PriceHistoryState> state_;
  PriceHistoryContext context_;

 private:
  std::mutex lines_mutex_;
  std::vector<std::string> lines_;
};

}  // namespace orvik::materials::fixtures

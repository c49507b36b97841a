#pragma once
// A stand-in for the maker's materials service: HTTPS on 127.0.0.1 with a throw-away test
// CA that the client is told to trust. Fixed replies per path, 404 for the rest, and a
// record of every request.
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/test_tls.h"

namespace orvik::materials::fixtures {

class MaterialsService {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
  };
  struct Seen {
    std::string path;
    std::string user_agent;
    std::string cache_control;
  };

  MaterialsService() {
    server_.http().Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      Reply reply{404, "not found", {}};
      {
        std::lock_guard lock(mutex_);
        seen_.push_back({req.path, req.get_header_value("User-Agent"),
                         req.get_header_value("Cache-Control")});
        if (auto it = replies_.find(req.path); it != replies_.end()) reply = it->second;
      }
      if (reply.delay.count() > 0) server_.linger(reply.delay);
      res.status = reply.status;
      res.set_content(reply.body, "application/octet-stream");
    });
    server_.start();
  }

  void set(const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    replies_[path] = std::move(reply);
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::string base_url() const { return server_.url("/materials"); }
  std::filesystem::path ca_file() const { return ca_.ca_file(); }

 private:
  orvik::test::TestCa ca_;
  orvik::test::LoopbackServer server_{&ca_};
  std::mutex mutex_;
  std::map<std::string, Reply> replies_;
  std::vector<Seen> seen_;
};

}  // namespace orvik::materials::fixtures

#include "orvik_trader/status.h"

#include <iostream>
#include <mutex>

namespace orvik {

void say(const Status& status, std::string_view line) noexcept {
  if (!status) return;
  try {
    status(line);
  } catch (...) {
    // A status sink that fails must not turn progress reporting into a failure.
  }
}

namespace {

struct NoticeSink {
  std::mutex mutex;
  Status sink;
};

NoticeSink& notice_sink() {
  static NoticeSink s;
  return s;
}

}  // namespace

Status set_notice_sink(Status sink) {
  NoticeSink& s = notice_sink();
  std::lock_guard lock(s.mutex);
  std::swap(s.sink, sink);
  return sink;
}

void notice(std::string_view line) noexcept {
  Status sink;
  {
    NoticeSink& s = notice_sink();
    std::lock_guard lock(s.mutex);
    sink = s.sink;
  }
  if (sink) {
    say(sink, line);
    return;
  }
  try {
    std::cerr << line << std::endl;
  } catch (...) {
  }
}

}  // namespace orvik

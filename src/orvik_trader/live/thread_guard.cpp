#include "orvik_trader/live/thread_guard.h"

#include <pthread.h>

#include <mutex>

namespace orvik::live {
namespace {
// Never destroyed: threads still running while the process exits may report through it.
struct ReporterSlot {
  std::mutex mutex;
  ThreadErrorReporter reporter;
};
ReporterSlot& slot() {
  static auto* s = new ReporterSlot;
  return *s;
}
}  // namespace

void set_thread_error_reporter(ThreadErrorReporter reporter) {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  s.reporter = std::move(reporter);
}

void run_guarded(const std::string& thread_name, const std::function<void()>& fn) noexcept {
  try {
    fn();
  } catch (...) {
    try {
      ThreadErrorReporter reporter;
      {
        auto& s = slot();
        std::lock_guard lock(s.mutex);
        reporter = s.reporter;
      }
      if (reporter) reporter(thread_name, std::current_exception());
    } catch (...) {
      // The reporter itself failed; nothing is left to tell.
    }
  }
}

void name_this_thread(const std::string& name) noexcept {
  std::string cut = name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace orvik::live

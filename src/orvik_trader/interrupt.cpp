#include "orvik_trader/interrupt.h"

#include <atomic>
#include <csignal>

#include <algorithm>
#include <chrono>

#include "orvik_trader/clock.h"

namespace orvik {
namespace {

std::atomic<bool> requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler may only touch a lock-free flag");

extern "C" void on_stop_signal(int) { requested.store(true); }

}  // namespace

void install_interrupt_handlers() noexcept {
  std::signal(SIGINT, on_stop_signal);
  std::signal(SIGTERM, on_stop_signal);
}

bool interrupt_requested() noexcept { return requested.load(); }

void raise_if_interrupted() {
  if (requested.load()) throw Interrupted();
}

void sleep_or_raise(Clock& clock, double seconds) {
  raise_if_interrupted();
  if (dynamic_cast<RealClock*>(&clock) != nullptr) {
    // A signal does not cut a real sleep short (the library resumes it), so the request is
    // looked at in short pieces: the investor's Stop takes effect within a fraction of a
    // second instead of at the end of a minute-long slice.
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(Seconds(std::max(0.0, seconds)));
    for (auto now = std::chrono::steady_clock::now(); now < until && !requested.load();
         now = std::chrono::steady_clock::now())
      clock.sleep(std::min<Seconds>(until - now, Seconds(STOP_POLL_SECONDS)));
  } else {
    // A clock whose time moves only when told sleeps the slice at once.
    clock.sleep(Seconds(seconds));
  }
  raise_if_interrupted();
}

void request_interrupt() noexcept { requested.store(true); }
void clear_interrupt() noexcept { requested.store(false); }

}  // namespace orvik

#include "orvik_trader/interrupt.h"

#include <atomic>
#include <csignal>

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

void request_interrupt() noexcept { requested.store(true); }
void clear_interrupt() noexcept { requested.store(false); }

}  // namespace orvik

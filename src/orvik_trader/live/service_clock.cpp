/*
 * Keeps one process-wide clock pointer and formats its time as Eastern text.
 */
#include "orvik_trader/live/service_clock.h"

#include <atomic>

namespace orvik::live {
namespace {
// Atomic, so one thread may swap the clock while others read it; the pointer does not own the
// clock.
std::atomic<Clock*> g_clock{nullptr};
}

Clock& service_clock() {
  Clock* c = g_clock.load();
  return c ? *c : real_clock();
}

void set_service_clock(Clock* clock) { g_clock.store(clock); }

std::string et_now_iso() { return iso_eastern(service_clock().utc_now(), true); }

std::string et_now_iso_seconds() {
  // Floored, not rounded, so the text never runs ahead of the clock.
  return iso_eastern(std::chrono::floor<std::chrono::seconds>(service_clock().utc_now()), false);
}

std::string et_stamp(SysTime t) {
  auto local = to_eastern(std::chrono::floor<std::chrono::seconds>(t)).get_local_time();
  return date::format("%Y-%m-%d %H:%M:%S", std::chrono::floor<std::chrono::seconds>(local)) + " ET";
}

std::string et_stamp() { return et_stamp(service_clock().utc_now()); }

}  // namespace orvik::live

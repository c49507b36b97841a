#pragma once
// Shared helpers of the gateway's sources (not part of its interface).
#include <algorithm>
#include <chrono>
#include <string>

#include "orvik_trader/broker/ibkr.h"

namespace orvik::broker::detail {

// The text of an API amount; "" when unset.
inline std::string amount_text(const tws::OptDecimal& d) { return d ? d->to_string() : std::string(); }

using SteadyTime = std::chrono::steady_clock::time_point;

// A real-time deadline for a socket wait.
inline SteadyTime deadline_after(double seconds) {
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

// The failure of a read whose wait ended without the answer: a session that is gone is
// said as such, never as a time-out. what: "positions from IBKR".
inline std::string read_failure_text(bool session_gone, const std::string& what) {
  if (session_gone) {
    return "The TWS session is gone (the connection is closed); " + what +
           " cannot be read until the gateway reconnects.";
  }
  return "Timed out waiting for " + what + ".";
}

// Python's str() of a boolean, as the report's flag fields carry it.
inline std::string bool_text(bool b) { return b ? "True" : "False"; }

}  // namespace orvik::broker::detail

namespace orvik::broker {

// Looks in steps of at most 0.1 s, so a session that closed ends the wait at once.
template <class Pred>
bool IBKRApp::wait_locked(std::unique_lock<std::mutex>& lock, double seconds, Pred pred) {
  const auto deadline = detail::deadline_after(seconds > 0 ? seconds : 0.0);
  while (!pred()) {
    if (session_gone_locked()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    cv_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(100)));
  }
  return true;
}

}  // namespace orvik::broker

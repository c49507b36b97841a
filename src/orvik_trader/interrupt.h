#pragma once
// Ctrl-C, or the window stopping the runner: the request is noted by the signal handler and
// acted on at the next slice of a wait, where Interrupted unwinds to the runner's loop.
//
// Interrupted is deliberately not a std::exception: every phase that reports and
// passes over its own failures catches std::exception, and none of them may swallow the
// investor's stop.
namespace orvik {

class Clock;

struct Interrupted {
  const char* what() const noexcept { return "stopped by user"; }
};

// SIGINT and SIGTERM set the request (the handler does nothing else).
void install_interrupt_handlers() noexcept;
bool interrupt_requested() noexcept;
// Throws Interrupted when a stop was asked for.
void raise_if_interrupted();
// One slice of a wait between phases: raises a stop asked for before or during the sleep.
// On the real clock the sleep ends within STOP_POLL of the request; any other clock sleeps
// the slice as it always does.
void sleep_or_raise(Clock& clock, double seconds);
inline constexpr double STOP_POLL_SECONDS = 0.1;
// Tests: ask for a stop, or forget one.
void request_interrupt() noexcept;
void clear_interrupt() noexcept;

}  // namespace orvik

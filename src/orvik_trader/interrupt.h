#pragma once
// Ctrl-C, or the window stopping the runner: the request is noted by the signal handler and
// acted on at the next slice of a wait, where Interrupted unwinds to the runner's loop.
//
// Interrupted is deliberately not a std::exception: every phase that reports and
// passes over its own failures catches std::exception, and none of them may swallow the
// investor's stop.
namespace orvik {

struct Interrupted {
  const char* what() const noexcept { return "stopped by user"; }
};

// SIGINT and SIGTERM set the request (the handler does nothing else).
void install_interrupt_handlers() noexcept;
bool interrupt_requested() noexcept;
// Throws Interrupted when a stop was asked for.
void raise_if_interrupted();
// Tests: ask for a stop, or forget one.
void request_interrupt() noexcept;
void clear_interrupt() noexcept;

}  // namespace orvik

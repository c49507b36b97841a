#pragma once
// A long-running child program of a session (the zone builder, the local weekly builder)
// whose output is relayed line by line as it comes, on the caller's thread, with a limit
// past which the child and its whole process group are killed.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "orvik_trader/platform/platform.h"

namespace orvik::live {

struct RelayedChildResult {
  int exit_code = -1;  // exit status, or -signal when killed
  bool timed_out = false;
};

// Runs the argument list (never a shell line), hands every line of standard output and
// standard error, in the order they arrive, to `on_line` on the calling thread, and returns
// when the child has ended or was killed at `limit`. Throws Error "OSError" when the
// program cannot be started.
RelayedChildResult run_child_relaying_lines(const std::vector<std::string>& argv,
                                            const platform::ChildOptions& options,
                                            std::chrono::milliseconds limit,
                                            const std::function<void(const std::string& line)>& on_line);

}  // namespace orvik::live

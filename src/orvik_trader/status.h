#pragma once
// Every long operation reports progress through one line of text at a time.
#include <functional>
#include <string_view>

namespace orvik {

using Status = std::function<void(std::string_view)>;

// Calls the status callback when one is given; a callback that throws is not the caller's problem.
void say(const Status& status, std::string_view line) noexcept;

// A line that code without a status callback must still show (a "!!!" guard, a WARNING):
// through the program's own status line once it has set one (with its time stamp, into its
// daily log), else on standard error. Never throws.
void notice(std::string_view line) noexcept;
// Sets where notices go (an empty sink: standard error); returns the one it replaces.
Status set_notice_sink(Status sink);

}  // namespace orvik

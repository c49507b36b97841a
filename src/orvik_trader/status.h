#pragma once
// Every long operation reports progress through one line of text at a time.
#include <functional>
#include <string_view>

namespace orvik {

using Status = std::function<void(std::string_view)>;

// Calls the status callback when one is given; a callback that throws is not the caller's problem.
void say(const Status& status, std::string_view line) noexcept;

}  // namespace orvik

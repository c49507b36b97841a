#include "orvik_trader/status.h"

namespace orvik {

void say(const Status& status, std::string_view line) noexcept {
  if (!status) return;
  try {
    status(line);
  } catch (...) {
    // A status sink that fails must not turn progress reporting into a failure.
  }
}

}  // namespace orvik

#include "orvik_trader/platform/platform.h"

namespace orvik::platform {

// The desktop platform's sleep block has no counterpart here; the request is only logged
// so the cycle's log reads the same on every platform.
KeepAwake::KeepAwake(std::function<void(const std::string&)> log) {
  if (log) log("keep-awake requested (no-op on this platform)");
}

KeepAwake::~KeepAwake() = default;

}  // namespace orvik::platform

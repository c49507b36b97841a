#include <sys/utsname.h>

#include "orvik_trader/platform/platform.h"

namespace orvik::platform {

std::string platform_text() {
  struct utsname name {};
  if (::uname(&name) != 0) return "unknown";
  return std::string(name.sysname) + "-" + name.release + "-" + name.machine;
}

}  // namespace orvik::platform

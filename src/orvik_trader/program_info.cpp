#include "orvik_trader/program_info.h"

#include <fmt/format.h>

#include "orvik_trader/paths.h"
#include "orvik_trader/text.h"

namespace orvik {

std::string program_version_text(std::string_view program) {
  const std::string commit = build_value("GIT_COMMIT");
  return fmt::format("{} {} (built {}, revision {})", program, program_version(), build_value("BUILT_AT"),
                     commit.substr(0, 12));
}

std::string usage_error_line(std::string_view program, std::string_view what) {
  std::string one_line;
  for (const char c : trim(what)) {
    if (c == '\n' || c == '\r') {
      if (!one_line.empty() && one_line.back() != ' ') one_line += "; ";
    } else {
      one_line += c;
    }
  }
  return fmt::format("{}: error: {} -- see --help", program, one_line);
}

}  // namespace orvik

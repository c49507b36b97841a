#pragma once
// What every program says about itself on its command line: its version line and the one
// line of a usage error.
#include <string>
#include <string_view>

namespace orvik {

// "OrvikTraderRun 0.2.10 (built 2026-03-02T14:05:00.000000+00:00, revision 16c9723d4de7)".
std::string program_version_text(std::string_view program);

// "OrvikTraderRun: error: <what was wrong> -- see --help", on one line whatever `what` holds.
std::string usage_error_line(std::string_view program, std::string_view what);

}  // namespace orvik

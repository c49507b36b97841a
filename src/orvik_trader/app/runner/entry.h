#pragma once
// The runner program's entry point.
#include <iosfwd>
#include <string>
#include <vector>

namespace orvik::app::runner {

// Parses the command line (the help exits 0, a usage error 2). The commands themselves are
// not part of this build yet: a line that parses is told so on `err` and exits 1, having
// run nothing.
int runner_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace orvik::app::runner

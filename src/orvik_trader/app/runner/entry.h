#pragma once
// The runner program's entry point.
#include <iosfwd>
#include <string>
#include <vector>

namespace orvik::app::runner {

// Parses the command line (the help exits 0, a usage error 2) and runs what it asks for.
// An unhandled failure is written to the runner's daily log as a crash record and gives 1.
// Before the code is returned, pending alert e-mails get up to 45 s to leave (not after
// --acknowledge-live-risk, which ends at once).
int runner_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace orvik::app::runner

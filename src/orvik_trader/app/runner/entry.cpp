#include "orvik_trader/app/runner/entry.h"

#include <ostream>
#include <variant>

#include "orvik_trader/app/runner/options.h"

namespace orvik::app::runner {

int runner_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  auto parsed = parse_args(args, out, err);
  if (const int* code = std::get_if<int>(&parsed)) return *code;
  err << PROGRAM_NAME << ": the options are valid, but the runner's commands are not built yet; nothing was run.\n";
  return 1;
}

}  // namespace orvik::app::runner

#include "orvik_trader/app/runner/entry.h"

#include <exception>
#include <ostream>
#include <variant>

#include "orvik_trader/app/runner/dispatch.h"
#include "orvik_trader/app/runner/options.h"
#include "orvik_trader/app/support_logs.h"
#include "orvik_trader/error.h"
#include "orvik_trader/live/alerts/events.h"
#include "orvik_trader/live/alerts/senders.h"

namespace orvik::app::runner {
namespace {

constexpr double EXIT_MAIL_DRAIN_SECONDS = 45.0;

// The acknowledgment is the investor's own console session: nothing of it waits on mail.
bool ends_at_once(const RunnerOptions& o) { return o.acknowledge_live_risk && !o.diag && !o.support_bundle; }

}  // namespace

int runner_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  install_crash_hooks("runner");
  // A loop started with the PC (04:00 with the extended-hours monitor) usually comes up
  // before TWS: its connection failures are held back until TWS first answers or the grace
  // ends. The grace counts from here, the process's start.
  live::use_gateway_startup_grace();
  auto parsed = parse_args(args, out, err);
  if (const int* code = std::get_if<int>(&parsed)) return *code;
  RunnerOptions& options = std::get<RunnerOptions>(parsed);
  int code = 1;
  try {
    code = dispatch(options, out, err, real_clock());
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    log_exception("runner", failure, "the bot process stopped on an unhandled error", true);
    try {
      std::string cause = describe_once(failure);
      for (char& c : cause)
        if (c == '\n' || c == '\r') c = ' ';
      err << PROGRAM_NAME << " stopped: " << cause << " (details: " << daily_log_path("runner").string()
          << ")\n";
      err.flush();
    } catch (...) {
    }
    return 1;
  }
  if (!ends_at_once(options)) {
    try {
      live::flush_pending(EXIT_MAIL_DRAIN_SECONDS);
    } catch (...) {
    }
  }
  return code;
}

}  // namespace orvik::app::runner

#include "orvik_trader/app/runner/interval_stop_check.h"

#include <fmt/format.h>

#include "orvik_trader/broker/helpers.h"
#include "orvik_trader/live/v1_4/protection/stop_safety_check.h"
#include "orvik_trader/live/v1_4/state/events.h"

namespace orvik::app::runner {

namespace {

void report_failure(const std::exception& e, const live::V13Config& config, const Status& status, Clock& clock,
                    const ConnectionNotices& notices) {
  say(status, fmt::format("WARNING: stop check failed this interval ({}); retrying next interval \xe2\x80\x94 open "
                          "positions remain protected by their GTC stops.",
                          e.what()));
  bool connection = false;
  try {
    connection = broker::is_ibkr_connection_error(e);
  } catch (...) {
  }
  if (connection) {
    try {
      if (notices.lost) notices.lost(PERIODIC_STOP_CHECK_CONTEXT, e);
    } catch (...) {
    }
    return;
  }
  live::emit_event(config, clock, "risk_alert",
                   fmt::format("Stop check crashed ({}); retrying next interval \xe2\x80\x94 GTC stops still protect "
                               "open positions.",
                               e.what()));
}

}  // namespace

void _run_full_stop_check(const RunnerOptions& options, const live::V13Config& config, const BuildZone& build_zone,
                          const std::optional<Settings>& settings, const Status& status, Clock& clock,
                          const ConnectionNotices& notices, const live::BrokerFactory& make_broker) {
  try {
    live::StopCheckOptions check;
    check.make_broker = make_broker;
    live::run_stop_safety_check_v1_4(config, options.use_ibkr, options.send, settings ? &*settings : nullptr, status,
                                     build_zone, nullptr, clock, check);
  } catch (const std::exception& e) {
    report_failure(e, config, status, clock, notices);
    return;
  } catch (...) {
    report_failure(std::runtime_error("unknown failure"), config, status, clock, notices);
    return;
  }
  try {
    if (notices.ok) notices.ok(PERIODIC_STOP_CHECK_CONTEXT);
  } catch (...) {
  }
}

}  // namespace orvik::app::runner

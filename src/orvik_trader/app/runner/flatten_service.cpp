#include "orvik_trader/app/runner/flatten_service.h"

#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "orvik_trader/live/alerts/settings.h"
#include "orvik_trader/live/user_controls.h"
#include "orvik_trader/live/v1_4/state/events.h"

namespace orvik::app::runner {

namespace {

// Only the runner's main thread serves FLATTEN; the lock keeps a stray caller harmless.
struct FlattenMemory {
  std::mutex mutex;
  std::optional<double> last_attempt;  // monotonic seconds; none: no attempt yet
  std::optional<std::string> previewed_request;  // requested_at of the request last previewed
};
FlattenMemory& memory() {
  static FlattenMemory m;
  return m;
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

bool flatten_armed() {
  try {
    return live::user_controls::flatten_requested();
  } catch (...) {
    return false;  // a request that cannot be read sells nothing
  }
}

// The armed request's stamp, so a preview is announced once per request.
std::string request_stamp() {
  try {
    const json info = live::user_controls::flatten_request_info();
    const auto it = info.find("requested_at");
    if (it != info.end() && it->is_string()) return it->get<std::string>();
  } catch (...) {
  }
  return "";
}

constexpr int retry_minutes() { return static_cast<int>(FLATTEN_RETRY_SECS / 60.0); }

}  // namespace

std::string _flatten_report_text(const live::FlattenResult& result, std::string_view account, bool what_if) {
  std::vector<std::string> lines{"Account " + std::string(account)};
  if (what_if) {
    lines.emplace_back("FLATTEN ran in WHAT-IF mode (\"SEND orders\" is unchecked in Orvik Trader), so NOTHING was sold.");
    lines.push_back(result.note);
  } else {
    if (!result.sold.empty()) lines.push_back("SOLD at market: " + joined(result.sold, ", "));
    if (!result.closed_already.empty())
      lines.push_back("Already flat (stop had filled): " + joined(result.closed_already, ", "));
    if (!result.deferred.empty())
      lines.push_back(
          "NOT sold / partly sold \xe2\x80\x94 the bot could not confirm a stop was cancelled or the sell did not fill: " +
          joined(result.deferred, "; ") +
          ". These positions KEEP a protective stop. Press FLATTEN again during market hours, or close them yourself "
          "in TWS.");
    if (!result.failed.empty())
      lines.push_back("FAILED: " + joined(result.failed, "; ") + ". Check TWS for these symbols.");
    if (!result.unmanaged.empty())
      lines.push_back("Positions the bot does not manage (NOT touched): " + joined(result.unmanaged, ", ") +
                      ". Close them yourself in TWS if you want a fully flat account.");
    if (result.buys_cancelled > 0)
      lines.push_back(fmt::format("Cancelled {} pending buy order(s).", result.buys_cancelled));
    if (result.sold.empty() && result.closed_already.empty() && result.deferred.empty() && result.failed.empty() &&
        result.unmanaged.empty())
      lines.emplace_back("There were no open positions to close.");
  }
  lines.emplace_back("");
  lines.emplace_back(
      "New entries are now STOPPED. The bot keeps running and will not buy anything until you press RESUME TRADING in "
      "Orvik Trader.");
  return joined(lines, "\n");
}

bool _service_user_flatten(const RunnerOptions& options, const live::V13Config& config,
                           const std::optional<Settings>& settings, const Status& status, std::string_view context,
                           Clock& clock) {
  try {
    if (!flatten_armed()) return false;
    if (!live::flatten_is_executable_now(clock).may_run) return false;
    {
      FlattenMemory& m = memory();
      std::lock_guard<std::mutex> lock(m.mutex);
      const double now = clock.monotonic();
      if (m.last_attempt && now - *m.last_attempt < FLATTEN_RETRY_SECS) return false;
      m.last_attempt = now;
    }
    const std::string account = live::resolve_account();
    say(status, fmt::format("V1.4 {}: user FLATTEN is armed and the market is open \xe2\x80\x94 closing every managed "
                            "position at market NOW.",
                            context));
    const bool transmit = options.send && options.use_ibkr;

    live::FlattenOptions run;
    run.settings = settings;
    run.transmit = transmit;
    run.say = status;
    run.context = std::string(live::FLATTEN_DEFAULT_CONTEXT);
    run.clock = &clock;
    live::FlattenResult result;
    try {
      result = live::flatten_all_positions_v1_4(config, run);
    } catch (const std::exception& e) {
      say(status, fmt::format("V1.4 {}: FLATTEN attempt failed before it could run ({}); it stays armed and is retried "
                              "in {} min. Every position keeps its protective stop.",
                              context, e.what(), retry_minutes()));
      live::emit_event(config, clock, "risk_alert",
                       fmt::format("FLATTEN could not run ({}). Nothing was sold; every open position still has its "
                                   "stop. The bot retries in {} minutes. If TWS is not running or not logged in, "
                                   "start it and log in \xe2\x80\x94 that is the usual cause.",
                                   e.what(), retry_minutes()),
                       json{{"alert_level", "important"}});
      return true;
    }

    if (!transmit) {
      // A preview sold nothing: the request stays armed for a run that sends orders, and
      // the next preview waits out the retry spacing like any attempt.
      say(status, fmt::format("V1.4 {}: FLATTEN ran in WHAT-IF mode ({}); nothing was sold, still armed.", context,
                              result.note));
      const std::string stamp = request_stamp();
      bool announce = false;
      {
        FlattenMemory& m = memory();
        std::lock_guard<std::mutex> lock(m.mutex);
        if (m.previewed_request != stamp) {
          m.previewed_request = stamp;
          announce = true;
        }
      }
      if (announce) {
        live::emit_event(config, clock, "risk_alert",
                         "FLATTEN preview only \xe2\x80\x94 NOTHING was sold and FLATTEN stays armed; it sells for real "
                         "once \"SEND orders\" is checked in Orvik Trader.\n" +
                             _flatten_report_text(result, account, true),
                         json{{"alert_level", "important"}});
      }
      return true;
    }

    if (result.executed) {
      live::user_controls::clear_flatten(result.to_json());
      {
        FlattenMemory& m = memory();
        std::lock_guard<std::mutex> lock(m.mutex);
        m.last_attempt.reset();
      }
      live::emit_event(config, clock, "risk_alert", "FLATTEN done \xe2\x80\x94 " + _flatten_report_text(result, account, false),
                       json{{"alert_level", "important"}});
      return true;
    }

    say(status, fmt::format("V1.4 {}: FLATTEN not executed ({}); still armed.", context, result.note));
    return true;
  } catch (const std::exception& e) {
    say(status, fmt::format("V1.4 {}: user-control check failed ({}); continuing.", context, e.what()));
  } catch (...) {
    say(status, fmt::format("V1.4 {}: user-control check failed (unknown failure); continuing.", context));
  }
  return true;
}

void _clear_flatten_retry_timer() noexcept {
  FlattenMemory& m = memory();
  std::lock_guard<std::mutex> lock(m.mutex);
  m.last_attempt.reset();
}

void reset_flatten_service_memory_for_tests() {
  FlattenMemory& m = memory();
  std::lock_guard<std::mutex> lock(m.mutex);
  m.last_attempt.reset();
  m.previewed_request.reset();
}

}  // namespace orvik::app::runner

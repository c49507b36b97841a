#include "orvik_trader/app/runner/session_helpers.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "orvik_trader/interrupt.h"
#include "orvik_trader/broker/helpers.h"
#include "orvik_trader/broker/ibkr.h"
#include "orvik_trader/error.h"
#include "orvik_trader/files.h"
#include "orvik_trader/json_io.h"
#include "orvik_trader/live/alerts/settings.h"
#include "orvik_trader/live/v1_4/sessions/wakeup_plan.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "orvik_trader/live/v1_4_v2/eastern_clock.h"
#include "orvik_trader/platform/platform.h"
#include "orvik_trader/text.h"

namespace orvik::app::runner {

namespace {

// Ends the capture's own session however the capture ends.
struct DisconnectOnExit {
  broker::IBKRBroker& broker;
  ~DisconnectOnExit() {
    try {
      broker.disconnect();
    } catch (...) {
    }
  }
};

std::string capture_account(const Settings& settings, const Status& status, Clock& clock) {
  broker::IBKRBrokerOptions options;
  options.clock = &clock;
  broker::IBKRBroker broker(settings, options);
  DisconnectOnExit guard{broker};
  broker::connect_ibkr_or_raise(broker, settings, status, "V1.4 account-id capture");
  std::string account = settings.account ? ascii_upper(trim_view(*settings.account)) : "";
  if (account.empty()) account = trim(broker.managed_account());
  // The account list may arrive just after the session is up.
  const double until = clock.monotonic() + 2.0;
  while (account.empty() && clock.monotonic() < until) {
    clock.sleep(Seconds(0.1));
    account = trim(broker.managed_account());
  }
  if (account.empty()) {
    for (const AccountValue& row : broker.account_summary()) {
      if (!trim_view(row.account).empty()) {
        account = trim(row.account);
        break;
      }
    }
  }
  return account;
}

// The instant of a file's last write.
SysTime modified_at(const fs::path& file) {
  return std::chrono::time_point_cast<SysTime::duration>(std::chrono::file_clock::to_sys(fs::last_write_time(file)));
}

std::string build_stamp(const json& record) {
  for (const char* key : {"as_of", "built_at_et"}) {
    const auto it = record.find(key);
    if (it == record.end() || it->is_null()) continue;
    if (!it->is_string()) throw ValueError(fmt::format("{} is not a text", key));
    if (!it->get<std::string>().empty()) return it->get<std::string>();
  }
  throw ValueError("the build record has no as_of or built_at_et stamp");
}

}  // namespace

void _ensure_account_cached(const RunnerOptions& options, const std::optional<Settings>& settings,
                            const Status& status, Clock& clock) {
  if (!options.use_ibkr || !settings) return;
  try {
    if (options.send && settings->is_live()) settings->validate_for_order_transmission();
    if (!live::load_alert_config().transport_ready()) return;
    const std::string account = capture_account(*settings, status, clock);
    if (!account.empty()) {
      live::set_account(account);
      say(status, fmt::format("V1.4 alerts: IBKR account {} captured for e-mail subjects.", account));
    } else {
      say(status,
          "V1.4 alerts: could not read the IBKR account id yet; subjects show 'unknown' until the first account read.");
    }
  } catch (const std::exception& e) {
    say(status, fmt::format("V1.4 alerts: account-id capture skipped ({}).", e.what()));
  } catch (...) {
    say(status, "V1.4 alerts: account-id capture skipped (unknown failure).");
  }
}

bool weekly_materials_ready(const live::V13Config& config, Clock& clock, const std::string& weekly_build_time) {
  const live::V13Paths& paths = config.paths;
  fs::path checked = paths.week_dir / WEEKLY_BUILD_META_FILE;
  try {
    std::error_code ec;
    if (!fs::exists(paths.watchlist_path, ec) || !fs::exists(paths.zones_dir, ec)) return false;
    const EasternTime now = to_eastern(clock.utc_now());
    const live::Date friday = live::watchlist_source_friday(now, weekly_build_time);
    if (fs::exists(checked)) {
      const json record = parse_json(read_file_or_throw(checked));
      if (!record.is_object()) throw ValueError("the build record is not a JSON object");
      const std::string stamp = build_stamp(record);
      const std::optional<live::Date> built = parse_iso_date(std::string_view(stamp).substr(0, 10));
      if (!built) throw ValueError(fmt::format("stamp '{}' does not begin with a date YYYY-MM-DD", stamp));
      return date::sys_days(*built) >= date::sys_days(friday);
    }
    checked = paths.watchlist_path;
    const live::Date saturday{date::sys_days(friday) + date::days(1)};
    const SysTime due = from_eastern(date::local_seconds{date::local_days{saturday}} +
                                     std::chrono::seconds(live::parse_hhmm(weekly_build_time)));
    return modified_at(paths.watchlist_path) >= due;
  } catch (const std::exception& e) {
    try {
      live::emit_event(config, clock, "risk_alert",
                       fmt::format("weekly_materials_ready could not verify {} ({}); treating the week as NOT ready, "
                                   "so no new positions are opened until it can be verified (open positions keep "
                                   "their stops and are still managed). Confirm the active week's watchlist + 1d "
                                   "zones are present and current.",
                                   checked.filename().string(), e.what()),
                       json{{"week_dir", paths.week_dir.filename().string()}});
    } catch (...) {
    }
    // New entries must not ride on materials nobody could check.
    return false;
  }
}

void _set_sleep_block(bool active, const Status& status) noexcept {
  static std::mutex mutex;
  static std::optional<platform::KeepAwake> held;
  try {
    std::lock_guard<std::mutex> lock(mutex);
    if (active) {
      if (!held) held.emplace();
    } else {
      held.reset();
    }
  } catch (const std::exception& e) {
    say(status, fmt::format("V1.4 loop: sleep-block {} failed ({}); continuing.", active ? "set" : "release", e.what()));
  } catch (...) {
    say(status, fmt::format("V1.4 loop: sleep-block {} failed (unknown failure); continuing.", active ? "set" : "release"));
  }
}

void _sleep_until_dt(SysTime target, double heartbeat_seconds, const Status& status, std::string_view label,
                     Clock& clock) {
  const double slice = std::max(5.0, heartbeat_seconds);
  std::optional<double> last_said;
  while (true) {
    raise_if_interrupted();
    const double remaining = std::chrono::duration<double>(target - clock.utc_now()).count();
    if (remaining <= 0) return;
    const double mono = clock.monotonic();
    if (!last_said || mono - *last_said >= 300.0) {
      const auto wall = date::floor<std::chrono::minutes>(to_eastern(target).get_local_time());
      say(status, fmt::format("{}: sleeping until {} ET ({:.1f} h to go).", label, date::format("%Y-%m-%d %H:%M", wall),
                              remaining / 3600.0));
      last_said = mono;
    }
    sleep_or_raise(clock, std::max(1.0, std::min(slice, remaining)));
  }
}

}  // namespace orvik::app::runner

/*
 * Checks for a sync marker first and for a diverged user list second, and returns its inputs when
 * neither is found. Otherwise the merge runs, the marker goes, and the file time and configuration
 * are read again, in that order, so the result reflects what the merge left behind. Failures along
 * the way become status warnings and the old values stand in. The file time passed in decides
 * nothing here; it is only the fallback for the returned one.
 */
#include "orvik_trader/app/runner/watchlist_reconcile.h"

#include <string>

#include <fmt/format.h>

#include "orvik_trader/app/runner/config_builders.h"
#include "orvik_trader/live/v1_4/book/watchlist_merge.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "orvik_trader/live/v1_4/state/user_lists.h"

namespace orvik::app::runner {

std::optional<fs::file_time_type> user_watchlist_mtime(const RunnerOptions& options) {
  std::error_code ec;
  const fs::file_time_type t = fs::last_write_time(options.user_watchlist, ec);
  if (ec) return std::nullopt;
  return t;
}

std::pair<live::V13Config, std::optional<fs::file_time_type>> _reconcile_user_watchlist_if_changed(
    const RunnerOptions& options, const live::V13Config& config, const BuildZone& build_zone,
    const std::optional<Settings>& /*settings*/, const Status& status, std::optional<fs::file_time_type> last_mtime,
    Clock& clock) {
  try {
    fs::path marker;
    bool sync_requested = false;
    try {
      marker = live::sync_request_path(options.user_watchlist);
      std::error_code ec;
      sync_requested = fs::exists(marker, ec) && !ec;
    } catch (...) {
      sync_requested = false;
    }
    bool diverged = false;
    // A marker forces the merge even for an unchanged list, so the comparison is skipped. A failed
    // comparison counts as no change: the call then returns its inputs.
    if (!sync_requested) {
      try {
        diverged = live::user_watchlist_diverged(config, options.user_watchlist);
      } catch (const std::exception& e) {
        say(status, fmt::format("WARNING: could not compare UserWatchlist.txt: {}", e.what()));
      }
    }
    if (!sync_requested && !diverged) return {config, last_mtime};

    const std::string reason = sync_requested ? "Sync Now requested" : "UserWatchlist.txt changed";
    say(status, reason + " \xe2\x80\x94 reconciling active watchlist (add/remove + build zones).");
    live::emit_event(config, clock, "startup_step", reason + "; reconciling active watchlist");
    // Caught here rather than by the outer handler, so that a failed merge still reaches the
    // marker removal and the configuration rebuild.
    try {
      live::reconcile_user_watchlist(config, clock, options.user_watchlist, status, build_zone);
    } catch (const std::exception& e) {
      say(status, fmt::format("WARNING: user-watchlist reconcile failed ({}).", e.what()));
    } catch (...) {
      say(status, "WARNING: user-watchlist reconcile failed (unknown failure).");
    }
    // A marker left in place would start another merge on the next call. Removal errors are
    // swallowed, with just that effect.
    if (sync_requested) {
      std::error_code ec;
      fs::remove(marker, ec);
    }
    std::optional<fs::file_time_type> mtime = user_watchlist_mtime(options);
    if (!mtime) mtime = last_mtime;
    try {
      return {make_config(options), mtime};
    } catch (const std::exception& e) {
      say(status, fmt::format("WARNING: could not rebuild the config after the watchlist reconcile ({}); continuing "
                              "with the existing config \xe2\x80\x94 the next reconcile retries.",
                              e.what()));
    }
    return {config, mtime};
  } catch (const std::exception& e) {
    say(status, fmt::format("WARNING: user-watchlist reconcile failed ({}).", e.what()));
  } catch (...) {
    say(status, "WARNING: user-watchlist reconcile failed (unknown failure).");
  }
  return {config, last_mtime};
}

}  // namespace orvik::app::runner

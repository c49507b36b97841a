#pragma once
// Merges the investor's UserWatchlist.txt into the active week's watchlist: user picks are
// added (evicting the least important unheld bot pick), names the investor removed leave
// unless the strategy's own selection supports them (an open position always stays
// managed), zones are built for names that lack them, freed slots are refilled with the
// next eligible bot picks, the list is written in conviction order, zone folders of dropped
// names are deleted and the applied user list is recorded.
//
// Every ticker from the investor's file or the bundle's tables is checked with
// is_valid_ticker before it names a path, and a zone folder is deleted only when it lies
// inside the zones folder. The applied record is written atomically.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "orvik_trader/clock.h"
#include "orvik_trader/live/v1_4/state/records.h"
#include "orvik_trader/status.h"

namespace orvik::live {

inline constexpr std::int64_t UNRANKED_PICK = 1000000;

struct UserWatchlistDiff {
  std::vector<std::string> final_watchlist, to_add, to_remove, evicted;
  bool changed = false;
  bool operator==(const UserWatchlistDiff&) const = default;
};

struct UserWatchlistReconcileResult {
  UserWatchlistDiff diff;
  std::vector<std::string> zones_built;
  std::vector<std::string> closed;  // always empty: a merge closes no position
  std::vector<std::string> zones_deleted;
  bool applied = false;
  std::vector<std::string> backfilled;
};

using WatchlistZoneBuild = std::function<bool(const std::string& ticker)>;

std::optional<std::filesystem::path> _latest_active_watchlist_csv(const std::filesystem::path& week_dir);
// (build-time user picks, bot-supported names).
std::pair<std::set<std::string>, std::set<std::string>> _watchlist_provenance(const V13Config& config, Clock& clock,
                                                                              std::size_t max_watchlist);
std::map<std::string, double> _evidence_rs_trend_scores(const std::filesystem::path& folder);
std::vector<std::string> _rs_filtered_backfill_candidates(const std::filesystem::path& folder,
                                                          const std::set<std::string>& exclude, std::int64_t needed,
                                                          Clock& clock);
double _user_pick_momentum_return(const V13Config& config, const std::string& symbol, std::size_t lookback = 64);
std::vector<std::string> _user_pick_priority_order(const V13Config& config, const std::vector<std::string>& names);

UserWatchlistDiff diff_user_watchlist(const std::vector<std::string>& current_user,
                                      const std::vector<std::string>& active, const std::vector<std::string>& prev_user,
                                      const std::set<std::string>& held,
                                      const std::set<std::string>& algo_eligible = {},
                                      std::size_t max_watchlist = DEFAULT_MAX_WATCHLIST);

bool user_watchlist_diverged(const V13Config& config, const std::filesystem::path& user_watchlist_path);
bool apply_conviction_watchlist_order(const V13Config& config, Clock& clock,
                                      const std::optional<std::filesystem::path>& user_watchlist_path);

UserWatchlistReconcileResult reconcile_user_watchlist(const V13Config& config, Clock& clock,
                                                      const std::optional<std::filesystem::path>& user_watchlist_path,
                                                      const Status& say, const WatchlistZoneBuild& build_zone = {},
                                                      std::size_t max_watchlist = DEFAULT_MAX_WATCHLIST);

}  // namespace orvik::live

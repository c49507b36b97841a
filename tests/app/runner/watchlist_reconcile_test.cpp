/*
 * Runs the user-watchlist reconcile step on a throwaway week folder and checks when it acts, what
 * it reports and which config it hands back. The fixture writes the active and the user list,
 * parses runner options from their paths and builds the expected config from those options. Status
 * lines and dispatched events are collected in two vectors that the tests search. The modification
 * time returned by one call goes into the next, which is how a handled change is told from a new
 * one.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "orvik_trader/app/runner/config_builders.h"
#include "orvik_trader/app/runner/watchlist_reconcile.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "orvik_trader/live/v1_4/state/user_lists.h"
#include "orvik_trader/materials/week_layout.h"
#include "support/data_folder.h"

namespace orvik::app::runner {
namespace {

using ::testing::HasSubstr;

class WatchlistReconcileTest : public test::DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    // The dispatcher is shared state outside the fixture and this lambda captures `this`, so
    // TearDown must clear it before the fixture is gone.
    live::set_event_dispatcher([this](std::string_view t, std::string_view m, const json&) {
      events.emplace_back(std::string(t) + ": " + std::string(m));
    });
    week = data() / "weeks" / "June 1, 2026 week V1.3";
    fs::create_directories(week / materials::ACTIVE_WATCHLIST_DIR);
    const fs::path active = week / materials::ACTIVE_WATCHLIST_DIR / "paper_trade_symbols_active_STRICT.txt";
    std::ofstream(active) << "AAPL\n";
    user_file = data() / "config" / "UserWatchlist.txt";
    fs::create_directories(user_file.parent_path());
    // Both lists hold the same single symbol, so the test turns on the file time, not on a
    // difference in content.
    std::ofstream(user_file) << "AAPL\n";
    std::ostringstream out, err;
    auto parsed = parse_args({"--week-dir", week.string(), "--watchlist", active.string(), "--user-watchlist",
                              user_file.string()},
                             out, err);
    ASSERT_TRUE(std::holds_alternative<RunnerOptions>(parsed)) << err.str();
    options = std::get<RunnerOptions>(parsed);
    config = make_config(options);
  }
  void TearDown() override {
    live::set_event_dispatcher({});
    DataFolderTest::TearDown();
  }
  std::pair<live::V13Config, std::optional<fs::file_time_type>> run(const live::V13Config& current,
                                                                    std::optional<fs::file_time_type> mtime) {
    // Only the config and the last seen file time vary between tests; the options, status sink and
    // fixed clock come from the fixture.
    return _reconcile_user_watchlist_if_changed(options, current, {}, std::nullopt, status, mtime, clock);
  }
  bool said(const std::string& part) const {
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

  fs::path week, user_file;
  RunnerOptions options;
  live::V13Config config;
  // 11:00 Eastern on Thursday, June 4, 2026, inside the week that the folder name gives.
  SimulatedClock clock{from_eastern(date::local_days{date::year{2026} / 6 / 4} + std::chrono::hours(11))};
  std::vector<std::string> lines, events;
  Status status = [this](std::string_view l) { lines.emplace_back(l); };
};

TEST_F(WatchlistReconcileTest, AChangedListIsReconciledOnceAndAFreshConfigComesBack) {
  live::V13Config stale = config;
  stale.limits.max_new_entries_per_day = 0;  // a clamp the caller applies again
  const auto [fresh, mtime] = run(stale, std::nullopt);
  EXPECT_TRUE(said("UserWatchlist.txt changed \xe2\x80\x94 reconciling active watchlist (add/remove + build zones)."));
  EXPECT_THAT(events, ::testing::Contains("startup_step: UserWatchlist.txt changed; reconciling active watchlist"));
  EXPECT_EQ(fresh, config);  // built afresh from the option record
  ASSERT_TRUE(mtime.has_value());
  EXPECT_EQ(*mtime, fs::last_write_time(user_file));

  // Applied now: the next round finds nothing to do and hands back what it was given.
  lines.clear();
  // Passes `stale` again, not `fresh`, so the check below shows that the caller's own config comes
  // back with its clamp still in place.
  const auto [same, same_mtime] = run(stale, mtime);
  EXPECT_EQ(same, stale);
  EXPECT_EQ(same_mtime, mtime);
  EXPECT_TRUE(lines.empty());
}

TEST_F(WatchlistReconcileTest, ASyncRequestIsRemovedAlsoWhenTheReconcileFails) {
  const fs::path marker = live::sync_request_path(user_file);
  std::ofstream(marker) << "sync\n";
  // A user list that cannot be read fails the reconcile.
  fs::remove(user_file);
  // A folder now stands at the list's path, so the path exists but cannot be read as a file.
  fs::create_directories(user_file);
  const auto last = std::optional<fs::file_time_type>(fs::file_time_type{});
  const auto [out, mtime] = run(config, last);
  EXPECT_TRUE(said("Sync Now requested \xe2\x80\x94 reconciling active watchlist (add/remove + build zones)."));
  EXPECT_TRUE(said("WARNING: user-watchlist reconcile failed ("));
  // The marker has to go even after a failure, or the same request would still be there in the
  // next round.
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(out, config);
}

}  // namespace
}  // namespace orvik::app::runner

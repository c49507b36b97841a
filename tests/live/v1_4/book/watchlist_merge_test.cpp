/*
 * Exercises the merge of a user's ticker file into the active watchlist, checking the resulting
 * list, the zone folders, the applied record and the reported lines and events. A test first
 * writes its inputs as files in a temporary week folder, then calls merge(), which runs
 * reconcile_user_watchlist on them, and then compares the returned result with what is on disk.
 * Removals are worked out against user_watchlist_applied.json, so a test that wants one has to
 * write that record, or a strict table to stand in for it, before merging. Reported lines and
 * events pile up in the fixture over several merges until a test clears them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "orvik_trader/files.h"
#include "orvik_trader/live/v1_4/state/config.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "orvik_trader/live/v1_4/state/state_files.h"
#include "orvik_trader/live/v1_4/state/user_lists.h"
#include "orvik_trader/live/v1_4/book/reconcile.h"
#include "orvik_trader/live/v1_4/book/watchlist_merge.h"
#include "orvik_trader/live/v1_4_base/price_files.h"
#include "orvik_trader/live/v1_4_base/zone_snapshot.h"
#include "orvik_trader/materials/week_layout.h"
#include "support/data_folder.h"
#include "support/temp_dir.h"

namespace orvik::live {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Numbering starts at 1, so names("B", 3) gives B1, B2, B3. Position matters to the callers: the
// later a name stands in the list, the sooner a user pick pushes it out.
std::vector<std::string> names(const std::string& prefix, int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

class WatchlistMerge : public test::DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    // The dispatcher outlives a single test and this lambda holds the fixture's address, so
    // TearDown has to replace it with an empty one before the fixture goes away.
    set_event_dispatcher([this](std::string_view t, std::string_view m, const json& p) {
      events.push_back({std::string(t), std::string(m), p});
    });
    week = data() / "week";
    // An ofstream does not create folders. Without this one, active() and strict_table() would
    // write nothing and report no error.
    fs::create_directories(week / materials::ACTIVE_WATCHLIST_DIR);
    config = make_v13_config(week, V1Limits{});
    config.paths.watchlist_path = week / materials::ACTIVE_WATCHLIST_DIR / "paper_trade_symbols_active_STRICT.txt";
    user_file = data() / "config" / "UserWatchlist.txt";
    fs::create_directories(user_file.parent_path());
  }
  void TearDown() override {
    set_event_dispatcher({});
    DataFolderTest::TearDown();
  }
  // Opening the stream truncates the file, so a call replaces the whole list. An empty argument
  // leaves an empty file, not a missing one.
  void active(const std::vector<std::string>& list) {
    std::string t;
    for (const auto& s : list) t += s + "\n";
    std::ofstream(config.paths.watchlist_path) << t;
  }
  void user(const std::string& text) { std::ofstream(user_file) << text; }
  // The file has a header and no zone rows, so the tests that use it depend on the file being
  // there and not on any zone in it.
  void zone(const std::string& t) {
    const fs::path p = daily_zones_path(config.paths.zones_dir, t);
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "as_of,zone_id,low,high\n";
  }
  // Loads, changes and saves the book, so repeated calls add up. The key is the symbol exactly as
  // passed, which lets a test store "BRK.B" or "brk/b" unnormalised.
  void hold(const std::string& symbol) {
    ManagedBook b = load_v13_state(config.paths.state_path, clock);
    V13ManagedPosition p;
    p.symbol = symbol;
    p.quantity = 10;
    b[symbol] = p;
    save_v13_state(config.paths.state_path, b, clock);
  }
  void strict_table(const std::string& csv) {
    std::ofstream(week / materials::ACTIVE_WATCHLIST_DIR / "paper_trade_watchlist_active_2026-06-01_STRICT.csv") << csv;
  }
  // With no argument the build callback is empty, so a test that needs zones has to supply them
  // with zone() or pass a builder. Lines are appended and not cleared, so a second call still sees
  // those of the first.
  UserWatchlistReconcileResult merge(const WatchlistZoneBuild& build = {}) {
    return reconcile_user_watchlist(config, clock, user_file, [this](std::string_view l) { lines.emplace_back(l); },
                                    build);
  }
  bool said(const std::string& part) const {
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  // Owns copies of the text because the dispatcher receives string views, which need not stay
  // valid after the call returns.
  struct Sent {
    std::string type, message;
    json payload;
  };
  // Eight in the morning Eastern time on Thursday 4 June 2026, three days after the date in the
  // names of the tables and evidence files the tests write.
  SimulatedClock clock{from_eastern(date::local_days{date::year{2026} / 6 / 4} + std::chrono::hours(8))};
  fs::path week, user_file;
  V13Config config;
  std::vector<std::string> lines;
  std::vector<Sent> events;
};

TEST(UserSymbols, CommasCommentsDotsAndRepeats) {
  test::TempDir tmp{"orvik-user"};
  std::ofstream(tmp.path() / "u.txt") << "aapl, msft\n# note\nbrk.b\nAAPL\n";
  // Order counts here: the second AAPL, equal to the first once upper-cased, is dropped and the
  // first keeps its place. The dot of brk.b becomes a hyphen, the form the watchlist uses.
  EXPECT_THAT(_load_user_symbols(tmp.path() / "u.txt"), ElementsAre("AAPL", "MSFT", "BRK-B"));
  EXPECT_TRUE(_load_user_symbols(tmp.path() / "missing.txt").empty());
  EXPECT_TRUE(_load_user_symbols(std::nullopt).empty());
}

TEST_F(WatchlistMerge, NoAppliedRecordMeansDivergedAndBuildTimePicksStandIn) {
  user("AAPL\n");
  EXPECT_TRUE(user_watchlist_diverged(config, user_file));
  // With no applied record, the priority column says which names were the user's. OLD is one,
  // fails the membership column and is missing from the user file, so it goes. B1 was not a user
  // pick and stays, behind AAPL.
  strict_table("ticker,user_watchlist_priority,v13_membership_pass\nOLD,true,false\nB1,false,true\n");
  active({"OLD", "B1"});
  zone("AAPL");
  const auto r = merge();
  EXPECT_THAT(r.diff.to_remove, ElementsAre("OLD"));
  EXPECT_THAT(load_watchlist(config.paths.watchlist_path), ElementsAre("AAPL", "B1"));
  EXPECT_FALSE(user_watchlist_diverged(config, user_file));
  const json applied = json::parse(read_file_or_throw(week / "user_watchlist_applied.json"));
  EXPECT_EQ(applied["user"], json::array({"AAPL"}));
}

// The cap is 15 names: 15 plus 2 picks makes 17, so two must go. They are taken from the end, B15
// before B14, while the picks go to the front in file order.
TEST_F(WatchlistMerge, TwoPicksOnAFullListEvictTheLastTwoBotPicks) {
  active(names("B", 15));
  user("A1\nA2\n");
  zone("A1");
  zone("A2");
  const auto r = merge();
  EXPECT_THAT(r.diff.to_add, ElementsAre("A1", "A2"));
  EXPECT_THAT(r.diff.evicted, ElementsAre("B15", "B14"));
  const auto list = load_watchlist(config.paths.watchlist_path);
  ASSERT_EQ(list.size(), 15u);
  EXPECT_EQ(list[0], "A1");
  EXPECT_EQ(list[1], "A2");
}

// With all 15 names held there is nothing to evict, so the cap gives way and the list becomes 15 +
// 1 = 16.
TEST_F(WatchlistMerge, AFullListOfHeldNamesGrowsToSixteen) {
  const auto held = names("H", 15);
  active(held);
  for (const auto& h : held) hold(h);
  user("NEW\n");
  zone("NEW");
  merge();
  EXPECT_EQ(load_watchlist(config.paths.watchlist_path).size(), 16u);
}

// The book keeps a class share as the investor or the broker wrote it ("BRK.B", "BRK B"),
// the list as "BRK-B": the held name is never the one evicted, neither for a user pick nor
// by the refill's swap for a better-ranked name.
TEST_F(WatchlistMerge, AHeldClassShareIsNeverEvictedWhateverFormTheBookKeeps) {
  for (const std::string held : {"BRK.B", "BRK B", "brk/b"}) {
    SCOPED_TRACE(held);
    // Without this the book would still hold the spelling of the round before, which could protect
    // BRK-B by itself and hide a failure of the spelling under test.
    fs::remove(config.paths.state_path);
    fs::remove(week / "user_watchlist_applied.json");
    lines.clear();
    hold(held);

    // The weakest slot of a full list, where a user pick evicts.
    std::vector<std::string> list = names("B", 14);
    list.push_back("BRK-B");
    active(list);
    user("A1\n");
    zone("A1");
    auto r = merge();
    EXPECT_THAT(r.diff.evicted, ElementsAre("B14"));
    EXPECT_FALSE(said("evicted least-important unheld name BRK-B"));
    EXPECT_THAT(load_watchlist(config.paths.watchlist_path), ::testing::Contains("BRK-B"));
    // The same slot when reconcile adopts a name onto the full list.
    EXPECT_EQ(apply_watchlist_eviction(list, "NEW", {held}).evicted, std::optional<std::string>("B14"));

    // The first unranked name, which the refill drops for a better-ranked one.
    list = {"BRK-B"};
    // Now BRK-B stands first and the list is full again with 1 + 14 names, so a better-ranked name
    // can enter only by a swap. The swap has to pass over BRK-B although it is first in line.
    for (const auto& n : names("B", 14)) list.push_back(n);
    active(list);
    user("");
    std::ofstream(week / materials::ACTIVE_WATCHLIST_DIR / "top50_estimate_evidence_2026-06-01.csv")
        << "ticker,rs_trend_score,rs_gate_pass\nE1,90,true\n";
    r = merge();
    // Left in place, the ranking would also feed the first merge of the next round, which is meant
    // to test eviction by a user pick alone.
    fs::remove(week / materials::ACTIVE_WATCHLIST_DIR / "top50_estimate_evidence_2026-06-01.csv");
    EXPECT_THAT(r.backfilled, ElementsAre("E1"));
    EXPECT_FALSE(said("dropped the weakest unheld name BRK-B"));
    EXPECT_THAT(load_watchlist(config.paths.watchlist_path), ::testing::Contains("BRK-B"));
  }
}

TEST_F(WatchlistMerge, ARemovedHeldUnsupportedNameLeavesKeepsItsPositionAndLosesItsZones) {
  active({"AAPL", "GONE"});
  hold("GONE");
  zone("GONE");
  zone("AAPL");
  // The record names both tickers and the user file will name AAPL alone, so the difference makes
  // GONE a removal. No strict table supports it, hence it leaves the list.
  std::ofstream(week / "user_watchlist_applied.json") << R"({"user": ["AAPL", "GONE"], "applied_at": "x"})";
  user("AAPL\n");
  const auto r = merge();
  EXPECT_THAT(r.diff.to_remove, ElementsAre("GONE"));
  EXPECT_THAT(r.zones_deleted, ElementsAre("GONE"));
  EXPECT_TRUE(r.closed.empty());
  EXPECT_FALSE(fs::exists(config.paths.zones_dir / "GONE"));
  EXPECT_TRUE(load_v13_state(config.paths.state_path, clock).count("GONE"));
  bool kept = false;
  // The payload is const here, and operator[] on a const json object must not be given a missing
  // key, so contains() has to come first.
  for (const auto& e : events) kept = kept || (e.payload.contains("kind") && e.payload["kind"] == "remove_keep_managed");
  EXPECT_TRUE(kept);
}

// KEEP is a removal by the record, but its membership column is true. It therefore stays with its
// zones and falls behind AAPL, which is still a user pick.
TEST_F(WatchlistMerge, ASupportedRemovalStaysWithTheDemotionLine) {
  strict_table("ticker,user_watchlist_priority,v13_membership_pass\nKEEP,true,true\n");
  active({"KEEP", "AAPL"});
  zone("KEEP");
  zone("AAPL");
  std::ofstream(week / "user_watchlist_applied.json") << R"({"user": ["KEEP", "AAPL"], "applied_at": "x"})";
  user("AAPL\n");
  const auto r = merge();
  EXPECT_TRUE(r.diff.to_remove.empty());
  EXPECT_TRUE(said("USER-WATCHLIST KEEP: removed from your list but still passes the bot's own selection"));
  EXPECT_THAT(load_watchlist(config.paths.watchlist_path), ElementsAre("AAPL", "KEEP"));
  EXPECT_TRUE(fs::exists(config.paths.zones_dir / "KEEP"));
}

TEST_F(WatchlistMerge, MissingZonesAreBuiltOnceAndABadTickerNamesNoPath) {
  active({});
  user("NEWCO\n../../x\n");
  std::vector<std::string> built;
  // The builder records its calls. Exactly one entry shows that NEWCO was not built twice and that
  // the malformed line was refused before a build was tried.
  const auto r = merge([&](const std::string& t) {
    built.push_back(t);
    return true;
  });
  EXPECT_THAT(built, ElementsAre("NEWCO"));
  EXPECT_THAT(r.zones_built, ElementsAre("NEWCO"));
  EXPECT_TRUE(said("not a valid ticker"));
  EXPECT_THAT(load_watchlist(config.paths.watchlist_path), ElementsAre("NEWCO"));
}

TEST_F(WatchlistMerge, AZoneFolderOutsideTheZonesFolderIsNeverDeleted) {
  // A symbolic link in the zones folder that points elsewhere: the merge must not follow it.
  const fs::path outside = data() / "precious";
  fs::create_directories(outside);
  std::ofstream(outside / "keep.txt") << "x";
  fs::create_directories(config.paths.zones_dir);
  fs::create_directory_symlink(outside, config.paths.zones_dir / "GONE");
  active({"GONE"});
  std::ofstream(week / "user_watchlist_applied.json") << R"({"user": ["GONE"], "applied_at": "x"})";
  user("");
  const auto r = merge();
  EXPECT_TRUE(r.zones_deleted.empty());
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
}

TEST_F(WatchlistMerge, RefillFromTheEvidenceRankingAndRestoreOnlyWhenBetter) {
  active(names("B", 13));
  // B13 has a row and so counts as ranked, though last. The size stays at the cap: 13 + 2 fills
  // makes 15, and E3 then comes in for one that goes out.
  std::ofstream(week / materials::ACTIVE_WATCHLIST_DIR / "top50_estimate_evidence_2026-06-01.csv")
      << "ticker,rs_trend_score,rs_gate_pass\nE1,90,true\nE2,80,true\nE3,70,true\nB13,10,true\n";
  user("");
  const auto r = merge();
  // Two slots free: E1 and E2 fill them; E3 (rank 2) is better than unranked B1..B12 and
  // replaces the weakest, the first unranked name in list order.
  EXPECT_THAT(r.backfilled, ElementsAre("E1", "E2", "E3"));
  const auto list = load_watchlist(config.paths.watchlist_path);
  EXPECT_EQ(list.size(), 15u);
  // Refilled names are not simply appended: E1 moves ahead of the names that were already there.
  EXPECT_EQ(list[0], "E1");
  bool restore = false;
  for (const auto& e : events) restore = restore || (e.payload.contains("kind") && e.payload["kind"] == "restore");
  EXPECT_TRUE(restore);
}

// GONE scores 95 against 90 for E1 and the list has room for both. Unless the refill skips names
// dropped in the same merge, GONE would come straight back with its zones already deleted.
TEST_F(WatchlistMerge, ANameDroppedInThisMergeIsNotRefilledEvenWhenItRanksFirst) {
  active({"AAPL", "GONE"});
  zone("AAPL");
  zone("GONE");
  std::ofstream(week / materials::ACTIVE_WATCHLIST_DIR / "top50_estimate_evidence_2026-06-01.csv")
      << "ticker,rs_trend_score,rs_gate_pass\nGONE,95,true\nE1,90,true\n";
  std::ofstream(week / "user_watchlist_applied.json") << R"({"user": ["AAPL", "GONE"], "applied_at": "x"})";
  user("AAPL\n");
  const auto r = merge();
  EXPECT_THAT(r.zones_deleted, ElementsAre("GONE"));
  EXPECT_THAT(r.backfilled, ElementsAre("E1"));
  EXPECT_THAT(load_watchlist(config.paths.watchlist_path), ElementsAre("AAPL", "E1"));
}

TEST_F(WatchlistMerge, ANameWithoutZonesIsNotCalledEntryEligibleAndJunkIsNotRecordedAsApplied) {
  active({});
  user("MISSING\n../../x\n");
  // A builder that fails does not keep the name off the list. MISSING is added and recorded as
  // applied, and the reported line has to say that it cannot be entered.
  merge([](const std::string&) { return false; });
  EXPECT_FALSE(said("added MISSING to the active watchlist (entry-eligible at 3:55)"));
  EXPECT_TRUE(said("USER-WATCHLIST: added MISSING to the active watchlist, but its 1d zones could not be built: NOT "
                   "entry-eligible"));
  const json applied = json::parse(read_file_or_throw(week / "user_watchlist_applied.json"));
  EXPECT_EQ(applied["user"], json::array({"MISSING"}));
  // The refused line is no change of the list: no reconcile is due for it.
  EXPECT_FALSE(user_watchlist_diverged(config, user_file));
}

TEST_F(WatchlistMerge, ASecondMergeWithoutChangeOnlyRewritesTheRecord) {
  active(names("B", 15));
  user("");
  // The first merge writes the record that the second compares with. Its lines are then cleared so
  // that said() sees those of the second merge alone.
  merge();
  lines.clear();
  const auto r = merge();
  EXPECT_FALSE(r.applied);
  EXPECT_TRUE(said("USER-WATCHLIST: active watchlist already matches UserWatchlist.txt (no add/remove)."));
}

}  // namespace
}  // namespace orvik::live

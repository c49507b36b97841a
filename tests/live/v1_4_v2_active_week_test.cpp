/*
 * Checks how the trading week's folder and its watchlist file are found. An explicit folder comes
 * first, then the folder named by a JSON pointer file, then the default week, whose V1.2 variant
 * is preferred when it exists. Each test builds its folders under the fixture's data folder.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "orvik_trader/live/v1_4_base/records.h"
#include "orvik_trader/live/v1_4_v2/active_week.h"
#include "support/data_folder.h"

namespace orvik::live {
namespace {

class ActiveWeek : public orvik::test::DataFolderTest {
 protected:
  void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  fs::path pointer() { return data() / "state" / "sivra_v1_2_active_week.json"; }
};

TEST_F(ActiveWeek, PointerToAnExistingFolder) {
  EXPECT_EQ(v12_pointer_path(), pointer());
  EXPECT_FALSE(read_active_week_dir().has_value());
  const fs::path week = data() / "weeks" / "June 1, 2026 week V1.3";
  fs::create_directories(week);
  put(pointer(), R"({"version": "V1.2", "week_dir": ")" + week.string() + R"("})");
  EXPECT_EQ(read_active_week_dir(), week);
  EXPECT_EQ(resolve_week_dir(), week);
  // An explicit folder overrides a valid pointer and is returned even though it does not exist.
  EXPECT_EQ(resolve_week_dir(data() / "elsewhere"), data() / "elsewhere");
}

TEST_F(ActiveWeek, FallsThroughToTheDefaultWeeks) {
  // The pointer parses, but its folder was never created, so it is ignored.
  put(pointer(), R"({"week_dir": ")" + (data() / "gone").string() + R"("})");
  EXPECT_FALSE(read_active_week_dir().has_value());
  EXPECT_EQ(resolve_week_dir(), data() / "weeks" / "May 25, 2026 week");
  fs::create_directories(data() / "weeks" / "May 25, 2026 week V1.2");
  EXPECT_EQ(resolve_week_dir(), data() / "weeks" / "May 25, 2026 week V1.2");
  // The plain default stays the same; choosing the V1.2 folder is the work of resolve_week_dir.
  EXPECT_EQ(default_week_dir(), data() / "weeks" / "May 25, 2026 week");
}

TEST_F(ActiveWeek, UnparsableOrEmptyPointersGiveNoneButOtherShapesFail) {
  put(pointer(), "{not json");
  EXPECT_FALSE(read_active_week_dir().has_value());
  put(pointer(), R"({"week_dir": ""})");
  EXPECT_FALSE(read_active_week_dir().has_value());
  // Valid JSON of the wrong shape throws instead of being ignored, as does a string holding the
  // byte 0xff, which is not valid UTF-8.
  put(pointer(), R"(["a"])");
  EXPECT_THROW(read_active_week_dir(), Error);
  put(pointer(), "{\"week_dir\": \"\xff\"}");
  EXPECT_THROW(read_active_week_dir(), Error);
}

TEST_F(ActiveWeek, LatestWatchlistFile) {
  const fs::path week = data() / "weeks" / "W";
  // With no file at all, the path of the expected active list is still returned, so callers must
  // handle its absence.
  EXPECT_EQ(latest_watchlist_path(week), week / "01_active_watchlist" / "paper_trade_symbols_active.txt");
  put(week / "Tickers.txt", "AAPL\n");
  EXPECT_EQ(latest_watchlist_path(week), week / "Tickers.txt");
  put(week / "01_active_watchlist" / "paper_trade_symbols_active_2026-06-02_to_2026-06-05_STRICT.txt", "A\n");
  put(week / "01_active_watchlist" / "paper_trade_symbols_active_2026-05-26_to_2026-05-29_STRICT.txt", "B\n");
  put(week / "01_active_watchlist" / "paper_trade_symbols_active_2026-06-09_to_2026-06-12.txt", "C\n");
  // A STRICT name beats the later 06-09 file without that suffix. Between the two STRICT files the
  // later dates win, although that file was written first.
  EXPECT_EQ(latest_watchlist_path(week),
            week / "01_active_watchlist" / "paper_trade_symbols_active_2026-06-02_to_2026-06-05_STRICT.txt");
}

}  // namespace
}  // namespace orvik::live

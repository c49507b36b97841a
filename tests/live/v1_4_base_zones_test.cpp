/*
 * Checks how support zones get from a CSV file to an entry decision. One group filters in-memory
 * tables by status and kind and picks the zone a daily candle reacted to, with its tie-breaks and
 * the looser proximity rule. The ZoneFiles tests write real CSV files into a temporary folder,
 * load the snapshot valid on a date, and compare the two latest snapshots of a symbol. Loading
 * throws on a missing file, while change detection reports it as a row.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "live/strategy_fixtures.h"
#include "orvik_trader/error.h"
#include "orvik_trader/live/v1_4_base/entry_zone.h"
#include "orvik_trader/live/v1_4_base/zone_snapshot.h"
#include "support/temp_dir.h"

namespace orvik::live {
namespace {

using test::candle;
using test::ymd;

const std::vector<std::string> COLUMNS = {"zone_id", "zone_type", "base_type", "status", "role", "low", "high",
                                          "center", "strength_score", "probability_score", "touch_count"};

// Rows must list their cells in the order of COLUMNS, since a cell is tied to its column by
// position alone.
ZoneTable table(std::vector<std::vector<std::string>> rows) { return ZoneTable{COLUMNS, std::move(rows)}; }

TEST(EligibleZones, StatusAndAnyTradableKind) {
  const ZoneTable t = table({
      {"Z1", "support", "", "Active", "", "1", "2", "1.5", "0.5", "0.5", "1"},
      {"Z2", "support", "", "weak", "support", "1", "2", "1.5", "0.5", "0.5", "1"},
      {"Z3", "resistance", "range_low", "flipped", "resistance", "1", "2", "1.5", "0.5", "0.5", "1"},
      {"Z4", "resistance", "", "active", "resistance", "1", "2", "1.5", "0.5", "0.5", "1"},
      {"Z5", "", "", "active", "SUPPORT", "1", "2", "1.5", "0.5", "0.5", "1"},
  });
  // Both an accepted status and one tradable kind are needed, with case ignored. Z1 qualifies by
  // zone_type although its role is blank, Z3 by the base_type range_low although it is a flipped
  // resistance, Z5 by role alone. Z2 fails on its weak status and Z4 has no tradable kind.
  const ZoneTable e = eligible_zones(t);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e.rows[0][0], "Z1");
  EXPECT_EQ(e.rows[1][0], "Z3");
  EXPECT_EQ(e.rows[2][0], "Z5");
  // Without a status column no zone can be judged, so the filter throws instead of returning an
  // empty table.
  ZoneTable without_status{{"zone_type", "role"}, {{"support", "support"}}};
  EXPECT_THROW(eligible_zones(without_status), Error);
}

TEST(SelectEntryZone, StrongestTouchedZone) {
  const DailyCandle c = candle("ABC", ymd(2026, 6, 1), "10.00", "10.40", "9.50", "10.20");
  const ZoneTable t = table({
      {"A", "support", "", "active", "support", "9.40", "9.80", "9.60", "0.7", "0.9", "5"},
      {"B", "support", "", "active", "support", "9.60", "10.00", "9.80", "0.9", "0.1", "1"},
      {"C", "support", "", "active", "support", "10.00", "10.30", "10.15", "0.99", "0.99", "9"},  // closed below high
  });
  // Both A and B are reached by the low of 9.50 and closed above at 10.20. B wins on strength, 0.9
  // against 0.7, even though A has the better probability and more touches. C is stronger still
  // but its high of 10.30 is above the close.
  const auto z = select_entry_zone(c, t);
  ASSERT_TRUE(z.has_value());
  EXPECT_EQ(z->zone_id, "B");
  EXPECT_DOUBLE_EQ(z->close_distance, std::fabs(10.20 - 9.80));
  // The computed distance is appended after the cells copied from the snapshot row.
  EXPECT_EQ(z->cells.back().first, "close_distance");
}

TEST(SelectEntryZone, TieBreaksAndMissingScoresLast) {
  const DailyCandle c = candle("ABC", ymd(2026, 6, 1), "10.00", "10.40", "9.50", "10.20");
  const ZoneTable t = table({
      {"NOSCORE", "support", "", "active", "support", "9.60", "10.00", "9.80", "", "0.9", "9"},
      {"FEW", "support", "", "active", "support", "9.60", "10.00", "9.80", "0.5", "0.5", "2"},
      {"FAR", "support", "", "active", "support", "9.60", "10.00", "9.00", "0.5", "0.5", "3"},
      {"NEAR", "support", "", "active", "support", "9.60", "10.00", "10.00", "0.5", "0.5", "3"},
      {"NEAR2", "support", "", "active", "support", "9.60", "10.00", "10.00", "0.5", "0.5", "3"},
  });
  // NOSCORE loses despite nine touches because a blank strength ranks below a known one. FEW drops
  // out with two touches against three. FAR's centre is 1.20 from the close and NEAR's 0.20; NEAR2
  // is identical to NEAR, so only row order separates them.
  const auto z = select_entry_zone(c, t);
  ASSERT_TRUE(z.has_value());
  EXPECT_EQ(z->zone_id, "NEAR");  // most touches, then nearest centre, then the snapshot's order
  EXPECT_EQ(z->touch_count, 3);
}

TEST(SelectEntryZone, ProximityOnlyForAStrongCandleAboveTheZone) {
  const DailyCandle c = candle("ABC", ymd(2026, 6, 1), "10.25", "10.60", "10.20", "10.55");
  ASSERT_TRUE(anticipatory_strength(c));
  const ZoneTable t = table({{"Z", "support", "", "active", "support", "9.70", "10.00", "9.85", "0.5", "0.5", ""}});
  // The candle's low of 10.20 never reaches the zone's high of 10.00, so with no proximity allowed
  // nothing is selected. The gap is about 2%, which an allowance of 0.03 covers.
  EXPECT_FALSE(select_entry_zone(c, t, 0.0).has_value());
  const auto z = select_entry_zone(c, t, 0.03);
  ASSERT_TRUE(z.has_value());
  // A blank touch count is read as 0 and does not disqualify the zone.
  EXPECT_EQ(z->touch_count, 0);
  // Swapping open and close makes the same range a falling candle. The next case has high equal to
  // low, so there is no range to measure strength against.
  EXPECT_FALSE(anticipatory_strength(candle("ABC", ymd(2026, 6, 1), "10.55", "10.60", "10.20", "10.25")));
  EXPECT_FALSE(anticipatory_strength(candle("ABC", ymd(2026, 6, 1), "10", "10", "10", "10")));
}

class ZoneFiles : public ::testing::Test {
 protected:
  // Replaces the symbol's whole file. The stream is a temporary that closes at the end of the
  // statement, so the text is on disk before a loader opens it.
  void write(std::string_view symbol, const std::string& body) {
    const fs::path p = daily_zones_path(dir_.path(), symbol);
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << "ticker,as_of,zone_id,zone_type,base_type,status,role,low,high,center,"
                                          "strength_score,probability_score,touch_count\n"
                                       << body;
  }
  orvik::test::TempDir dir_;
};

TEST_F(ZoneFiles, SnapshotOfTheLatestAsOfOnOrBefore) {
  write("BRK.B",
        "BRK.B,2026-05-22,Z1,support,,active,support,1,2,1.5,0.5,0.5,1\n"
        "BRK.B,2026-05-26,Z1,support,,active,support,1,2,1.5,0.5,0.5,1\n"
        "BRK.B,2026-05-26,Z2,support,,active,support,3,4,3.5,0.5,0.5,1\n");
  EXPECT_EQ(daily_zones_path(dir_.path(), "BRK.B"), dir_ / "BRK_B" / "BRK_B_balanced_1d_daily_zones.csv");
  // Dates before the first as_of give an empty table, not an error. 2026-05-25 still sees the
  // single row of 05-22, and 2026-06-01 sees only the two rows of 05-26: snapshots are not merged.
  EXPECT_TRUE(load_zone_snapshot(dir_.path(), "BRK.B", ymd(2026, 5, 21)).empty());
  EXPECT_EQ(load_zone_snapshot(dir_.path(), "BRK.B", ymd(2026, 5, 25)).size(), 1u);
  const ZoneTable latest = load_zone_snapshot(dir_.path(), "BRK.B", ymd(2026, 6, 1));
  ASSERT_EQ(latest.size(), 2u);
  EXPECT_EQ(latest.number(1, latest.require("low")), 3.0);
  try {
    load_zone_snapshot(dir_.path(), "MSFT", ymd(2026, 6, 1));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "FileNotFoundError");
    EXPECT_EQ(std::string(e.what()),
              "Missing zone file for MSFT: " + (dir_ / "MSFT" / "MSFT_balanced_1d_daily_zones.csv").string());
  }
}

TEST_F(ZoneFiles, MalformedZoneFilesFail) {
  // Each file breaks one field: the as_of date, then a price, then the touch count. All three are
  // caught while loading, before selection could use them.
  write("BAD", "BAD,someday,Z1,support,,active,support,1,2,1.5,0.5,0.5,1\n");
  EXPECT_THROW(load_zone_snapshot(dir_.path(), "BAD", ymd(2026, 6, 1)), ValueError);
  write("NUM", "NUM,2026-05-26,Z1,support,,active,support,one,2,1.5,0.5,0.5,1\n");
  EXPECT_THROW(load_zone_snapshot(dir_.path(), "NUM", ymd(2026, 6, 1)), ValueError);
  write("TCH", "TCH,2026-05-26,Z1,support,,active,support,1,2,1.5,0.5,0.5,many\n");
  EXPECT_THROW(load_zone_snapshot(dir_.path(), "TCH", ymd(2026, 6, 1)), ValueError);
}

// Flattens the rows to "type:zone " pairs, so one comparison checks the kinds of change, the zones
// and their order. Rows about the whole file have a blank zone and end in ": ".
std::string change_types(const std::vector<CsvRecord>& rows) {
  std::string out;
  for (const CsvRecord& r : rows) out += csv_value_text(r[1].second) + ":" + csv_value_text(r[2].second) + " ";
  return out;
}

TEST_F(ZoneFiles, ZoneChanges) {
  EXPECT_EQ(change_types(detect_zone_changes(dir_.path(), "NONE")), "missing_zone_file: ");
  write("ONE", "ONE,2026-05-26,Z1,support,,active,support,1,2,1.5,0.5,0.5,1\n");
  EXPECT_EQ(change_types(detect_zone_changes(dir_.path(), "ONE")), "insufficient_zone_history: ");
  // Strength moves from 0.5 to 0.7 and touches from 1 to 3, yet this is no change: scores alone do
  // not count. The row still carries the date of the earlier snapshot.
  write("SAME",
        "SAME,2026-05-22,Z1,support,,active,support,1,2,1.5,0.5,0.5,1\n"
        "SAME,2026-05-26,Z1,support,,active,support,1,2,1.5,0.7,0.5,3\n");
  const auto same = detect_zone_changes(dir_.path(), "SAME");
  EXPECT_EQ(change_types(same), "no_change: ");
  EXPECT_EQ(csv_value_text(same[0][3].second), "2026-05-22");
  write("MOVE",
        "MOVE,2026-05-22,Z1,support,,active,support,1,2,1.5,0.5,0.5,1\n"
        "MOVE,2026-05-22,Z2,support,,active,support,3,4,3.5,0.5,0.5,1\n"
        "MOVE,2026-05-26,Z2,resistance,,broken,resistance,3,4,3.5,0.5,0.5,1\n"
        "MOVE,2026-05-26,Z3,support,,active,support,5,6.25,5.5,0.5,0.5,1\n");
  const auto moved = detect_zone_changes(dir_.path(), "MOVE");
  // Additions come first, then removals, then changes. Z2 exists on both dates, so its differing
  // fields are joined into one text on a single row.
  EXPECT_EQ(change_types(moved), "new_zone:Z3 removed_zone:Z1 changed_zone:Z2 ");
  EXPECT_EQ(csv_value_text(moved[0][9].second), "6.25");
  EXPECT_EQ(csv_value_text(moved[2][10].second),
            "zone_type: support -> resistance; status: active -> broken; role: support -> resistance");
}

}  // namespace
}  // namespace orvik::live

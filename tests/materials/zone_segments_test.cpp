// Width cap, lifecycle segments, pruning and the chart script.
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "orvik_trader/materials/pine_script.h"
#include "orvik_trader/materials/symbol_names.h"
#include "orvik_trader/materials/zone_segments.h"
#include "orvik_trader/materials/zone_table.h"
#include "zone_fixtures.h"

namespace orvik::materials {
namespace {

using testing::day;

// Exercises the path from daily zone rows to a chart script: widths are capped around the centre,
// rows of one zone are merged into lifecycle segments, close segments are pruned by importance,
// and the survivors are rendered as Pine text. Two builders supply the input, one making a row for
// a given day and the other a segment directly, so pruning and script cases don't depend on
// segmentation. The last case covers the symbol spellings used for names and files.
ZoneRow row(std::string id, int d, double low, double high, std::string status = "active",
            std::string type = "support", double strength = 0.5) {
  ZoneRow r;
  r.ticker = "TEST";
  r.zone.as_of = day(d);
  r.zone.zone_id = std::move(id);
  r.zone.status = std::move(status);
  r.zone.zone_type = type;
  r.zone.base_type = type;
  r.zone.role = type.find("resistance") != std::string::npos ? "resistance" : "support";
  r.zone.strength_score = strength;
  r.zone.probability_score = strength / 2;
  r.zone.touch_count = d + 1;
  r.low = low;
  r.high = high;
  r.center = (low + high) / 2;
  return r;
}

// The first zone is 5 wide on a centre of 100, so it is cut to 2 % of the centre, 99 to 101. The
// second is 0.2 wide, under the cap, and keeps its bounds. With a centre of zero there is nothing
// to take a percentage of, so the width falls back to 0.01 and the percentage stays empty.
TEST(ZoneTable, WidthIsCappedAroundTheCentre) {
  ZoneHistoryRow wide;
  wide.price_low = 97.5;
  wide.price_high = 102.5;
  wide.price_mid = 100.0;
  ZoneHistoryRow narrow = wide;
  narrow.price_low = 99.9;
  narrow.price_high = 100.1;
  ZoneHistoryRow zero;
  zero.price_low = zero.price_high = zero.price_mid = 0.0;
  const auto rows = cap_zone_widths("X", {wide, narrow, zero});
  EXPECT_EQ(rows[0].low, 99.0);
  EXPECT_EQ(rows[0].high, 101.0);
  EXPECT_EQ(rows[0].width, 2.0);
  EXPECT_EQ(rows[0].width_pct, 0.02);
  EXPECT_EQ(rows[0].zone.price_low, 97.5);  // engine bounds kept
  EXPECT_EQ(rows[1].center, 100.0);
  EXPECT_NEAR(rows[1].width, 0.2, 1e-12);
  EXPECT_EQ(rows[2].width, 0.01);
  EXPECT_FALSE(rows[2].width_pct.has_value());
}

// Day 1 holds widths 1, 3 and 2, giving median 2, mean 2 and maximum 3. Z1's row from day 0 is 10
// wide and would shift all three figures if older days were counted.
TEST(ZoneTable, WidthSummaryUsesTheLatestDayOnly) {
  std::vector<ZoneRow> rows{row("Z1", 0, 90, 100), row("Z1", 1, 99, 100), row("Z2", 1, 100, 103),
                            row("Z3", 1, 100, 102)};
  // The row builder leaves both width fields unset, so they are filled here before the summary
  // reads them.
  for (ZoneRow& r : rows) {
    r.width = r.high - r.low;
    r.width_pct = r.width / 100.0;
  }
  const auto s = width_summary("TEST", rows, "balanced_unpruned");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->as_of, day(1));
  EXPECT_EQ(s->current_zone_count, 3u);
  EXPECT_EQ(s->median_width, 2.0);
  EXPECT_EQ(s->mean_width, 2.0);
  EXPECT_EQ(s->max_width, 3.0);
  EXPECT_EQ(s->median_width_pct, 0.02);
  EXPECT_FALSE(width_summary("TEST", {}, "x").has_value());
}

TEST(ZoneSegments, UnchangedZoneIsOneSegmentDespiteTinyDrift) {
  std::vector<ZoneRow> rows;
  // The low bound cycles through offsets of 0, 1e-7 and 2e-7, which must count as unchanged.
  for (int d = 0; d < 200; ++d) rows.push_back(row("Z0001", d, 99.0 + 1e-7 * (d % 3), 100.0));
  const auto segs = segment_lifecycle(rows);
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].start, day(0));
  EXPECT_EQ(segs[0].end, day(199));
  EXPECT_EQ(segs[0].low, 99.0);  // first day's bounds
  EXPECT_EQ(segs[0].touch_count, 200);  // last day's count
  EXPECT_TRUE(segs[0].is_current);
}

TEST(ZoneSegments, StatusTypeOrBoundChangesStartNewSegments) {
  // Z0002 comes first in the input although Z0001 sorts before it, so the expected order can't
  // come from input order. Day 2 changes status and type, and day 3 moves the low by only 0.0001,
  // which is already enough for a new segment.
  std::vector<ZoneRow> rows{row("Z0002", 0, 50, 51), row("Z0001", 0, 99, 100), row("Z0001", 1, 99, 100),
                            row("Z0001", 2, 99, 100, "weak", "weak_zone"), row("Z0001", 3, 99.0001, 100, "weak", "weak_zone")};
  const auto segs = segment_lifecycle(rows);
  ASSERT_EQ(segs.size(), 4u);
  // Sorted by start, zone id, end.
  EXPECT_EQ(segs[0].zone_id, "Z0001");
  EXPECT_EQ(segs[0].end, day(1));
  // Current means reaching the latest day in the input, here day 3; this segment stops at day 1.
  EXPECT_FALSE(segs[0].is_current);
  EXPECT_EQ(segs[1].zone_id, "Z0002");
  EXPECT_EQ(segs[2].status, "weak");
  EXPECT_EQ(segs[2].start, day(2));
  EXPECT_EQ(segs[3].start, day(3));
  EXPECT_TRUE(segs[3].is_current);
}

TEST(ZoneSegments, KeepsCurrentAndMostRecentInactive) {
  std::vector<ZoneRow> rows;
  // Each zone lives for a single day, so Z0 to Z5 have all ended by the time Z9 appears on day 9.
  // A limit of 2 applies to the ended ones alone: Z4 and Z5 stay beside the current Z9.
  for (int i = 0; i < 6; ++i) rows.push_back(row(fmt::format("Z{}", i), i, 10.0 * i, 10.0 * i + 1));
  rows.push_back(row("Z9", 9, 5, 6));
  const auto segs = segment_lifecycle(rows, 2);
  ASSERT_EQ(segs.size(), 3u);
  EXPECT_EQ(segs[0].zone_id, "Z4");
  EXPECT_EQ(segs[1].zone_id, "Z5");
  EXPECT_EQ(segs[2].zone_id, "Z9");
}

ZoneSegment seg(std::string id, double low, double high, bool current, double strength = 0.5,
                std::string status = "active") {
  ZoneSegment s;
  s.ticker = "TEST";
  s.zone_id = std::move(id);
  s.zone_type = "support";
  s.role = "support";
  s.status = std::move(status);
  s.low = low;
  s.high = high;
  s.is_current = current;
  s.strength = strength;
  // Every segment gets the same dates, so ranking tests turn on the other fields.
  s.start = s.end = day(0);
  return s;
}

TEST(ZonePruning, CloseSegmentsGiveWayToTheMoreImportant) {
  // Facing edges 1.9 % of the mean centre apart: the weaker goes.
  const double c = 100.0;
  // The centres are 99.5 and 102.4, mean 100.95, so the gap of 1.9 is about 1.88 %. B wins on
  // strength although it is listed second.
  const auto near = prune_segments({seg("A", c - 1.0, c, true, 0.4), seg("B", c + 1.9, c + 2.9, true, 0.6)});
  ASSERT_EQ(near.kept.size(), 1u);
  EXPECT_EQ(near.kept[0].zone_id, "B");
  ASSERT_EQ(near.audit.size(), 2u);
  // The audit lists the survivor ahead of the removed segment, whose reference names the zone that
  // displaced it.
  EXPECT_EQ(near.audit[0].prune_status, "kept");
  EXPECT_EQ(near.audit[1].prune_status, "removed_close_lt_2pct");
  EXPECT_EQ(near.audit[1].prune_reference, "B");
  // Exactly 2 % apart: both stay.
  const auto apart = prune_segments({seg("A", 98.0, 99.0, true), seg("B", 101.0, 102.0, true)});
  // Edges 99 and 101 leave a gap of 2 on a mean centre of 100; the limit is strict, so exactly
  // 0.02 passes.
  EXPECT_EQ(segment_gap_pct(apart.kept[0], apart.kept[1]), 0.02);
  EXPECT_EQ(apart.kept.size(), 2u);
}

TEST(ZonePruning, InactiveSegmentOfTheSameZoneIsRemoved) {
  const auto r = prune_segments({seg("Z1", 99, 100, false), seg("Z1", 99.2, 100.2, true)});
  ASSERT_EQ(r.kept.size(), 1u);
  // Both segments carry the id Z1, so only the current flag shows which one survived.
  EXPECT_TRUE(r.kept[0].is_current);
  EXPECT_EQ(r.audit.back().prune_reference, "Z1");
}

TEST(ZonePruning, LowPricesMeasureAgainstOne) {
  // Centres near 0.5: a gap of 0.015 is 1.5 % of 1.0 (it would be 3 % of 0.5).
  const auto r = prune_segments({seg("A", 0.40, 0.49, true), seg("B", 0.505, 0.6, true)});
  EXPECT_EQ(r.kept.size(), 1u);
  // Here the gap is 0.021, or 2.1 % of 1.0, just past the limit.
  const auto s = prune_segments({seg("A", 0.40, 0.49, true), seg("B", 0.511, 0.6, true)});
  EXPECT_EQ(s.kept.size(), 2u);
}

TEST(ZonePruning, ImportanceOrder) {
  // Current beats stronger inactive; active beats flipped at equal strength.
  auto r = prune_segments({seg("old", 99, 100, false, 0.9), seg("cur", 99, 100, true, 0.3)});
  EXPECT_EQ(r.kept[0].zone_id, "cur");
  r = prune_segments({seg("f", 99, 100, true, 0.5, "flipped"), seg("a", 99, 100, true, 0.5, "active")});
  EXPECT_EQ(r.kept[0].zone_id, "a");
  // Equal in everything but width: the narrower wins.
  r = prune_segments({seg("wide", 99, 101, true), seg("narrow", 99.5, 100.5, true)});
  EXPECT_EQ(r.kept[0].zone_id, "narrow");
}

TEST(PineScript, FillAndBorderCodes) {
  ZoneSegment s = seg("Z", 1, 2, true, 0.41);
  s.zone_type = "range_low";
  EXPECT_EQ(pine_fill_code(s), 3);  // weak support: strength under 0.42
  s.strength = 0.45;
  EXPECT_EQ(pine_fill_code(s), 2);
  s.strength = 0.5;
  // The boundary belongs to the stronger code: 0.5 gives 1, while 0.49 gives 2.
  EXPECT_EQ(pine_fill_code(s), 1);
  s.strength = 0.49;
  EXPECT_EQ(pine_fill_code(s), 2);
  s.zone_type = "breakout_zone";
  s.role = "resistance";
  // Strength is still 0.49, so the resistance role alone turns the fill from 2 into 5.
  EXPECT_EQ(pine_fill_code(s), 5);
  EXPECT_EQ(pine_border_code(s), 2);
  s.status = "broken";
  // Broken and weak statuses override the role and strength colours, which are unchanged here.
  EXPECT_EQ(pine_fill_code(s), 7);
  EXPECT_EQ(pine_border_code(s), 3);
  s.status = "weak";
  EXPECT_EQ(pine_fill_code(s), 6);
}

TEST(PineScript, HeaderCallsAndGroups) {
  std::vector<ZoneSegment> kept;
  // The 61 segments must fill exactly three guarded groups, as the checks for loaded3 and loaded4
  // show.
  for (int i = 0; i < 61; ++i) {
    ZoneSegment s = seg(fmt::format("Z{}", i), i, i + 0.5, i == 0, 0.61);
    s.start = day(i);
    s.end = day(i + 3);
    kept.push_back(s);
  }
  // Day 100 is 2024-04-10, the latest end of all, and so the date the header must report.
  kept[0].end = day(100);
  kept[1].zone_type = "say \"hi\"";
  const std::string script = pine_script("BF/b", kept);
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(script.rfind("//@version=6\nindicator(\"BF_B Balanced 1D Zones 2pct V1.2\", shorttitle=\"BF_BBal2V12\", overlay=true, max_boxes_count=500, max_labels_count=200)\n\n// Generated by Sivra V1.2 through 2024-04-10. ", 0), 0u);
  // A Pine var keeps its value from bar to bar, so the flag makes each group of calls run once.
  EXPECT_NE(script.find("\nvar bool loaded1 = false\nif not loaded1\n    loaded1 := true\n"), std::string::npos);
  EXPECT_NE(script.find("loaded3 := true"), std::string::npos);
  EXPECT_EQ(script.find("loaded4"), std::string::npos);
  EXPECT_NE(script.find("    addZone(timestamp(2024, 1, 1, 0, 0), timestamp(2024, 4, 10, 23, 59), 0.0000, 0.5000, 1, 1, true, \"Z0 support active str=0.61 2024-01-01 to current\")\n"), std::string::npos);
  // Double quotes would end the Pine string early, so they become single ones. Z1 isn't current
  // and shows its end date, where Z0 shows "current".
  EXPECT_NE(script.find("\"Z1 say 'hi' active str=0.61 2024-01-02 to 2024-01-05\""), std::string::npos);
  EXPECT_EQ(script.back(), '\n');
  EXPECT_NE(pine_script("AB", kept).find("shorttitle=\"ABBal2V12\""), std::string::npos);
}

TEST(SymbolNames, SafeAndFetchNames) {
  EXPECT_EQ(safe_name("brk.b"), "BRK_B");
  EXPECT_EQ(safe_name("BF/B"), "BF_B");
  // A run of other characters collapses into one underscore, so path separators and dots never
  // reach a file name.
  EXPECT_EQ(safe_name("A..//B"), "A_B");
  EXPECT_EQ(safe_name("../../etc"), "_ETC");
  EXPECT_EQ(yahoo_symbol("BRK.B"), "BRK-B");
  EXPECT_EQ(yahoo_symbol("BF/B"), "BF-B");
  EXPECT_EQ(price_file_name("BRK.B"), "BRK_B_5y_1d_yahoo.csv");
}

}  // namespace
}  // namespace orvik::materials

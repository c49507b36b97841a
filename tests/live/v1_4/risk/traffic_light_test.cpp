// The traffic light's colour bands, its reading from rows, the choice of rows, the stored
// reading's replacement rules and its age in sessions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "live/strategy_fixtures.h"
#include "live/v1_4/risk/qqq_rows_fixture.h"
#include "orvik_trader/files.h"
#include "orvik_trader/live/v1_4/risk/traffic_light.h"

namespace orvik::live {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::anchored_rows;
using testing::kSeasoning;

// Checks the light from a bare z value up to the reading a user is shown. Rows give a reading
// through qqq_traffic_light; resolve_qqq_traffic_light picks those rows from the files in the data
// and week folders and an optional candle. publish_qqq_traffic_light then stores the reading and
// announces it, and current_qqq_traffic_light weighs the stored one against a fresh one. The file
// tests share the fixture's config, events and lines, and the order of their writes and publishes
// matters.
TEST(TrafficLightColour, BandEdges) {
  struct Case {
    std::optional<double> z;
    const char* colour;
  };
  // Green means within 0.2 of -1, 0 or +1, edges included: 1.2 is green and 1.21 orange. Red
  // starts at 1.8 itself and has no upper end, and what lies between is orange. A missing z and a
  // NaN are both unknown, so neither can pass for a colour.
  const Case cases[] = {{1.8, "red"},     {1.79, "orange"}, {2.5, "red"},      {1.2, "green"},  {1.21, "orange"},
                        {0.8, "green"},   {0.79, "orange"}, {-0.2, "green"},   {0.2, "green"},  {0.21, "orange"},
                        {-1.2, "green"},  {-1.3, "orange"}, {-0.8, "green"},   {0.0, "green"},  {std::nullopt, "unknown"},
                        {std::nan(""), "unknown"}};
  for (const auto& c : cases)
    EXPECT_EQ(qqq_traffic_light_colour(c.z), c.colour) << (c.z ? std::to_string(*c.z) : "none");
}

TEST(TrafficLightReading, NotesWhenThereIsNoReading) {
  EXPECT_EQ(qqq_traffic_light({}).note, "no QQQ price history");
  const auto rows = anchored_rows(test::ymd(2026, 6, 4), 30);
  const auto missing = qqq_traffic_light(rows, "2026-06-05T15:55:00", 0.2, 1.8, 0.15, kSeasoning);
  EXPECT_EQ(missing.note, "no QQQ bar for 2026-06-05");
  // The date asked for is kept even though no bar matches it.
  EXPECT_EQ(missing.as_of, "2026-06-05");
  EXPECT_EQ(missing.colour, "unknown");
  // Fewer rows than the seasoning after the fall: no anchor yet.
  const std::vector<materials::PriceBar> young(rows.begin(), rows.begin() + 8);
  // The fall is the sixth of these eight rows, which leaves two after it where the seasoning wants
  // five. With no date asked for, the reading is dated by the last row.
  const auto unseasoned = qqq_traffic_light(young, std::nullopt, 0.2, 1.8, 0.15, kSeasoning);
  EXPECT_EQ(unseasoned.note, "no confirmed anchored-VWAP anchor yet");
  EXPECT_EQ(unseasoned.colour, "unknown");
  EXPECT_EQ(unseasoned.as_of, materials::date_text(young.back().date));
}

TEST(TrafficLightReading, LinesAndColourOfTheDay) {
  auto rows = anchored_rows(test::ymd(2026, 6, 3), 30);
  const double c = testing::close_for_z(rows, "2026-06-04", 1.9);
  rows.push_back(testing::qqq_row("2026-06-04", c, c, c, 1e6));
  const auto light = qqq_traffic_light(rows, std::nullopt, 0.2, 1.8, 0.15, kSeasoning);
  EXPECT_EQ(light.colour, "red");
  EXPECT_NEAR(*light.z, 1.9, 1e-6);
  // 1.9 is closer to +2, but the nearest line is chosen among main, +1 and -1, so the distance is
  // 1.9 - 1 = 0.9.
  EXPECT_EQ(light.line, "+1");
  EXPECT_NEAR(*light.dist_sigma, 0.9, 1e-6);
  EXPECT_DOUBLE_EQ(*light.close, c);
  EXPECT_NEAR(*light.plus1, *light.main + *light.sigma, 1e-9);
  EXPECT_NEAR(*light.minus1, *light.main - *light.sigma, 1e-9);
  EXPECT_NEAR(*light.plus2, *light.main + 2 * *light.sigma, 1e-9);
  EXPECT_NEAR((*light.close - *light.main) / *light.sigma, *light.z, 1e-9);
  // The anchor is the day of the fall to 80, the lowest row of the series.
  EXPECT_EQ(light.anchor_date, materials::date_text(rows[5].date));
  EXPECT_THAT(describe_qqq_traffic_light(light), StartsWith("QQQ traffic light RED: QQQ "));
  EXPECT_THAT(describe_qqq_traffic_light(light), HasSubstr(" is +1.90 sigma from its anchored-VWAP main line "));
  EXPECT_THAT(describe_qqq_traffic_light(light), HasSubstr("nearest +1 at +0.90 sigma), as of 2026-06-04 (final close)"));
  EXPECT_EQ(describe_qqq_traffic_light(QqqTrafficLight{}), "QQQ traffic light: no reading (no data).");
}

class TrafficLightFiles : public testing::QqqRowsTest {};

TEST_F(TrafficLightFiles, ACachedPartialBarIsNotFinalUntilTheRegimeFileHasTheDay) {
  auto rows = anchored_rows(test::ymd(2026, 6, 4), 30);
  testing::write_chart_cache(config.paths.data_dir / AVWAP_HISTORY_FILENAME, rows);
  // The regime file stops a day short, so 4 June comes from the cache alone and may still be a
  // partial bar.
  testing::write_regime_csv(config.paths.data_dir, {rows.begin(), rows.end() - 1});
  const auto partial = resolve_qqq_traffic_light(config);
  EXPECT_EQ(partial.as_of, "2026-06-04");
  EXPECT_FALSE(partial.bar_final);
  EXPECT_EQ(partial.source, "cache+regime_csv");

  rows.back().close += 1.0;  // the official close differs from the partial one
  testing::write_regime_csv(config.paths.data_dir, rows);
  const auto final_reading = resolve_qqq_traffic_light(config);
  EXPECT_TRUE(final_reading.bar_final);
  // Where both files have the day, the regime file's close replaces the cached one.
  EXPECT_DOUBLE_EQ(*final_reading.close, rows.back().close);

  // The cycle's candle takes the day's place and is never final.
  DailyCandle qqq = test::candle("QQQ", test::ymd(2026, 6, 4), "88", "89", "87", "88.5");
  // A negative volume must not stop the candle from giving a reading.
  qqq.volume = decimal_from("-3");
  const auto in_session = resolve_qqq_traffic_light(config, qqq);
  EXPECT_FALSE(in_session.bar_final);
  EXPECT_EQ(in_session.source, "cache+regime_csv+cycle_candle");
  EXPECT_DOUBLE_EQ(*in_session.close, 88.5);
}

TEST_F(TrafficLightFiles, TheWeekCopyServesWhenTheCacheIsUnreadable) {
  const auto rows = anchored_rows(test::ymd(2026, 6, 4), 30);
  write_file_atomic(config.paths.data_dir / AVWAP_HISTORY_FILENAME, "{not json");
  testing::write_chart_cache(week / AVWAP_HISTORY_FILENAME, rows);
  const auto light = resolve_qqq_traffic_light(config);
  EXPECT_EQ(light.source, "bundle");
  // The week copy counts as final here although no regime file confirms its last day.
  EXPECT_TRUE(light.bar_final);
  EXPECT_EQ(light.as_of, "2026-06-04");
  EXPECT_NE(light.colour, "unknown");
}

TEST_F(TrafficLightFiles, TheStoredReadingIsReplacedOnlyByANewerOrBetterOne) {
  SimulatedClock clock(test::eastern(2026, 6, 4, 16, 30));
  QqqTrafficLight final_close;
  final_close.colour = "green";
  final_close.as_of = "2026-06-04";
  final_close.z = 0.1;
  final_close.close = 88.0;
  final_close.source = "cache+regime_csv";
  const fs::path stored = traffic_light_state_path(config);
  publish_qqq_traffic_light(config, final_close, clock, say());
  ASSERT_TRUE(fs::exists(stored));
  EXPECT_EQ(read_file_or_throw(stored), dump_json(traffic_light_json(final_close), JsonStyle{-1, true, false}));

  QqqTrafficLight cycle = final_close;  // the decision cycle's in-session reading of the same day
  cycle.colour = "orange";
  cycle.bar_final = false;
  cycle.source = "cache+cycle_candle";
  // A reading that is not final still replaces a final one of the same day, because it comes from
  // the cycle's own candle.
  publish_qqq_traffic_light(config, cycle, clock, say());
  EXPECT_THAT(read_file_or_throw(stored), HasSubstr("\"colour\": \"orange\""));

  QqqTrafficLight recomputed = final_close;  // not final, not from the candle
  recomputed.colour = "red";
  recomputed.bar_final = false;
  recomputed.source = "cache";
  // Same day and not final either, but without the candle as its source it leaves the stored
  // orange alone.
  publish_qqq_traffic_light(config, recomputed, clock, say());
  EXPECT_THAT(read_file_or_throw(stored), HasSubstr("\"colour\": \"orange\""));

  QqqTrafficLight older = final_close;
  older.as_of = "2026-06-03";
  // Being final does not help a reading of an earlier day.
  publish_qqq_traffic_light(config, older, clock, say());
  EXPECT_THAT(read_file_or_throw(stored), HasSubstr("\"as_of\": \"2026-06-04\""));

  QqqTrafficLight none;
  none.note = "no confirmed anchored-VWAP anchor yet";
  publish_qqq_traffic_light(config, none, clock, say());
  // Five publishes give five events: a reading that is not stored is still announced.
  ASSERT_EQ(events.size(), 5u);
  for (const auto& e : events) EXPECT_EQ(e.type, "traffic_light");
  EXPECT_EQ(events.back().payload["colour"], "unknown");
  EXPECT_EQ(events.back().payload["alert_level"], "skip");
  EXPECT_EQ(events.back().message, "QQQ traffic light: no reading (no confirmed anchored-VWAP anchor yet).");
  // The status line and the event carry the same text.
  EXPECT_EQ(lines.back(), events.back().message);
}

TEST_F(TrafficLightFiles, TheWindowShowsTheStoredFinalReadingOverAComputedPartialOne) {
  const auto rows = anchored_rows(test::ymd(2026, 6, 4), 30);
  testing::write_chart_cache(config.paths.data_dir / AVWAP_HISTORY_FILENAME, rows);  // computed: not final
  SimulatedClock clock(test::eastern(2026, 6, 4, 16, 30));
  QqqTrafficLight stored;
  stored.colour = "green";
  stored.as_of = "2026-06-04";
  stored.z = 0.05;
  // No resolver produces this source, so it shows which of the two readings was returned.
  stored.source = "stored-marker";
  publish_qqq_traffic_light(config, stored, clock);
  EXPECT_EQ(current_qqq_traffic_light(config).source, "stored-marker");

  // A later computed reading wins over an older stored one.
  auto later = anchored_rows(test::ymd(2026, 6, 5), 31);
  // Thirty-one rows ending a day later start on the same day as before, so the shared days keep
  // their values in cache and CSV.
  testing::write_regime_csv(config.paths.data_dir, later);
  const auto shown = current_qqq_traffic_light(config);
  EXPECT_EQ(shown.as_of, "2026-06-05");
  // The regime file itself has 5 June, which makes the bar final.
  EXPECT_TRUE(shown.bar_final);
}

TEST(TrafficLightAge, SessionsSinceTheReading) {
  struct Case {
    SysTime now;
    std::optional<int> age;
  };
  // The reading is from Friday 5 June, and a session counts only once it has closed: Monday at
  // 10:00 gives 0, Monday at 16:05 gives 1, and Wednesday morning gives 2, for Monday and Tuesday.
  const Case cases[] = {
      {test::eastern(2026, 6, 6, 12, 0), 0},   // Saturday after Friday's close
      {test::eastern(2026, 6, 8, 10, 0), 0},   // Monday before the close
      {test::eastern(2026, 6, 8, 16, 5), 1},   // Monday after the close
      {test::eastern(2026, 6, 10, 9, 0), 2},   // Wednesday morning
  };
  for (const auto& c : cases) EXPECT_EQ(qqq_traffic_light_age_sessions("2026-06-05", c.now), c.age);
  // A date that cannot be parsed has no age, which differs from an age of 0.
  EXPECT_FALSE(qqq_traffic_light_age_sessions("not a date", test::eastern(2026, 6, 8, 10, 0)));
}

}  // namespace
}  // namespace orvik::live

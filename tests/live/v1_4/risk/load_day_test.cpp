// The load-day verdict (first touch against a cluster of touches, stale or mismatched
// data), the candidate plan, the stop reference and the regime-exit removal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "live/strategy_fixtures.h"
#include "live/v1_4/risk/qqq_rows_fixture.h"
#include "live/v1_4_fixtures.h"
#include "orvik_trader/files.h"
#include "orvik_trader/live/v1_4/risk/load_day.h"

namespace orvik::live {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using test::candle;
using test::ymd;

// Takes the load rule from QQQ data on disk to a finished entry decision. The LoadDay fixture
// writes daily rows to its data folder and builds the session's candle; resolve_avwap_load_day
// reads the folder on each call, so files must be in place first. The candidate plan works from a
// watchlist file, a book and candles, and the LoadDayRules tests need no folder. This helper
// builds the risk verdict that the load decision takes.
V13RiskAssessment assessment(const char* mode, const char* budget, std::int64_t entries, bool allow, bool exits_only,
                             std::vector<std::string> reasons) {
  V13RiskAssessment a;
  a.mode = mode;
  a.risk_budget_pct = decimal_from(budget);
  a.max_new_entries = entries;
  a.allow_new_entries = allow;
  a.exits_only = exits_only;
  a.reasons = std::move(reasons);
  return a;
}

class LoadDay : public testing::QqqRowsTest {
 protected:
  // The base SetUp goes first because it assigns a whole new config, which would wipe the flag.
  void SetUp() override {
    QqqRowsTest::SetUp();
    config.risk_rules.avwap_load_enabled = true;
  }
  // History through Wednesday 3 June with that day at `z_yesterday`, and Thursday's candle at `z_today`.
  DailyCandle script(double z_yesterday, double z_today) {
    auto rows = testing::anchored_rows(ymd(2026, 6, 2), 30);
    // Each close is solved against the rows before it, so yesterday must be solved and appended
    // before today.
    const double y = testing::close_for_z(rows, "2026-06-03", z_yesterday);
    rows.push_back(testing::qqq_row("2026-06-03", y, y, y, 1e6));
    // Written here so that the file ends on 3 June; today exists only in the returned candle.
    testing::write_regime_csv(config.paths.data_dir, rows);
    const double t = testing::close_for_z(rows, "2026-06-04", z_today);
    DailyCandle c = candle("QQQ", ymd(2026, 6, 4), "1", "1", "1", "1");
    // The flat bar and the volume of one million match what close_for_z assumed; another range or
    // volume would move the day's z off `z_today`.
    c.open = c.high = c.low = c.close = decimal_from(t);
    c.volume = decimal_from("1000000");
    return c;
  }
};

TEST_F(LoadDay, OnlyTheFirstDayOfAClusterOfTouchesLoads) {
  struct Case {
    double yesterday, today;
    bool first_only;
    bool load_day, touched, prev_touched;
  };
  // A touch is a z within 0.15 of -1, 0 or +1: 1.10 is 0.10 from +1 and 0.95 is 0.05 from it,
  // while 0.60 is 0.40 away.
  const Case cases[] = {
      {0.60, 1.10, true, true, true, false},    // first touch of +1
      {0.95, 1.10, true, false, true, true},    // a cluster: yesterday touched too
      {0.95, 1.10, false, true, true, true},    // every touch day
      {0.60, 0.70, true, false, false, false},  // no line within 0.15 sigma
      {-0.50, -0.10, true, true, true, false},  // first touch of the main line
  };
  for (const auto& c : cases) {
    config.risk_rules.avwap_load_first_touch_only = c.first_only;
    const DailyCandle qqq = script(c.yesterday, c.today);
    const AvwapLoadState s = resolve_avwap_load_day(config, "2026-06-04", qqq);
    const std::string label = std::to_string(c.yesterday) + " -> " + std::to_string(c.today);
    EXPECT_TRUE(s.enabled) << label;
    EXPECT_EQ(s.load_day, c.load_day) << label;
    EXPECT_EQ(s.touched, c.touched) << label;
    EXPECT_EQ(s.prev_touched, c.prev_touched) << label;
    // first_touch ignores the first-only setting: in the third case it is false and the day still
    // loads.
    EXPECT_EQ(s.first_touch, c.touched && !c.prev_touched) << label;
    EXPECT_NEAR(*s.z, c.today, 1e-6) << label;
    EXPECT_EQ(s.source, "regime_csv") << label;
    EXPECT_EQ(s.note, "") << label;
  }
}

TEST_F(LoadDay, NoLoadDayOnMissingMismatchedOrStaleData) {
  config.risk_rules.avwap_load_enabled = false;
  // The data would give a first touch, so only the switch can turn the result off.
  EXPECT_FALSE(resolve_avwap_load_day(config, "2026-06-04", script(0.6, 1.1)).enabled);
  config.risk_rules.avwap_load_enabled = true;

  const DailyCandle qqq = script(0.6, 1.1);
  EXPECT_EQ(resolve_avwap_load_day(config, "2026-06-04", std::nullopt).note, "no QQQ 15:55 candle this cycle");
  DailyCandle other_day = qqq;
  other_day.session_date = ymd(2026, 6, 3);
  // The session may be given as a full timestamp; only its date part is compared with the
  // candle's.
  const auto mismatched = resolve_avwap_load_day(config, "2026-06-04T15:55:00-04:00", other_day);
  EXPECT_EQ(mismatched.note, "QQQ candle is for 2026-06-03, not 2026-06-04");
  EXPECT_FALSE(mismatched.load_day);

  // The history's last row is two sessions old.
  testing::write_regime_csv(config.paths.data_dir, testing::anchored_rows(ymd(2026, 6, 2), 30));
  const auto stale = resolve_avwap_load_day(config, "2026-06-04", qqq);
  // Without the row for 3 June there is no telling whether yesterday touched, so the day is
  // refused and 2 June does not stand in for it.
  EXPECT_EQ(stale.note, "QQQ history stale: last row 2026-06-02, previous session 2026-06-03; not a load day");
  EXPECT_FALSE(stale.load_day);
  // enabled reports the setting, which tells a refused day from a rule that is off.
  EXPECT_TRUE(stale.enabled);

  fs::remove(config.paths.data_dir / "qqq_5y_1d_regular_hours.csv");
  EXPECT_EQ(resolve_avwap_load_day(config, "2026-06-04", qqq).note,
            "no usable QQQ history (load rule needs the AVWAP cache or the regime CSV)");
}

// Only the CSV has 3 June here. The cache alone would fail the staleness check, so the rows of
// both have to be merged before that check.
TEST_F(LoadDay, ACacheEndingTwoSessionsAgoIsHealedByTheRegimeRows) {
  const DailyCandle qqq = script(0.6, 1.1);  // the regime CSV runs through yesterday
  auto cached = testing::anchored_rows(ymd(2026, 6, 2), 30);
  testing::write_chart_cache(config.paths.data_dir / AVWAP_HISTORY_FILENAME, cached);
  const auto s = resolve_avwap_load_day(config, "2026-06-04", qqq, say());
  EXPECT_EQ(s.source, "cache+regime_csv");
  EXPECT_TRUE(s.load_day);
  EXPECT_EQ(s.note, "");

  // A cache that cannot be read ends the resolution, said once.
  write_file_atomic(config.paths.data_dir / AVWAP_HISTORY_FILENAME, "[broken");
  lines.clear();
  // The CSV is still good, yet it does not stand in for the broken cache.
  const auto failed = resolve_avwap_load_day(config, "2026-06-04", qqq, say());
  EXPECT_FALSE(failed.load_day);
  EXPECT_THAT(failed.note, ::testing::StartsWith("resolution failed ("));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::EndsWith("); not a load day."));
}

TEST_F(LoadDay, ExchangesAndTheCandidatePlan) {
  test_support::write_text(week / "01_active_watchlist" / "paper_trade_watchlist_active_2026-06-01_STRICT.csv",
                           "rank,ticker,exchange\n1,aapl,nasdaq\n2,BRK.B,NYSE\n3,MSFT, NasdaqGS \n4,nan,NASDAQ\n"
                           "5,AAPL,NYSE\n6,TSLA,\n7,NVDA,NASDAQ\n");
  // Tickers are upper-cased with a dash for the dot, exchanges are trimmed and upper-cased, and
  // the nan ticker is dropped. The repeated AAPL keeps its first exchange, and TSLA stays with an
  // empty one.
  const auto exchanges = load_watchlist_exchanges(week);
  EXPECT_THAT(exchanges, ElementsAre(Pair("AAPL", "NASDAQ"), Pair("BRK-B", "NYSE"), Pair("MSFT", "NASDAQGS"),
                                     Pair("NVDA", "NASDAQ"), Pair("TSLA", "")));

  ManagedBook book;
  book["NVDA"].quantity = 5;
  book["AMD"].quantity = 5;
  std::map<std::string, DailyCandle> candles;
  for (const char* s : {"AAPL", "BRK.B", "MSFT", "NVDA", "TSLA", "QQQM"})
    candles[s] = candle(s, ymd(2026, 6, 4), "10", "11", "9", "10");
  // AMD is held and has no candle, and lands in neither skips nor ranks; GOOG, not held, is
  // skipped for its missing candle.
  const auto plan = plan_avwap_load_candidates({"AAPL", "BRK.B", "MSFT", "NVDA", "AMD", "TSLA", "GOOG", "QQQM"}, book,
                                               candles, exchanges);
  std::vector<std::string> reasons;
  for (const auto& d : plan.skips) reasons.push_back(d.symbol + ": " + d.reason);
  // Skips follow the input order and keep the symbol as given, though BRK.B is looked up as BRK-B.
  // The exchange must equal NASDAQ, so NASDAQGS is refused. An empty exchange (TSLA) and an absent
  // symbol (QQQM) read the same.
  EXPECT_THAT(reasons, ElementsAre("BRK.B: AVWAP max-load: not Nasdaq-listed (exchange=NYSE, source=row)",
                                   "MSFT: AVWAP max-load: not Nasdaq-listed (exchange=NASDAQGS, source=row)",
                                   "NVDA: already have managed position",
                                   "TSLA: AVWAP max-load: not Nasdaq-listed (exchange=unknown, source=missing)",
                                   "GOOG: no intraday candle (data load skipped this symbol)",
                                   "QQQM: AVWAP max-load: not Nasdaq-listed (exchange=unknown, source=missing)"));
  EXPECT_THAT(plan.ranks, ElementsAre(Pair("AAPL", 1)));
  EXPECT_TRUE(load_watchlist_exchanges(data() / "nowhere").empty());
}

TEST(LoadDayRules, RegimeExitReasonsComeOff) {
  struct Case {
    SignalDecision in;
    std::string action;
    std::string reason;
    int stripped;
  };
  // Broad-market parts of the reason are removed. If only a data warning remains, the SELL becomes
  // a HOLD with a fixed reason; if a price reason remains, the SELL stands on that alone. A HOLD
  // passes through unchanged with a count of 0, even when its reason names the broad market.
  const Case cases[] = {
      {{"A", "SELL", true, "3:55 broad market downtrend; DATA WARNING: stale bars", 0, Decimal(10)}, "HOLD",
       "no exit condition (regime exits off)", 1},
      {{"A", "SELL", true, "3:55 close below entry zone low; 3:55 broad market risk_off", 0, Decimal(10)}, "SELL",
       "3:55 close below entry zone low", 1},
      {{"A", "SELL", true, "3:55 close below entry zone low", 0, Decimal(10)}, "SELL",
       "3:55 close below entry zone low", 0},
      {{"A", "HOLD", false, "3:55 broad market risk_off", 0, Decimal(10)}, "HOLD", "3:55 broad market risk_off", 0},
  };
  for (const auto& c : cases) {
    const auto [out, n] = strip_regime_exit_reasons(c.in);
    EXPECT_EQ(out.action, c.action) << c.in.reason;
    EXPECT_EQ(out.reason, c.reason) << c.in.reason;
    EXPECT_EQ(n, c.stripped) << c.in.reason;
    EXPECT_EQ(out.reference_price, Decimal(10));
  }
}

TEST(LoadDayRules, WithoutAZoneTheStopReferenceIsTheTwentyDayLow) {
  DailyPriceTable history = test::flat_history("AAPL", ymd(2026, 5, 1), 30, 100.0);
  // The last 20 of the 30 rows are indexes 10 to 29, so this low counts.
  history.rows[20].low = 92.40;
  history.rows[3].low = 80.0;  // older than the last 20 rows
  const DailyCandle day = candle("AAPL", ymd(2026, 6, 4), "100", "101", "99", "100");
  const auto zone = select_avwap_load_reference_zone(day, ZoneTable{}, history, ymd(2026, 6, 4));
  ASSERT_TRUE(zone);
  // The third value is the midpoint: (92.40 + 100) / 2 = 96.20.
  EXPECT_EQ(*zone, (AvwapReferenceZone{decimal_from("92.40"), Decimal(100), decimal_from("96.20"),
                                       "avwap_maxload_20dlow", "20dlow"}));
  // The last argument is a minimum distance below 100: 0.05 gives 95.00, and the lower of 92.40
  // and 95.00 is still the 20-day low.
  const auto floored = select_avwap_load_reference_zone(day, ZoneTable{}, history, ymd(2026, 6, 4), decimal_from("0.05"));
  EXPECT_EQ(floored->low, decimal_from("92.40"));
  const auto wider = select_avwap_load_reference_zone(day, ZoneTable{}, history, ymd(2026, 6, 4), decimal_from("0.10"));
  EXPECT_EQ(wider->low, decimal_from("90.00"));  // min(92.40, 90.00)
  // With neither zones nor history the result is empty, so callers must check it before use.
  EXPECT_FALSE(select_avwap_load_reference_zone(day, ZoneTable{}, DailyPriceTable{}, ymd(2026, 6, 4)));

  // The load decision prices its stop below the reference.
  V13Config config;
  config.limits.account_equity = Decimal(20000);
  config.limits.total_cash_value = Decimal(1000000);
  V13RiskAssessment risk = assessment("normal", "0.0075", 4, true, false, {"risk mode normal"});
  MarketRegimeSnapshot blocked;
  blocked.allowed_for_entries = false;  // no regime gate on a load day
  std::string source;
  AvwapLoadEntryExtras extras;
  // The decision writes its reference source through this pointer, so the string has to outlive
  // the call.
  extras.zone_source_out = &source;
  const SignalDecision d = build_avwap_load_entry_decision_v1_4("AAPL", day, ZoneTable{}, blocked, {}, 0, config, risk,
                                                                history, std::nullopt, ymd(2026, 6, 4), 1, 15,
                                                                std::nullopt, nullptr, extras);
  EXPECT_EQ(d.action, "BUY");
  EXPECT_EQ(source, "20dlow");
  EXPECT_EQ(d.zone_id, "avwap_maxload_20dlow");
  // Matching only the leading digits keeps the test free of the exact buffer under 92.40.
  EXPECT_THAT(d.reason, ::testing::HasSubstr("to hard stop 92."));
  ASSERT_TRUE(d.limit_price);
  EXPECT_EQ(*d.limit_price, decimal_from("100.25"));
}

TEST(LoadDayRules, Description) {
  V13RiskRules r;
  EXPECT_EQ(describe_avwap_load_rule(r), "OFF (ordinary admission every day)");
  r.avwap_load_enabled = true;
  // Only the switch was set, so this text describes the default rules, and a changed default can
  // show up here.
  EXPECT_EQ(describe_avwap_load_rule(r),
            "ON: on the first day of a cluster QQQ closes within 0.15 sigma of the main,+1,-1 anchored-VWAP line(s), "
            "load the Nasdaq-listed watchlist names in rank order (regime and zone tests off, 4/day cap and open-risk "
            "cap lifted); load positions exempt from broad-market exits");
}

}  // namespace
}  // namespace orvik::live

// The V1 book: state file, sizing and the entry decision's gates.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "live/strategy_fixtures.h"
#include "live/v1_4_fixtures.h"
#include "orvik_trader/error.h"
#include "orvik_trader/live/earlier/v1_positions.h"
#include "support/data_folder.h"

namespace orvik::live::earlier {
namespace {

using ::testing::HasSubstr;
using test_support::read_text;
using test_support::write_text;

// A flat candle with all four prices equal, so a sizing test varies nothing but the close.
DailyCandle close_at(const char* close) {
  return live::test::candle("MSFT", live::test::ymd(2026, 6, 4), close, close, close, close);
}

struct SizingCase {
  const char* name;
  const char* close;
  const char* zone_low;
  // With no value the case keeps the V1Config's own total cash setting.
  std::optional<const char*> total_cash;
  std::int64_t shares;
};

class SizeEntry : public ::testing::TestWithParam<SizingCase> {};

// Equity 18484, no positions: risk budget 138.63, notional cap 2772.60, exposure cap
// 18114.32, cash reserve 369.68.
TEST_P(SizeEntry, TakesTheLeastOfTheFourSizes) {
  const SizingCase& c = GetParam();
  V1Config config;
  // Cash counts only above the reserve. For 2500 that is 2500 - 369.68 = 2130.32, and 2130.32 / 50
  // = 42.6 gives 42 shares.
  if (c.total_cash) config.limits.total_cash_value = decimal_from(*c.total_cash);
  EXPECT_EQ(size_entry(close_at(c.close), decimal_from(c.zone_low), config, {}), c.shares);
}

// At a close of 50.00 the notional cap gives 2772.60 / 50 = 55.45, so 55 shares, below the 138
// that the risk budget allows over a zone distance of 1.00. Sizes are rounded down to whole
// shares. A zero close must size to 0 and never be divided by.
INSTANTIATE_TEST_SUITE_P(
    Cases, SizeEntry,
    ::testing::Values(SizingCase{"NotionalCap", "50.00", "49.00", std::nullopt, 55},
                      SizingCase{"CashBelowNotional", "50.00", "49.00", "2500", 42},
                      SizingCase{"ZeroClose", "0", "0", std::nullopt, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SizeEntryRisk, RiskSizeUsesTheLargerOfZoneDistanceAndTheFloor) {
  V1Config config;
  // The cap is now the whole equity, 18484 / 50 = 369 shares, which is still above the exposure
  // cap's 362.
  config.limits.max_position_notional_pct = Decimal(1);  // the notional cap out of the way
  // 138.63 / 1.00 = 138; with the zone low at 49.90 the floor 0.25 gives 554, then the
  // exposure cap 18114.32 / 50 = 362 is the least.
  EXPECT_EQ(size_entry(close_at("50.00"), decimal_from("49.00"), config, {}), 138);
  EXPECT_EQ(size_entry(close_at("50.00"), decimal_from("49.90"), config, {}), 362);
  // The cash size becomes the least of the four: (5000 - 369.68) / 50 = 92.6, so 92.
  config.limits.total_cash_value = decimal_from("5000");
  EXPECT_EQ(size_entry(close_at("50.00"), decimal_from("49.90"), config, {}), 92);
}

// A table with one active support zone. Cells are matched to the column names by position, so a
// new column needs its cell at the same place in the row. The center stays 49.0 whatever bounds
// are passed.
ZoneTable zone_at(const char* low, const char* high) {
  ZoneTable t;
  t.columns = {"zone_id", "zone_type", "status", "role", "low", "high", "center", "strength_score",
               "probability_score", "touch_count"};
  t.rows = {{"M1", "support", "active", "support", low, high, "49.0", "0.9", "0.8", "3"}};
  return t;
}

MarketRegimeSnapshot open_market() {
  MarketRegimeSnapshot r;
  r.composite_regime_label = "risk_on_uptrend";
  r.allowed_for_entries = true;
  return r;
}

// The candle's low of 48.9 dips into the zone 48.5 to 49.6 and its close of 50.00 ends above it,
// which is the retest being approved. The 55 shares are the notional cap's size again.
TEST(BuildEntryDecision, ApprovesTheZoneRetestWithItsLimitAndZone) {
  const DailyCandle candle = live::test::candle("MSFT", live::test::ymd(2026, 6, 4), "49.5", "50.2", "48.9", "50.00");
  const SignalDecision d = build_entry_decision("MSFT", candle, zone_at("48.5", "49.6"), open_market(), {}, 0, V1Config{});
  EXPECT_EQ(d.action, "BUY");
  EXPECT_TRUE(d.approved);
  EXPECT_EQ(d.quantity, 55);
  EXPECT_EQ(d.limit_price->to_string(), "50.13");
  EXPECT_EQ(d.zone_low->to_string(), "48.5");
  EXPECT_EQ(d.reason, "eligible zone retest and 3:55 close above zone high");
}

TEST(BuildEntryDecision, FourApprovedEntriesEndTheDaysEntries) {
  const DailyCandle candle = live::test::candle("MSFT", live::test::ymd(2026, 6, 4), "49.5", "50.2", "48.9", "50.00");
  // Candle, zone and regime are those of the approved entry. Only the count of entries already
  // made differs, 4 instead of 0, so the SKIP can come from nothing but the daily limit.
  const SignalDecision d = build_entry_decision("MSFT", candle, zone_at("48.5", "49.6"), open_market(), {}, 4, V1Config{});
  EXPECT_EQ(d.action, "SKIP");
  EXPECT_EQ(d.reason, "max new entries per day reached");
  EXPECT_EQ(d.reference_price, decimal_from("50.00"));
}

class V1StateFile : public orvik::test::DataFolderTest {
 protected:
  fs::path path() { return data() / "v1" / "state" / "managed_positions.json"; }
};

TEST_F(V1StateFile, SavesSortedAndLoadsOnlyOpenRows) {
  // A file that does not exist yet is an empty book, not an error.
  EXPECT_TRUE(load_state(path()).empty());
  ManagedPosition b;
  b.symbol = "MSFT";
  b.quantity = 10;
  b.entry_price = "50.13";
  ManagedPosition a = b;
  a.symbol = "AAPL";
  save_state(path(), {{"MSFT", b}, {"AAPL", a}});
  const std::string text = read_text(path());
  EXPECT_LT(text.find("AAPL"), text.find("MSFT"));
  // Neither position sets a status, so loading both also shows that a new ManagedPosition counts
  // as open.
  EXPECT_EQ(load_state(path()).size(), 2u);

  // The closed row is dropped. The open one is found under its symbol in capitals, and its missing
  // structural_stop is read as "0".
  write_text(path(),
             R"([{"symbol": "AAPL", "quantity": 5, "entry_date": "2026-06-01", "entry_price": "45.00", "zone_id": "",
                  "zone_low": "1", "zone_high": "2", "zone_center": "1.5", "status": "closed"},
                 {"symbol": "msft", "quantity": 7, "entry_date": "2026-06-01", "entry_price": "45.00", "zone_id": "",
                  "zone_low": "1", "zone_high": "2", "zone_center": "1.5", "status": "open"}])");
  const PositionBook book = load_state(path());
  ASSERT_EQ(book.size(), 1u);
  EXPECT_EQ(book.at("MSFT").quantity, 7);
  EXPECT_EQ(book.at("MSFT").structural_stop, "0");
}

TEST_F(V1StateFile, BrokenOrUnreadableFilesFailInsteadOfReadingEmpty) {
  // Malformed JSON, an object in place of the list, a row with an unknown key and a row short of
  // its fields. Read as empty, such a file would look like a book with no open positions.
  for (const char* text : {"{not json", "{}", R"([{"symbol": "A", "status": "open", "extra": 1}])",
                           R"([{"symbol": "A", "status": "open", "quantity": 1}])"}) {
    write_text(path(), text);
    EXPECT_THROW(load_state(path()), Error) << text;
  }
  // The file has to go first, since a folder cannot be created under a name that a file holds.
  fs::remove(path());
  fs::create_directories(path());  // a folder where the file should be: unreadable
  EXPECT_THROW(load_state(path()), Error);
}

}  // namespace
}  // namespace orvik::live::earlier

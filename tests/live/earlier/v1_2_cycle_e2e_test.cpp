// The V1.2 decision cycle end to end against the loopback simulator: earnings gates, a
// symbol without a broker candle or a zone file skipped, and the V1 order handling.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "live/earlier/earlier_fixture.h"
#include "orvik_trader/json_io.h"
#include "orvik_trader/live/earlier/v1_2_cycle.h"
#include "orvik_trader/live/v1_4_v2/earnings_calendar.h"

namespace orvik::live::earlier::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Four symbols, each meant for a different path: MSFT can be bought, AAPL is held without an
// earnings record, NVDA has candles but no zone file, and AMD has no candles.
class E2EV12Cycle : public EarlierE2E {
 protected:
  void SetUp() override {
    EarlierE2E::SetUp();
    config = make_v12_config(week, V1Limits{});
    // Whatever the watchlist, write_week writes price and zone files for MSFT and AAPL only, which
    // is what leaves NVDA without zones.
    write_week(config, {"MSFT", "AAPL", "NVDA", "AMD"});
    const Date d = day_of(2026, 6, 4);
    sim_.set_bars("NVDA", {minute_bar(d, "15:53", "120.00"), minute_bar(d, "15:54", "120.00")}, "", "1 min");
    sim_.set_historical_error("AMD", 162, "HMDS query returned no data");
    save_state(config.paths.state_path, {{"AAPL", held_aapl()}});
    EarningsCalendar records;
    // Eight weeks after the session, so earnings block none of these three.
    for (const char* s : {"MSFT", "NVDA", "AMD"})
      records[s] = make_earnings_record(clock, s, day_of(2026, 7, 29), "test");
    save_earnings_calendar(week, records);  // AAPL has no record: its date is unknown
  }
  CycleResult run() {
    V12CycleOptions o;
    prepare(o);
    // Keeps the run on the records saved in SetUp, AAPL's gap included.
    o.refresh_earnings = false;
    return run_decision_cycle_v1_2(config, o);
  }
  // A symbol can have more than one decision, an exit and an entry check for instance; they are
  // returned in the order the cycle made them.
  std::vector<std::string> reasons_of(const CycleResult& r, const std::string& symbol) {
    std::vector<std::string> out;
    for (const auto& d : r.decisions)
      if (d.symbol == symbol) out.push_back(d.action + ": " + d.reason);
    return out;
  }

  V1Config config;
};

TEST_F(E2EV12Cycle, DecidesEverySymbolItCanAndKeepsALateFillInItsOwnBook) {
  fill_sells();
  // The fill arrives just before the cancel of the resting BUY. The id is known by then because
  // the gateway's after_signal hook stored it when the order was placed.
  on_cancel = [this](long long id) {
    if (id == ids["MSFT"]) sim_.fill(id, 120, "50.05");
  };
  const CycleResult r = run();

  // ElementsAre with one matcher also requires that there is no second decision for the symbol.
  EXPECT_THAT(reasons_of(r, "MSFT"), ::testing::ElementsAre(StartsWith("BUY: eligible zone retest")));
  // Held AAPL: its exit, and the unknown-earnings block in place of "already have managed position".
  const auto aapl = reasons_of(r, "AAPL");
  ASSERT_EQ(aapl.size(), 2u);
  // AAPL's minute bars close at 44.00, below its zone low of 48.00.
  EXPECT_THAT(aapl[0], StartsWith("SELL: 3:55 close below entry zone low"));
  EXPECT_THAT(aapl[1], ::testing::AllOf(StartsWith("SKIP: "), ::testing::Not(HasSubstr("already have"))));
  EXPECT_THAT(reasons_of(r, "NVDA"), ::testing::ElementsAre(StartsWith("SKIP: missing V1.2 zone file: ")));
  EXPECT_THAT(reasons_of(r, "AMD"),
              ::testing::ElementsAre(StartsWith("SKIP: IBKR intraday decision candle unavailable: ")));

  EXPECT_EQ(config.paths.state_path, week / "05_live_paper_trader_v1_2" / "state" / "managed_positions.json");
  const PositionBook book = load_state(config.paths.state_path);
  // AAPL left the book with its full SELL fill, and MSFT stands at the 120 shares filled late.
  ASSERT_EQ(book.size(), 1u);
  EXPECT_EQ(book.at("MSFT").quantity, 120);
  EXPECT_THAT(book.at("MSFT").notes, StartsWith("created by Sivra V1.2 decision cycle"));

  const json log = parse_json(read_text(only_file(config.paths.log_dir, "sivra_v1_2_orders_2026-06-04_")));
  // Only orders are logged, so the skipped NVDA and AMD have no entry; the BUY comes after the
  // exit.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1]["symbol"], "MSFT");
  EXPECT_EQ(log[1]["earnings_status"], "ok");
  EXPECT_EQ(log[1]["next_earnings_date"], "2026-07-29");
  EXPECT_EQ(log[1]["ibkr_signal"]["order_kind"], "LMT");
  EXPECT_EQ(log[1]["ibkr_signal"]["what_if"], false);
  EXPECT_TRUE(said("V1.2 IBKR order flags for MSFT: type=LMT, tif=DAY, outsideRth=False, transmit=True, whatIf=False."));
  const std::string page = read_text(r.report_html);
  EXPECT_THAT(page, HasSubstr("<th>Next Earnings</th>"));
  EXPECT_THAT(page, HasSubstr("<td>2026-07-29</td>"));
}

TEST_F(E2EV12Cycle, ARegimeSymbolWithoutACandleEndsTheCycleBeforeAnyOrder) {
  // Set after SetUp gave QQQ its bars, so the request now fails for a symbol the regime cannot do
  // without.
  sim_.set_historical_error("QQQ", 162, "HMDS query returned no data");
  EXPECT_THROW(run(), Error);
  EXPECT_TRUE(said("ERROR: Required market-regime data for QQQ is unavailable: "));
  // Not even the exit due for AAPL goes out.
  EXPECT_TRUE(sim_.placed_orders().empty());
  // The connection is closed on the failing path too.
  EXPECT_TRUE(said("Disconnecting from IBKR."));
}

// Earnings fall on Wednesday 10 June, so their week starts on Monday the 8th and the last trading
// day before it is Friday the 5th. The exit is forced from the 5th through Sunday the 14th; the
// 4th and Monday the 15th lie outside. The lower-case symbol must find the MSFT record.
TEST(V12Earnings, ForcedExitWindowRunsFromTheLastTradeDateThroughTheEarningsWeek) {
  SimulatedClock clock{test_support::eastern(2026, 6, 1)};
  EarningsCalendar records{{"MSFT", make_earnings_record(clock, "MSFT", day_of(2026, 6, 10), "test")}};
  EXPECT_FALSE(forced_earnings_exit_reason("msft", records, day_of(2026, 6, 4)));
  EXPECT_EQ(*forced_earnings_exit_reason("msft", records, day_of(2026, 6, 5)),
            "earnings-week avoidance exit: last trading day before earnings week is 2026-06-05; next earnings "
            "2026-06-10");
  EXPECT_TRUE(forced_earnings_exit_reason("MSFT", records, day_of(2026, 6, 14)));
  EXPECT_FALSE(forced_earnings_exit_reason("MSFT", records, day_of(2026, 6, 15)));
  // A symbol with no record is passed as null and counts as unknown.
  EXPECT_FALSE(earnings_record_is_known(nullptr));
  EXPECT_TRUE(earnings_record_is_known(&records.at("MSFT")));
}

}  // namespace
}  // namespace orvik::live::earlier::testing

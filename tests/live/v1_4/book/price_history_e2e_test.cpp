// Daily histories and decision candles end to end: the loopback end-of-day service and
// the broker simulator behind the real gateway, files in a temporary week folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>

#include <fmt/format.h>

#include "live/strategy_fixtures.h"
#include "live/v1_4_fixtures.h"
#include "materials/price_history_fixtures.h"
#include "orvik_trader/files.h"
#include "orvik_trader/live/v1_4/book/candles.h"
#include "orvik_trader/live/v1_4/book/price_history.h"
#include "orvik_trader/live/v1_4/sessions/maintenance_paths.h"
#include "orvik_trader/live/v1_4/state/config.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "orvik_trader/materials/week_layout.h"
#include "tws_sim/sim.h"

namespace orvik::live {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using test::ymd;
using test_support::eastern;

// One price serves as open, high, low, close and average, so a test can recognise a bar by a
// single number. The date is padded to eight digits, as in 20260603.
broker::tws::Bar daily_bar(Date day, const char* close, const char* volume = "7") {
  broker::tws::Bar b;
  b.date = fmt::format("{:04}{:02}{:02}", int(day.year()), unsigned(day.month()), unsigned(day.day()));
  b.open = b.high = b.low = b.close = decimal_from(close);
  b.volume = decimal_from(volume);
  b.wap = decimal_from(close);
  b.bar_count = 1;
  return b;
}

// Builds n bars on consecutive calendar days, weekends included, oldest first and ending on
// `last`: June 3 with n = 3 gives June 1, 2 and 3.
std::vector<broker::tws::Bar> daily_bars(Date last, int n, const char* close) {
  std::vector<broker::tws::Bar> out;
  for (int i = n - 1; i >= 0; --i) out.push_back(daily_bar(Date{date::sys_days{last} - date::days{i}}, close));
  return out;
}

// The stamp carries its zone name, so the bar's time is Eastern whatever zone the machine runs in.
// The volume is always 3, which the candle test relies on for its total.
broker::tws::Bar minute_bar(const std::string& stamp, const char* close) {
  broker::tws::Bar b;
  b.date = stamp + " US/Eastern";
  b.open = b.high = b.low = b.close = decimal_from(close);
  b.volume = Decimal(3);
  b.wap = decimal_from(close);
  b.bar_count = 1;
  return b;
}

// Disconnects of the fallback's own broker sessions, so no worker outlives the test.
struct Ends {
  std::mutex mutex;
  std::condition_variable changed;
  int disconnects = 0;
};
// Passes each call on to a real session and counts the disconnects. The counter is held through a
// shared pointer, so it outlives the fixture if a session does.
class CountingSession final : public materials::DailyBarSession {
 public:
  CountingSession(std::shared_ptr<DailyBarSession> inner, std::shared_ptr<Ends> ends)
      : inner_(std::move(inner)), ends_(std::move(ends)) {}
  void connect(double t) override { inner_->connect(t); }
  std::vector<HistoricalBar> daily_bars(const std::string& s, const std::string& d, const std::string& w,
                                        double t) override {
    return inner_->daily_bars(s, d, w, t);
  }
  void disconnect() override {
    // The inner session disconnects before the count goes up, so a waiter that sees the new count
    // knows that call has returned. The count changes under the mutex, so the wakeup cannot be
    // missed.
    inner_->disconnect();
    std::lock_guard lock(ends_->mutex);
    ++ends_->disconnects;
    ends_->changed.notify_all();
  }
  void break_connection() noexcept override { inner_->break_connection(); }

 private:
  std::shared_ptr<DailyBarSession> inner_;
  std::shared_ptr<Ends> ends_;
};

// Joins a loopback broker simulator, a temporary week folder and a clock standing at 15:55 Eastern
// on June 4, 2026. Messages go to `said` and events to `events`, which the tests compare with the
// exact texts.
class E2EHistoryAndCandles : public materials::fixtures::PriceHistoryTest {
 protected:
  void SetUp() override {
    PriceHistoryTest::SetUp();
    broker::reset_connect_stamps_for_tests();
    set_event_dispatcher([this](std::string_view t, std::string_view m, const json&) {
      events.push_back(std::string(t) + ": " + std::string(m));
    });
    sim_.add_account("DU111", "USD");
    // The port is known only once the simulator has started, so the settings that name it are
    // written afterwards. The simulator's time is set to the same instant as engine_clock, so bar
    // ages agree on both sides.
    port_ = sim_.start();
    sim_.set_time(eastern(2026, 6, 4, 15, 55));
    write_settings(fmt::format("IBKR_PROFILE=tws-paper\nIBKR_HOST=127.0.0.1\nIBKR_PORT={}\nIBKR_CLIENT_ID=7\n"
                               "ORVIK_PAPER_TRIAL_DELAYED=false\n",
                               port_));
    // The factory captures the inner factory and the counter by value and wraps each session it
    // makes, so TearDown can tell when the fallback's sessions have ended.
    context_.broker.sessions = [inner = materials::gateway_daily_bar_sessions(), ends = ends_](const Settings& s) {
      return std::make_shared<CountingSession>(inner(s), ends);
    };
    week = data() / "weeks" / "June 1, 2026 week V1.3";
    fs::create_directories(week);
    config = make_v13_config(week, V1Limits{});
  }
  void TearDown() override {
    {
      // Waits until there are as many disconnects as broker attempts. With no attempts the
      // condition holds at once; otherwise the wait gives up after 30 seconds rather than hang.
      // Waiting releases ends_->mutex, which disconnect needs in order to count.
      std::unique_lock lock(ends_->mutex);
      std::lock_guard state_lock(state_->broker_lock);
      const int started = state_->broker_attempts;
      ends_->changed.wait_for(lock, std::chrono::seconds(30), [&] { return ends_->disconnects >= started; });
    }
    // The client goes before the simulator it is connected to, and the dispatcher is cleared
    // because its lambda holds a pointer to this fixture.
    broker_.reset();
    sim_.stop();
    set_event_dispatcher({});
    PriceHistoryTest::TearDown();
  }
  // Connects on the first call and hands back the same broker afterwards, so `delayed_paper`
  // counts only on that first call: broker(true) followed by broker() still gives the delayed one.
  broker::IBKRBroker& broker(bool delayed_paper = false) {
    if (!broker_) {
      Settings s;
      s.profile = IBKRProfile::TWS_PAPER;
      s.host = "127.0.0.1";
      s.port = port_;
      s.client_id = 7;
      s.paper_trial_delayed = delayed_paper;
      broker_ = std::make_unique<broker::IBKRBroker>(s, broker::IBKRBrokerOptions{});
      broker_->connect(5);
    }
    return *broker_;
  }
  Status say() {
    return [this](std::string_view l) { said.emplace_back(l); };
  }
  bool said_line(const std::string& part) const {
    return std::any_of(said.begin(), said.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  fs::path week_file(const std::string& symbol) const { return _source_price_csv_path(config, symbol); }

  tws_sim::Simulator sim_;
  int port_ = 0;
  std::shared_ptr<Ends> ends_ = std::make_shared<Ends>();
  std::unique_ptr<broker::IBKRBroker> broker_;
  SimulatedClock engine_clock{eastern(2026, 6, 4, 15, 55)};
  fs::path week;
  V13Config config;
  std::vector<std::string> events, said;
};

TEST_F(E2EHistoryAndCandles, AShortWebAnswerFallsBackToTheBrokerIntoTheBuildersPriceFile) {
  materials::fixtures::FmpService fmp;
  serve_from(fmp);
  // The web service answers with a success but a single row, which is too short to be accepted as
  // a history. Its close of 1.5 differs from the broker's 41.5, so the source of the result can be
  // told apart.
  fmp.set({200, R"([{"date": "2026-06-03", "open": 1, "high": 2, "low": 0.5, "close": 1.5, "volume": 10}])"});
  // The one symbol has three spellings: "BRK B" for the broker, BRK-B in the web request and BRK_B
  // in the file name.
  sim_.set_bars("BRK B", daily_bars(ymd(2026, 6, 3), 300, "41.5"));

  const DailyPriceTable history = load_history_for_symbol(config, "BRK.B", engine_clock, true, context_);
  EXPECT_EQ(history.size(), 300u);
  EXPECT_DOUBLE_EQ(history.rows.back().close, 41.5);
  // The simulator's bars carry a volume of 7 and the history must hold 700: broker volumes are
  // scaled by 100 on the way in.
  EXPECT_DOUBLE_EQ(history.rows.back().volume, 700.0);
  // One name for the file, made by the price-file helper: never the raw symbol.
  EXPECT_EQ(week_file("BRK.B"), week / materials::SOURCE_PRICE_DIR / "BRK_B_5y_1d_yahoo.csv");
  ASSERT_TRUE(fs::exists(week_file("BRK.B")));
  const std::string text = read_file_or_throw(week_file("BRK.B"));
  EXPECT_THAT(text, StartsWith("timestamp,open,high,low,close,volume"));
  const auto seen = fmp.seen();
  ASSERT_EQ(seen.size(), 1u);
  // The request ends on the engine clock's date, not the machine's, and reaches back 1,835 days.
  EXPECT_THAT(seen[0].target, HasSubstr("symbol=BRK-B&from=2021-05-26&to=2026-06-04"));

  // The second lookup reads the file the first one wrote; nothing is fetched again.
  EXPECT_EQ(load_history_for_symbol(config, "BRK.B", engine_clock, true, context_).size(), 300u);
  EXPECT_EQ(fmp.seen().size(), 1u);
}

TEST_F(E2EHistoryAndCandles, WithoutFetchingAMissingHistoryFailsWithoutAnyRequest) {
  materials::fixtures::FmpService fmp;
  serve_from(fmp);
  try {
    // The `false` forbids fetching. Both services are up and would record a request, so the empty
    // lists below prove that neither was asked.
    load_history_for_symbol(config, "AAPL", engine_clock, false, context_);
    FAIL() << "expected a not-found failure";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "FileNotFoundError");
  }
  EXPECT_TRUE(fmp.seen().empty());
  EXPECT_TRUE(sim_.received().empty());
  // Neither source has rows: the same failure, and no file is left behind.
  EXPECT_THROW(load_history_for_symbol(config, "AAPL", engine_clock, true, context_), Error);
  // A failed fetch must not leave an empty price file, since a later lookup would find it and take
  // it for a history.
  EXPECT_FALSE(fs::exists(week_file("AAPL")));
}

TEST_F(E2EHistoryAndCandles, TheRegimeHistoryServesWhenTheWeekHasNoPriceFile) {
  // The file sits in the regime data folder under a lower-case symbol, while the week folder has
  // none. Fetching is off, so these two rows can have come from nowhere else.
  test_support::write_text(config.paths.data_dir / "msft_5y_1d_regular_hours.csv",
                           "timestamp,open,high,low,close,volume\n2026-06-02,1,2,0.5,1.5,10\n2026-06-03,1,2,0.5,1.75,10\n");
  const auto history = load_history_for_symbol(config, "MSFT", engine_clock, false);
  ASSERT_EQ(history.size(), 2u);
  EXPECT_DOUBLE_EQ(history.rows.back().close, 1.75);
}

TEST_F(E2EHistoryAndCandles, HeldPositionsWithoutHistoryAreBackfilledThroughYesterday) {
  auto bars = daily_bars(ymd(2026, 6, 4), 30, "50");  // the last one is today's, still forming
  sim_.set_bars("AAPL", bars);
  // One row is enough for MSFT to count as having a history, so no backfill is announced for it.
  // The three symbols cover the three outcomes: NVDA has no bars, AAPL is fetched, MSFT is left
  // alone.
  test_support::write_text(week_file("MSFT"), "timestamp,open,high,low,close,volume\n2026-06-03,1,1,1,1,1\n");
  prefetch_held_position_history(&broker(), config, {"NVDA", "AAPL", "MSFT"}, engine_clock, say());

  const std::string text = read_file_or_throw(week_file("AAPL"));
  EXPECT_THAT(text, HasSubstr("2026-06-03,50,50,50,50,700"));
  // The engine clock says June 4, so that day's bar is dropped although the broker sent it. Kept
  // in the file, a half-formed day would be read as a finished close.
  EXPECT_THAT(text, ::testing::Not(HasSubstr("2026-06-04")));
  EXPECT_TRUE(said_line("V1.4 held position AAPL has no daily history in this week's materials"));
  EXPECT_FALSE(said_line("V1.4 held position MSFT"));
  // NVDA had no bars: one alert, the stop stays.
  EXPECT_THAT(events, ElementsAre("risk_alert: NVDA: could not backfill daily history from IBKR (held off-watchlist). "
                                  "Its history-dependent exit logic will be skipped this cycle; the broker hard stop "
                                  "is retained."));
  EXPECT_FALSE(fs::exists(week_file("NVDA")));
  // Without a broker there is nothing to backfill from; the call returns quietly, with no message
  // and no error.
  prefetch_held_position_history(nullptr, config, {"TSLA"}, engine_clock, say());
  EXPECT_FALSE(said_line("TSLA"));
}

TEST_F(E2EHistoryAndCandles, DecisionCandlesCarryTheirStaleOrSubstitutedWarning) {
  // Against the 15:55 clock the symbols differ in age: SPY's last bar started one minute before,
  // AAPL's 25 minutes before, and MSFT has bars from the previous day only. ZZZZ has none at all.
  sim_.set_bars("SPY", {minute_bar("20260604 15:53:00", "500.10"), minute_bar("20260604 15:54:00", "500.25")});
  sim_.set_bars("AAPL", {minute_bar("20260604 09:30:00", "190.00"), minute_bar("20260604 15:30:00", "191.00")});
  sim_.set_bars("MSFT", {minute_bar("20260603 15:50:00", "410.00")});
  const auto candles = load_candles(config, {"SPY", "AAPL", "MSFT", "ZZZZ"}, true, &broker(), ymd(2026, 6, 4), say(),
                                    engine_clock);

  ASSERT_EQ(candles.count("SPY"), 1u);
  EXPECT_EQ(candles.at("SPY").close, decimal_from("500.25"));
  // Two bars of volume 3 are summed and scaled by 100: (3 + 3) * 100 = 600.
  EXPECT_EQ(candles.at("SPY").volume, Decimal(600));
  EXPECT_EQ(candles.at("SPY").data_warning, "");
  ASSERT_EQ(candles.count("AAPL"), 1u);
  EXPECT_NE(candles.at("AAPL").data_warning, "");
  ASSERT_EQ(candles.count("MSFT"), 1u);
  EXPECT_NE(candles.at("MSFT").data_warning, "");
  // A substituted candle keeps the date of its own bars, June 3, rather than the June 4 that was
  // asked for, so a caller can see that the day is wrong.
  EXPECT_EQ(candles.at("MSFT").session_date, ymd(2026, 6, 3));
  // A symbol that fails is left out of the map and reported, and the others still load. Callers
  // must look a symbol up before using it.
  EXPECT_EQ(candles.count("ZZZZ"), 0u);
  EXPECT_TRUE(said_line("WARNING: IBKR candle load FAILED for ZZZZ ("));
  EXPECT_TRUE(said_line("Pulling 1-minute regular-hours bars for SPY."));
  EXPECT_FALSE(said_line("PAPER MODE"));

  std::vector<broker::tws::ReqHistoricalData> asked;
  for (const auto& r : sim_.received())
    if (auto* h = std::get_if<broker::tws::ReqHistoricalData>(&r.message)) asked.push_back(*h);
  // This must be an ASSERT: the lines below index the first request, which would be undefined on
  // an empty list.
  ASSERT_FALSE(asked.empty());
  // Two days of one-minute bars reach back past today's session, and use_rth = 1 asks for regular
  // hours only.
  EXPECT_EQ(asked[0].duration, "2 D");
  EXPECT_EQ(asked[0].bar_size, "1 min");
  EXPECT_EQ(asked[0].use_rth, 1);
}

TEST_F(E2EHistoryAndCandles, DelayedPaperDataIsToleratedForTwentyMinutesAndSaidOnce) {
  sim_.set_bars("AAPL", {minute_bar("20260604 15:40:00", "191.00")});
  sim_.set_bars("SPY", {minute_bar("20260604 15:20:00", "500.00")});
  // This is the first call to broker() in the test, so it is the one that turns delayed data on.
  const auto candles = load_candles(config, {"AAPL", "SPY"}, true, &broker(true), ymd(2026, 6, 4), say(), engine_clock);
  ASSERT_TRUE(broker().paper_trial_delayed_active());
  EXPECT_EQ(candles.at("AAPL").data_warning, "");  // 15 minutes old
  EXPECT_NE(candles.at("SPY").data_warning, "");   // 35 minutes old
  // Two symbols are loaded, yet the notice must appear exactly once: it belongs to the load, not
  // to the symbol.
  EXPECT_EQ(std::count_if(said.begin(), said.end(),
                          [](const std::string& l) { return l.rfind("PAPER MODE: delayed-data tolerance active (20 min)", 0) == 0; }),
            1);
  EXPECT_TRUE(said_line("Live accounts NEVER trade on delayed data."));
}

TEST_F(E2EHistoryAndCandles, WithoutTheBrokerTheCandleComesFromTheWeekFileAndAGapIsRaised) {
  // The two rows have different closes, so 1.75 proves that the row of the requested day was used
  // and not the one before it.
  test_support::write_text(week_file("AAPL"),
                           "timestamp,open,high,low,close,volume\n2026-06-03,1,2,0.5,1.5,10\n2026-06-04,1,2,0.5,1.75,10\n");
  const auto candles = load_candles(config, {"AAPL"}, false, nullptr, ymd(2026, 6, 4), say(), engine_clock);
  EXPECT_EQ(candles.at("AAPL").close, decimal_from("1.75"));
  // Without the broker a missing symbol throws, whereas the broker path reports it and carries on
  // with the rest.
  EXPECT_THROW(load_candles(config, {"NOPE"}, false, nullptr, ymd(2026, 6, 4), say(), engine_clock), Error);
}

// ---- regime and session dates (files only)

std::string regime_csv(Date last, int n, double start, double step) {
  std::string text = "timestamp,open,high,low,close,volume\n";
  // Dates are collected backwards from `last` over trading days and put in front, so the rows come
  // out oldest first with no weekends.
  std::vector<Date> days{last};
  while (static_cast<int>(days.size()) < n) days.insert(days.begin(), previous_trading_day(days.front()));
  for (int i = 0; i < n; ++i) {
    // The price moves in a straight line: start 400, step 0.5 and n = 120 end at 400 + 0.5 * 119 =
    // 459.5. A negative step gives a falling market.
    const double c = start + step * i;
    text += fmt::format("{},{},{},{},{},1000000\n", iso_date(days[i]), c, c + 1, c - 1, c);
  }
  return text;
}

class RegimeAndSessions : public orvik::test::DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    set_event_dispatcher([this](std::string_view t, std::string_view m, const json&) {
      events.push_back(std::string(t) + ": " + std::string(m));
    });
    week = data() / "weeks" / "June 1, 2026 week V1.3";
    config = make_v13_config(week, V1Limits{});
    test_support::write_text(config.paths.data_dir / "spy_5y_1d_regular_hours.csv", regime_csv(ymd(2026, 6, 3), 120, 400, 0.5));
    test_support::write_text(config.paths.data_dir / "qqq_5y_1d_regular_hours.csv", regime_csv(ymd(2026, 6, 3), 120, 300, 0.6));
    candles["SPY"] = test::candle("SPY", ymd(2026, 6, 4), "460", "461", "459", "460");
    candles["QQQ"] = test::candle("QQQ", ymd(2026, 6, 4), "372", "373", "371", "372");
  }
  void TearDown() override {
    set_event_dispatcher({});
    DataFolderTest::TearDown();
  }
  Status say() {
    return [this](std::string_view l) { said.emplace_back(l); };
  }
  SimulatedClock clock{eastern(2026, 6, 4, 15, 55)};
  fs::path week;
  V13Config config;
  std::map<std::string, DailyCandle> candles;
  std::vector<std::string> events, said;
};

TEST_F(RegimeAndSessions, MissingFuturesDataLeavesTheSpyQqqRegime) {
  const MarketRegimeSnapshot base = market_regime_with_optional_futures(config, ymd(2026, 6, 4), candles, clock, say());
  EXPECT_EQ(base.session_date, ymd(2026, 6, 4));
  EXPECT_TRUE(said.empty());
  config.use_futures_regime = true;
  const MarketRegimeSnapshot same = market_regime_with_optional_futures(config, ymd(2026, 6, 4), candles, clock, say());
  // Whole snapshots are compared, so switching futures on without their files may not change any
  // compared field, the quality flag included. The only trace is the message.
  EXPECT_EQ(same, base);
  EXPECT_THAT(said, ElementsAre("V1.4 /ES /NQ daily data not found in regime folder; using SPY/QQQ only."));

  // Futures that agree confirm the regime.
  test_support::write_text(config.paths.data_dir / "es_5y_1d_regular_hours.csv", regime_csv(ymd(2026, 6, 3), 120, 5000, 5));
  test_support::write_text(config.paths.data_dir / "nq_5y_1d_regular_hours.csv", regime_csv(ymd(2026, 6, 3), 120, 18000, 20));
  said.clear();
  const MarketRegimeSnapshot confirmed =
      market_regime_with_optional_futures(config, ymd(2026, 6, 4), candles, clock, say());
  EXPECT_EQ(confirmed.allowed_for_entries, base.allowed_for_entries);
  EXPECT_EQ(confirmed.data_quality_flag, "futures_confirmed");
  EXPECT_EQ(confirmed.composite_regime_label, base.composite_regime_label);
  ASSERT_FALSE(said.empty());
  EXPECT_THAT(said[0], StartsWith("V1.4 futures regime (/ES+/NQ): "));

  // Futures are optional but the two index candles are not: without QQQ the call throws even
  // though the futures files are present.
  candles.erase("QQQ");
  EXPECT_THROW(market_regime_with_optional_futures(config, ymd(2026, 6, 4), candles, clock, say()), Error);
}

TEST_F(RegimeAndSessions, BearishFuturesBlockEntriesOnlyWhereSpyQqqAllowedThem) {
  config.use_futures_regime = true;
  // Both futures fall in a straight line, /ES from 6000 to 4572 and /NQ from 21000 to 15645, while
  // the fixture's SPY and QQQ still rise.
  test_support::write_text(config.paths.data_dir / "es_5y_1d_regular_hours.csv", regime_csv(ymd(2026, 6, 3), 120, 6000, -12));
  test_support::write_text(config.paths.data_dir / "nq_5y_1d_regular_hours.csv", regime_csv(ymd(2026, 6, 3), 120, 21000, -45));
  const MarketRegimeSnapshot rising = market_regime_with_optional_futures(config, ymd(2026, 6, 4), candles, clock, say());
  ASSERT_FALSE(rising.allowed_for_entries);
  EXPECT_EQ(rising.data_quality_flag, "futures_override_bearish");
  EXPECT_THAT(said, ::testing::Contains("V1.4 /ES or /NQ is bearish — overriding SPY/QQQ: entries blocked."));
  EXPECT_THAT(events, ElementsAre("risk_alert: Futures bearish override: entries blocked"));

  // SPY and QQQ falling too: entries stay blocked, and the futures only confirm it.
  test_support::write_text(config.paths.data_dir / "spy_5y_1d_regular_hours.csv", regime_csv(ymd(2026, 6, 3), 120, 500, -1));
  test_support::write_text(config.paths.data_dir / "qqq_5y_1d_regular_hours.csv", regime_csv(ymd(2026, 6, 3), 120, 400, -1));
  candles["SPY"] = test::candle("SPY", ymd(2026, 6, 4), "380", "381", "379", "380");
  candles["QQQ"] = test::candle("QQQ", ymd(2026, 6, 4), "280", "281", "279", "280");
  // Cleared so that the last check sees the second call alone: a block that SPY and QQQ already
  // impose must not raise the override alert again.
  events.clear();
  const MarketRegimeSnapshot falling = market_regime_with_optional_futures(config, ymd(2026, 6, 4), candles, clock, say());
  EXPECT_FALSE(falling.allowed_for_entries);
  EXPECT_EQ(falling.data_quality_flag, "futures_confirmed");
  EXPECT_TRUE(events.empty());
}

TEST_F(RegimeAndSessions, SessionDatesFallBackToTheCandlesWhenSpyCannotBeRead) {
  const auto dates = risk_state_session_dates(config, candles);
  // The 120 rows of the SPY file plus June 4 from the candles make 121; the date that SPY and QQQ
  // share counts once.
  EXPECT_EQ(dates.size(), 121u);
  EXPECT_EQ(dates.back(), ymd(2026, 6, 4));
  // The file exists but lacks the expected columns. That must not throw: the dates shrink to the
  // one the candles give.
  test_support::write_text(config.paths.data_dir / "spy_5y_1d_regular_hours.csv", "no,columns\n1,2\n");
  EXPECT_THAT(risk_state_session_dates(config, candles), ElementsAre(ymd(2026, 6, 4)));
}

}  // namespace
}  // namespace orvik::live

// The broker leg on the real gateway against the loopback simulator, and the zone builder
// fetching through the whole chain.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include <fmt/format.h>

#include "materials/price_history_fixtures.h"
#include "orvik_trader/broker/ibkr.h"
#include "orvik_trader/csv.h"
#include "orvik_trader/files.h"
#include "orvik_trader/materials/zone_builder.h"
#include "tws_sim/sim.h"

namespace orvik::materials {
namespace {

using namespace ::testing;
using namespace fixtures;
using broker::tws::Bar;

// `n` daily bars, one per calendar day, ending on the window's last day.
std::vector<Bar> daily_bars(std::size_t n, const char* close, const char* volume = "7") {
  std::vector<Bar> out;
  for (std::size_t i = 0; i < n; ++i) {
    const auto day = date::year_month_day{date::sys_days{date::year{2026} / 12 / 18} - date::days(n - 1 - i)};
    const std::string text = fmt::format("{:04}{:02}{:02}", int(day.year()), unsigned(day.month()), unsigned(day.day()));
    out.push_back(Bar{text, Decimal::from_string("10"), Decimal::from_string("12"), Decimal::from_string("9"),
                      Decimal::from_string(close), Decimal::from_string(volume), Decimal::from_string("10.5"), 3});
  }
  return out;
}

// Counts the disconnects of the gateway sessions it hands out, so a test can see an
// abandoned worker end.
struct Ends {
  std::mutex mutex;
  std::condition_variable changed;
  int disconnects = 0;
};
class CountingSession final : public DailyBarSession {
 public:
  CountingSession(std::shared_ptr<DailyBarSession> inner, std::shared_ptr<Ends> ends)
      : inner_(std::move(inner)), ends_(std::move(ends)) {}
  void connect(double t) override { inner_->connect(t); }
  std::vector<HistoricalBar> daily_bars(const std::string& s, const std::string& d, const std::string& w,
                                        double t) override {
    return inner_->daily_bars(s, d, w, t);
  }
  void disconnect() override {
    inner_->disconnect();
    {
      std::lock_guard lock(ends_->mutex);
      ++ends_->disconnects;
    }
    ends_->changed.notify_all();
  }
  void break_connection() noexcept override { inner_->break_connection(); }

 private:
  std::shared_ptr<DailyBarSession> inner_;
  std::shared_ptr<Ends> ends_;
};

class E2EPriceHistory : public PriceHistoryTest {
 protected:
  void SetUp() override {
    PriceHistoryTest::SetUp();
    broker::reset_connect_stamps_for_tests();
    sim_.add_account("DU111", "USD");
    // The platform's clock at the window's last day: a request gets the bars up to its now.
    sim_.set_time(date::sys_days{date::year{2026} / 12 / 18} + std::chrono::hours(22));
    const int port = sim_.start();
    write_settings(fmt::format("IBKR_PROFILE=tws-paper\nIBKR_HOST=127.0.0.1\nIBKR_PORT={}\nIBKR_CLIENT_ID=7\n"
                               "ORVIK_PAPER_TRIAL_DELAYED=false\n",
                               port));
    context_.broker.sessions = [inner = gateway_daily_bar_sessions(), ends = ends_](const Settings& s) {
      return std::make_shared<CountingSession>(inner(s), ends);
    };
  }
  void TearDown() override {
    sim_.release_stalled();
    wait_for_disconnects(attempts_made());
    sim_.stop();
    PriceHistoryTest::TearDown();
  }
  int attempts_made() {
    std::lock_guard lock(state_->broker_lock);
    return state_->broker_attempts;
  }
  bool wait_for_disconnects(int n) {
    std::unique_lock lock(ends_->mutex);
    return ends_->changed.wait_for(lock, std::chrono::seconds(30), [&] { return ends_->disconnects >= n; });
  }
  std::vector<broker::tws::ReqHistoricalData> history_requests() {
    std::vector<broker::tws::ReqHistoricalData> out;
    for (const auto& r : sim_.received())
      if (auto* h = std::get_if<broker::tws::ReqHistoricalData>(&r.message)) out.push_back(*h);
    return out;
  }

  tws_sim::Simulator sim_;
  std::shared_ptr<Ends> ends_ = std::make_shared<Ends>();
};

TEST_F(E2EPriceHistory, DailyBarsComeOverTheLegsOwnConnectionInShares) {
  sim_.set_bars("BRK B", daily_bars(5, "11"));
  const auto rows = fetch_ibkr_daily_frame("BRK-B", kStart, kEnd, context_);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows.front().date, make_date(2026, 12, 14));
  EXPECT_EQ(rows.back().date, kEnd);
  EXPECT_EQ(rows.back().close, 11.0);
  EXPECT_EQ(rows.back().volume, 700.0);  // 7 lots of 100 shares

  const auto received = sim_.received();
  ASSERT_FALSE(received.empty());
  ASSERT_TRUE(std::holds_alternative<broker::tws::StartApi>(received.front().message));
  EXPECT_EQ(std::get<broker::tws::StartApi>(received.front().message).client_id, IBKR_FALLBACK_CLIENT_ID);
  for (std::size_t i = 1; i < received.size(); ++i) EXPECT_EQ(received[i].client_id, IBKR_FALLBACK_CLIENT_ID);
  const auto asked = history_requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].contract.symbol, "BRK B");
  EXPECT_EQ(asked[0].duration, "7 Y");
  EXPECT_EQ(asked[0].bar_size, "1 day");
  EXPECT_EQ(asked[0].what_to_show, "TRADES");
  EXPECT_EQ(asked[0].use_rth, 1);
  EXPECT_TRUE(wait_for_disconnects(1));
  EXPECT_EQ(state_->broker_consecutive_failures, 0);
}

TEST_F(E2EPriceHistory, TheAdjustedCloseIsASecondRequest) {
  sim_.set_bars("AAPL", daily_bars(3, "11"));
  sim_.set_bars("AAPL", daily_bars(2, "10.25"), "ADJUSTED_LAST");
  std::vector<double> adj;
  const auto rows = fetch_ibkr_daily_frame("AAPL", kStart, kEnd, context_, &adj);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_THAT(adj, ElementsAre(11.0, 10.25, 10.25));
  const auto asked = history_requests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].what_to_show, "ADJUSTED_LAST");
}

TEST_F(E2EPriceHistory, ARefusedConnectionCountsAsAFailureAndNoBarsDoNot) {
  sim_.set_connect_fault(tws_sim::ConnectFault::Refuse);
  EXPECT_TRUE(fetch_ibkr_daily_frame("AAPL", kStart, kEnd, context_).empty());
  EXPECT_EQ(state_->broker_consecutive_failures, 1);
  sim_.set_connect_fault(tws_sim::ConnectFault::None);
  // The simulator has no bars for this symbol: connected, nothing served.
  EXPECT_TRUE(fetch_ibkr_daily_frame("NONE", kStart, kEnd, context_).empty());
  EXPECT_EQ(state_->broker_consecutive_failures, 0);
  EXPECT_TRUE(lines().empty());
}

TEST_F(E2EPriceHistory, AStalledRequestIsAbandonedAndItsWorkerEndsLater) {
  sim_.set_bars("AAPL", daily_bars(3, "11"));
  sim_.stall(tws_sim::Request::HistoricalData);
  context_.broker.fetch_timeout_seconds = 3.0;  // the worker's own wait
  context_.broker.deadline_seconds = 1.0;       // the caller's, shorter
  context_.broker.abandon_wait_seconds = 0.2;
  EXPECT_TRUE(fetch_ibkr_daily_frame("AAPL", kStart, kEnd, context_).empty());
  EXPECT_THAT(lines(), ElementsAre("!!! PRICE GUARD: IBKR fetch for AAPL exceeded 1s (wedged TWS?) - force-disconnected."));
  EXPECT_EQ(state_->broker_consecutive_failures, 1);
  // The caller came back; its worker still ends on its own and lets go of its session.
  EXPECT_TRUE(wait_for_disconnects(1));
}

TEST_F(E2EPriceHistory, TheZoneBuilderFetchesThroughTheChain) {
  FmpService fmp;
  serve_from(fmp);
  fmp.set({200, R"([{"date": "2026-12-18", "close": 5}])"});  // too short for five years
  sim_.set_bars("BRK B", daily_bars(90, "11"));

  test::TempDir tmp("orvik-zones");
  write_file_atomic(tmp / "list.txt", "BRK.B\n");
  ZoneBuilderOptions options;
  options.week_dir = tmp / "week";
  fs::create_directories(options.week_dir);
  options.watchlist = tmp / "list.txt";
  options.end_date = "2026-12-18";
  ZoneBuilderContext zones;
  zones.clock = &clock_;
  zones.today = kEnd;
  zones.out = context_.out;
  zones.fetch = online_daily_history(context_);
  ASSERT_EQ(run_zone_builder(options, zones), 0);

  const CsvTable manifest = parse_csv(
      read_file_or_throw(options.week_dir / "02_balanced_1d_zones" / "balanced_1d_build_manifest_strict_watchlist_v1_2.csv"));
  ASSERT_EQ(manifest.rows.size(), 1u);
  EXPECT_EQ(manifest.rows[0][1], "90");
  EXPECT_EQ(manifest.rows[0][2], "IBKR TWS daily bars");
  EXPECT_EQ(price_file_bars(options.week_dir / "04_source_price_data" / "BRK_B_5y_1d_yahoo.csv"), 90u);
  ASSERT_EQ(fmp.seen().size(), 1u);
  EXPECT_THAT(fmp.seen()[0].target, HasSubstr("symbol=BRK-B&"));
  for (const std::string& line : lines()) EXPECT_THAT(line, Not(HasSubstr(kApiKey)));
}

TEST(OnlineDailyHistory, AWindowTextThatIsNoDateThrows) {
  auto fetch = online_daily_history({});
  EXPECT_THROW(fetch("AAPL", "2026-13-01", "2026-12-18", {}), ValueError);
}

}  // namespace
}  // namespace orvik::materials

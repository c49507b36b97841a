// The broker leg against a scripted session, and which source's answer the chain uses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <tuple>

#include "materials/price_history_fixtures.h"
#include "orvik_trader/error.h"

namespace orvik::materials {
namespace {

using namespace ::testing;
using namespace fixtures;
using namespace std::chrono_literals;

// What the scripted broker does and what it saw. Shared by the test and every session it
// made, so a session outlives the test's view of it safely.
struct ScriptedBroker {
  // The sessions and the factory take this mutex for each access to the fields below. Tests change
  // the script between fetches without it, so that is only sound while no worker is still inside a
  // session.
  std::mutex mutex;
  // Notified when a request is recorded and on disconnect, break and release. Connects and new
  // sessions do not notify, so a wait on those counts alone may sit until some other event or the
  // time limit.
  std::condition_variable changed;
  // script
  bool refuse_connect = false;
  // Applies after a successful connect and only to requests other than ADJUSTED_LAST, so a test
  // can tell a failed request from a failed connect.
  bool fail_request = false;
  bool fail_adjusted = false;
  bool wedge = false;              // daily_bars blocks until released
  // While this is false a broken connection leaves the worker blocked, and only release() lets it
  // go.
  bool break_unwedges = false;     // a forced disconnect ends the blocked request
  std::vector<HistoricalBar> trades;
  std::vector<HistoricalBar> adjusted;
  // record
  bool released = false;
  bool broken = false;
  int sessions = 0;
  int connects = 0;
  int disconnects = 0;
  std::vector<int> client_ids;
  std::vector<std::tuple<std::string, std::string, std::string>> requests;  // symbol, duration, what

  // The predicate runs with the mutex held, so it may read the record directly but must not lock
  // the mutex itself. The result is false if it still does not hold after 30 seconds of real time.
  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 30s, pred);
  }
  // Nothing sets the flag back, so after a release later wedged requests pass straight through as
  // well.
  void release() {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
  }
};

// Plays one connection of the scripted broker. Each session holds its own share of the script, so
// a worker left behind by its caller can still lock the mutex and record its disconnect after the
// fixture is gone.
class ScriptedSession final : public DailyBarSession {
 public:
  explicit ScriptedSession(std::shared_ptr<ScriptedBroker> broker) : b_(std::move(broker)) {}
  void connect(double) override {
    std::lock_guard lock(b_->mutex);
    // Counted before the refusal is thrown, so refused attempts are part of the number too.
    ++b_->connects;
    if (b_->refuse_connect) throw Error("connection refused", "IBKRConnectionError");
  }
  std::vector<HistoricalBar> daily_bars(const std::string& symbol, const std::string& duration,
                                        const std::string& what, double) override {
    std::unique_lock lock(b_->mutex);
    // Recorded and announced before the request can block, so a test can wait for this entry and
    // then know that the worker has reached its request.
    b_->requests.emplace_back(symbol, duration, what);
    b_->changed.notify_all();
    if (b_->wedge) {
      // Waiting gives up the mutex, which lets disconnect, break_connection and release in from
      // other threads. The break is looked up in this session's own flag: the shared one stays
      // true after the first break and would free the sessions that follow at once.
      b_->changed.wait(lock, [this] { return b_->released || (b_->break_unwedges && broken_); });
      // A released request goes on to answer from the script, while one freed by a broken
      // connection fails and gives no bars.
      if (!b_->released) throw Error("connection closed", "IBKRConnectionError");
    }
    if (what == "ADJUSTED_LAST") {
      if (b_->fail_adjusted) throw Error("no adjusted data", "IBKRConnectionError");
      return b_->adjusted;
    }
    if (b_->fail_request) throw Error("pacing violation", "IBKRConnectionError");
    return b_->trades;
  }
  void disconnect() override {
    {
      std::lock_guard lock(b_->mutex);
      ++b_->disconnects;
    }
    b_->changed.notify_all();
  }
  void break_connection() noexcept override {
    {
      std::lock_guard lock(b_->mutex);
      // Two flags for one event: the shared one lets a test see that some connection was broken,
      // the session's own one ends its blocked request.
      b_->broken = true;
      broken_ = true;
    }
    b_->changed.notify_all();
  }

 private:
  std::shared_ptr<ScriptedBroker> b_;
  bool broken_ = false;  // under the broker's mutex
};

// A daily bar stamped at `hour` UTC of a calendar day.
HistoricalBar bar(int y, unsigned m, unsigned d, double close, double volume = 1, int hour = 5) {
  HistoricalBar b;
  // The default of 05:00 UTC is midnight Eastern in winter and 01:00 in summer, so the bar keeps
  // the given calendar day in New York. An hour below 4 always falls on the day before.
  const SysTime t = date::sys_days{date::year{y} / m / d} + std::chrono::hours(hour);
  b.timestamp = EasternTime(eastern_zone(), std::chrono::time_point_cast<std::chrono::microseconds>(t));
  b.open = decimal_from(close - 1);
  b.high = decimal_from(close + 1);
  b.low = decimal_from(close - 2);
  b.close = decimal_from(close);
  b.volume = decimal_from(volume);
  return b;
}

// Runs the real broker leg with scripted sessions put in through the session factory of the
// context. Tests set the script, call fetch() and then look at the record and at the failure count
// in state_.
class BrokerLeg : public PriceHistoryTest {
 protected:
  void SetUp() override {
    PriceHistoryTest::SetUp();
    // The client id here must not reach the broker: the factory is expected to be given
    // IBKR_FALLBACK_CLIENT_ID, whatever the settings file says.
    write_settings("IBKR_CLIENT_ID=7\nIBKR_PORT=4002\n");
    // The lambda copies the shared pointer and not `this`, so neither the factory nor a session
    // made by it depends on the fixture being alive. A session is counted before it connects.
    context_.broker.sessions = [broker = broker_](const Settings& s) -> std::shared_ptr<DailyBarSession> {
      {
        std::lock_guard lock(broker->mutex);
        ++broker->sessions;
        broker->client_ids.push_back(s.client_id);
      }
      return std::make_shared<ScriptedSession>(broker);
    };
  }
  void TearDown() override {
    // A worker left blocked must end before the test does.
    broker_->release();
    PriceHistoryTest::TearDown();
  }
  // Passing `adj` is what makes the leg send its second request, for adjusted closes; without it
  // one TRADES request is all that goes out.
  std::vector<PriceBar> fetch(DateTime start = kStart, DateTime end = kEnd, std::vector<double>* adj = nullptr) {
    return fetch_ibkr_daily_frame("BRK-B", start, end, context_, adj);
  }
  // These are real seconds, so a wedged fetch comes back quickly. Call it before the fetch, and
  // not in tests that need an answer in time on a busy machine.
  void short_deadlines() {
    context_.broker.connect_timeout_seconds = 0.05;
    context_.broker.fetch_timeout_seconds = 0.05;
    context_.broker.grace_seconds = 0.0;
    context_.broker.abandon_wait_seconds = 0.05;
  }
  std::shared_ptr<ScriptedBroker> broker_ = std::make_shared<ScriptedBroker>();
};

TEST_F(BrokerLeg, AsksForDailyTradesOfTheBrokerSymbolWithItsOwnClientId) {
  // The bars come out of order and with the 17th twice. Two rows are left, sorted by date, and the
  // 17th has close 11 and volume 3 * 100 = 300 from the bar that came later.
  broker_->trades = {bar(2026, 12, 17, 10, 7), bar(2026, 12, 16, 9), bar(2026, 12, 17, 11, 3)};
  const auto rows = fetch();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].date, make_date(2026, 12, 16));
  EXPECT_EQ(rows[1].close, 11.0);   // a repeated date keeps the later bar
  EXPECT_EQ(rows[1].volume, 300.0);  // lots of 100 shares
  EXPECT_THAT(broker_->client_ids, ElementsAre(IBKR_FALLBACK_CLIENT_ID));
  EXPECT_THAT(broker_->requests, ElementsAre(std::tuple{std::string("BRK B"), std::string("7 Y"), std::string("TRADES")}));
  EXPECT_EQ(broker_->disconnects, 1);
}

TEST_F(BrokerLeg, BarsBecomeEasternDatesInsideTheWindow) {
  // Four bars go in and two come out: the 19th and the 9th lie just outside the window, and the
  // one stamped on the 18th counts as the 17th. The window is 8 days long, and 5 more make the "13
  // D" asked for.
  broker_->trades = {bar(2026, 12, 18, 5, 1, 3),  // 22:00 Eastern the day before
                     bar(2026, 12, 19, 6), bar(2026, 12, 10, 4), bar(2026, 12, 9, 3)};
  const auto rows = fetch(make_date(2026, 12, 10), make_date(2026, 12, 18));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].date, make_date(2026, 12, 10));  // both ends included
  EXPECT_EQ(rows[1].date, make_date(2026, 12, 17));
  EXPECT_THAT(broker_->requests, ElementsAre(std::tuple{std::string("BRK B"), std::string("13 D"), std::string("TRADES")}));
}

TEST(IbkrNames, SymbolAndDuration) {
  EXPECT_EQ(ibkr_symbol("BRK-B"), "BRK B");
  EXPECT_EQ(ibkr_symbol(" BF.B "), "BF B");
  EXPECT_EQ(ibkr_symbol("-X-"), "X");
  // The rows fit two rules: up to 330 days the answer is the days plus 5, above that it is whole
  // years rounded up plus one, with 10 as the cap. So 1835 days are 5.03 years, rounded up to 6,
  // plus one is "7 Y".
  const std::pair<long long, const char*> durations[] = {{1, "6 D"},   {330, "335 D"}, {331, "2 Y"}, {365, "2 Y"},
                                                         {366, "3 Y"}, {1835, "7 Y"},  {3650, "10 Y"}, {5000, "10 Y"}};
  for (const auto& [days, text] : durations) EXPECT_EQ(ibkr_duration(days), text) << days;
}

TEST_F(BrokerLeg, AdjustedCloseComesFromASecondRequestWhereItHasTheDate) {
  broker_->trades = {bar(2026, 12, 16, 9), bar(2026, 12, 17, 10)};
  // The 16th has no adjusted bar and falls back to its plain close of 9.0, while the 17th takes
  // 9.5.
  broker_->adjusted = {bar(2026, 12, 17, 9.5)};
  std::vector<double> adj;
  const auto rows = fetch(kStart, kEnd, &adj);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_THAT(adj, ElementsAre(9.0, 9.5));
  ASSERT_EQ(broker_->requests.size(), 2u);
  EXPECT_EQ(std::get<2>(broker_->requests[1]), "ADJUSTED_LAST");

  // A failed second request costs only the adjustment: both dates fall back to their plain closes.
  // The vector is passed in again with old values in it, so the check also shows that they are
  // replaced, not added to.
  broker_->fail_adjusted = true;
  fetch(kStart, kEnd, &adj);
  EXPECT_THAT(adj, ElementsAre(9.0, 10.0));
}

TEST_F(BrokerLeg, ThreeConnectFailuresInARowTurnTheLegOff) {
  broker_->refuse_connect = true;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(fetch().empty());
  EXPECT_EQ(broker_->connects, 3);
  EXPECT_EQ(broker_->disconnects, 3);  // the worker always ends with disconnect
  // The broker is healthy again with a bar to give, so only the switched-off leg can explain the
  // empty answer.
  broker_->refuse_connect = false;
  broker_->trades = {bar(2026, 12, 17, 10)};
  EXPECT_TRUE(fetch().empty());
  EXPECT_EQ(broker_->sessions, 3);  // not even tried
  EXPECT_TRUE(lines().empty());
}

TEST_F(BrokerLeg, AConnectedFetchWithoutBarsResetsTheFailureCount) {
  broker_->refuse_connect = true;
  fetch();
  fetch();
  broker_->refuse_connect = false;
  EXPECT_TRUE(fetch().empty());  // connected, no bars
  // This comes after the reset on purpose of the count: if a failed request on a live connection
  // were counted, the two refusals below would make three and the last fetch would be empty.
  broker_->fail_request = true;
  EXPECT_TRUE(fetch().empty());  // connected, request failed: not counted
  broker_->fail_request = false;
  broker_->refuse_connect = true;
  fetch();
  fetch();
  broker_->refuse_connect = false;
  broker_->trades = {bar(2026, 12, 17, 10)};
  EXPECT_EQ(fetch().size(), 1u);  // two failures since the reset: still on
  // Each of the seven fetches made a session: two refused, one without bars, one failed request,
  // two refused and the last good one.
  EXPECT_EQ(broker_->sessions, 7);
}

TEST_F(BrokerLeg, TheNinthCallOfAProcessAsksNothing) {
  broker_->trades = {bar(2026, 12, 17, 10)};
  // Successful fetches use up the allowance too, so the limit is on calls and not on failures.
  for (int i = 0; i < IBKR_MAX_ATTEMPTS_PER_PROCESS; ++i) EXPECT_EQ(fetch().size(), 1u);
  EXPECT_TRUE(fetch().empty());
  EXPECT_EQ(broker_->sessions, IBKR_MAX_ATTEMPTS_PER_PROCESS);
}

TEST_F(BrokerLeg, BadSettingsCountAsAConnectFailure) {
  write_settings("IBKR_PORT=not-a-port\n");
  EXPECT_TRUE(fetch().empty());
  // The settings are read before a session is made, so the factory is not reached, yet the failure
  // count still goes up.
  EXPECT_EQ(broker_->sessions, 0);
  EXPECT_EQ(state_->broker_consecutive_failures, 1);
}

TEST_F(BrokerLeg, WithoutASessionFactoryTheLegServesNothing) {
  // An empty std::function throws when called. The leg must turn a missing factory into an empty
  // answer and a counted failure, and let no exception out.
  context_.broker.sessions = {};
  EXPECT_TRUE(fetch().empty());
  EXPECT_EQ(state_->broker_consecutive_failures, 1);
}

TEST_F(BrokerLeg, AWedgedWorkerIsAbandonedAtTheDeadlineAndEndsSafelyLater) {
  short_deadlines();
  // break_unwedges stays false, so the forced disconnect does not free the worker and the caller
  // has to leave it behind.
  broker_->wedge = true;
  broker_->trades = {bar(2026, 12, 17, 10)};
  EXPECT_TRUE(fetch().empty());
  // The caller is back while the worker still sits in its request.
  {
    std::lock_guard lock(broker_->mutex);
    EXPECT_FALSE(broker_->released);
    EXPECT_EQ(broker_->disconnects, 0);
  }
  // The count takes no context, so this is a lower bound and does not need this worker to be the
  // only one running.
  EXPECT_GE(running_broker_workers(), 1);
  EXPECT_TRUE(broker_->wait([&] { return broker_->broken; }));  // its connection was broken
  EXPECT_EQ(state_->broker_consecutive_failures, 1);
  EXPECT_THAT(lines(), ElementsAre("!!! PRICE GUARD: IBKR fetch for BRK-B exceeded 0.1s (wedged TWS?) - force-disconnected."));

  // The worker finishes after its caller left: it disconnects and drops its result into a
  // box nobody reads (the sanitizers watch this part).
  broker_->release();
  EXPECT_TRUE(broker_->wait([&] { return broker_->disconnects == 1; }));
}

// The worker had connected, and an ordinary failed request after that is not counted. Here the
// deadline passed first, and that alone must count, even though the worker then ends by itself.
TEST_F(BrokerLeg, AForcedDisconnectThatFreesTheWorkerStillCountsAsAFailure) {
  short_deadlines();
  broker_->wedge = true;
  broker_->break_unwedges = true;
  broker_->trades = {bar(2026, 12, 17, 10)};
  for (int i = 0; i < IBKR_MAX_CONSECUTIVE_FAILURES; ++i) EXPECT_TRUE(fetch().empty());
  // The disconnect happens on the worker and may come after fetch() has returned. Waiting for all
  // of them also makes it sound to change the script on the next line.
  EXPECT_TRUE(broker_->wait([&] { return broker_->disconnects == IBKR_MAX_CONSECUTIVE_FAILURES; }));
  broker_->wedge = false;
  EXPECT_TRUE(fetch().empty());  // the leg is off now
  EXPECT_EQ(broker_->sessions, IBKR_MAX_CONSECUTIVE_FAILURES);
  // One guard line for each missed deadline, and none for the call made while the leg is off.
  EXPECT_EQ(lines().size(), 3u);
}

TEST_F(BrokerLeg, OneBrokerFetchAtATimePerProcess) {
  broker_->wedge = true;
  broker_->trades = {bar(2026, 12, 17, 10)};
  std::vector<PriceBar> first;
  std::thread a([&] { first = fetch(); });
  // Once the request is on record the worker is blocked inside it, so the other thread is certain
  // to be waiting with the lock held.
  ASSERT_TRUE(broker_->wait([&] { return broker_->requests.size() == 1; }));
  // The leg's lock is held for the whole wait on the worker.
  EXPECT_FALSE(state_->broker_lock.try_lock());
  broker_->release();
  a.join();
  EXPECT_EQ(first.size(), 1u);
  ASSERT_TRUE(state_->broker_lock.try_lock());
  state_->broker_lock.unlock();
}

// ---- sufficiency and the chain ------------------------------------------------------------

// `n` rows, one per `step` days, ending on `last`.
std::vector<PriceBar> rows_ending(std::size_t n, DateTime last, int step = 1) {
  std::vector<PriceBar> out;
  // Row i lies (n - 1 - i) * step days before `last`: three rows at step 1 fall on last - 2, last
  // - 1 and last. With n = 0 the loop does not run and the table is empty.
  for (std::size_t i = 0; i < n; ++i)
    out.push_back({last - std::chrono::days(static_cast<long>((n - 1 - i) * step)), 1, 1, 1, 1, 0});
  return out;
}

TEST(Insufficient, WindowRowsAndSpan) {
  const DateTime end = make_date(2026, 12, 18);
  EXPECT_TRUE(yahoo_history_insufficient({}, end - std::chrono::days(10), end));
  // Windows under 200 days take any row.
  EXPECT_FALSE(yahoo_history_insufficient(rows_ending(1, end), end - std::chrono::days(199), end));
  // 127 daily rows span 126 days, more than half of the 200, so here it is the number of rows that
  // falls short.
  EXPECT_TRUE(yahoo_history_insufficient(rows_ending(127, end), end - std::chrono::days(200), end));
  const DateTime five_years = end - std::chrono::days(1835);
  // 1000 rows over 1450 days: enough; 600 rows over 870 days (< 917.5): not.
  auto spanning = [&](std::size_t n, long span) {
    // Only the first row's date moves, which sets the span apart from the row count. The rows stay
    // in date order as long as the span is at least n - 1 days.
    auto r = rows_ending(n, end);
    r.front().date = end - std::chrono::days(span);
    return r;
  };
  EXPECT_FALSE(yahoo_history_insufficient(spanning(1000, 1450), five_years, end));
  EXPECT_TRUE(yahoo_history_insufficient(spanning(600, 870), five_years, end));
  // 600 rows are enough by number, so the span decides: half of 1835 days is 917.5, which 918
  // passes and 917 does not.
  EXPECT_FALSE(yahoo_history_insufficient(spanning(600, 918), five_years, end));
  EXPECT_TRUE(yahoo_history_insufficient(spanning(600, 917), five_years, end));
}

// Runs the whole chain with both sources scripted. Web rows close at 2 and broker rows at 3, so a
// price shows where a row came from.
class Fallback : public BrokerLeg {
 protected:
  void SetUp() override {
    BrokerLeg::SetUp();
    serve_from(service_);
  }
  // A web reply of `n` days ending on the window's last day, one a day.
  void web_days(std::size_t n) {
    std::string body = "[";
    for (const PriceBar& r : rows_ending(n, kEnd)) {
      if (body.size() > 1) body += ",";
      body += R"({"date": ")" + date_text(r.date) + R"(", "close": 2})";
    }
    service_.set({200, body + "]"});
  }
  void broker_days(std::size_t n) {
    // Cleared first, so a second call in one test replaces the broker's answer.
    broker_->trades.clear();
    for (const PriceBar& r : rows_ending(n, kEnd)) {
      const auto ymd = date::year_month_day{date::floor<date::days>(r.date)};
      broker_->trades.push_back(bar(int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()), 3));
    }
  }
  FetchedHistory fetch_chain() { return fetch_fallback_daily_frame("BRK-B", kStart, kEnd, context_); }
  FmpService service_;
};

TEST_F(Fallback, ASufficientWebAnswerIsUsedWithoutAskingTheBroker) {
  web_days(1000);
  // The broker holds more rows than the web service, yet it is not asked: length is only compared
  // once the web answer has been found too short.
  broker_days(1200);
  const FetchedHistory got = fetch_chain();
  EXPECT_EQ(got.source, "fmp");
  EXPECT_EQ(got.bars.size(), 1000u);
  EXPECT_EQ(broker_->sessions, 0);
}

TEST_F(Fallback, AShortWebAnswerAsksTheBrokerAndTheLongerAnswerWins) {
  web_days(100);
  // 300 daily rows span 299 days, still far below half the window. The longer answer wins without
  // having to be sufficient itself.
  broker_days(300);
  FetchedHistory got = fetch_chain();
  EXPECT_EQ(got.source, "ibkr");
  EXPECT_EQ(got.bars.size(), 300u);
  EXPECT_EQ(got.bars.front().close, 3.0);

  broker_days(50);
  got = fetch_chain();
  EXPECT_EQ(got.source, "fmp");
  EXPECT_EQ(got.bars.size(), 100u);
  // The broker was asked in both rounds, although its second answer was not used.
  EXPECT_EQ(broker_->sessions, 2);
}

TEST_F(Fallback, BothEmptyGiveNothingWithAnEmptyWord) {
  web_days(0);
  broker_days(0);
  const FetchedHistory got = fetch_chain();
  EXPECT_TRUE(got.bars.empty());
  EXPECT_EQ(got.source, "");
  EXPECT_EQ(broker_->sessions, 1);
}

TEST_F(Fallback, WithoutAKeyTheBrokerDecidesAndTheNoticeGoesOutOnce) {
  // Undoes the key that SetUp put in place; the service stays reachable, so an empty seen() means
  // that no request was sent.
  env_unset("FMP_API_KEY");
  broker_days(40);
  EXPECT_EQ(fetch_chain().source, "ibkr");
  EXPECT_EQ(fetch_chain().bars.size(), 40u);
  EXPECT_TRUE(service_.seen().empty());
  EXPECT_THAT(lines(), ElementsAre(HasSubstr("FMP_API_KEY not found")));
}

}  // namespace
}  // namespace orvik::materials

// Account reads and market data against the simulator, and the USD rate's sources.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "broker/gateway_fixture.h"
#include "orvik_trader/broker/tws/frames.h"
#include "orvik_trader/billing_ledger.h"
#include "orvik_trader/env.h"
#include "orvik_trader/files.h"
#include "orvik_trader/json_io.h"
#include "orvik_trader/net.h"
#include "orvik_trader/paths.h"
#include "support/test_tls.h"

namespace orvik::broker {
namespace {

using testing::GatewayTest;
using testing::quote_aapl_at_100;
using tws_sim::Request;

// Exercises the broker's account, order and market data reads against a simulated gateway, then
// the USD rate lookup on its own. A test loads the simulator with values, connects a broker,
// reads, and checks both the rows that come back and the requests the simulator recorded. The rate
// tests put a loopback HTTPS service in the simulator's place; they share with the account summary
// a cache file that, while fresh and for the same pair, answers before a source is asked. A small
// hand-written server sends the rows that are cut short. A read that is not known to be complete
// must throw or be marked incomplete.
tws::Bar daily(const char* date, const char* close) {
  tws::Bar b;
  b.date = date;
  // One price fills all four corners of the bar, so a test can tell by the close alone which day
  // came back.
  b.open = b.high = b.low = b.close = Decimal::from_string(close);
  b.volume = Decimal(10);
  b.wap = Decimal::from_string(close);
  b.bar_count = 1;
  return b;
}

// Counts over everything the simulator has recorded so far, not since the last call, so a test
// with two reads checks the running total.
int count_requests(tws_sim::Simulator& s, auto pred) {
  int n = 0;
  for (const auto& r : s.received()) n += pred(r.message) ? 1 : 0;
  return n;
}

bool is_historical(const tws::ClientMessage& m) { return std::holds_alternative<tws::ReqHistoricalData>(m); }

// Keeps the tags in the order the requests arrived. Ledger reads show up here too, since a ledger
// is asked for as an account summary with a $LEDGER tag.
std::vector<std::string> summary_tags(tws_sim::Simulator& s) {
  std::vector<std::string> tags;
  for (const auto& r : s.received()) {
    if (auto* m = std::get_if<tws::ReqAccountSummary>(&r.message)) tags.push_back(m->tags);
  }
  return tags;
}

class E2EReads : public GatewayTest {};

TEST_F(E2EReads, ACadAccountGetsAUsdRateRowFromTheBrokerThenFromTheCache) {
  auto& s = sim();
  s.add_account("DU111", "CAD");
  s.set_account_value("DU111", "NetLiquidation", "137000.00", "CAD");
  s.set_ledger_value("DU111", "USD", "CashBalance", "10.00");
  // Two closes, so the expected 1.3700 shows that the later bar is used and not the first, 1.3600.
  s.set_bars("USD", {daily("20260227", "1.3600"), daily("20260302", "1.3700")}, "MIDPOINT");
  auto& b = broker(settings());
  b.connect(2);
  auto rows = b.account_summary(5);
  // An assertion that ends the test here, because the lines below index the second row and take
  // the last.
  ASSERT_GE(rows.size(), 3u);
  EXPECT_EQ(rows.front().tag, "NetLiquidation");
  EXPECT_EQ(rows[1].tag, "CashBalance");
  // The rate row is added after the rows the platform sent. It is filed under the account, with
  // USD as its currency and the price of one USD in the base currency as its value.
  EXPECT_EQ(rows.back(), (AccountValue{"DU111", "ExchangeRate", "1.3700", "USD"}));
  json cache = parse_json(read_file_or_throw(fx_rate_cache()));
  EXPECT_EQ(cache["pair"], "USDCAD=X");
  EXPECT_EQ(cache["rate"], "1.3700");
  // Within the hour the cache answers and says how old it is.
  auto again = b.account_summary(5);
  EXPECT_EQ(again.back().value, "1.3700");
  // Still one bar request after two summaries: the second rate came from the file, not from the
  // broker.
  EXPECT_EQ(count_requests(s, is_historical), 1);
  EXPECT_TRUE(log.any_contains("USDCAD=X rate 1.3700 from the cache (")) << log.all().size();
  // The cache spares the bar request only. The summary requests are sent anew, and the two reads
  // together make four.
  EXPECT_EQ(summary_tags(s).size(), 4u);
}

TEST_F(E2EReads, AUsdAccountOrNoSynthesisLooksNoRateUp) {
  auto& s = sim();
  s.add_account("DU111", "USD");
  s.set_account_value("DU111", "NetLiquidation", "5000.00", "USD");
  auto& b = broker(settings());
  b.connect(2);
  for (const auto& r : b.account_summary(5)) EXPECT_NE(r.tag, "ExchangeRate");
  // The same account now reports in CAD, which would call for a rate. The false argument below
  // turns the synthesis off, so the final count of zero covers both reasons for not asking.
  s.set_account_value("DU111", "NetLiquidation", "5000.00", "CAD");
  for (const auto& r : b.account_summary(5, false)) EXPECT_NE(r.tag, "ExchangeRate");
  EXPECT_EQ(count_requests(s, is_historical), 0);
}

TEST_F(E2EReads, APinKeepsRowsWithoutAnAccountButPositionsNeedOne) {
  auto& s = sim();
  s.add_account("DU111");
  s.add_account("DU222");
  s.set_account_value("DU111", "NetLiquidation", "1.00", "USD");
  s.set_account_value("DU222", "NetLiquidation", "2.00", "USD");
  // A row that names no account cannot be shown to belong to another one, so the summary keeps it,
  // while the DU222 row is dropped.
  s.set_account_value("", "NetLiquidation", "3.00", "USD");
  s.set_position("DU111", "AAPL", 10, "100");
  s.set_position("DU222", "MSFT", 5, "200");
  // Positions are stricter than the summary: a holding without an account is not credited to the
  // pinned one, so TSLA must be missing below along with MSFT.
  s.set_position("", "TSLA", 1, "300");
  auto& b = broker(settings(IBKRProfile::TWS_PAPER, "DU111"));
  b.connect(2);
  std::vector<std::string> values;
  for (const auto& r : b.account_summary(5, false)) values.push_back(r.value);
  EXPECT_EQ(values, (std::vector<std::string>{"1.00", "3.00"}));
  auto pos = b.positions(5);
  ASSERT_EQ(pos.size(), 1u);
  EXPECT_EQ(pos[0].symbol, "AAPL");
  EXPECT_EQ(pos[0].quantity, Decimal(10));
}

TEST_F(E2EReads, TheTradingSessionsSummaryRecordsTheDaysValue) {
  auto& s = sim();
  s.add_account("DU111");
  s.set_account_value("DU111", "NetLiquidation", "5000.00", "USD");
  // These two name the trading session whose value is recorded. Both brokers below read the same
  // account, so the client id alone sets the second one apart.
  env_set("IBKR_CLIENT_ID", "7");
  env_set("IBKR_ACCOUNT", "DU111");
  auto& probe = broker(settings(IBKRProfile::TWS_PAPER, "DU111"));
  Settings other = settings(IBKRProfile::TWS_PAPER, "DU111");
  other.client_id = 8;  // a probe of the same account under another client id is no trading session
  auto& side = broker(other);
  side.connect(2);
  side.account_summary(5);
  // The side session's summary succeeded and still left no file, so a read alone is not enough to
  // write the ledger.
  EXPECT_EQ(read_file(nlv_ledger_path()).outcome, ReadOutcome::Missing);
  probe.connect(2);
  probe.account_summary(5);
  json ledger = parse_json(read_file_or_throw(nlv_ledger_path()));
  // One entry for the one day, and the value is stored as a number, not as the text "5000.00" that
  // the platform sent.
  ASSERT_EQ(ledger.size(), 1u);
  EXPECT_EQ(ledger.begin().value()["nlv"], 5000.0);
  EXPECT_EQ(ledger.begin().value()["currency"], "USD");
}

TEST_F(E2EReads, MissingEndMarkersAreFailuresNeverEmptyResults) {
  auto& b = connected();
  sim().set_position("DU111", "AAPL", 10, "100");
  sim().omit_end(Request::Positions);
  try {
    b.positions(0.3);
    FAIL();
  } catch (const IBKRConnectionError& e) {
    EXPECT_STREQ(e.what(), "Timed out waiting for positions from IBKR.");
  }
  // This one switch starves both reads that follow, because the ledger read travels as an account
  // summary request and waits for the same end marker. The message must still name the ledgers.
  sim().omit_end(Request::AccountSummary);
  EXPECT_THROW(b.account_summary(0.3), IBKRConnectionError);
  try {
    b.fx_ledgers(0.3);
    FAIL();
  } catch (const IBKRConnectionError& e) {
    EXPECT_STREQ(e.what(), "Timed out waiting for $LEDGER:ALL ledgers from IBKR.");
  }
  sim().omit_end(Request::Executions);
  EXPECT_THROW(b.executions(0.3), IBKRConnectionError);
}

TEST_F(E2EReads, LedgersOfAPinnedAccountOnATwoAccountLogin) {
  auto& s = sim();
  s.add_account("DU111");
  s.add_account("DU222");
  // One ledger row without an account and one of the other account: neither may be passed off as
  // DU111's, so the first read is empty. Their currencies, CAD and USD, are what the follow-up
  // requests ask about.
  s.set_ledger_value("", "CAD", "CashBalance", "5.00");
  s.set_ledger_value("DU222", "USD", "CashBalance", "7.00");
  auto& b = broker(settings(IBKRProfile::TWS_PAPER, "DU111"));
  b.connect(2);
  EXPECT_TRUE(b.fx_ledgers(5).empty());
  // Nothing of the pinned account in the whole ledger: one request per currency followed.
  EXPECT_EQ(summary_tags(s), (std::vector<std::string>{"$LEDGER:ALL", "$LEDGER:CAD", "$LEDGER:USD"}));
  // Once the pinned account has a row of its own, that row comes back alone; the 5.00 and the 7.00
  // stay out.
  s.set_ledger_value("DU111", "USD", "CashBalance", "3.00");
  auto rows = b.fx_ledgers(5);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].value, "3.00");
}

TEST_F(E2EReads, HistoricalBarsRefusalsAndTimeOuts) {
  auto& b = connected();
  auto& s = sim();
  // Only the bars of the period the request names come back: five days up to the
  // simulator's Monday 2 March 2026, not a bar of two years before or of the day after.
  s.set_bars("SPY", {daily("20240105", "460"), daily("20260227", "470.5"), daily("20260302", "471"),
                     daily("20260303", "472")});
  IBKRBroker::HistoricalRequest r;
  r.symbol = "SPY";
  r.duration = "5 D";
  r.bar_size = "1 day";
  r.timeout_seconds = 5;
  auto bars = b.historical_bars(r);
  ASSERT_EQ(bars.size(), 2u);
  EXPECT_EQ(iso_eastern(bars[1].timestamp.get_sys_time()), "2026-03-02T00:00:00-05:00");
  EXPECT_EQ(bars[1].close, Decimal(471));
  // One day back from the simulator's Monday leaves the bar of 2 March only.
  r.duration = "1 D";
  ASSERT_EQ(b.historical_bars(r).size(), 1u);
  // An explicit end moves the whole window: a week up to noon on Saturday 28 February holds the
  // bar of the 27th and not that of 2 March.
  r.end_datetime = "20260228 12:00:00 US/Eastern";
  r.duration = "1 W";
  bars = b.historical_bars(r);
  ASSERT_EQ(bars.size(), 1u);
  EXPECT_EQ(bars[0].close, Decimal::from_string("470.5"));
  // Without this the later requests would keep the February end, since the same request object is
  // used to the end of the test.
  r.end_datetime.clear();

  s.set_historical_error("QQQ", 162, "Historical Market Data Service error message:no data");
  r.symbol = "QQQ";
  try {
    b.historical_bars(r);
    FAIL();
  } catch (const IBKRConnectionError& e) {
    // A search from position 0 that must return 0 is a test of how the message starts; the advice
    // after these words may be reworded freely.
    EXPECT_EQ(std::string(e.what()).rfind("IBKR refused historical bars for QQQ (error 162: Historical Market Data "
                                          "Service error message:no data). If this names market data permissions",
                                          0),
              0u)
        << e.what();
  }
  // From here on the bars arrive without their end marker, so the SPY request that worked above
  // has to time out.
  s.omit_end(Request::HistoricalData);
  r.symbol = "SPY";
  r.timeout_seconds = 0.3;
  try {
    b.historical_bars(r);
    FAIL();
  } catch (const IBKRConnectionError& e) {
    // The whole text is compared, so the list of recent errors is fixed too: it holds the
    // connection notice, which has request id -1, and not error 162, which belonged to the QQQ
    // request.
    EXPECT_EQ(std::string(e.what()),
              "Timed out waiting for historical bars for SPY. Recent IBKR errors: [(-1, 2104, 'Market data farm "
              "connection is OK:usfarm')]");
  }
  // An asset type that is not supported is a caller's mistake and raises ValueError, not the
  // connection error that a refusal or a timeout gives.
  r.asset_type = "future";
  EXPECT_THROW(b.historical_bars(r), ValueError);
}

TEST_F(E2EReads, QuotesLiveThenDelayed) {
  auto& s = sim();
  tws_sim::Quote live;
  live.bid = Decimal::from_string("99.5");
  live.ask = Decimal(100);
  live.volume = Decimal(1234);
  s.set_quote("AAPL", live);
  // Same prices as the live quote, but offered as delayed data only, so the two reads of MSFT
  // differ by nothing except the caller's consent.
  tws_sim::Quote late = live;
  late.delayed_only = true;
  s.set_quote("MSFT", late);
  auto& b = connected();
  // The symbol is trimmed and put in upper case before it is asked for, so " aapl " finds the
  // quote stored as AAPL.
  auto q = b.get_quote(" aapl ", 2);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->symbol, "AAPL");
  EXPECT_EQ(q->bid, Decimal::from_string("99.5"));
  EXPECT_FALSE(q->delayed);
  // The platform said nothing of when the market last changed: the age is unknown.
  EXPECT_FALSE(q->age_seconds.has_value());
  // Delayed prices are withheld unless asked for: the caller gets no quote here, and with true as
  // the last argument gets one flagged as delayed.
  EXPECT_FALSE(b.get_quote("MSFT", 1));
  auto d = b.get_quote("MSFT", 1, true);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->delayed);
}

// A fresh snapshot of a market that stood still is old: the age is the time since the
// platform's stamp of the last change, never the time since the snapshot arrived.
TEST_F(E2EReads, QuoteAgeIsTheTimeSinceTheMarketLastChanged) {
  auto& s = sim();
  tws_sim::Quote q;
  q.bid = Decimal::from_string("99.5");
  q.ask = Decimal(100);
  q.last = Decimal::from_string("99.8");
  // The stamp lies ten minutes back, while the snapshot itself will be moments old.
  q.changed_at = std::chrono::system_clock::now() - std::chrono::seconds(600);
  s.set_quote("AAPL", q);
  auto& b = connected();
  const auto got = b.get_quote("AAPL", 2);
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->age_seconds.has_value());
  // The lower bound leaves a second for rounding of the stamp, the upper one a minute for a slow
  // run. An age counted from the snapshot's arrival would be near 0 and fail.
  EXPECT_GE(*got->age_seconds, 599.0);
  EXPECT_LT(*got->age_seconds, 660.0);
  EXPECT_EQ(got->last, Decimal::from_string("99.8"));
}

TEST_F(E2EReads, ExecutionsCarryTheirCommissionsWhenTheyArrive) {
  auto& s = sim();
  quote_aapl_at_100(s);
  // Holds back the commission reports, which the platform sends apart from the executions they
  // belong to.
  s.set_late_commissions(true);
  auto& b = connected();
  long long id = b.place_signal_order(
      TradeSignal(BotType::SWING_TRADER, "AAPL", OrderSide::BUY, 10, OrderKind::LIMIT, Decimal(101)), true);
  EXPECT_EQ(b.wait_for_order_report(id, 5).status, "Filled");
  auto rows = b.executions(5);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].order_id, id);
  // An execution is listed before its commission is known. The field is then empty, which a reader
  // can tell from a commission of zero.
  EXPECT_EQ(rows[0].commission, "");
  s.release_commissions();
  rows = b.executions(5);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].commission, "1.00");
  EXPECT_EQ(rows[0].commission_currency, "USD");
  EXPECT_EQ(rows[0].account, "DU111");
}

// The platform repeats the day's executions (after a reconnect, to a new request): each
// execution id is one row, whatever the number of copies, across a reconnect too.
TEST_F(E2EReads, RepeatedExecutionsAreOneRowEach) {
  auto& s = sim();
  quote_aapl_at_100(s);
  auto& b = connected();
  // Different sizes make the two fills distinguishable, so the checks below can tell two
  // executions from one listed twice.
  for (int qty : {10, 20}) {
    long long id = b.place_signal_order(
        TradeSignal(BotType::SWING_TRADER, "AAPL", OrderSide::BUY, qty, OrderKind::LIMIT, Decimal(101)), true);
    ASSERT_EQ(b.wait_for_order_report(id, 5).status, "Filled");
  }
  // Without merging by execution id, three copies of two fills would come back as six rows.
  s.repeat_executions(3);
  auto rows = b.executions(5);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NE(rows[0].exec_id, rows[1].exec_id);
  EXPECT_EQ(rows[0].shares, "10");
  EXPECT_EQ(rows[1].shares, "20");
  EXPECT_EQ(rows[0].commission, "1.00");
  b.disconnect();
  b.connect(2);
  EXPECT_EQ(b.executions(5).size(), 2u);
}

// The central bank's service on loopback HTTPS, with a test CA.
class E2EUsdRate : public orvik::test::DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    // The handler runs on the server's side and leaves its traces in the fixture: how often it was
    // called and what the client asked for.
    server.http().Get("/valet/observations/FXUSDCAD/json", [this](const httplib::Request& req, httplib::Response& res) {
      ++calls;
      query = req.get_param_value("recent");
      // The call is counted before this branch, so a failed request still shows in calls.
      if (failing) {
        res.status = 503;
        return;
      }
      // The newest observation has an empty value. The right answer is therefore 1.3702, from the
      // day before it in the list, and neither an empty rate nor the oldest value, 1.3655.
      res.set_content(R"({"observations":[{"d":"2026-02-26","FXUSDCAD":{"v":"1.3655"}},)"
                      R"({"d":"2026-02-27","FXUSDCAD":{"v":"1.3702"}},{"d":"2026-03-02","FXUSDCAD":{"v":""}}]})",
                      "application/json");
    });
    server.start();
    // The address is taken after the server has started, and the test CA is added because the
    // client would otherwise refuse the server's certificate.
    env_set("ORVIK_BOC_VALET_URL", server.base_url());
    set_extra_ca_bundle(ca.ca_file());
  }
  void TearDown() override {
    // The extra CA is set outside the fixture's own members, so it has to be taken back here or
    // later tests would trust it as well.
    set_extra_ca_bundle(std::nullopt);
    server.stop();
    DataFolderTest::TearDown();
  }
  // Writes the file in the form the rate lookup reads. The time is taken from the simulated clock,
  // so an age of 7200 is exactly two hours to a lookup given the same clock.
  void write_cache(const std::string& pair, const std::string& rate, double age_s) {
    json j;
    j["pair"] = pair;
    j["rate"] = rate;
    j["ts"] = std::chrono::duration<double>(clock.utc_now().time_since_epoch()).count() - age_s;
    write_file_atomic(fx_rate_cache(), dump_json(j));
  }
  // Must stay above the server, which is built with a pointer to it: members are built in this
  // order and destroyed in reverse.
  orvik::test::TestCa ca;
  orvik::test::LoopbackServer server{&ca};
  // Atomic because the server's thread counts while the test's thread reads.
  std::atomic<int> calls{0};
  std::string query;
  bool failing = false;
  // A fixed start of 20000 days after the epoch, so cache ages do not depend on the machine's
  // clock or on how fast the test runs.
  SimulatedClock clock{SysTime{} + std::chrono::hours(24 * 20000)};
  testing::Lines lines;
};

TEST_F(E2EUsdRate, TheLastObservationWithAValueWinsAndOtherPairsAreOverwritten) {
  // Only ten seconds old, so its age would let it answer; the pair is what rules it out.
  write_cache("USDEUR=X", "0.9", 10);
  auto rate = fetch_usd_base_rate("cad", nullptr, lines.sink(), &clock);
  ASSERT_TRUE(rate);
  EXPECT_EQ(rate->to_string(), "1.3702");
  EXPECT_EQ(query, "5");
  json cache = parse_json(read_file_or_throw(fx_rate_cache()));
  EXPECT_EQ(cache["pair"], "USDCAD=X");
  EXPECT_EQ(cache["rate"], "1.3702");
  // A dollar is worth one dollar: no rate has to be looked up for USD. A blank currency gives no
  // rate at all.
  EXPECT_EQ(fetch_usd_base_rate("USD", nullptr, {}, &clock), Decimal(1));
  EXPECT_FALSE(fetch_usd_base_rate(" ", nullptr, {}, &clock));
  EXPECT_FALSE(fetch_usd_base_rate("EUR", nullptr, {}, &clock));  // the central bank serves CAD only
}

TEST_F(E2EUsdRate, AStaleCacheStandsInWhenEverySourceFailsAndSaysItsAge) {
  failing = true;
  // Two hours is past the hour for which the cache answers by itself, so the service is tried
  // first, and the file is used only after it has replied 503.
  write_cache("USDCAD=X", "1.35", 7200);
  auto rate = fetch_usd_base_rate("CAD", nullptr, lines.sink(), &clock);
  ASSERT_TRUE(rate);
  EXPECT_EQ(rate->to_string(), "1.35");
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(lines.any_contains("using the cached rate 1.35 from 2 h ago")) << lines.all().size();
  // The service is still failing, but a cache of one minute is used without asking, so the count
  // stays at 1.
  write_cache("USDCAD=X", "1.34", 60);
  EXPECT_EQ(fetch_usd_base_rate("CAD", nullptr, lines.sink(), &clock)->to_string(), "1.34");
  EXPECT_EQ(calls.load(), 1);  // fresh: no request
  EXPECT_TRUE(lines.any_contains("USDCAD=X rate 1.34 from the cache (60 s old)"));
}


namespace rows {

// A hand-made TWS on loopback: it starts the session as the platform does and answers each
// request with the payloads a case gives, so that a row can arrive that does not decode.
class RawTws {
 public:
  using Answer = std::function<std::vector<std::string>(const tws::ClientMessage&, int version)>;
  // Port 0 lets the system choose a free port, which port() then reports. The socket is open
  // before the thread starts, so a client may connect as soon as the constructor returns.
  explicit RawTws(Answer answer) : answer_(std::move(answer)) {
    listener_.open(0);
    thread_ = std::thread([this] { serve(); });
  }
  // The join waits for serve() to return. With a client connected that happens when the client
  // hangs up, so the broker must be disconnected before this object goes.
  ~RawTws() {
    listener_.shutdown();
    thread_.join();
  }
  int port() const { return listener_.port(); }

 private:
  void serve() {
    try {
      tws::Socket s = listener_.accept(10);
      if (!s.is_open()) return;
      tws::FrameReader frames(s);
      // The client opens with four bytes outside the framing, followed by one frame with its
      // versions. Both must be read off first, or the loop below would take them for requests.
      frames.raw(4);
      frames.next();
      // The version announced to the client is also the one used for encoding and decoding here,
      // since the layout of the fields depends on it.
      const int v = tws::MAX_CLIENT_VERSION;
      s.send_all(tws::frame(tws::server_hello(v, "20260302 09:00:00 EST")));
      while (auto payload = frames.next()) {
        auto m = tws::decode_client(*payload, v);
        if (!m) continue;
        if (std::holds_alternative<tws::StartApi>(*m)) {
          // What a client waits for after it starts the session: the next order id and the list of
          // accounts.
          s.send_all(tws::frame(tws::encode(tws::NextValidId{1}, v)));
          s.send_all(tws::frame(tws::encode(tws::ManagedAccounts{"DU111"}, v)));
        }
        // Runs for the start message as well; a request the case has no answer for gets an empty
        // list and so no reply.
        for (const auto& p : answer_(*m, v)) s.send_all(tws::frame(p));
      }
    } catch (const std::exception&) {
      // The gateway hung up.
    }
  }
  tws::Listener listener_;
  Answer answer_;
  std::thread thread_;
};

tws::Contract aapl() {
  tws::Contract c;
  c.con_id = 265598;
  c.symbol = "AAPL";
  c.sec_type = "STK";
  c.exchange = "NASDAQ";
  c.currency = "USD";
  return c;
}

// The frames of a read: a good row, optionally one cut short, and the end marker.
std::vector<std::string> answer(const tws::ClientMessage& m, int v, bool broken) {
  std::vector<std::string> out;
  // The damaged row comes after the good one and before the end marker. The read thus holds a
  // usable row and ends normally, and only the report of the dropped row reveals that something is
  // missing.
  auto row = [&](const tws::ServerMessage& good) {
    out.push_back(tws::encode(good, v));
    if (broken) {
      std::vector<std::string> f = tws::split_fields(tws::encode(good, v));
      f.resize(6);  // a row cut short
      out.push_back(tws::join_fields(f));
    }
  };
  if (std::holds_alternative<tws::ReqPositions>(m)) {
    row(tws::Position{"DU111", aapl(), Decimal(10), Decimal(100)});
    out.push_back(tws::encode(tws::PositionEnd{}, v));
  } else if (auto* e = std::get_if<tws::ReqExecutions>(&m)) {
    tws::ExecDetails d;
    // The rows and the end marker carry the id of the request, by which the reader matches them to
    // its wait.
    d.req_id = e->req_id;
    d.contract = aapl();
    d.execution.order_id = 5;
    d.execution.exec_id = "x1";
    d.execution.side = "BOT";
    d.execution.shares = Decimal(10);
    d.execution.price = Decimal(100);
    row(d);
    out.push_back(tws::encode(tws::ExecDetailsEnd{e->req_id}, v));
  } else if (std::holds_alternative<tws::ReqAllOpenOrders>(m)) {
    tws::OpenOrder o;
    o.contract = aapl();
    o.order.order_id = 5;
    o.order.action = "SELL";
    o.order.order_type = "STP";
    o.order.total_quantity = Decimal(10);
    o.order.aux_price = Decimal(90);
    o.order.tif = "GTC";
    o.order.account = "DU111";
    o.state.status = "Submitted";
    row(o);
    out.push_back(tws::encode(tws::OpenOrderEnd{}, v));
  }
  return out;
}

}  // namespace rows

// A row that does not decode is reported by the protocol layer and dropped; the read it
// belonged to must not come back as if it were complete (a missing position is not flat).
TEST_F(E2EReads, AReadWithARowThatDoesNotDecodeIsIncomplete) {
  struct Case {
    const char* name;
    std::function<void(IBKRBroker&, bool broken)> read;
  };
  const std::vector<Case> cases = {
      {"positions",
       [](IBKRBroker& b, bool broken) {
         // The undamaged pass proves that the server's answers are readable, so the failure in the
         // other pass comes from the cut row alone.
         if (!broken) {
           EXPECT_EQ(b.positions(5).size(), 1u);
           return;
         }
         try {
           b.positions(5);
           ADD_FAILURE() << "a partial list of positions came back";
         } catch (const IBKRConnectionError& e) {
           EXPECT_NE(std::string(e.what()).find("IBKR sent a position row that cannot be read"), std::string::npos)
               << e.what();
         }
       }},
      {"executions",
       [](IBKRBroker& b, bool broken) {
         if (!broken) {
           EXPECT_EQ(b.executions(5).size(), 1u);
           return;
         }
         try {
           b.executions(5);
           ADD_FAILURE() << "a partial list of executions came back";
         } catch (const IBKRConnectionError& e) {
           EXPECT_NE(std::string(e.what()).find("IBKR sent an execution row that cannot be read"), std::string::npos)
               << e.what();
         }
       }},
      {"open orders",
       [](IBKRBroker& b, bool broken) {
         OpenOrdersSnapshot snap = b.open_orders_snapshot(3);
         // Open orders do not throw: the row that could be read is returned, and the complete flag
         // tells the caller not to take the list as whole.
         EXPECT_EQ(snap.rows.size(), 1u);
         EXPECT_EQ(snap.complete, !broken);
       }},
  };
  for (const auto& c : cases) {
    for (bool broken : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (broken ? " with a broken row" : " clean"));
      // A new server for each pass, on its own port, which the broker's settings take over below.
      rows::RawTws tws([broken](const tws::ClientMessage& m, int v) { return rows::answer(m, v, broken); });
      Settings s = settings();
      s.port = tws.port();
      auto& b = broker(s);
      b.connect(5);
      c.read(b, broken);
      // The broker outlives this loop, while the server is destroyed at the end of each pass and
      // waits for its thread; hanging up here is what lets that thread finish.
      b.disconnect();
    }
  }
}

// Reads after the session is gone say so; nothing timed out.
TEST_F(E2EReads, ReadsAfterALostSessionSayTheSessionIsGone) {
  auto& b = connected();
  // The connection is cut before any of the reads starts, so each one meets a session already
  // closed, with nothing to wait for.
  sim().drop_connections();
  const std::vector<std::pair<const char*, std::function<void()>>> reads = {
      {"positions", [&] { b.positions(5); }},
      {"account summary", [&] { b.account_summary(5, false); }},
      {"executions", [&] { b.executions(5); }},
      {"historical bars", [&] {
         IBKRBroker::HistoricalRequest r;
         r.symbol = "SPY";
         r.timeout_seconds = 5;
         b.historical_bars(r);
       }},
  };
  for (const auto& [name, read] : reads) {
    SCOPED_TRACE(name);
    try {
      read();
      ADD_FAILURE() << "read without a session";
    } catch (const IBKRConnectionError& e) {
      // The message must begin with the lost session, so one that begins with "Timed out waiting"
      // fails here.
      EXPECT_EQ(std::string(e.what()).rfind("The TWS session is gone (the connection is closed); ", 0), 0u)
          << e.what();
    }
  }
}

}  // namespace
}  // namespace orvik::broker

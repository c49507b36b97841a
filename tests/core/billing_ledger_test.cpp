#include "orvik_trader/billing_ledger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <limits>
#include <mutex>

#include "orvik_trader/env.h"
#include "orvik_trader/files.h"
#include "orvik_trader/json_io.h"
#include "orvik_trader/net.h"
#include "orvik_trader/paths.h"
#include "support/data_folder.h"
#include "support/test_tls.h"

namespace orvik {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

SysTime utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  return date::sys_days{date::year{y} / m / d} + std::chrono::hours(hh) + std::chrono::minutes(mm) +
         std::chrono::seconds(ss);
}

date::year_month_day ymd(int y, unsigned m, unsigned d) { return date::year{y} / m / d; }

// A stand-in for the central bank's Valet service on 127.0.0.1 with a test CA.
class BankOfCanada {
 public:
  BankOfCanada() {
    server_.http().Get(std::string(BOC_FXUSDCAD_PATH),
                       [this](const httplib::Request& req, httplib::Response& res) {
                         std::lock_guard lock(mutex_);
                         queries_.push_back(req.get_param_value("start_date") + ".." +
                                            req.get_param_value("end_date"));
                         accept_ = req.get_header_value("Accept");
                         res.status = status_;
                         res.set_content(body_, "application/json");
                       });
    server_.start();
  }
  void reply(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
  }
  std::vector<std::string> queries() {
    std::lock_guard lock(mutex_);
    return queries_;
  }
  std::string accept() {
    std::lock_guard lock(mutex_);
    return accept_;
  }
  std::string base_url() const { return server_.base_url(); }
  std::filesystem::path ca_file() const { return ca_.ca_file(); }

 private:
  test::TestCa ca_;
  test::LoopbackServer server_{&ca_};
  std::mutex mutex_;
  int status_ = 200;
  std::string body_ = R"({"observations": []})";
  std::vector<std::string> queries_;
  std::string accept_;
};

class BillingLedgerTest : public test::DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    env_set(BOC_URL_SETTING, boc_.base_url() + "/");
    set_extra_ca_bundle(boc_.ca_file());
  }
  void TearDown() override {
    set_extra_ca_bundle(std::nullopt);
    DataFolderTest::TearDown();
  }

  void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  void write_ledger(const json& ledger) { write_text(nlv_ledger_path(), dump_json(ledger)); }
  void write_rates(const json& rates) { write_text(boc_rates_path(), dump_json(rates)); }
  json ledger() { return parse_json(read_file_or_throw(nlv_ledger_path())); }
  static json entry(double nlv, const std::string& ccy) {
    return json{{"at", "2026-02-01T16:00:00-05:00"}, {"currency", ccy}, {"nlv", nlv}};
  }

  BankOfCanada boc_;
  SimulatedClock clock_{utc(2026, 3, 2, 14, 0)};  // Monday 09:00 Eastern
};

// ---- Recording.

TEST_F(BillingLedgerTest, LaterRecordingOfTheEasternDayReplacesTheEarlierInTheFileForm) {
  // 02:30 UTC on the 3rd is still the 2nd in New York.
  ASSERT_TRUE(record_nlv(1000.5, " usd ", utc(2026, 3, 3, 2, 30), clock_));
  ASSERT_TRUE(record_nlv(1200.0, "USD", utc(2026, 3, 3, 4, 59, 59), clock_));
  ASSERT_TRUE(record_nlv(900.0, "CAD", utc(2026, 3, 3, 5, 0), clock_));
  EXPECT_EQ(read_file_or_throw(nlv_ledger_path()),
            "{\n"
            " \"2026-03-02\": {\n"
            "  \"at\": \"2026-03-02T23:59:59-05:00\",\n"
            "  \"currency\": \"USD\",\n"
            "  \"nlv\": 1200.0\n"
            " },\n"
            " \"2026-03-03\": {\n"
            "  \"at\": \"2026-03-03T00:00:00-05:00\",\n"
            "  \"currency\": \"CAD\",\n"
            "  \"nlv\": 900.0\n"
            " }\n"
            "}");
  // Without a time the clock's Eastern now is used.
  ASSERT_TRUE(record_nlv(5.0, "CAD", std::nullopt, clock_));
  EXPECT_EQ(ledger()["2026-03-02"]["at"], "2026-03-02T09:00:00-05:00");
  // No temporary file stays behind.
  for (const auto& f : fs::directory_iterator(billing_dir())) {
    EXPECT_THAT(f.path().filename().string(), ::testing::Not(HasSubstr(".tmp-")));
  }
}

TEST_F(BillingLedgerTest, RefusesValuesThatAreNotFiniteAndBlankCurrencies) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    const char* ccy;
  } cases[] = {{nan, "USD"}, {inf, "USD"}, {-inf, "CAD"}, {100.0, ""}, {100.0, "  "}};
  for (const Case& c : cases) EXPECT_FALSE(record_nlv(c.value, c.ccy, std::nullopt, clock_)) << c.value;
  EXPECT_FALSE(fs::exists(nlv_ledger_path()));
}

TEST_F(BillingLedgerTest, PicksTheNetLiquidationOfThePinnedAccountOnly) {
  const std::vector<AccountValue> two{{"DU111", "NetLiquidation", "100", "USD"},
                                      {"DU222", "NetLiquidation", "200", "USD"},
                                      {"", "NetLiquidation", "300", "CAD"}};
  EXPECT_EQ(pick_net_liquidation(two, ""), std::nullopt);
  EXPECT_EQ(pick_net_liquidation(two, " du222 "), std::make_pair(200.0, std::string("USD")));
  EXPECT_EQ(pick_net_liquidation(two, "DU999"), std::make_pair(300.0, std::string("CAD")));

  const std::vector<AccountValue> one{{"DU111", "AvailableFunds", "5", "USD"},
                                      {"DU111", "NetLiquidation", "n/a", "USD"},
                                      {"DU111", "NetLiquidation", "123.45", "CAD"}};
  EXPECT_EQ(pick_net_liquidation(one, ""), std::make_pair(123.45, std::string("CAD")));
  EXPECT_EQ(pick_net_liquidation({{"DU1", "NetLiquidation", "", "USD"}}, ""), std::nullopt);
}

// Only the account the runner trades may set the day's value: a probe under other
// settings or a second deployment reads another account.
TEST_F(BillingLedgerTest, OnlyTheTradingSessionRecordsTheDaysValue) {
  env_set("IBKR_PROFILE", "tws-live");
  env_set("IBKR_PORT", "7496");
  env_set("IBKR_CLIENT_ID", "7");
  env_set("IBKR_ACCOUNT", "U1234567");
  env_set("ALLOW_LIVE_TRADING", "true");
  const Settings traded = Settings::from_loaded_env();
  const std::vector<AccountValue> live{{"U1234567", "NetLiquidation", "50000", "USD"}};
  ASSERT_TRUE(record_from_account_rows(live, traded, clock_));

  Settings setup_probe;  // paper profile, setup client id, the paper account typed in
  setup_probe.client_id = 1098;
  setup_probe.account = "DU7654321";
  Settings go_live = traded;  // the Go Live check's own client id
  go_live.client_id = 1099;
  Settings other_account = traded;
  other_account.account = "U9999999";
  Settings paper_same_id = traded;
  paper_same_id.profile = IBKRProfile::TWS_PAPER;
  const std::vector<AccountValue> paper{{"DU7654321", "NetLiquidation", "1000000", "USD"},
                                        {"U9999999", "NetLiquidation", "1000000", "USD"}};
  for (const Settings* s : {&setup_probe, &go_live, &other_account, &paper_same_id}) {
    EXPECT_FALSE(record_from_account_rows(paper, *s, clock_)) << s->client_id;
  }
  EXPECT_EQ(ledger()["2026-03-02"]["nlv"], 50000.0);

  // The pin is written in any case; the trading session still records.
  Settings spelled = traded;
  spelled.account = " u1234567 ";
  EXPECT_TRUE(record_from_account_rows({{"U1234567", "NetLiquidation", "51000", "USD"}}, spelled, clock_));
  EXPECT_EQ(ledger()["2026-03-02"]["nlv"], 51000.0);

  env_set("SIVRA_STATE_SUBDIR", "05_second_account");
  EXPECT_FALSE(is_trading_session(traded));
  EXPECT_FALSE(record_from_account_rows(live, traded, clock_));
  env_set("SIVRA_STATE_SUBDIR", std::string(DEFAULT_STATE_SUBDIR));
  EXPECT_TRUE(is_trading_session(traded));

  env_set("IBKR_CLIENT_ID", "not a number");  // settings that do not read: record nothing
  EXPECT_FALSE(record_from_account_rows(live, traded, clock_));
  EXPECT_EQ(ledger()["2026-03-02"]["nlv"], 51000.0);
}

TEST_F(BillingLedgerTest, ACorruptLedgerIsSetAsideAndANewOneStarts) {
  write_text(nlv_ledger_path(), "{\"2026-02-02\": {\"nlv\": 1");
  std::vector<std::string> said;
  ASSERT_TRUE(record_nlv(10.0, "CAD", std::nullopt, clock_, [&](std::string_view l) { said.emplace_back(l); }));
  const fs::path aside = billing_dir() / "nlv_ledger.json.bad-20260302090000";
  EXPECT_EQ(read_file_or_throw(aside), "{\"2026-02-02\": {\"nlv\": 1");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_THAT(said[0], HasSubstr("!!! billing ledger"));
  EXPECT_THAT(said[0], HasSubstr(aside.string()));
  EXPECT_EQ(ledger().size(), 1u);

  // A second corrupt file in the same second does not replace the first one set aside.
  write_text(nlv_ledger_path(), "[1, 2]");
  ASSERT_TRUE(record_nlv(11.0, "CAD", std::nullopt, clock_, [](std::string_view) {}));
  EXPECT_EQ(read_file_or_throw(aside), "{\"2026-02-02\": {\"nlv\": 1");
  EXPECT_EQ(read_file_or_throw(billing_dir() / "nlv_ledger.json.bad-20260302090000-1"), "[1, 2]");

  // The days of a file set aside are not read again.
  MonthlySummary s = monthly_summary(2026, 2, clock_, false);
  EXPECT_TRUE(s.rows.empty());
  EXPECT_EQ(s.no_fee_reason, "no valid daily value exists for the Billing Month (s.10.4)");
}

TEST_F(BillingLedgerTest, AnUnreadableLedgerIsNeverTakenAsEmpty) {
  fs::create_directories(nlv_ledger_path());  // exists, cannot be read as a file
  EXPECT_FALSE(record_nlv(10.0, "CAD", std::nullopt, clock_));
  EXPECT_TRUE(fs::is_directory(nlv_ledger_path()));

  MonthlySummary s = monthly_summary(2026, 2, clock_);
  EXPECT_TRUE(s.retry_later);
  EXPECT_EQ(s.no_fee_reason, "ledger unreadable right now - retry later");
  std::vector<std::string> said;
  EXPECT_FALSE(generate_dry_run_statement_if_due(clock_, [&](std::string_view l) { said.emplace_back(l); }));
  EXPECT_THAT(said, ElementsAre("billing dry-run statement deferred (ledger unreadable right now)."));
}

// ---- Rates.

TEST_F(BillingLedgerTest, RateForADayLooksBackFifteenDaysAndTheNearestEntryDecides) {
  const RatesMap rates{{"2026-02-06", "1.3650"}, {"2026-02-20", "0"}, {"2026-02-19", "1.40"},
                       {"2026-01-01", "1.30"}, {"2026-02-25", ""},  {"2026-02-24", "abc"}};
  using R = std::optional<std::pair<std::string, std::string>>;
  EXPECT_EQ(rate_for_day(ymd(2026, 2, 6), rates), R({"1.3650", "2026-02-06"}));
  EXPECT_EQ(rate_for_day(ymd(2026, 2, 7), rates), R({"1.3650", "2026-02-06"}));
  EXPECT_EQ(rate_for_day(ymd(2026, 2, 21), rates), std::nullopt);  // the 20th's 0 decides
  EXPECT_EQ(rate_for_day(ymd(2026, 2, 26), rates), std::nullopt);  // empty skipped, "abc" decides
  EXPECT_EQ(rate_for_day(ymd(2026, 1, 16), rates), R({"1.30", "2026-01-01"}));  // 15 days back
  EXPECT_EQ(rate_for_day(ymd(2026, 1, 17), rates), std::nullopt);               // 16 days back
  EXPECT_EQ(rate_for_day(ymd(2026, 2, 7)), std::nullopt);  // no rates file
}

TEST_F(BillingLedgerTest, FetchMergesObservationsAndNeverMarksAnUnfinishedDayFetched) {
  write_rates({{"2026-01-30", "1.35"}, {"_fetched_through", "2026-01-31"}});
  boc_.reply(200, "{\"terms\": \"\xff\xfe\", \"observations\": ["
                  "{\"d\": \"2026-02-02\", \"FXUSDCAD\": {\"v\": \"1.3612\"}},"
                  "{\"d\": \"2026-02-03\", \"FXUSDCAD\": {\"v\": \"\"}},"
                  "{\"d\": \"\", \"FXUSDCAD\": {\"v\": \"9\"}},"
                  "{\"d\": \"2026-02-04\"},"
                  "{\"d\": \"2026-01-30\", \"FXUSDCAD\": {\"v\": \"1.3501\"}}]}");
  ASSERT_TRUE(fetch_boc_rates(ymd(2026, 1, 15), ymd(2026, 2, 28), clock_));
  EXPECT_THAT(boc_.queries(), ElementsAre("2026-01-15..2026-02-28"));
  EXPECT_EQ(boc_.accept(), "application/json");
  EXPECT_EQ(read_file_or_throw(boc_rates_path()),
            "{\n \"2026-01-30\": \"1.3501\",\n \"2026-02-02\": \"1.3612\",\n"
            " \"_fetched_through\": \"2026-02-28\"\n}");

  // Asking through the end of the current month marks only the days up to yesterday.
  ASSERT_TRUE(fetch_boc_rates(ymd(2026, 2, 15), ymd(2026, 3, 31), clock_));
  EXPECT_EQ(load_boc_rates().at("_fetched_through"), "2026-03-01");
  // An older request never moves it back.
  ASSERT_TRUE(fetch_boc_rates(ymd(2026, 1, 1), ymd(2026, 1, 31), clock_));
  EXPECT_EQ(load_boc_rates().at("_fetched_through"), "2026-03-01");
}

TEST_F(BillingLedgerTest, AFailedFetchLeavesTheRatesFileAsItWas) {
  const std::string before = dump_json(json{{"2026-01-30", "1.35"}});
  write_text(boc_rates_path(), before);
  boc_.reply(500, "oops");
  EXPECT_FALSE(fetch_boc_rates(ymd(2026, 1, 15), ymd(2026, 2, 28), clock_));
  boc_.reply(200, "not json");
  EXPECT_FALSE(fetch_boc_rates(ymd(2026, 1, 15), ymd(2026, 2, 28), clock_));
  EXPECT_EQ(read_file_or_throw(boc_rates_path()), before);

  env_set(BOC_URL_SETTING, "https://127.0.0.1:" + std::to_string(test::unused_loopback_port()));
  EXPECT_FALSE(fetch_boc_rates(ymd(2026, 1, 15), ymd(2026, 2, 28), clock_));
  EXPECT_EQ(read_file_or_throw(boc_rates_path()), before);
}

// ---- Monthly summary.

TEST_F(BillingLedgerTest, WeekendUsdDayTakesFridaysRateOnceRatesWereFetchedThroughIt) {
  write_ledger({{"2026-02-07", entry(100.0, "USD")}});
  write_rates({{"2026-02-06", "1.3650"}, {"_fetched_through", "2026-02-28"}});
  MonthlySummary s = monthly_summary(2026, 2, clock_);
  EXPECT_TRUE(boc_.queries().empty());
  ASSERT_EQ(s.rows.size(), 1u);
  EXPECT_EQ(s.rows[0].rate, "1.3650");
  EXPECT_EQ(s.rows[0].rate_date, "2026-02-06");
  EXPECT_EQ(s.rows[0].cad, "136.50000");
  EXPECT_FALSE(s.retry_later);
  EXPECT_EQ(s.fee, "0.14");

  // Fetched only through Friday: Saturday's own rate could still come, so it waits.
  write_rates({{"2026-02-06", "1.3650"}, {"_fetched_through", "2026-02-06"}});
  s = monthly_summary(2026, 2, clock_, false);
  EXPECT_THAT(s.rates_missing, ElementsAre("2026-02-07"));
  EXPECT_TRUE(s.retry_later);
  EXPECT_EQ(s.no_fee_reason, "USD->CAD rate unavailable for some days - calculation incomplete");
  EXPECT_EQ(s.fee, std::nullopt);
  boc_.reply(503, "down");  // the fetch the statement asks for fails
  EXPECT_EQ(write_dry_run_statement(2026, 2, clock_), std::nullopt);
  EXPECT_FALSE(fs::exists(statement_path(2026, 2)));
}

TEST_F(BillingLedgerTest, UsdDaysFetchTheMonthsRatesWhenNotFetchedThroughItsEnd) {
  write_ledger({{"2026-02-02", entry(1000.0, "USD")}});
  boc_.reply(200, R"({"observations": [{"d": "2026-02-02", "FXUSDCAD": {"v": "1.25"}}]})");
  MonthlySummary s = monthly_summary(2026, 2, clock_);
  EXPECT_THAT(boc_.queries(), ElementsAre("2026-01-17..2026-02-28"));
  EXPECT_EQ(s.average, "1250.000");
  EXPECT_EQ(s.fee, "1.25");
  monthly_summary(2026, 2, clock_);  // fetched through the end now: no second request
  EXPECT_EQ(boc_.queries().size(), 1u);
}

TEST_F(BillingLedgerTest, SummaryOutcomes) {
  struct Case {
    const char* name;
    json ledger;
    std::optional<std::string> average;
    std::optional<std::string> fee;
    std::string reason;
    bool retry;
  } cases[] = {
      {"half up", {{"2026-02-02", entry(20.0, "CAD")}, {"2026-02-03", entry(30.0, "CAD")}}, "25.0", "0.03", "", false},
      {"zero average", {{"2026-02-02", entry(-5.0, "CAD")}, {"2026-02-03", entry(5.0, "CAD")}}, "0.0", "0.00",
       "monthly average is not positive - fee is zero (s.10.4)", false},
      {"euro", {{"2026-02-02", entry(20.0, "CAD")}, {"2026-02-03", entry(30.0, "eur")}}, std::nullopt, std::nullopt,
       "account base currency EUR is not eligible (s.10.4)", false},
      {"nothing valid", {{"2026-02-02", {{"nlv", "abc"}, {"currency", "CAD"}}}}, std::nullopt, std::nullopt,
       "no valid daily value exists for the Billing Month (s.10.4)", false},
  };
  for (const Case& c : cases) {
    write_ledger(c.ledger);
    MonthlySummary s = monthly_summary(2026, 2, clock_);
    EXPECT_EQ(s.average, c.average) << c.name;
    EXPECT_EQ(s.fee, c.fee) << c.name;
    EXPECT_EQ(s.no_fee_reason, c.reason) << c.name;
    EXPECT_EQ(s.retry_later, c.retry) << c.name;
  }
  EXPECT_TRUE(boc_.queries().empty());  // CAD months need no rates
}

TEST_F(BillingLedgerTest, InvalidAndMissingDaysAreListedNotEstimated) {
  write_ledger({{"2026-02-01", entry(100.0, "CAD")},
                {"2026-02-02", {{"nlv", nullptr}, {"currency", "CAD"}}},
                {"2026-02-03", {{"nlv", "NaN"}, {"currency", "CAD"}}},
                {"2026-02-04", {{"nlv", "7"}, {"currency", "CAD"}}},
                {"2026-03-01", entry(1.0, "CAD")}});
  MonthlySummary s = monthly_summary(2026, 2, clock_);
  EXPECT_EQ(s.month_label, "2026-02");
  EXPECT_EQ(s.days_in_month, 28);
  EXPECT_EQ(s.days_included, 2);
  EXPECT_THAT(s.invalid_dates, ElementsAre("2026-02-02", "2026-02-03"));
  EXPECT_EQ(s.omitted_dates.size(), 26u);
  EXPECT_EQ(s.omitted_dates.front(), "2026-02-02");
  EXPECT_EQ(s.rows.size(), 2u);
  EXPECT_EQ(s.average, "53.5");
  EXPECT_EQ(s.fee, "0.05");
}

// ---- Statement.

TEST_F(BillingLedgerTest, StatementLayout) {
  write_ledger({{"2026-02-06", entry(100000.0, "USD")},
                {"2026-02-07", entry(100500.5, "USD")},
                {"2026-02-10", entry(137000.0, "CAD")},
                {"2026-02-11", {{"nlv", "abc"}, {"currency", "CAD"}}}});
  write_rates({{"2026-02-06", "1.3650"}, {"_fetched_through", "2026-02-28"}});
  auto path = write_dry_run_statement(2026, 2, clock_);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, statement_path(2026, 2));
  EXPECT_EQ(path->filename(), "statement_dryrun_2026-02.txt");
  std::string omitted;
  for (unsigned d = 1; d <= 28; ++d) {
    if (d == 6 || d == 7 || d == 10) continue;
    omitted += (omitted.empty() ? "" : ", ") + fmt::format("2026-02-{:02}", d);
  }
  const std::string expected =
      "ORVIK TRADER - DRY-RUN MONTHLY BILLING STATEMENT - 2026-02\n" + std::string(72, '=') +
      "\n"
      "DRY RUN: billing is NOT active. No charge occurs. This statement exists to\n"
      "verify the EULA s.10.2-10.4 fee calculation on real account data.\n"
      "\n"
      "Daily NLV values used : 3 of 28 calendar days\n"
      "Omitted days (no valid NLV received; not estimated) : 25\n"
      "Omitted dates : " + omitted + "\n"
      "Entries excluded as invalid (non-numeric stored value) : 2026-02-11\n"
      "\n"
      "day         NLV (base ccy)      USD->CAD rate      daily CAD value\n" + std::string(72, '-') + "\n"
      "2026-02-06      100,000.00 USD   1.3650                   136,500.00\n"
      "2026-02-07      100,500.50 USD   1.3650 (published 2026-02-06)       137,183.18\n"
      "2026-02-10      137,000.00 CAD                            137,000.00\n" + std::string(72, '-') + "\n"
      "Monthly Average Account Equity (CAD, unrounded mean): 136,894.394167\n"
      "Formula (s.10.2): Monthly Fee = Monthly Average Account Equity / 1,000,\n"
      "rounded once to the nearest cent. No minimum, maximum, performance or per-trade fee.\n"
      "MONTHLY FEE THIS FORMULA WOULD PRODUCE: CAD 136.89  (before HST)\n"
      "\n"
      "Generated 2026-03-02T09:00:00-05:00 - Orvik Trader dry-run billing ledger.\n";
  EXPECT_EQ(read_file_or_throw(*path), expected);
}

TEST_F(BillingLedgerTest, StatementWithoutFeeNamesTheReason) {
  write_ledger({{"2026-02-02", entry(-5.0, "CAD")}, {"2026-02-03", entry(5.0, "CAD")},
                {"2026-01-05", entry(1.0, "GBP")}});
  std::string feb = read_file_or_throw(*write_dry_run_statement(2026, 2, clock_));
  EXPECT_THAT(feb, HasSubstr("MONTHLY FEE THIS FORMULA WOULD PRODUCE: CAD 0.00  (before HST)\n"
                             "Note: monthly average is not positive - fee is zero (s.10.4)\n"));
  std::string jan = read_file_or_throw(*write_dry_run_statement(2026, 1, clock_));
  EXPECT_THAT(jan, HasSubstr("2026-01-05            1.00 GBP                                   n/a\n"));
  EXPECT_THAT(jan, HasSubstr("\nNo fee computed: account base currency GBP is not eligible (s.10.4)\n\nGenerated "));
  EXPECT_THAT(jan, HasSubstr("Omitted days (no valid NLV received; not estimated) : 30\n"));
}

TEST_F(BillingLedgerTest, StatementsWhenDue) {
  write_ledger({{"2025-12-31", entry(100.0, "CAD")},
                {"2026-01-15", entry(100.0, "USD")},
                {"2026-02-10", entry(100.0, "CAD")},
                {"2026-03-01", entry(100.0, "CAD")},  // the current month
                {"2026-x", entry(1.0, "CAD")},
                {"2026-ab-01", entry(1.0, "CAD")}});
  write_text(statement_path(2026, 2), "kept");
  boc_.reply(500, "down");
  std::vector<std::string> said;
  auto status = [&](std::string_view l) { said.emplace_back(l); };
  EXPECT_TRUE(generate_dry_run_statement_if_due(clock_, status));
  EXPECT_THAT(said, ElementsAre("billing dry-run statement written for 2025-12: " + statement_path(2025, 12).string(),
                                "billing dry-run statement for 2026-01 deferred (rates or ledger not yet available)."));
  EXPECT_EQ(read_file_or_throw(statement_path(2026, 2)), "kept");
  EXPECT_FALSE(fs::exists(statement_path(2026, 1)));
  EXPECT_FALSE(fs::exists(statement_path(2026, 3)));

  // Once the rates are published the waiting month is written; the rest stay as they are.
  boc_.reply(200, R"({"observations": [{"d": "2026-01-15", "FXUSDCAD": {"v": "1.4"}}]})");
  said.clear();
  EXPECT_TRUE(generate_dry_run_statement_if_due(clock_, status));
  EXPECT_THAT(said, ElementsAre("billing dry-run statement written for 2026-01: " + statement_path(2026, 1).string()));
  EXPECT_THAT(read_file_or_throw(statement_path(2026, 1)), HasSubstr("CAD 0.14  (before HST)"));
  said.clear();
  EXPECT_FALSE(generate_dry_run_statement_if_due(clock_, status));
  EXPECT_TRUE(said.empty());
}

}  // namespace
}  // namespace orvik

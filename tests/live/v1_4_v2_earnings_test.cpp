/*
 * Checks the earnings calendar from date arithmetic up to a full refresh. The first tests cover
 * blackout windows, staleness, and the JSON and CSV forms on disk. The Fmp tests then run the real
 * client against a local HTTPS server whose replies each test chooses per endpoint, and inspect
 * the requests it received. Refresh ties these together: it loads the saved calendar, pulls stale
 * symbols, tries the calendar scan as a fallback, and saves the result. A simulated clock fixes
 * today and absorbs the pauses.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <mutex>

#include "live/strategy_fixtures.h"
#include "orvik_trader/env.h"
#include "orvik_trader/error.h"
#include "orvik_trader/files.h"
#include "orvik_trader/json_io.h"
#include "orvik_trader/live/v1_4_v2/earnings_calendar.h"
#include "orvik_trader/live/v1_4_v2/fmp_client.h"
#include "orvik_trader/materials/price_history_fallback.h"
#include "orvik_trader/net.h"
#include "support/temp_dir.h"
#include "support/test_tls.h"

namespace orvik::live {
namespace {

using test::eastern;
using test::ymd;

// A recognisable value that the tests search for in exceptions, status lines and saved files.
constexpr const char* KEY = "k3y-SECRET-5150";

EarningsRecord ok_record(Clock& clock, const char* symbol, date::year_month_day d) {
  return make_earnings_record(clock, symbol, d, "FMP stable earnings");
}

TEST(EarningsWindows, ThursdayAndMonday) {
  // 2026-06-11 is a Thursday, so its week starts on Monday 06-08. The blackout runs from the
  // Monday before that, 06-01, through Sunday 06-14, and the last trade date is the Friday before
  // the earnings week.
  const EarningsWindows w = earnings_windows(ymd(2026, 6, 11));
  EXPECT_EQ(w.earnings_week_monday, ymd(2026, 6, 8));
  EXPECT_EQ(w.blackout_start, ymd(2026, 6, 1));
  EXPECT_EQ(w.blackout_end, ymd(2026, 6, 14));
  EXPECT_EQ(w.last_trade_date, ymd(2026, 6, 5));
  EXPECT_EQ(earnings_windows(ymd(2026, 6, 8)).earnings_week_monday, ymd(2026, 6, 8));
  // A Sunday goes back to Friday, while a Wednesday is returned unchanged: the given day counts if
  // it is a weekday.
  EXPECT_EQ(previous_weekday(ymd(2026, 6, 7)), ymd(2026, 6, 5));
  EXPECT_EQ(previous_weekday(ymd(2026, 6, 3)), ymd(2026, 6, 3));
  // Month and day need two digits; other text gives no date instead of an exception.
  EXPECT_FALSE(parse_date_text("2026-6-11").has_value());
  EXPECT_FALSE(parse_date_text("").has_value());
}

TEST(EntryBlackout, WindowBothEndsIncluded) {
  SimulatedClock clock(eastern(2026, 5, 26, 10, 0));
  // The calendar is keyed by upper-case symbol; the lower-case lookups below must still find this
  // entry.
  EarningsCalendar cal{{"ABC", ok_record(clock, "abc", ymd(2026, 6, 11))}};
  const std::string text = "earnings blackout: no new entries from 2026-06-01 through 2026-06-14; next earnings 2026-06-11";
  for (const auto day : {ymd(2026, 6, 1), ymd(2026, 6, 8), ymd(2026, 6, 14)}) {
    EXPECT_EQ(entry_blackout_reason("abc", cal, day, false), text);
  }
  EXPECT_FALSE(entry_blackout_reason("ABC", cal, ymd(2026, 5, 29), true).has_value());
  EXPECT_FALSE(entry_blackout_reason("ABC", cal, ymd(2026, 6, 15), true).has_value());

  // The last argument decides only what happens when the date is unknown: true blocks the entry,
  // false lets it pass.
  EXPECT_EQ(entry_blackout_reason("XYZ", cal, ymd(2026, 6, 8), true),
            "earnings date unknown, V1.2 blocks new entries until calendar is known");
  EXPECT_FALSE(entry_blackout_reason("XYZ", cal, ymd(2026, 6, 8), false).has_value());
  // A no-earnings record counts as known, so the strict setting does not block it.
  cal["SPY"] = make_no_earnings_record(clock, "SPY");
  EXPECT_FALSE(entry_blackout_reason("SPY", cal, ymd(2026, 6, 8), true).has_value());
}

TEST(EarningsRecord, StalenessBoundary) {
  SimulatedClock clock(eastern(2026, 5, 23, 15, 55, 3.123456));
  const EarningsRecord r = ok_record(clock, "ABC", ymd(2026, 6, 11));
  EXPECT_EQ(r.pulled_at, "2026-05-23T15:55:03.123456-04:00");
  clock.advance(Seconds(3 * 86400.0));
  // An age of exactly three days, 259200 seconds, is still fresh; one second more is stale.
  EXPECT_FALSE(record_is_stale(clock, r, 3));
  clock.advance(Seconds(1));
  EXPECT_TRUE(record_is_stale(clock, r, 3));

  EXPECT_FALSE(record_is_stale(clock, make_no_earnings_record(clock, "SPY"), 0));
  // A record without a date is stale at once, even though it was pulled at this very instant, so
  // that it is asked for again.
  EXPECT_TRUE(record_is_stale(clock, make_earnings_record(clock, "ABC", std::nullopt, "x"), 3));
  EarningsRecord bad = r;
  bad.pulled_at = "yesterday";
  EXPECT_THROW(record_is_stale(clock, bad, 3), ValueError);
}

class CalendarFiles : public ::testing::Test {
 protected:
  // Writes raw text past the saver, so the loader can be given forms that saving would not
  // produce.
  void put(const std::string& text) {
    fs::create_directories(earnings_dir(week_.path()));
    std::ofstream(earnings_json_path(week_.path()), std::ios::binary) << text;
  }
  orvik::test::TempDir week_;
  SimulatedClock clock_{eastern(2026, 5, 26, 10, 0)};
};

TEST_F(CalendarFiles, SaveWritesBothFormsAndLoadReadsThemBack) {
  EXPECT_TRUE(load_earnings_calendar(week_.path()).empty());
  // An empty calendar leaves an empty CSV without even a header, while the JSON keeps its wrapper
  // with an empty list.
  save_earnings_calendar(week_.path(), {});
  EXPECT_EQ(read_file_or_throw(earnings_csv_path(week_.path())), "");
  EXPECT_EQ(read_file_or_throw(earnings_json_path(week_.path())), "{\n  \"version\": \"Sivra V1.2\",\n  \"records\": []\n}");

  EarningsCalendar cal;
  cal["ZED"] = make_earnings_record(clock_, "ZED", std::nullopt, "FMP stable earnings", "caf\xc3\xa9, \"quoted\"");
  cal["ABC"] = ok_record(clock_, "ABC", ymd(2026, 6, 11));
  save_earnings_calendar(week_.path(), cal);
  const std::string j = read_file_or_throw(earnings_json_path(week_.path()));
  // ABC was added after ZED but is written first, since records follow symbol order.
  EXPECT_LT(j.find("\"ABC\""), j.find("\"ZED\""));
  EXPECT_NE(j.find("caf\\u00e9"), std::string::npos);
  EXPECT_NE(j.back(), '\n');
  const std::string csv = read_file_or_throw(earnings_csv_path(week_.path()));
  EXPECT_EQ(csv.substr(0, csv.find("\r\n")),
            "symbol,next_earnings_date,earnings_week_monday,blackout_start,blackout_end,last_trade_date,pulled_at,"
            "source,status,notes");
  // The CSV keeps the accented letter as UTF-8 where the JSON escapes it. The comma forces quotes
  // around the field, and inner quotes are doubled.
  EXPECT_NE(csv.find(",unknown,\"caf\xc3\xa9, \"\"quoted\"\"\"\r\n"), std::string::npos);
  EXPECT_EQ(load_earnings_calendar(week_.path()), cal);
}

TEST_F(CalendarFiles, BareListAndForeignKeys) {
  // A plain array is accepted without the version wrapper. The record with an unfamiliar key, the
  // bare string and the record without a symbol are skipped without failing the load.
  put(R"([{"symbol": "abc", "status": "ok", "next_earnings_date": "2026-06-11"},
          {"symbol": "DEF", "colour": "red"}, "junk", {"status": "ok"},
          {"symbol": "ABC", "status": "unknown"}])");
  const EarningsCalendar cal = load_earnings_calendar(week_.path());
  ASSERT_EQ(cal.size(), 1u);
  EXPECT_EQ(cal.at("ABC").status, "unknown");  // the later record wins
  put("{broken");
  // Broken JSON throws, so a damaged file cannot pass for a week with no calendar yet.
  EXPECT_THROW(load_earnings_calendar(week_.path()), Error);
}

// A stand-in for the web service on 127.0.0.1 over HTTPS.
using Handler = std::function<std::string(const httplib::Request&, int& status)>;

class Fmp : public ::testing::Test {
 protected:

  void SetUp() override {
    // Instrument classes are cached beyond a single test, so an answer left by an earlier one
    // would hide requests this test expects.
    reset_instrument_class_cache();
    for (const char* endpoint : {"earnings", "profile", "earnings-calendar", "splits-calendar"}) {
      server_.http().Get(std::string("/stable/") + endpoint, [this, endpoint](const httplib::Request& req,
                                                                              httplib::Response& res) {
        Handler h;
        {
          // Requests arrive on the server's threads while the test thread changes handlers and
          // reads the log. The handler is copied under the lock and run after it is released, so a
          // slow reply does not hold up either side.
          std::lock_guard lock(mutex_);
          requests_.push_back(req.target);
          h = handlers_[endpoint];
        }
        int status = 200;
        // An endpoint without a handler answers with an empty list, so a test sets up only the
        // replies it cares about.
        const std::string body = h ? h(req, status) : std::string("[]");
        res.status = status;
        res.set_content(body, "application/json");
      });
    }
    server_.start();
    set_extra_ca_bundle(ca_.ca_file());
    // The client's root address is taken from the running server, and its certificate authority is
    // added so that HTTPS verification accepts it.
    env_set(materials::FMP_API_ROOT_SETTING, server_.url("/stable"));
    env_set("FMP_API_KEY", KEY);
  }
  void TearDown() override {
    // Must come first: handlers use the mutex, the handler map and the request log, which are
    // declared after server_ and so destroyed before it.
    server_.stop();
    set_extra_ca_bundle(std::nullopt);
    env_reset_overlay();
    reset_instrument_class_cache();
  }
  void on(const std::string& endpoint, Handler h) {
    std::lock_guard lock(mutex_);
    handlers_[endpoint] = std::move(h);
  }
  // Returns a copy made under the lock, so callers can walk it while the server is still running.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t count(const std::string& prefix) {
    std::size_t n = 0;
    for (const std::string& r : requests()) n += r.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  // The returned callback holds this and copies each line, as a string_view may not outlive the
  // call.
  Status collect() {
    return [this](std::string_view l) { lines_.emplace_back(l); };
  }
  // Searches the three places a key could end up: status lines, record notes and the saved JSON.
  // The last is read from disk, so the calendar must have been saved before.
  bool key_leaked(const EarningsCalendar& cal) {
    for (const std::string& l : lines_) {
      if (l.find(KEY) != std::string::npos) return true;
    }
    for (const auto& [k, r] : cal) {
      if (r.notes.find(KEY) != std::string::npos) return true;
    }
    return read_file_or_throw(earnings_json_path(week_.path())).find(KEY) != std::string::npos;
  }

  orvik::test::TestCa ca_;
  // Takes the address of ca_, which therefore has to be declared above it.
  orvik::test::LoopbackServer server_{&ca_};
  std::mutex mutex_;
  std::map<std::string, Handler> handlers_;
  std::vector<std::string> requests_;
  std::vector<std::string> lines_;
  orvik::test::TempDir week_;
  SimulatedClock clock_{eastern(2026, 5, 26, 10, 0)};
};

// A profile that classes a symbol as a company; without it the empty default reply would leave the
// class unknown.
const Handler company = [](const httplib::Request&, int&) {
  return std::string(R"([{"companyName": "Widgets Inc", "industry": "Machinery", "description": "Makes widgets."}])");
};

TEST_F(Fmp, RequestFormAndThePause) {
  on("earnings", [](const httplib::Request& req, int&) {
    EXPECT_EQ(req.get_header_value("User-Agent"), "Mozilla/5.0");
    EXPECT_EQ(req.get_header_value("Accept"), "application/json");
    return std::string(R"([{"symbol": "abc", "date": "2026-04-30"}, {"symbol": "ABC", "date": "2026-07-30"},
                           {"symbol": "ABC", "date": "2026-09-01"}, {"symbol": "XYZ", "date": "2026-06-01"}])");
  });
  const SysTime before = clock_.utc_now();
  // With today at 2026-05-26, 04-30 is past, 09-01 is later than needed, and the earlier 06-01
  // belongs to XYZ. That leaves 07-30, and the lower-case symbol in the reply does no harm.
  const auto [date, source] = fetch_fmp_next_earnings_date(clock_, "abc");
  EXPECT_EQ(date, ymd(2026, 7, 30));
  EXPECT_EQ(source, "FMP stable earnings");
  EXPECT_EQ(requests(), (std::vector<std::string>{std::string("/stable/earnings?symbol=ABC&apikey=") + KEY}));
  // The pause after a request passes on the simulated clock, so it can be measured exactly and
  // costs no real time.
  EXPECT_EQ(clock_.utc_now() - before, std::chrono::milliseconds(200));
}

TEST_F(Fmp, TheKeyStaysOutOfFailures) {
  // The reply repeats the key in its body, so both the exception's message and the body it keeps
  // have to be cleaned.
  on("earnings", [](const httplib::Request&, int& status) {
    status = 401;
    return std::string(R"({"Error Message": "Invalid API KEY k3y-SECRET-5150"})");
  });
  try {
    fetch_fmp_json(clock_, "earnings", {{"symbol", "ABC"}});
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status(), 401);
    EXPECT_EQ(std::string(e.what()).find(KEY), std::string::npos);
    EXPECT_EQ(e.body().find(KEY), std::string::npos);
  }
  env_unset("FMP_API_KEY");
  try {
    fetch_fmp_json(clock_, "earnings", {});
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "FMP_API_KEY is not set");
  }
  // The second setting name is read once the first is unset, and surrounding blanks are trimmed.
  env_set("FINANCIAL_MODELING_PREP_API_KEY", "  other  ");
  EXPECT_EQ(fmp_api_key(), "other");
}

TEST_F(Fmp, InstrumentClasses) {
  on("profile", [](const httplib::Request& req, int&) {
    const std::string s = req.get_param_value("symbol");
    if (s == "SSO") return std::string(R"([{"companyName": "Ultra S&P500", "description": "The fund seeks daily investment results of twice the index."}])");
    // This reply is a single object instead of a list, and the client accepts both.
    if (s == "ABC") return std::string(R"({"companyName": "Widgets Inc", "website": "https://widgets.example"})");
    return std::string("[]");
  });
  EXPECT_EQ(classify_fmp_instrument(clock_, "sso"), "fund");
  EXPECT_EQ(classify_fmp_instrument(clock_, "ABC"), "company");
  EXPECT_EQ(classify_fmp_instrument(clock_, "QQQ"), "unknown");
  // QQQ is classed unknown from its empty profile but still needs no earnings date, so the class
  // alone does not decide. NOPE is just as unknown and does not get that exemption.
  EXPECT_TRUE(is_no_earnings_symbol(clock_, "QQQ"));
  EXPECT_FALSE(is_no_earnings_symbol(clock_, "ABC"));
  EXPECT_FALSE(is_no_earnings_symbol(clock_, "NOPE"));
  const std::size_t asked = requests().size();
  EXPECT_EQ(classify_fmp_instrument(clock_, "ABC"), "company");  // cached
  EXPECT_EQ(requests().size(), asked);
}

TEST_F(Fmp, CalendarScanChunksAndFullChunks) {
  on("earnings-calendar", [](const httplib::Request& req, int&) {
    const std::string from = req.get_param_value("from"), to = req.get_param_value("to");
    json items = json::array();
    // A reply of 4000 items is taken as possibly cut short, so this four-day chunk is asked for
    // again one day at a time. ABC appears only in the single-day reply for 06-01.
    if (from == "2026-05-30" && to == "2026-06-02") {
      for (int i = 0; i < 4000; ++i) items.push_back({{"symbol", "FILL" + std::to_string(i)}, {"date", from}});
    }
    if (from == "2026-06-01" && to == "2026-06-01") items.push_back({{"symbol", "abc"}, {"date", "2026-06-01"}});
    if (from == "2026-06-03") {
      // With XYZ added this makes 3899 items, which is below the limit and is not split.
      for (int i = 0; i < 3898; ++i) items.push_back({{"symbol", "FILL"}, {"date", from}});
      items.push_back({{"symbol", "XYZ"}, {"date", "2026-06-05"}});
    }
    return dump_json(items, {.indent = -1});
  });
  const auto found = fetch_fmp_earnings_calendar_dates(clock_, {"abc", "xyz"});
  EXPECT_EQ(found.at("ABC"), ymd(2026, 6, 1));
  EXPECT_EQ(found.at("XYZ"), ymd(2026, 6, 5));
  EXPECT_EQ(count("/stable/earnings-calendar?from=2026-05-30&to=2026-05-30"), 1u);
  EXPECT_EQ(count("/stable/earnings-calendar?from=2026-06-02&to=2026-06-02"), 1u);
  EXPECT_EQ(count("/stable/earnings-calendar?from=2026-06-03&to=2026-06-03"), 0u);
  // One request for 05-26 to 05-29, one for the full chunk, four for its days and one for 06-03 to
  // 06-06.
  EXPECT_EQ(requests().size(), 1u + 1u + 4u + 1u);  // stops once both are found
}

TEST_F(Fmp, CalendarScanWholeWindowAndAFailure) {
  fetch_fmp_earnings_calendar_dates(clock_, {"ABC"});
  // The default window is 120 days ahead with both ends included: 121 days make 30 chunks of four
  // and a last one holding only 2026-09-23.
  EXPECT_EQ(requests().size(), 31u);
  EXPECT_EQ(requests().back().substr(0, 58), "/stable/earnings-calendar?from=2026-09-23&to=2026-09-23&ap");

  on("earnings-calendar", [](const httplib::Request&, int& status) {
    status = 500;
    return std::string("oops");
  });
  lines_.clear();
  // A failed request ends in a warning and an empty result instead of an exception, and the whole
  // scan logs only one line.
  EXPECT_TRUE(fetch_fmp_earnings_calendar_dates(clock_, {"ABC"}, 120, collect()).empty());
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].rfind("WARNING: FMP earnings-calendar 2026-05-26..2026-05-29 failed: ", 0), 0u);
  EXPECT_EQ(lines_[0].find(KEY), std::string::npos);
}

TEST_F(Fmp, SplitsWindow) {
  on("splits-calendar", [](const httplib::Request&, int&) {
    return std::string(R"([{"symbol": " nvda ", "date": "2026-06-10", "numerator": 10, "denominator": 1},
                           {"symbol": "ABC", "date": "2026-06-11", "numerator": "4", "denominator": "1"},
                           {"symbol": "BAD", "date": "2026-06-11", "numerator": 4, "denominator": 0},
                           {"symbol": "", "date": "2026-06-11", "numerator": 4, "denominator": 1},
                           {"symbol": "NODATE", "numerator": 4, "denominator": 1},
                           {"symbol": "ABC", "date": "2026-06-12", "numerator": 3, "denominator": 2}])");
  });
  const auto splits = fetch_fmp_splits_window(clock_, ymd(2026, 6, 1), ymd(2026, 6, 30));
  // Symbols are trimmed and upper-cased, and numbers may arrive as text. Entries with a zero
  // denominator, a blank symbol or no date are dropped. ABC appears twice and the 06-12 entry
  // stays, giving 3 / 2 = 1.5.
  ASSERT_EQ(splits.size(), 2u);
  EXPECT_EQ(splits.at("NVDA").ratio, Decimal(10));
  EXPECT_EQ(splits.at("ABC").date, ymd(2026, 6, 12));
  EXPECT_EQ(splits.at("ABC").ratio.to_string(), "1.5");

  on("splits-calendar", [](const httplib::Request&, int&) { return std::string(R"({"Error Message": "Limit Reach"})"); });
  try {
    fetch_fmp_splits_window(clock_, ymd(2026, 6, 1), ymd(2026, 6, 30));
    FAIL();
  } catch (const Error& e) {
    // An error object is not read as "no splits": it throws, quoting the reply so the cause can be
    // seen.
    EXPECT_STREQ(e.what(), R"(FMP splits-calendar returned a non-list payload (dict): {"Error Message": "Limit Reach"})");
  }
}

TEST_F(Fmp, RefreshKeepsAPriorDateOnEmptyBadOrErrorReplies) {
  on("profile", company);
  EarningsCalendar prior{{"ABC", ok_record(clock_, "ABC", ymd(2026, 6, 11))}};
  prior["ABC"].pulled_at = "2026-05-01T10:00:00-04:00";  // stale
  // An empty list, an empty body, HTML and an error object must all leave the known date in place;
  // losing it would turn a known blackout into an unknown one.
  for (const char* reply : {"[]", "", "<html>busy</html>", R"({"Error Message": "Limit Reach"})"}) {
    SCOPED_TRACE(reply);
    // Saved again on each pass, because refresh rewrites the file.
    save_earnings_calendar(week_.path(), prior);
    const std::string body = reply;
    on("earnings", [body](const httplib::Request&, int&) { return body; });
    lines_.clear();
    const EarningsCalendar cal = refresh_earnings_calendar(clock_, week_.path(), {"abc"}, 3, collect());
    EXPECT_EQ(cal.at("ABC"), prior.at("ABC"));
    EXPECT_EQ(load_earnings_calendar(week_.path()).at("ABC"), prior.at("ABC"));
    // Fatal, since the checks below index the first three lines.
    ASSERT_GE(lines_.size(), 3u);
    EXPECT_EQ(lines_[0], "Pulling next earnings date for ABC from FMP.");
    EXPECT_NE(lines_[1].find("KEEPING the prior record (next 2026-06-11)."), std::string::npos);
    EXPECT_EQ(lines_[2], "Using the FMP earnings-calendar fallback for 1 symbol(s).");
    EXPECT_FALSE(key_leaked(cal));
  }
}

TEST_F(Fmp, RefreshFallbackReplacesAKeptRecord) {
  on("profile", company);
  on("earnings-calendar", [](const httplib::Request& req, int&) {
    // The scan runs in four-day chunks from 05-26, so 06-03 starts the third, which covers 06-04.
    // The earnings endpoint has no handler and replies with an empty list, so the prior record is
    // kept at first and then replaced by this date.
    if (req.get_param_value("from") == "2026-06-03") return std::string(R"([{"symbol": "ABC", "date": "2026-06-04"}])");
    return std::string("[]");
  });
  EarningsCalendar prior{{"ABC", ok_record(clock_, "ABC", ymd(2026, 6, 11))}};
  prior["ABC"].pulled_at = "2026-05-01T10:00:00-04:00";
  save_earnings_calendar(week_.path(), prior);
  const EarningsCalendar cal = refresh_earnings_calendar(clock_, week_.path(), {"ABC"}, 3, collect());
  EXPECT_EQ(cal.at("ABC").next_earnings_date, "2026-06-04");
  EXPECT_EQ(cal.at("ABC").source, "FMP earnings-calendar fallback");
}

TEST_F(Fmp, RefreshRecordsFundsFailuresAndFreshRecords) {
  on("profile", [](const httplib::Request& req, int&) {
    return req.get_param_value("symbol") == "ABC" ? std::string(R"([{"companyName": "Widgets Inc"}])") : std::string("[]");
  });
  on("earnings", [](const httplib::Request&, int& status) {
    status = 503;
    return std::string("k3y-SECRET-5150 unavailable");
  });
  EarningsCalendar prior;
  prior["OLD"] = ok_record(clock_, "OLD", ymd(2026, 7, 1));  // fresh: not pulled again
  save_earnings_calendar(week_.path(), prior);
  // The four arguments cover each route: QQQ comes from the no-earnings list, abc fails and is
  // given twice in lower case, and OLD is still fresh.
  const EarningsCalendar cal = refresh_earnings_calendar(clock_, week_.path(), {"QQQ", "abc", "OLD", "abc"}, 3, collect());
  EXPECT_EQ(cal.at("QQQ").status, "no_earnings_required");
  EXPECT_EQ(cal.at("QQQ").source, "V1.2 no-earnings instrument list");
  EXPECT_EQ(cal.at("OLD"), prior.at("OLD"));
  EXPECT_EQ(cal.at("ABC").status, "unknown");
  // Both sources are named because the scan was tried after the failed pull and found nothing
  // either.
  EXPECT_EQ(cal.at("ABC").source, "FMP stable earnings; FMP earnings-calendar fallback");
  EXPECT_NE(cal.at("ABC").notes.find("503"), std::string::npos);
  EXPECT_EQ(count("/stable/earnings?symbol=OLD"), 0u);
  // The 503 reply contained the key, and its text feeds the notes checked above.
  EXPECT_FALSE(key_leaked(cal));
}

TEST_F(Fmp, RefreshWithoutAKey) {
  env_unset("FMP_API_KEY");
  const EarningsCalendar cal = refresh_earnings_calendar(clock_, week_.path(), {"ABC", "SPY"}, 3, collect());
  // A missing key does not abort the refresh: the reason goes into the notes of the unknown
  // record. SPY is settled without the service, so nothing is requested at all.
  EXPECT_EQ(cal.at("ABC").status, "unknown");
  EXPECT_EQ(cal.at("ABC").notes, "FMP_API_KEY is not set");
  EXPECT_EQ(cal.at("SPY").status, "no_earnings_required");
  EXPECT_TRUE(requests().empty());
}

}  // namespace
}  // namespace orvik::live

// The web leg: the end-of-day request, reading its replies, and keeping the key out of
// every text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "materials/price_history_fixtures.h"
#include "orvik_trader/error.h"
#include "orvik_trader/platform/platform.h"

namespace orvik::materials {
namespace {

using namespace ::testing;
using namespace fixtures;

// Sends the web leg to a local HTTPS service with a test key. The service is a member and already
// listens when SetUp asks for its address.
class FmpLeg : public PriceHistoryTest {
 protected:
  void SetUp() override {
    PriceHistoryTest::SetUp();
    serve_from(service_);
  }
  std::vector<PriceBar> fetch(std::string_view symbol = "BRK-B") {
    return fetch_fmp_daily_frame(symbol, kStart, kEnd, context_);
  }
  FmpService service_;
};

TEST_F(FmpLeg, AsksTheEndOfDayEndpointWithTheKeyLastInTheQuery) {
  service_.set({200, R"([{"date": "2026-12-18", "open": 1, "high": 2, "low": 0.5, "close": 1.5, "volume": 10}])"});
  ASSERT_EQ(fetch("BRK-B").size(), 1u);
  const auto seen = service_.seen();
  ASSERT_EQ(seen.size(), 1u);
  // The whole target is compared, so the order of the parameters and the plain date format are
  // fixed here as well.
  EXPECT_EQ(seen[0].target, std::string("/stable/historical-price-eod/full?symbol=BRK-B&from=2021-12-08&to=2026-12-18&apikey=") +
                                kApiKey);
  EXPECT_EQ(seen[0].user_agent, "Mozilla/5.0");
  EXPECT_EQ(seen[0].accept, "application/json");
}

TEST_F(FmpLeg, QueryValuesAreFormEncoded) {
  // Unencoded, the & and = in this key would start another parameter. A space becomes +, / becomes
  // %2F, & becomes %26 and = becomes %3D. No reply is set, so the service answers with its default
  // empty list.
  env_set("FMP_API_KEY", "a b&c=d");
  fetch("X/Y Z");
  const auto seen = service_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_THAT(seen[0].target, HasSubstr("symbol=X%2FY+Z&"));
  EXPECT_THAT(seen[0].target, EndsWith("&apikey=a+b%26c%3Dd"));
}

TEST_F(FmpLeg, ReadsDaysLenientlySortedOnePerDate) {
  // Eleven entries give three rows. Numbers may be written as strings, and a missing or null
  // volume is 0, but a volume of another type drops its row. So do a missing or unreadable close
  // or date, and entries that are no objects. A bad entry does not spoil its neighbours.
  service_.set({200, R"([
    {"date": "2026-12-17", "open": 10, "high": 12, "low": 9, "close": 11, "volume": 1000},
    {"date": "2026-12-16", "open": null, "high": null, "low": 8.5, "close": 9.5},
    {"date": "2026-12-18T00:00:00", "open": "20", "high": 22, "low": 19, "close": "21.5", "volume": null},
    {"date": "2026-12-17", "open": 30, "high": 32, "low": 29, "close": 31, "volume": 0},
    {"date": "2026-12-15", "open": 1, "high": 1, "low": 1},
    {"date": "not a date", "close": 5},
    {"close": 5},
    {"date": "2026-12-14", "close": "five"},
    {"date": "2026-12-13", "close": 5, "volume": [1]},
    "2026-12-12",
    7
  ])"});
  const auto rows = fetch();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].date, make_date(2026, 12, 16));
  EXPECT_EQ(rows[0].open, 9.5);  // null open and high take the close
  EXPECT_EQ(rows[0].high, 9.5);
  EXPECT_EQ(rows[0].low, 8.5);
  EXPECT_EQ(rows[0].volume, 0.0);  // absent
  // A date twice: the later row in sorted order stays.
  EXPECT_EQ(rows[1].date, make_date(2026, 12, 17));
  EXPECT_EQ(rows[1].close, 31.0);
  EXPECT_EQ(rows[2].date, make_date(2026, 12, 18));  // cut to midnight
  EXPECT_EQ(rows[2].open, 20.0);
  EXPECT_EQ(rows[2].close, 21.5);
  EXPECT_EQ(rows[2].volume, 0.0);  // null
}

TEST_F(FmpLeg, TakesTheHistoricalMemberOfAnObjectReply) {
  service_.set({200, R"({"symbol": "AAPL", "historical": [{"date": "2026-12-18", "close": 3, "volume": 7}]})"});
  const auto rows = fetch("AAPL");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].volume, 7.0);
  // Open, high and low are absent in this reply, and the low is filled from the close of 3.
  EXPECT_EQ(rows[0].low, 3.0);
}

TEST_F(FmpLeg, PausesAfterEveryListOfDaysEvenAnEmptyOne) {
  for (const char* body : {"[]", R"([{"date": "bad"}])", R"({"historical": []})"}) {
    service_.set({200, body});
    // The clock is simulated, so the pause shows as a jump of its time and costs the test no real
    // waiting.
    const double before = clock_.monotonic();
    EXPECT_TRUE(fetch().empty()) << body;
    EXPECT_DOUBLE_EQ(clock_.monotonic() - before, REQUEST_PAUSE_SECONDS) << body;
  }
}

// Every failing reply gives the empty table without a pause, and no text of the failure
// (nor any status line) holds the key or the service's address.
struct FailingReply {
  // Also becomes the last part of the test's name, so it may hold only letters, digits and
  // underscores.
  const char* name;
  FmpService::Reply reply;
  // The kind of Error that fmp_get_json must throw. Empty means that it returns normally, because
  // the reply is valid JSON, and that only the fetch above it finds no days in it.
  const char* kind;
  const char* text;
};

class FmpFailures : public FmpLeg, public WithParamInterface<FailingReply> {};

TEST_P(FmpFailures, GiveTheEmptyTableAndKeepTheKeyAndAddressOutOfTheirTexts) {
  const FailingReply& c = GetParam();
  // The reply is used twice. The fetch shows that the failure is swallowed and that no pause
  // follows; the direct call to fmp_get_json then brings out the error text, which the fetch does
  // not hand on.
  service_.set(c.reply);
  // Only the slow reply must outlast the time-out; the others get room for a TLS
  // handshake on a loaded machine under the sanitizers.
  const double timeout = std::string_view(c.name) == "Slow" ? 0.5 : 10.0;
  context_.fmp_timeout_seconds = timeout;
  const double before = clock_.monotonic();
  EXPECT_TRUE(fetch().empty());
  // The simulated time must not move at all, unlike after a list of days, where it moves by
  // REQUEST_PAUSE_SECONDS.
  EXPECT_DOUBLE_EQ(clock_.monotonic() - before, 0.0);

  std::string text;
  try {
    fmp_get_json(FMP_EOD_ENDPOINT, {{"symbol", "BRK-B"}}, kApiKey, timeout);
  } catch (const Error& e) {
    text = describe(e);
    EXPECT_EQ(e.kind(), c.kind);
  } catch (const std::exception& e) {
    // An exception of another type would carry a text that these checks do not look at, so it
    // fails the test outright.
    ADD_FAILURE() << "not an orvik::Error: " << e.what();
  }
  // Replies that parse are the caller's to judge.
  if (c.kind[0] == '\0') {
    EXPECT_EQ(text, "");
  } else {
    EXPECT_THAT(text, HasSubstr(c.text));
    // The endpoint's own name may be in the text, so that a failure can be placed; the root in
    // front of it may not.
    EXPECT_THAT(text, HasSubstr("historical-price-eod/full"));
  }
  // Checks the lines sent to the context's output together with the error text. Two of the replies
  // repeat the key in their bodies, so a message that quoted the reply would be caught here.
  for (const std::string& t : [&] {
         std::vector<std::string> all = lines();
         all.push_back(text);
         return all;
       }()) {
    EXPECT_THAT(t, Not(HasSubstr(kApiKey)));
    EXPECT_THAT(t, Not(HasSubstr("127.0.0.1")));
    EXPECT_THAT(t, Not(HasSubstr("apikey")));
    EXPECT_THAT(t, Not(HasSubstr("/stable")));
  }
}

// The bytes FF and FE cannot occur in UTF-8, so NotUtf8 fails before any JSON is read. ErrorObject
// and Number do parse and so expect no error. Slow answers after 5 seconds against a time-out of
// 0.5.
INSTANTIATE_TEST_SUITE_P(
    Replies, FmpFailures,
    Values(FailingReply{"NotJson", {200, "<html>rate limited</html>"}, "JSONDecodeError", "no JSON"},
           FailingReply{"NotUtf8", {200, "[\"\xff\xfe\"]"}, "UnicodeDecodeError", "no UTF-8"},
           FailingReply{"ErrorObject",
                        {200, std::string(R"({"Error Message": "Invalid API KEY )") + kApiKey + R"( for /stable"})"},
                        "",
                        ""},
           FailingReply{"Number", {200, "42"}, "", ""},
           FailingReply{"Unauthorized", {401, std::string(R"({"Error Message": ")") + kApiKey + "\"}"}, "HTTPError",
                        "HTTP 401"},
           FailingReply{"TooManyRequests", {429, "slow down"}, "HTTPError", "HTTP 429"},
           FailingReply{"ServerError", {500, "oops"}, "HTTPError", "HTTP 500"},
           FailingReply{"Slow", {200, "[]", std::chrono::milliseconds(5000)}, "URLError", "timed out"}),
    [](const TestParamInfo<FailingReply>& info) { return std::string(info.param.name); });

TEST_F(FmpLeg, AnUnreachableServiceNamesNeitherAddressNorKey) {
  // Nothing listens on this port, so the connection itself fails. Such errors tend to name the
  // host, which is why the address is looked for in the text.
  env_set(FMP_API_ROOT_SETTING, "https://127.0.0.1:" + std::to_string(orvik::test::unused_loopback_port()) + "/stable/");
  EXPECT_TRUE(fetch().empty());
  try {
    fmp_get_json(FMP_EOD_ENDPOINT, {}, kApiKey, 2.0);
    ADD_FAILURE() << "no failure";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "URLError");
    EXPECT_THAT(describe(e), Not(HasSubstr(kApiKey)));
    EXPECT_THAT(describe(e), Not(HasSubstr("127.0.0.1")));
  }
}

TEST(FmpRoot, DefaultsToTheServicesStableRootAndDropsATrailingSlash) {
  // This test has no fixture to restore the environment, so it clears the overlay before and
  // after. The setting is also unset, so that one from the real environment cannot hide the
  // default.
  env_reset_overlay();
  env_unset(FMP_API_ROOT_SETTING);
  EXPECT_EQ(fmp_api_root(), "https://financialmodelingprep.com/stable");
  // Blanks around the value go first, then all slashes at its end, so that the endpoint can be
  // joined on with a single one.
  env_set(FMP_API_ROOT_SETTING, " https://example.test/stable// ");
  EXPECT_EQ(fmp_api_root(), "https://example.test/stable");
  env_reset_overlay();
}

// ---- the key ------------------------------------------------------------------------

class FmpKey : public PriceHistoryTest {
 protected:
  void SetUp() override {
    PriceHistoryTest::SetUp();
    // With no key in the environment, what the settings file holds decides.
    env_unset("FMP_API_KEY");
  }
};

TEST_F(FmpKey, TheEnvironmentWinsWhenItHoldsMoreThanBlanks) {
  write_settings("FMP_API_KEY=from-file\n");
  env_set("FMP_API_KEY", "  from-env  ");
  EXPECT_EQ(fmp_api_key(context_), "from-env");
  // A value of blanks counts as not set, and the search goes on to the file.
  env_set("FMP_API_KEY", "   ");
  EXPECT_EQ(fmp_api_key(context_), "from-file");
}

TEST_F(FmpKey, SettingsFileLinesAreReadAsWritten) {
  // The first line that matches settles the answer, even with nothing in it. Blanks around the
  // line go, and quotes of both kinds come off, also one inside the other. Only the first =
  // splits, so "q=1" stays whole. A byte order mark and a carriage return do not become part of
  // the name or the value.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"# c\nOTHER=1\n  FMP_API_KEY = x\n", std::nullopt},  // "FMP_API_KEY " is no match
      {"OTHER=1\n  FMP_API_KEY=\"abc\"  \nFMP_API_KEY=later\n", "abc"},
      {"FMP_API_KEY='q=1'\n", "q=1"},
      {"FMP_API_KEY=\"'both'\"\n", "both"},
      {"\xEF\xBB\xBF" "FMP_API_KEY=bom\r\n", "bom"},
      {"FMP_API_KEY=\nFMP_API_KEY=second\n", std::nullopt},  // an empty value ends the search
      {"FMP_API_KEY=\"\"\nFMP_API_KEY=second\n", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    write_settings(text);
    EXPECT_EQ(fmp_api_key(context_), want) << text;
  }
}

TEST_F(FmpKey, AProtectedKeyIsOpenedAndOneThatWillNotOpenCountsAsNone) {
  auto mine = platform::file_secret_store(scratch() / "keys" / "mine.key");
  auto other = platform::file_secret_store(scratch() / "keys" / "other.key");
  // The context gets a bare pointer, so `mine` has to live until the last lookup.
  context_.secrets = mine.get();
  write_settings("FMP_API_KEY=" + mine->protect("opened-key") + "\n");
  EXPECT_EQ(fmp_api_key(context_), "opened-key");
  // Sealed with another key file, the value cannot be opened here. The result is no key, and
  // neither an exception nor the sealed text.
  write_settings("FMP_API_KEY=" + other->protect("theirs") + "\n");
  EXPECT_EQ(fmp_api_key(context_), std::nullopt);
}

TEST_F(FmpKey, WithoutAKeyTheNoticeGoesOutOnceAndNothingIsAsked) {
  FmpService service;
  // The service is set up by hand because serve_from() would also set the key that must be missing
  // here.
  env_set(FMP_API_ROOT_SETTING, service.root());
  set_extra_ca_bundle(service.ca_file());
  EXPECT_TRUE(fetch_fmp_daily_frame("AAPL", kStart, kEnd, context_).empty());
  EXPECT_TRUE(fetch_fmp_daily_frame("MSFT", kStart, kEnd, context_).empty());
  EXPECT_TRUE(service.seen().empty());
  EXPECT_THAT(lines(), ElementsAre("!!! PRICE GUARD: FMP_API_KEY not found (env or " + state_->settings_file.string() +
                                   ") - the FMP fallback leg is INERT."));
}

TEST_F(FmpKey, AnUnreadableSettingsFileCountsAsNoKey) {
  // Reading a folder as a file fails, and that failure must end as a missing key without reaching
  // the caller.
  fs::create_directories(state_->settings_file);  // a folder where the file should be
  EXPECT_EQ(fmp_api_key(context_), std::nullopt);
}

}  // namespace
}  // namespace orvik::materials

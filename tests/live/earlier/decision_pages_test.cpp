// The earlier versions' decision pages and the checks before a transmitting cycle.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "live/v1_4_fixtures.h"
#include "orvik_trader/error.h"
#include "orvik_trader/live/earlier/v1_2_cycle.h"
#include "orvik_trader/live/earlier/v1_cycle.h"
#include "support/data_folder.h"

namespace orvik::live::earlier {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class DecisionPages : public orvik::test::DataFolderTest {};

// Symbols, zone ids, reasons and the regime label come from files and the broker: none
// may put markup into the page.
TEST_F(DecisionPages, EveryOutsideValueIsEscapedOnBothPages) {
  MarketRegimeSnapshot regime;
  regime.composite_regime_label = "<b>risk_on</b>";
  // The reason holds a tag, single quotes and double quotes, and the symbol a bare ampersand, so
  // this one decision brings several kinds of special character to both pages.
  const SignalDecision d("A&B", "SKIP", false, "DATA WARNING: <script>alert('x')</script> \"q\"", 0,
                         decimal_from("1.5"), std::nullopt, std::string("<z1>"));
  EarningsRecord record;
  record.symbol = "A&B";
  record.next_earnings_date = "<2026-07-29>";
  const EarningsCalendar records{{"A&B", record}};
  const Date day{date::year{2026}, date::June, date::day{4}};
  // Both writers are wrapped to one signature so that the same checks run on each; the loop index
  // names the files, page0 for V1 and page1 for V1.2.
  const std::vector<std::function<void(const fs::path&)>> writers = {
      [&](const fs::path& p) { write_html_report(p, day, regime, {d}, true); },
      [&](const fs::path& p) { write_v12_html_report(p, day, regime, {d}, false, records); }};
  for (std::size_t i = 0; i < writers.size(); ++i) {
    const fs::path page = data() / ("page" + std::to_string(i) + ".html");
    writers[i](page);
    const std::string html = test_support::read_text(page);
    // These look through the whole page, so they also hold the fixed parts of it to containing no
    // script or b element.
    EXPECT_THAT(html, Not(HasSubstr("<script>")));
    EXPECT_THAT(html, Not(HasSubstr("<b>")));
    EXPECT_THAT(html, Not(HasSubstr("<z1>")));
    // The match stops before the quote, which leaves the escaped form of quotes open.
    EXPECT_THAT(html, HasSubstr("&lt;script&gt;alert("));
    // The full cell is matched: escaping the symbol twice would give A&amp;amp;B and fail here.
    EXPECT_THAT(html, HasSubstr("<td>A&amp;B</td>"));
    EXPECT_THAT(html, HasSubstr("&lt;b&gt;risk_on&lt;/b&gt;"));
  }
  // Only the V1.2 writer is given the earnings records, so the date can be looked for on page1
  // alone.
  EXPECT_THAT(test_support::read_text(data() / "page1.html"), HasSubstr("&lt;2026-07-29&gt;"));
}

// One moment of 4 June 2026 in Eastern time, with or without the broker, and the exact refusal
// expected for it.
struct GateCase {
  const char* name;
  bool use_ibkr;
  int hour, minute, second;
  const char* message;  // empty: allowed
};

class TransmissionGate : public ::testing::TestWithParam<GateCase> {};

TEST_P(TransmissionGate, SendingNeedsTheBrokerAndTheOrderWindow) {
  const GateCase& c = GetParam();
  SimulatedClock clock{test_support::eastern(2026, 6, 4, c.hour, c.minute, c.second)};
  if (std::string(c.message).empty()) {
    EXPECT_NO_THROW(check_transmission_allowed(V1Config{}, c.use_ibkr, true, clock));
    return;
  }
  // Written out rather than as EXPECT_THROW because both the kind and the full text are compared.
  // An exception of another type leaves the test body, and gtest reports it as a failure.
  try {
    check_transmission_allowed(V1Config{}, c.use_ibkr, true, clock);
    ADD_FAILURE() << "no failure";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "ValueError");
    EXPECT_EQ(std::string(e.what()), c.message);
  }
}

// The cases sit on both edges of the window: 15:54:59 and 16:00:00 are refused, 15:55:00 and
// 15:59:59 pass, so the whole minute 15:59 belongs to it. WithoutBroker runs at 15:56, inside the
// window, so that only the absent broker can be the cause.
INSTANTIATE_TEST_SUITE_P(
    Cases, TransmissionGate,
    ::testing::Values(GateCase{"WithoutBroker", false, 15, 56, 0,
                               "--send requires --use-ibkr so orders can actually be submitted."},
                      GateCase{"BeforeTheWindow", true, 15, 54, 59,
                               "Order transmission is blocked outside the 3:55-3:59 PM ET window. Current ET time "
                               "is 15:54:59."},
                      GateCase{"AfterTheWindow", true, 16, 0, 0,
                               "Order transmission is blocked outside the 3:55-3:59 PM ET window. Current ET time "
                               "is 16:00:00."},
                      GateCase{"FirstSecond", true, 15, 55, 0, ""}, GateCase{"LastSecond", true, 15, 59, 59, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvik::live::earlier

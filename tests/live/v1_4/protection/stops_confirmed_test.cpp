/*
 * Feeds hand-built broker reports and open-order rows to the stop-confirmation functions and
 * compares the verdicts, texts and quantities they return. A report becomes a verdict with a
 * status word, its errors become a hint for the operator, and a list of rows is narrowed to the
 * sells that cover a symbol. The tests share no state, so each can run alone.
 */
#include <gtest/gtest.h>

#include "orvik_trader/live/v1_4/protection/stops_confirmed.h"

namespace orvik::live {
namespace {

broker::OrderReport report(std::string status, std::string state_status, bool status_seen, bool open_seen,
                           std::vector<int> error_codes = {}) {
  broker::OrderReport r;
  r.status = std::move(status);
  r.state_status = std::move(state_status);
  r.status_seen = status_seen;
  r.open_order_seen = open_seen;
  for (int c : error_codes) r.errors.push_back({-1, c, "text"});
  return r;
}

TEST(StopReport, Verdicts) {
  // A Submitted status is not enough by itself: the stop counts as live only once the order has
  // also been seen among the open orders.
  EXPECT_EQ(_classify_stop_report(report("Submitted", "", false, false)), (StopVerdict{"unconfirmed", "submitted"}));
  EXPECT_EQ(_classify_stop_report(report("Submitted", "", false, true)), (StopVerdict{"live", "submitted"}));
  // Error 202 outranks a PreSubmitted state, and in the next check a Filled status outranks a
  // Cancelled state, so a fill is not reported as a cancel.
  EXPECT_EQ(_classify_stop_report(report("", "PreSubmitted", true, true, {202})), (StopVerdict{"terminal", "cancelled"}));
  EXPECT_EQ(_classify_stop_report(report("Filled", "Cancelled", true, true)), (StopVerdict{"terminal", "filled"}));
  // Being seen open does not make a stop live while its cancel is pending.
  EXPECT_EQ(_classify_stop_report(report("PendingCancel", "PendingCancel", true, true)).verdict, "unconfirmed");
  EXPECT_EQ(_classify_stop_report(report("ApiPending", "", true, false)).verdict, "unconfirmed");
  EXPECT_EQ(_classify_stop_report(std::nullopt), (StopVerdict{"unconfirmed", "unknown"}));
  // The status word is compared without regard to case or surrounding blanks.
  EXPECT_TRUE(_stop_report_filled({"terminal", " Filled "}));
}

TEST(StopReport, RejectionHints) {
  broker::OrderReport r;
  EXPECT_EQ(_stop_rejection_hint(r), "");
  r.errors = {{-1, 1, "old"}, {-1, 201, "Order rejected - reason: The API is Read-Only"}, {-1, 399, std::string(200, 'x')}};
  const std::string hint = _stop_rejection_hint(r);
  EXPECT_EQ(hint.find("old"), std::string::npos);
  EXPECT_NE(hint.find("IBKR 201: Order rejected"), std::string::npos);
  // The 200-character text is cut to 140, and the read-only advice follows the last error even
  // though the 201 text before it is what calls for it.
  EXPECT_NE(hint.find("IBKR 399: " + std::string(140, 'x') + " \xe2\x80\x94 WHAT TO DO: TWS is in READ-ONLY"),
            std::string::npos);
  r.errors = {{-1, 201, "something else"}};
  EXPECT_EQ(_stop_rejection_hint(r), " \xe2\x80\x94 IBKR 201: something else");
}

TEST(SellCoverRows, WhatCovers) {
  // The default symbol is lower case while the calls ask for AAPL, so every expected match also
  // shows that case is ignored.
  auto row = [](long long id, std::string type, std::string ref, bool what_if = false, std::string status = "Submitted",
                std::string action = "SELL", std::string symbol = "aapl") {
    broker::OpenOrderListRow r;
    r.order_id = id;
    r.symbol = std::move(symbol);
    r.action = std::move(action);
    r.order_type = std::move(type);
    r.total_quantity = "10";
    r.status = std::move(status);
    r.order_ref = std::move(ref);
    r.what_if = what_if;
    return r;
  };
  const std::vector<broker::OpenOrderListRow> rows = {
      row(1, "STP", ""),                                 // hand stop: covers
      row(2, "LMT", ""),                                 // hand limit: does not
      row(3, "LMT", "orvik:swing-trader"),               // bot limit: covers
      row(4, "LMT", "orvik:v1.3-whatif"),                // preview: never
      row(5, "STP", "orvik:v1.3-hard-stop", true),       // preview flag: never
      row(6, "TRAIL LIMIT", ""),                         // trailing: covers
      row(7, "STP", "", false, "Cancelled"),             // gone
      row(8, "STP", "", false, "Submitted", "BUY"),      // a buy
      row(9, "STP", "", false, "Submitted", "SELL", "MSFT"),
  };
  std::vector<long long> ids;
  for (const auto& r : _sell_cover_rows(rows, "AAPL")) ids.push_back(r.order_id);
  EXPECT_EQ(ids, (std::vector<long long>{1, 3, 6}));
  EXPECT_EQ(_describe_cover({rows[0], rows[2]}),
            "order 1 (STP 10 sh, placed by hand in TWS), order 3 (LMT 10 sh)");
  EXPECT_EQ(_describe_cover({}), "none");
  // Three rows cover the symbol, yet the protective match is "one": covering a sale and being a
  // protective stop are separate questions.
  EXPECT_EQ(_match_protective_stops(rows, "AAPL").verdict, "one");
}

TEST(StopNumbers, WholeNumbersAndReferences) {
  EXPECT_EQ(_int_or_zero(json("12.9")), 12);
  // Fractions are cut toward zero, so -3.5 gives -3 and not the floor, -4.
  EXPECT_EQ(_int_or_zero(json("-3.5")), -3);
  EXPECT_EQ(_int_or_zero(json("x")), 0);
  EXPECT_EQ(order_id_of(json("abc")), std::nullopt);
  EXPECT_EQ(order_id_of(json(" 42 ")), 42);
  EXPECT_EQ(stop_order_ref(nullptr), "sivra:v1.3-hard-stop");
  broker::OrderReport r;
  // A remaining count of "0" does not mean nothing is covered; the total of 80 is used instead.
  r.remaining = "0";
  r.total_quantity = "80";
  EXPECT_EQ(_stop_covered_qty(r), 80);
}

}  // namespace
}  // namespace orvik::live

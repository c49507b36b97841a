// Orders at the broker against the simulator: the BUY backstop, previews, stops, report
// waits, cancels and the open-order listings.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "broker/gateway_fixture.h"

namespace orvik::broker {
namespace {

using testing::GatewayTest;
using tws_sim::Request;

Decimal dec(const char* t) { return Decimal::from_string(t); }

// Lets the simulator's own first report of an order arrive, so that what a test feeds in
// afterwards is not overwritten by it.
void settle(IBKRBroker& b, long long id) {
  for (int i = 0; i < 50 && !b.wait_for_order_report(id, 0.1).status_seen; ++i) {
  }
}

TradeSignal buy(std::int64_t qty, std::optional<Decimal> limit, bool outside = false) {
  return TradeSignal(BotType::SWING_TRADER, "AAPL", OrderSide::BUY, qty,
                     limit ? OrderKind::LIMIT : OrderKind::MARKET, limit, outside);
}

class E2EOrders : public GatewayTest {
 protected:
  IBKRBroker& gateway(RiskLimits risk = {}, std::optional<std::string> pin = std::nullopt) {
    auto& s = sim();
    s.set_auto_fill(false);
    s.add_account("DU111");
    Settings st = settings(IBKRProfile::TWS_PAPER, std::move(pin));
    st.risk = risk;
    auto& b = broker(st);
    b.connect(2);
    return b;
  }
  std::size_t placed() { return sim().placed_orders().size(); }
  // The platform frees a client id only once it has seen the old session close, so a
  // reconnect with the same id right after a disconnect can meet 326 for a moment.
  static void connect_once_id_is_free(IBKRBroker& b) {
    for (int attempt = 0;; ++attempt) {
      try {
        b.connect(2);
        return;
      } catch (const IBKRConnectionError&) {
        if (attempt >= 40) throw;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }
};

struct BackstopCase {
  const char* name;
  RiskLimits risk;
  std::optional<Decimal> equity;
  TradeSignal signal;
  bool transmit;
  std::string refusal;  // "" when the order goes out
};

RiskLimits limits(std::int64_t shares, const char* notional, const char* pct) {
  RiskLimits r;
  r.max_order_shares = shares;
  r.max_order_notional_usd = dec(notional);
  r.max_order_pct_of_account = dec(pct);
  return r;
}

class E2EBackstop : public E2EOrders, public ::testing::WithParamInterface<BackstopCase> {};

TEST_P(E2EBackstop, RefusesBeforeAnythingIsSentOrPasses) {
  const BackstopCase& c = GetParam();
  auto& b = gateway(c.risk);
  b.buy_backstop_equity_usd = c.equity;
  auto before = b.app()->next_order_id();
  if (c.refusal.empty()) {
    long long id = b.place_signal_order(c.signal, c.transmit);
    EXPECT_EQ(id, *before);
    ASSERT_TRUE(sim().wait_until([](const auto& got) {
      for (const auto& r : got) {
        if (std::holds_alternative<tws::PlaceOrder>(r.message)) return true;
      }
      return false;
    }));
    auto sent = sim().placed_orders().at(0);
    EXPECT_EQ(sent.order.what_if, !c.transmit);
    EXPECT_EQ(sent.order.order_ref, "orvik:swing-trader");
    return;
  }
  try {
    b.place_signal_order(c.signal, c.transmit);
    FAIL() << "placed";
  } catch (const ValueError& e) {
    EXPECT_EQ(e.what(), c.refusal);
  }
  EXPECT_EQ(b.app()->next_order_id(), before);
  EXPECT_EQ(placed(), 0u);
}

const std::string SUFFIX = " — refusing to transmit.";

INSTANTIATE_TEST_SUITE_P(
    E2E, E2EBackstop,
    ::testing::Values(
        BackstopCase{"SharesCap", limits(100, "0", "0"), {}, buy(120, dec("10")), true,
                     "BUY backstop: AAPL quantity 120 exceeds MAX_ORDER_SHARES 100 (.env)" + SUFFIX},
        BackstopCase{"SellOfAnySize", limits(100, "0", "0"), {},
                     TradeSignal(BotType::SWING_TRADER, "AAPL", OrderSide::SELL, 500), true, ""},
        BackstopCase{"NotionalCap", limits(0, "1000", "0"), {}, buy(11, dec("100")), true,
                     "BUY backstop: AAPL notional 1100.00 exceeds MAX_ORDER_NOTIONAL_USD 1000 (.env)" + SUFFIX},
        BackstopCase{"NotionalEqualToTheCap", limits(0, "1000", "0"), {}, buy(10, dec("100")), true, ""},
        BackstopCase{"MarketBuyMeetsOnlyTheShareCap", limits(100, "1", "50"), {}, buy(10, std::nullopt), true, ""},
        BackstopCase{"PercentWithoutAccountValue", limits(0, "0", "50"), {}, buy(1, dec("1")), true,
                     "BUY backstop: AAPL — the account value was not read this session, so the 50%-of-account "
                     "limit (MAX_ORDER_PCT_OF_ACCOUNT) cannot be checked" + SUFFIX},
        BackstopCase{"PercentAtTheCap", limits(0, "0", "50"), Decimal(200), buy(1, dec("100")), true, ""},
        BackstopCase{"PercentACentAbove", limits(0, "0", "50"), Decimal(200), buy(1, dec("100.01")), true,
                     "BUY backstop: AAPL notional 100.01 exceeds 50% of the account value (100.00 of 200.00; "
                     "MAX_ORDER_PCT_OF_ACCOUNT)" + SUFFIX},
        BackstopCase{"PreviewSkipsTheBackstop", limits(100, "1", "50"), {}, buy(120, dec("10")), false, ""},
        BackstopCase{"ExtendedHoursMarketEvenAsPreview", {}, {}, buy(10, std::nullopt, true), false,
                     "Extended-hours orders must use limit orders."},
        BackstopCase{"LimitWithoutPrice", {}, {},
                     TradeSignal(BotType::SWING_TRADER, "AAPL", OrderSide::BUY, 1, OrderKind::LIMIT), false,
                     "limit_price is required for limit orders"},
        BackstopCase{"ZeroShares", {}, {}, buy(0, dec("10")), false,
                     "Order quantity must be a whole number of shares above 0 (AAPL: 0); nothing was sent."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(E2EOrders, NoQuantityAtOrBelowZeroReachesTheBroker) {
  auto& b = gateway();
  EXPECT_THROW(b.place_stock_stop_order("AAPL", 0, Decimal(90), true), ValueError);
  EXPECT_THROW(b.place_stock_stop_order("AAPL", -5, Decimal(90), true), ValueError);
  EXPECT_THROW(b.whatif_order("AAPL", OrderSide::BUY, -1, Decimal(90)), ValueError);
  EXPECT_THROW(b.place_signal_order(buy(-3, dec("10")), true), ValueError);
  EXPECT_EQ(placed(), 0u);
}

TEST_F(E2EOrders, WithoutASessionThereIsNoOrderId) {
  sim().add_account("DU111");
  auto& b = broker(settings());
  try {
    b.place_stock_stop_order("AAPL", 1, Decimal(90), false);
    FAIL();
  } catch (const IBKRConnectionError& e) {
    EXPECT_STREQ(e.what(), "No order id is available. Connect before placing orders.");
  }
}

TEST_F(E2EOrders, AStopGoesOutGtcWithTheDefaultReferenceAndThePinnedAccount) {
  auto& b = gateway({}, "du111");
  long long id = b.place_stock_stop_order("aapl", 10, dec("95.5"), true);
  settle(b, id);
  OrderReport rep = b.wait_for_order_report(id, 0.1);
  EXPECT_TRUE(rep.open_order_seen);
  EXPECT_EQ(rep.symbol, "AAPL");
  EXPECT_EQ(rep.action, "SELL");
  EXPECT_EQ(rep.order_type, "STP");
  EXPECT_EQ(rep.stop_price, "95.5");
  EXPECT_EQ(rep.time_in_force, "GTC");
  EXPECT_EQ(rep.order_ref, "orvik:v1.3-stop");
  EXPECT_EQ(rep.transmit, "True");
  EXPECT_FALSE(rep.what_if);
  auto sent = sim().placed_orders().at(0);
  EXPECT_EQ(sent.order.account, "du111");
  EXPECT_FALSE(sent.order.outside_rth);
}

TEST_F(E2EOrders, APreviewReturnsItsMarginsAndIsNeverListedAsWorking) {
  auto& b = gateway();
  WhatIfResult w = b.whatif_order("AAPL", OrderSide::BUY, 10, Decimal(100));
  EXPECT_EQ(w.maint_margin_change, "200.00");
  EXPECT_EQ(w.equity_with_loan_after, "99999.00");
  EXPECT_EQ(w.commission, "1.00");
  EXPECT_TRUE(w.errors.empty());
  auto row = b.app()->open_order(b.app()->own_key(w.order_id));
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->what_if);
  EXPECT_EQ(row->order_ref, "orvik:v1.3-whatif");
  EXPECT_TRUE(b.list_open_orders(2).empty());
  EXPECT_TRUE(b.cancel_open_buy_orders().empty());
}

TEST_F(E2EOrders, ARejectedPreviewEndsAtItsError) {
  auto& b = gateway();
  sim().reject({201, "Order rejected - reason: no margin", "", ""});
  WhatIfResult w = b.whatif_order("AAPL", OrderSide::BUY, 10, Decimal(100));
  ASSERT_EQ(w.errors.size(), 1u);
  EXPECT_EQ(w.errors[0].code, 201);
  EXPECT_EQ(w.maint_margin_change, "");
}

TEST_F(E2EOrders, ReportWaitsEndOnFillsAndErrorsButNotOnInformation) {
  auto& b = gateway();
  IBKRApp& app = *b.app();
  // Filled with nothing remaining ends the wait, whatever the status word.
  long long a = b.place_signal_order(buy(100, dec("10")), true);
  settle(b, a);
  app.orderStatus(a, "PreSubmitted", Decimal(100), Decimal(0), Decimal(10), 0, 0, Decimal(10), 7, "", Decimal(0));
  OrderReport ra = b.wait_for_order_report(a, 5);
  EXPECT_EQ(ra.filled, "100");
  EXPECT_TRUE(ra.observed_update);

  // A warning or a connectivity notice on the order is information: it ends no wait,
  // asked to ignore warnings or not, and it is in the report.
  for (const int code : {2109, 399, 1102}) {
    for (const bool ignore : {false, true}) {
      SCOPED_TRACE(std::to_string(code) + (ignore ? " ignored" : ""));
      long long w = b.place_signal_order(buy(1, dec("10")), true);
      settle(b, w);
      app.error(w, 0, code, "Order Event Warning: information only", "");
      auto pending = std::async(std::launch::async, [&] { return b.wait_for_order_report(w, 5, ignore); });
      EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(700)), std::future_status::timeout);
      app.orderStatus(w, "Filled", Decimal(1), Decimal(0), Decimal(10), 0, 0, Decimal(10), 7, "", Decimal(0));
      OrderReport rw = pending.get();
      EXPECT_EQ(rw.status, "Filled");
      ASSERT_EQ(rw.errors.size(), 1u);
      EXPECT_EQ(rw.errors[0].code, code);
    }
  }

  // A rejection ends the wait on its error.
  sim().reject({201, "Order rejected - reason: test", "Inactive", ""});
  long long r = b.place_signal_order(buy(1, dec("10")), true);
  OrderReport rr = b.wait_for_order_report(r, 5);
  ASSERT_FALSE(rr.errors.empty());
  EXPECT_EQ(rr.errors[0].code, 201);
}

TEST_F(E2EOrders, AnOldErrorDoesNotEndTheWaitForACancel) {
  auto& b = gateway();
  sim().set_cancel_outcome("Cancelled", false);
  long long id = b.place_stock_stop_order("AAPL", 10, Decimal(90), true);
  settle(b, id);
  b.app()->error(id, 0, 201, "an earlier refusal", "");
  EXPECT_EQ(b.wait_for_order_report(id, 0.2).errors.size(), 1u);
  OrderReport rep = b.cancel_order(id, 5);
  EXPECT_EQ(rep.status, "Cancelled");
}

TEST_F(E2EOrders, CancellingOpenBuysSparesStopsPreviewsAndFinishedOrders) {
  auto& b = gateway();
  auto& s = sim();
  s.set_cancel_outcome("Cancelled", false);
  long long keep_ref = b.place_signal_order(buy(5, dec("10")), true);
  long long stop = b.place_stock_stop_order("AAPL", 10, Decimal(90), true);
  long long filled = b.place_signal_order(buy(2, dec("10")), true);
  ASSERT_TRUE(s.wait_until([&](const auto& got) {
    return std::count_if(got.begin(), got.end(), [](const auto& r) {
             return std::holds_alternative<tws::PlaceOrder>(r.message);
           }) == 3;
  }));
  s.fill(filled, 2, "10");
  b.whatif_order("AAPL", OrderSide::BUY, 3, Decimal(10));
  EXPECT_EQ(b.wait_for_order_report(filled, 5).status, "Filled");
  long long other = b.place_signal_order(buy(7, dec("11")), true);
  b.wait_for_order_report(other, 0.1);
  auto rows = b.cancel_open_buy_orders("swing", 2);
  std::set<long long> cancelled;
  for (const auto& r : rows) {
    cancelled.insert(r.order_id);
    EXPECT_EQ(r.status, "Cancelled");
  }
  EXPECT_EQ(cancelled, (std::set<long long>{keep_ref, other}));
  EXPECT_NE(s.order(stop)->status, "Cancelled");
  EXPECT_TRUE(b.cancel_open_buy_orders("no-such-ref", 2).empty());
}

// A stop cancelled in TWS while this gateway was away must not pass for protection.
TEST_F(E2EOrders, AStopGoneWhileDisconnectedIsNotListedAsWorking) {
  auto& b = gateway();
  long long stop = b.place_stock_stop_order("AAPL", 10, Decimal(90), true);
  auto before = b.list_open_orders(2);
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].status, "Submitted");
  b.disconnect();
  {
    IBKRBroker other(settings());
    connect_once_id_is_free(other);
    EXPECT_EQ(other.cancel_order(stop, 5).errors.at(0).code, 202);
  }
  connect_once_id_is_free(b);
  auto after = b.list_open_orders(2);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].order_id, stop);
  EXPECT_EQ(after[0].status, NOT_OPEN_STATUS);
}

TEST_F(E2EOrders, ASnapshotWithoutItsEndMarkerIsIncomplete) {
  auto& b = gateway();
  b.place_stock_stop_order("AAPL", 10, Decimal(90), true);
  auto full = b.open_orders_snapshot(2);
  EXPECT_TRUE(full.complete);
  ASSERT_EQ(full.rows.size(), 1u);
  sim().omit_end(Request::OpenOrders);
  auto partial = b.open_orders_snapshot(0.3);
  EXPECT_FALSE(partial.complete);
  EXPECT_EQ(partial.rows.size(), 1u);
  // Without a complete view a known order keeps its last status.
  sim().drop_connections();
  auto listed = b.list_open_orders(0.2);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].status, "Submitted");
}

}  // namespace
}  // namespace orvik::broker

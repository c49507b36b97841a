#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "live/v1_4/protection/protect_fixture.h"
#include "orvik_trader/live/v1_4/protection/pending_cancels.h"
#include "orvik_trader/live/v1_4/protection/ratchet.h"
#include "orvik_trader/live/v1_4/protection/stops_confirmed.h"
#include "orvik_trader/live/v1_4/sessions/maintenance_paths.h"

namespace orvik::live::testing {
namespace {

using ::testing::HasSubstr;

// Entry 100 with a stop of 95 (5 of risk): a close of 110 is 2R, of 120 is 4R.
class E2EProfitProtect : public ProtectE2E {
 protected:
  void SetUp() override {
    ProtectE2E::SetUp();
    at(11, 0);
    // The market stands where the histories close: a raise is checked against it.
    quote("AAPL", "110.00", "110.05");
  }

  V13ManagedPosition winner(const std::string& symbol, const std::string& stop_id = "",
                            const std::string& stop = "95", const std::string& initial = "95") {
    V13ManagedPosition p = managed(symbol, 100, stop, stop_id);
    p.entry_price = "100";
    p.initial_stop = initial;
    return p;
  }

  // Daily rows up to yesterday (3 June 2026), one a day, oldest first: `older` rows with a low
  // of `older_low`, then the last six with a low of `recent_low`; every close is `close`.
  void history(const std::string& symbol, double close, double older_low = 104, double recent_low = 112,
               int older = 20) {
    std::ostringstream csv;
    csv << "date,open,high,low,close,volume\n";
    const int n = older + 6;
    const date::sys_days last{date::year{2026} / 6 / 3};
    for (int i = 0; i < n; ++i) {
      const date::year_month_day d{last - date::days{n - 1 - i}};
      const double low = i < older ? older_low : recent_low;
      csv << date::format("%F", d) << "," << close << "," << close << "," << low << "," << close << ",1000\n";
    }
    const auto path = _source_price_csv_path(config, symbol);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << csv.str();
  }

  std::map<std::string, DailyCandle> today(const std::string& symbol, const std::string& low,
                                           const std::string& close) {
    DailyCandle c;
    c.symbol = symbol;
    c.session_date = date::year{2026} / 6 / 4;
    c.open = c.high = c.close = decimal_from(close);
    c.low = decimal_from(low);
    return {{symbol, c}};
  }

  std::vector<ProfitProtectAction> run(bool transmit, const MarketRegimeSnapshot& regime = {},
                                       const std::map<std::string, DailyCandle>* candles = nullptr,
                                       bool with_broker = true) {
    return apply_conditional_profit_protection_v1_4(config, with_broker ? &broker() : nullptr, regime,
                                                    {decimal_from("100000")}, decimal_from("100000"), transmit,
                                                    say(), &settings, candles, clock);
  }

  std::string book_text() {
    std::ifstream in(config.paths.state_path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

MarketRegimeSnapshot strong_market() {
  MarketRegimeSnapshot r;
  r.risk_label = "risk_on";
  r.market_trend_label = "uptrend";
  return r;
}

TEST_F(E2EProfitProtect, RaiseReplacesTheStopAtTheBrokerAndRecordsIt) {
  sim().set_position("DU111", "AAPL", 100, "100.00");
  const long long old = place_bot_stop("AAPL", 100, "95");
  // No recorded initial stop: the pre-raise stop becomes it.
  store(winner("AAPL", std::to_string(old), "95", ""));
  history("AAPL", 110);

  const auto actions = run(true);

  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].old_stop, "95");
  EXPECT_EQ(actions[0].new_stop, "100.00");
  EXPECT_TRUE(actions[0].transmit);
  ASSERT_TRUE(actions[0].new_stop_order_id);
  const long long id = std::stoll(*actions[0].new_stop_order_id);
  EXPECT_EQ(sim().order(old)->status, "Cancelled");
  const auto raised = sim().order(id);
  ASSERT_TRUE(raised);
  EXPECT_EQ(raised->order.aux_price, decimal_from("100.00"));
  EXPECT_EQ(raised->order.order_ref, "orvik:v1.4-profit-protect");
  EXPECT_EQ(raised->order.total_quantity, decimal_from("100"));

  const V13ManagedPosition p = book().at("AAPL");
  EXPECT_EQ(p.structural_stop, "100.00");
  EXPECT_EQ(p.initial_stop, "95");
  EXPECT_EQ(p.stop_order_id, std::to_string(id));
  EXPECT_EQ(p.stop_status, "submitted");
  EXPECT_FALSE(p.last_stop_check_at.empty());
  ASSERT_TRUE(any_event_contains("risk_alert", "PROFIT PROTECT: AAPL stop raised 95 -> 100.00."));
  for (const auto& e : events_of("risk_alert")) {
    if (e.message.find("PROFIT PROTECT") == std::string::npos) continue;
    EXPECT_EQ(e.payload.value("alert_level", ""), "detail");
  }
}

// A stop typed in TWS (linked as id 0) cannot be cancelled through the API: a raise that is
// due is said, never tried by cancel-then-place.
TEST_F(E2EProfitProtect, AStopTypedInTwsIsNeverReplaced) {
  sim().set_position("DU111", "AAPL", 100, "100.00");
  sim().add_manual_order("DU111", "AAPL", "SELL", 100, "STP", "95");
  store(winner("AAPL", "0"));
  history("AAPL", 110);
  EXPECT_TRUE(run(true).empty());
  EXPECT_EQ(cancels_sent(), 0u);
  EXPECT_TRUE(placed().empty());
  EXPECT_EQ(book().at("AAPL").stop_order_id, "0");
  EXPECT_EQ(book().at("AAPL").structural_stop, "95");
  EXPECT_TRUE(said("AAPL would raise its stop 95 -> 100.00, but the stop is one typed in TWS"));
}

TEST_F(E2EProfitProtect, RaiseThatDoesNotConfirmRestoresThePriorStop) {
  sim().set_position("DU111", "AAPL", 100, "100.00");
  const long long old = place_bot_stop("AAPL", 100, "95");
  store(winner("AAPL", std::to_string(old)));
  history("AAPL", 110);
  sim().reject({201, "Order rejected - reason:price too close", "Inactive", ""});

  const auto actions = run(true);

  EXPECT_TRUE(actions.empty());
  const V13ManagedPosition p = book().at("AAPL");
  EXPECT_EQ(p.structural_stop, "95");
  EXPECT_EQ(p.stop_status, "submitted");
  ASSERT_NE(p.stop_order_id, std::to_string(old));
  const auto restored = sim().order(std::stoll(p.stop_order_id));
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->order.aux_price, decimal_from("95"));
  EXPECT_EQ(restored->status, "Submitted");
  EXPECT_EQ(sim().order(old)->status, "Cancelled");
  EXPECT_TRUE(any_event_contains("risk_alert", "RESTORED the prior stop at 95 (order " + p.stop_order_id + ")"));
}

// Another SELL stop covers the long once the old stop is cancelled: nothing may be placed,
// and the record must not keep naming the cancelled stop.
// Another working SELL covering the long would refuse the raised stop once the old one is
// cancelled: the old stop is not cancelled at all, and stays the stop of record.
TEST_F(E2EProfitProtect, OtherSellCoveringTheLongKeepsTheOldStopInPlace) {
  sim().set_position("DU111", "AAPL", 100, "100.00");
  const long long old = place_bot_stop("AAPL", 100, "95");
  place_bot_stop("AAPL", 100, "90");
  store(winner("AAPL", std::to_string(old)));
  history("AAPL", 110);
  const std::size_t orders = placed().size();

  EXPECT_TRUE(run(true).empty());

  EXPECT_EQ(placed().size(), orders);
  EXPECT_EQ(sim().order(old)->status, "Submitted");
  const V13ManagedPosition p = book().at("AAPL");
  EXPECT_EQ(p.stop_order_id, std::to_string(old));
  EXPECT_EQ(p.structural_stop, "95");
  EXPECT_TRUE(any_event_contains("risk_alert", "AAPL: profit-protect left stop " + std::to_string(old) +
                                                   " at 95 in place, not cancelled"));
  EXPECT_TRUE(said("profit-protect: AAPL raise to 100.00 held back ("));
}

// The second position's history is broken, which ends the pass after the first raise: the
// first stop is already replaced at the broker, so its record must already name the new one.
TEST_F(E2EProfitProtect, ARaiseIsSavedBeforeALaterFailureEndsThePass) {
  sim().set_position("DU111", "AAPL", 100, "100.00");
  const long long old = place_bot_stop("AAPL", 100, "95");
  store(winner("AAPL", std::to_string(old)));
  store(winner("MSFT", "", "95"));
  history("AAPL", 110);
  const auto broken = _source_price_csv_path(config, "MSFT");
  std::ofstream(broken, std::ios::binary) << "date,open,high,low,close\n2026-06-03,1,1,1,not-a-price\n";

  EXPECT_THROW(run(true), Error);

  EXPECT_EQ(sim().order(old)->status, "Cancelled");
  const V13ManagedPosition p = book().at("AAPL");
  EXPECT_NE(p.stop_order_id, std::to_string(old));
  EXPECT_EQ(p.structural_stop, "100.00");
  const auto raised = sim().order(std::stoll(p.stop_order_id));
  ASSERT_TRUE(raised);
  EXPECT_EQ(raised->status, "Submitted");
  EXPECT_EQ(book().at("MSFT"), winner("MSFT", "", "95"));
}

TEST_F(E2EProfitProtect, QueuedUnconfirmedCancelDefersTheRaise) {
  sim().set_position("DU111", "AAPL", 100, "100.00");
  const long long old = place_bot_stop("AAPL", 100, "95");
  store(winner("AAPL", std::to_string(old)));
  history("AAPL", 110);
  _record_pending_cancel(config, clock, "AAPL", json(old + 50), say());
  const std::string before = book_text();
  const std::size_t orders = placed().size();

  EXPECT_TRUE(run(true).empty());

  EXPECT_EQ(book_text(), before);
  EXPECT_EQ(placed().size(), orders);
  EXPECT_EQ(cancels_sent(), 0u);
  EXPECT_TRUE(said("profit-protect: AAPL raise to 100.00 deferred"));
}

// The old stop's cancel never confirms and the listings stop showing it, so the raise goes
// in. Whether the old stop rests at the broker again when the sweep looks (its cancel was
// ignored) or stays out of the listings decides which alert is sent.
class E2EProfitProtectDup : public E2EProfitProtect {
 protected:
  void raise_beside_unconfirmed_cancel(const std::string& cancel_ends_in, bool listed_again, const std::string& alert,
                                       const std::string& level) {
    sim().set_position("DU111", "AAPL", 100, "100.00");
    const long long old = place_bot_stop("AAPL", 100, "95");
    store(winner("AAPL", std::to_string(old)));
    history("AAPL", 110);
    const auto raise_placed = [&] {
      for (const auto& o : placed())
        if (o.order.order_ref == "orvik:v1.4-profit-protect") return true;
      return false;
    };
    quick().before_cancel = [&](long long) { sim().set_cancel_outcome(cancel_ends_in, false); };
    quick().after_snapshot = [&](broker::OpenOrdersSnapshot& snap) {
      if (listed_again && raise_placed()) return;
      snap.rows.erase(std::remove_if(snap.rows.begin(), snap.rows.end(),
                                     [&](const broker::OpenOrderListRow& r) { return r.order_id == old; }),
                      snap.rows.end());
    };

    const auto actions = run(true);

    ASSERT_EQ(actions.size(), 1u);
    ASSERT_TRUE(actions[0].new_stop_order_id);
    const V13ManagedPosition p = book().at("AAPL");
    EXPECT_EQ(p.stop_order_id, *actions[0].new_stop_order_id);
    EXPECT_EQ(p.structural_stop, "100.00");
    bool queued = false;
    for (const auto& e : queue()) queued = queued || _int_or_zero(e["stop_order_id"]) == old;
    EXPECT_TRUE(queued) << queue().dump();
    bool alerted = false;
    for (const auto& e : events_of("risk_alert")) {
      if (e.message.find(alert) == std::string::npos) continue;
      alerted = true;
      EXPECT_EQ(e.payload.value("alert_level", ""), level);
    }
    EXPECT_TRUE(alerted);
  }
};

TEST_F(E2EProfitProtectDup, OldStopGoneFromTheListingNeedsNoAction) {
  raise_beside_unconfirmed_cancel("PendingCancel", false, "the broker's open-orders list confirms it is GONE", "detail");
}

TEST_F(E2EProfitProtectDup, OldStopStillLiveIsReportedWithoutALevel) {
  raise_beside_unconfirmed_cancel("Submitted", true, "but could NOT confirm the old stop", "");
}

// The preview decides without the broker and without writing; one case a row.
struct PreviewCase {
  const char* name;
  bool strong;
  const char* entry_date;
  const char* stop;
  const char* candle_low;  // "" for no candle: the close is the history's
  double recent_low;       // of the six sessions before today
  double close;
  const char* expected;  // "" for no proposal
};

TEST_F(E2EProfitProtect, PreviewProposesWhatTheGateAllows) {
  const PreviewCase cases[] = {
      {"2R in a weak market rises to the entry", false, "2026-05-20", "95", "", 112, 110, "100.00"},
      {"young winner in a strong market keeps its stop", true, "2026-05-25", "95", "", 112, 110, ""},
      // Held 30 days at +20 % (also 4R): without a candle the last 7 rows of the history
      // reach back to one older low of 104.
      {"mature winner opens the gate in a strong market", true, "2026-05-05", "95", "", 112, 120, "104.00"},
      // 4R: the lowest low of the last 7 sessions (not calm without index history) is a
      // recent 112, today's candle low 118 included; the older 104s lie outside.
      {"4R trails to the recent low", false, "2026-05-20", "95", "118", 112, 120, "112.00"},
      {"a proposal rounding back to the stop is dropped", false, "2026-05-20", "100.001", "100.004", 101, 120, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines.clear();
    V13ManagedPosition p = winner("AAPL", "", c.stop);
    p.entry_date = c.entry_date;
    store(p);
    history("AAPL", c.close, 104, c.recent_low);
    const auto candles = today("AAPL", c.candle_low[0] ? c.candle_low : "118", std::to_string(c.close));
    const std::string before = book_text();

    const auto actions = run(false, c.strong ? strong_market() : MarketRegimeSnapshot{},
                             c.candle_low[0] ? &candles : nullptr, false);

    EXPECT_EQ(book_text(), before);
    if (!c.expected[0]) {
      EXPECT_TRUE(actions.empty());
      continue;
    }
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0], (ProfitProtectAction{"AAPL", c.stop, c.expected, false, std::nullopt}));
    EXPECT_TRUE(said(std::string("profit-protect (what-if): would raise AAPL stop ") + c.stop + " -> " + c.expected));
  }
}

TEST_F(E2EProfitProtect, PreviewSkipsAPositionWithoutLocalHistory) {
  store(winner("AAPL"));
  store(winner("MSFT"));
  history("AAPL", 110);

  const auto actions = run(false, {}, nullptr, false);

  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].symbol, "AAPL");
  EXPECT_TRUE(said("market=not_calm -> cpp_dd_trigger=0.03, trail=7d."));
}

}  // namespace
}  // namespace orvik::live::testing

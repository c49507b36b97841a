#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "live/v1_4/protection/protect_fixture.h"
#include "orvik_trader/env.h"
#include "orvik_trader/live/v1_4/protection/margin_breaker.h"
#include "orvik_trader/live/v1_4/protection/no_stop_alerts.h"
#include "orvik_trader/live/v1_4/protection/pending_cancels.h"
#include "orvik_trader/live/v1_4/protection/safe_sell.h"
#include "orvik_trader/live/v1_4/protection/splits.h"
#include "orvik_trader/live/v1_4/protection/stop_safety_check.h"
#include "orvik_trader/live/v1_4/sessions/maintenance_paths.h"
#include "orvik_trader/live/v1_4_base/zone_snapshot.h"

namespace orvik::live::testing {
namespace {

using ::testing::HasSubstr;

// Thursday 4 June 2026 at 11:00 in regular hours; no splits in the week's calendar.
class E2EStopCheck : public ProtectE2E {
 protected:
  void SetUp() override {
    ProtectE2E::SetUp();
    quiet_regular_hours_session();
  }
  // One 15-minute bar of today closing at `close`, stamped `time`.
  void bars(const std::string& symbol, const char* close, const std::string& time = "10:45:00") {
    broker::tws::Bar b;
    b.date = "20260604 " + time + " US/Eastern";
    b.open = b.high = b.low = b.close = decimal_from(close);
    b.volume = Decimal(3);
    b.wap = decimal_from(close);
    b.bar_count = 1;
    sim().set_bars(symbol, {b}, "", "15 mins");
  }
  // Held at the broker, managed with stop 41.20, bars closing at 45.00; the recorded stop
  // (when `stop_qty` > 0) rests at the broker.
  long long hold(const std::string& symbol, std::int64_t qty, std::int64_t stop_qty = 0,
                 const std::string& stop_price = "41.20") {
    sim().set_position("DU111", symbol, qty, "45.00");
    bars(symbol, "45.00");
    const long long id = stop_qty > 0 ? place_bot_stop(symbol, stop_qty, stop_price) : 0;
    store(managed(symbol, qty, "41.20", id > 0 ? std::to_string(id) : ""));
    return id;
  }
  std::vector<V13StopCheck> run(bool transmit, StopCheckOptions o = {}) {
    return run_stop_safety_check_v1_4(config, true, transmit, &settings, say(), {}, &broker(), clock, o);
  }
  std::vector<tws_sim::SimOrder> live_stops(const std::string& symbol) {
    std::vector<tws_sim::SimOrder> out;
    for (const auto& o : sim().orders())
      if (o.contract.symbol == symbol && o.order.order_type == "STP" && o.status != "Cancelled" &&
          o.status != "Filled" && o.status != "Inactive")
        out.push_back(o);
    return out;
  }
  std::vector<tws_sim::PlaceOrder> sells_other_than_stops() {
    std::vector<tws_sim::PlaceOrder> out;
    for (const auto& o : placed())
      if (o.order.action == "SELL" && o.order.order_type != "STP") out.push_back(o);
    return out;
  }
  static std::vector<std::string> actions(const std::vector<V13StopCheck>& rows, const std::string& symbol) {
    std::vector<std::string> out;
    for (const auto& r : rows)
      if (r.symbol == symbol) out.push_back(r.action);
    return out;
  }
  std::optional<SentEvent> alert_with(const std::string& part) {
    for (const auto& e : events_of("risk_alert"))
      if (e.message.find(part) != std::string::npos) return e;
    return std::nullopt;
  }
};

TEST_F(E2EStopCheck, WithoutTheBrokerEachPositionIsReportedOnly) {
  EXPECT_TRUE(run_stop_safety_check_v1_4(config, false, true, nullptr, say(), {}, nullptr, clock).empty());
  EXPECT_TRUE(said("V1.4 stop safety check: no managed positions."));
  store(managed("BBB", 30, ""));
  store(managed("AAA", 100, "41.20"));
  const auto rows = run_stop_safety_check_v1_4(config, false, true, nullptr, say(), {}, nullptr, clock);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].symbol, "AAA");
  EXPECT_EQ(rows[0].action, "CHECK");
  EXPECT_EQ(rows[0].reason, "IBKR disabled; stop check report only");
  EXPECT_EQ(rows[0].quantity, 100);
  EXPECT_EQ(rows[0].stop_price, decimal_from("41.20"));
  EXPECT_EQ(rows[1].stop_price, Decimal(0));
  EXPECT_TRUE(placed().empty());
}

// A dry run of a past session (the demo's --session-date) reads that session's bars as the
// broker serves them at its own time: this machine's time of day, before that session's last
// bar, cuts nothing away, and nothing is fetched again.
TEST_F(E2EStopCheck, ADryRunOfASessionReadsItsBarsAtTheBrokersTime) {
  const long long id = hold("AAA", 100, 100);
  bars("AAA", "45.00", "15:45:00");
  sim().set_time(eastern_at(2026, 6, 4, 15, 55));
  clock.set(eastern_at(2026, 6, 5, 5, 45));  // the next morning, before any bar of a day
  StopCheckOptions dry_run;
  dry_run.session_date = date::year{2026} / 6 / 4;
  const auto rows = run(false, dry_run);
  EXPECT_EQ(actions(rows, "AAA"), (std::vector<std::string>{"OK"})) << rows.at(0).reason;
  EXPECT_EQ(rows.at(0).order_id, std::to_string(id));
  EXPECT_EQ(rows.at(0).reference_price, decimal_from("45.00"));
  EXPECT_FALSE(said("intraday data fetch attempt")) << lines.front();
}

// One book, one transmitting check: a confirmed stop (OK), a missing stop (ALERT, REPAIR), a
// price through the stop on fresh bars (SELL, sold below the close) and a position the
// broker no longer holds while reconciliation failed (SKIP).
TEST_F(E2EStopCheck, OneBookGivesEveryRowKind) {
  const long long aaa = hold("AAA", 100, 100);
  hold("BBB", 100);
  const long long ccc = hold("CCC", 100, 100);
  bars("CCC", "40.00");
  // The market trades there only once the stop is gone (a quote through it would fire it).
  quick().after_signal = [&](const TradeSignal& s, long long) {
    if (s.symbol == "CCC") quote("CCC", "40.00", "40.02");
  };
  store(managed("DDD", 50, "30.00"));
  int reads = 0;
  quick().before_positions = [&] {
    if (++reads == 1) throw Error("positions read timed out", "TimeoutError");
  };
  const auto rows = run(true);

  EXPECT_TRUE(said("V1.4 reconcile failed during stop check ("));
  EXPECT_EQ(actions(rows, "AAA"), (std::vector<std::string>{"OK"}));
  EXPECT_EQ(rows[0].order_id, std::to_string(aaa));
  EXPECT_EQ(rows[0].reference_price, decimal_from("45.00"));
  EXPECT_EQ(actions(rows, "BBB"), (std::vector<std::string>{"ALERT", "REPAIR"}));
  EXPECT_EQ(actions(rows, "CCC"), (std::vector<std::string>{"SELL"}));
  EXPECT_EQ(actions(rows, "DDD"), (std::vector<std::string>{"SKIP"}));
  for (const auto& r : rows) EXPECT_EQ(r.approved, r.action == "SELL") << r.symbol << " " << r.action;

  const auto bbb = live_stops("BBB");
  ASSERT_EQ(bbb.size(), 1u);
  EXPECT_EQ(bbb[0].order.total_quantity, Decimal(100));
  EXPECT_EQ(book().at("BBB").stop_order_id, std::to_string(bbb[0].order_id));

  const auto sells = sells_other_than_stops();
  ASSERT_EQ(sells.size(), 1u);
  EXPECT_EQ(sells[0].contract.symbol, "CCC");
  EXPECT_EQ(sells[0].order.order_type, "LMT");
  EXPECT_EQ(sells[0].order.lmt_price, decimal_from("39.90"));
  EXPECT_EQ(sells[0].order.total_quantity, Decimal(100));
  EXPECT_EQ(sim().order(ccc)->status, "Cancelled");
  EXPECT_EQ(sim().position("DU111", "CCC"), 0);
  EXPECT_FALSE(book().count("CCC"));
  EXPECT_TRUE(book().count("DDD"));
}

// The positions start with a missing stop, a stop of the wrong size, a stop at another price
// than the record's and a stop typed in TWS: after one check each holds exactly one
// confirmed stop of its size, and nothing was sold.
TEST_F(E2EStopCheck, OneCheckLeavesEveryPositionUnderOneStopOfItsSize) {
  hold("MISS", 100);
  sim().set_position("DU111", "SIZE", 80, "45.00");
  bars("SIZE", "45.00");
  const long long wrong = place_bot_stop("SIZE", 100);
  store(managed("SIZE", 80, "41.20", std::to_string(wrong)));
  hold("PRICE", 100, 100, "39.00");
  sim().set_position("DU111", "HAND", 60, "45.00");
  bars("HAND", "45.00");
  sim().add_manual_order("DU111", "HAND", "SELL", 60, "STP", "40.50");
  store(managed("HAND", 60, "41.20"));

  const std::map<std::string, std::int64_t> held{{"MISS", 100}, {"SIZE", 80}, {"PRICE", 100}, {"HAND", 60}};
  const auto rows = run(true);
  // The next check finds every stop in order, the one typed in TWS (recorded as id 0) too.
  const auto next = run(true);
  for (const auto& [symbol, qty] : held) EXPECT_EQ(actions(next, symbol), (std::vector<std::string>{"OK"})) << symbol;

  for (const auto& [symbol, qty] : held) {
    const auto stops = live_stops(symbol);
    ASSERT_EQ(stops.size(), 1u) << symbol;
    EXPECT_EQ(stops[0].order.total_quantity, Decimal(static_cast<long long>(qty))) << symbol;
    EXPECT_EQ(book().at(symbol).stop_order_id, std::to_string(stops[0].order_id)) << symbol;
    EXPECT_EQ(sim().position("DU111", symbol), qty) << symbol;
  }
  EXPECT_EQ(sim().order(wrong)->status, "Cancelled");
  EXPECT_EQ(book().at("HAND").stop_status, "linked");
  EXPECT_TRUE(sells_other_than_stops().empty());
  EXPECT_TRUE(alert_with("STOP SIZE MISMATCH (OVERSIZED): SIZE stop " + std::to_string(wrong) + " covers 100 sh"));
  EXPECT_EQ(actions(rows, "PRICE"), (std::vector<std::string>{"OK"}));
}

TEST_F(E2EStopCheck, StopCancelledBehindTheBotsBackIsRepaired) {
  const long long old = hold("AAA", 100, 100);
  broker().cancel_order(old, 2.0);
  ASSERT_EQ(sim().order(old)->status, "Cancelled");
  const auto rows = run(true);
  EXPECT_EQ(actions(rows, "AAA"), (std::vector<std::string>{"ALERT", "REPAIR"}));
  EXPECT_THAT(rows[0].reason, HasSubstr("NOT confirmed live (verdict=terminal, status=cancelled)"));
  const auto stops = live_stops("AAA");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].order.total_quantity, Decimal(100));
  EXPECT_EQ(book().at("AAA").stop_order_id, std::to_string(stops[0].order_id));
  EXPECT_EQ(book().at("AAA").stop_status, "submitted");
}

// A bot exit SELL this session saw working is cancelled from another session while this one
// is away: its final status never reaches this gateway, whose order table survives the
// reconnect. A complete listing without it proves it gone, so the repair places the stop.
TEST_F(E2EStopCheck, BotSellThatEndedOutOfSightDoesNotBlockTheRepair) {
  hold("AAA", 100);
  sim().set_auto_fill(false);
  const long long exit = broker().place_signal_order(
      TradeSignal(BotType::SWING_TRADER, "AAA", OrderSide::SELL, 100, OrderKind::LIMIT, decimal_from("60.00")), true);
  await_sim_order(exit);
  broker().disconnect();
  {
    broker::IBKRBrokerOptions options;
    options.clock = &clock;
    QuickBroker other(settings, options);
    other.connect(5);
    other.cancel_order(exit, 1.0);
    other.disconnect();
  }
  ASSERT_EQ(sim().order(exit)->status, "Cancelled");
  broker().connect(5);

  const auto rows = run(true);
  EXPECT_EQ(actions(rows, "AAA"), (std::vector<std::string>{"ALERT", "REPAIR"}));
  const auto stops = live_stops("AAA");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].order.total_quantity, Decimal(100));
  EXPECT_EQ(book().at("AAA").stop_order_id, std::to_string(stops[0].order_id));
  EXPECT_FALSE(said("still working; placed nothing"));
}

// The drain of the re-cancel queue can resize a stop: a leftover exit order sells 40 of 100
// as the drain cancels its rest, and the sell follow-up moves the stop to the 60 still held.
// The check works from the book as the drain left it: the new stop is verified, nothing is
// refused and the record keeps the new stop.
TEST_F(E2EStopCheck, StopResizedByTheQueueDrainIsTheOneChecked) {
  const long long old = hold("AAA", 100, 100);
  sim().set_auto_fill(false);
  const long long exit = broker().place_signal_order(
      TradeSignal(BotType::SWING_TRADER, "AAA", OrderSide::SELL, 40, OrderKind::LIMIT, decimal_from("45.00")), true);
  await_sim_order(exit);
  _record_pending_cancel(config, clock, "AAA", json(exit), say(), CANCEL_KIND_ETH_CHILD);
  quick().before_cancel = [&](long long id) {
    if (id == exit && sim().order(exit)->status == "Submitted") sim().fill(exit, 40, "45.00");
  };

  const auto rows = run(true);
  quick().before_cancel = nullptr;
  const auto stops = live_stops("AAA");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_NE(stops[0].order_id, old);
  EXPECT_EQ(stops[0].order.total_quantity, Decimal(60));
  EXPECT_EQ(actions(rows, "AAA"), (std::vector<std::string>{"OK"}));
  EXPECT_EQ(book().at("AAA").quantity, 60);
  EXPECT_EQ(book().at("AAA").stop_order_id, std::to_string(stops[0].order_id));
  EXPECT_FALSE(alert_with("STOP UNVERIFIED"));
  EXPECT_FALSE(said("NO stop placed"));
  EXPECT_TRUE(queue().empty());
}

// A stop for 40 of 100 shares fills: the 60 still held get a stop of 60, whether the fill
// came before the check read the positions or while it was checking the stop; never one
// over the 40 sold.
TEST_F(E2EStopCheck, StopFilledForFewerSharesThanHeldProtectsTheRemainder) {
  for (const bool during_check : {false, true}) {
    SCOPED_TRACE(during_check ? "fill during the check" : "fill before the check");
    const std::string symbol = during_check ? "LATE" : "EARLY";
    sim().set_position("DU111", symbol, 100, "45.00");
    bars(symbol, "45.00");
    const long long small = place_bot_stop(symbol, 40);
    if (during_check) {
      store(managed(symbol, 100, "41.20", std::to_string(small)));
      quick().before_wait = [&, small](long long id) {
        if (id == small && sim().order(small)->status != "Filled") sim().fill(small, 40, "41.20");
      };
    } else {
      sim().fill(small, 40, "41.20");
      store(managed(symbol, 60, "41.20", std::to_string(small)));
    }
    const auto rows = run(true);
    quick().before_wait = nullptr;
    EXPECT_EQ(actions(rows, symbol), (std::vector<std::string>{"SKIP", "REPAIR"}));
    const auto stops = live_stops(symbol);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].order.total_quantity, Decimal(60));
    EXPECT_EQ(sim().position("DU111", symbol), 60);
    EXPECT_EQ(book().at(symbol).stop_order_id, std::to_string(stops[0].order_id));
    EXPECT_TRUE(alert_with(symbol + ": protective stop " + std::to_string(small) + " FILLED for 40 sh"));
  }
  EXPECT_TRUE(sells_other_than_stops().empty());
}

// An unrecorded stop smaller than the long protects only its shares: one the bot can cancel
// is resized to the whole position; one typed in TWS, which the bot cannot change, is linked
// and the shares it leaves uncovered get a stop of the bot's own beside it.
TEST_F(E2EStopCheck, LinkedStopSmallerThanTheLongIsAGap) {
  struct Case {
    std::string symbol;
    bool by_hand;
  };
  for (const Case& c : {Case{"BOT", false}, Case{"TWS", true}}) {
    SCOPED_TRACE(c.symbol);
    sim().set_position("DU111", c.symbol, 100, "45.00");
    bars(c.symbol, "45.00");
    if (c.by_hand)
      sim().add_manual_order("DU111", c.symbol, "SELL", 40, "STP", "40.50");
    else
      place_bot_stop(c.symbol, 40);
    store(managed(c.symbol, 100, "41.20"));
  }
  const auto rows = run(true);
  EXPECT_EQ(actions(rows, "BOT"), (std::vector<std::string>{"OK", "REPAIR"}));
  const auto bot = live_stops("BOT");
  ASSERT_EQ(bot.size(), 1u);
  EXPECT_EQ(bot[0].order.total_quantity, Decimal(100));
  EXPECT_EQ(book().at("BOT").stop_order_id, std::to_string(bot[0].order_id));

  EXPECT_EQ(actions(rows, "TWS"), (std::vector<std::string>{"OK"}));
  const auto tws = live_stops("TWS");
  ASSERT_EQ(tws.size(), 2u);
  EXPECT_EQ(tws[0].order.total_quantity, Decimal(40));
  EXPECT_EQ(tws[1].order.total_quantity, Decimal(60));
  EXPECT_EQ(book().at("TWS").stop_status, "linked");
  EXPECT_EQ(book().at("TWS").stop_order_id, "0");
  EXPECT_EQ(book().at("TWS").gap_stop_order_id, std::to_string(tws[1].order_id));
  EXPECT_TRUE(sells_other_than_stops().empty());
}

// An unrecorded stop larger than the long can sell shares that are not held: it is the
// OVERSIZED alert, never "OK: linked", on every check until it changes. One the bot can
// cancel is resized; one typed in TWS (linked with id 0) is the investor's to reduce.
TEST_F(E2EStopCheck, LinkedStopLargerThanTheLongIsOversizedOnEveryCheck) {
  for (const char* symbol : {"BOT", "TWS"}) {
    sim().set_position("DU111", symbol, 100, "45.00");
    bars(symbol, "45.00");
  }
  place_bot_stop("BOT", 100);
  sim().add_manual_order("DU111", "TWS", "SELL", 100, "STP", "40.50");
  for (const char* symbol : {"BOT", "TWS"}) {
    sim().set_position("DU111", symbol, 60, "45.00");
    store(managed(symbol, 60, "41.20"));
  }
  const auto first = run(true);
  EXPECT_EQ(actions(first, "BOT"), (std::vector<std::string>{"ALERT", "REPAIR"}));
  const auto bot = live_stops("BOT");
  ASSERT_EQ(bot.size(), 1u);
  EXPECT_EQ(bot[0].order.total_quantity, Decimal(60));
  EXPECT_EQ(book().at("BOT").stop_order_id, std::to_string(bot[0].order_id));

  for (int check = 0; check < 2; ++check) {
    SCOPED_TRACE(check);
    events.clear();
    const auto rows = check == 0 ? first : run(true);
    EXPECT_EQ(actions(rows, "TWS"), (std::vector<std::string>{"ALERT"}));
    for (const auto& r : rows) {
      if (r.symbol == "TWS") {
        EXPECT_THAT(r.reason, HasSubstr("OVERSIZED: covers 100 sh vs position 60 sh"));
      }
    }
    if (check > 0) {
      EXPECT_TRUE(alert_with("STOP SIZE MISMATCH (OVERSIZED): TWS stop 0 covers 100 sh but the position is 60 sh"));
    }
  }
  EXPECT_EQ(live_stops("TWS").size(), 1u);
  EXPECT_TRUE(sells_other_than_stops().empty());
}

// Options on a managed stock are not shares of it: a short call (-2) and a long call (+3)
// beside 100 shares leave the stock under its 100-share stop, with nothing cancelled,
// resized, dropped or bought, and each contract named once.
TEST_F(E2EStopCheck, OptionPositionsBesideTheStockAreNamedOnceAndLeftAlone) {
  const long long aapl = hold("AAPL", 100, 100);
  const long long msft = hold("MSFT", 100, 100);
  sim().set_option_position("DU111", "AAPL", "C", "50", "20260619", -2, "3.10");
  sim().set_option_position("DU111", "MSFT", "C", "50", "20260619", 3, "1.20");
  for (int check = 0; check < 2; ++check) {
    SCOPED_TRACE(check);
    const auto rows = run(true);
    EXPECT_EQ(actions(rows, "AAPL"), (std::vector<std::string>{"OK"}));
    EXPECT_EQ(actions(rows, "MSFT"), (std::vector<std::string>{"OK"}));
  }
  EXPECT_EQ(cancels_sent(), 0u);
  for (const auto& [symbol, id] : {std::pair{"AAPL", aapl}, {"MSFT", msft}}) {
    const auto stops = live_stops(symbol);
    ASSERT_EQ(stops.size(), 1u) << symbol;
    EXPECT_EQ(stops[0].order_id, id) << symbol;
    EXPECT_EQ(stops[0].order.total_quantity, Decimal(100)) << symbol;
    EXPECT_EQ(book().at(symbol).quantity, 100) << symbol;
    EXPECT_EQ(book().at(symbol).stop_order_id, std::to_string(id)) << symbol;
  }
  EXPECT_TRUE(sells_other_than_stops().empty());
  EXPECT_FALSE(alert_with("UNEXPECTED SHORT"));
  std::size_t named = 0;
  for (const auto& l : lines)
    if (l.find("OPT contract on") != std::string::npos) ++named;
  EXPECT_EQ(named, 2u);
}

// Another API program numbers its orders from 1 too: its order under the id of the bot's
// stop must not hide the stop. With no stop id in the book the check links the live stop
// and places no second one.
TEST_F(E2EStopCheck, AnotherClientsOrderWithTheStopsIdDoesNotHideIt) {
  sim().set_position("DU111", "AAPL", 100, "45.00");
  bars("AAPL", "45.00");
  const long long id = place_bot_stop("AAPL", 100);
  store(managed("AAPL", 100, "41.20", ""));
  sim().add_api_order(9, id, "DU111", "MSFT", "BUY", 10, "LMT", "1.00");
  const std::size_t placed_before = placed().size();

  const auto rows = run(true);

  EXPECT_EQ(actions(rows, "AAPL"), (std::vector<std::string>{"OK"}));
  EXPECT_EQ(placed().size(), placed_before);
  ASSERT_EQ(live_stops("AAPL").size(), 1u);
  EXPECT_EQ(book().at("AAPL").stop_order_id, std::to_string(id));
  EXPECT_EQ(book().at("AAPL").stop_status, "linked");
}

// Without bars the check cannot judge the price; the alert is quiet only when resting stops
// cover the whole long.
TEST_F(E2EStopCheck, DataOutageCountsAStopAsProtectionOnlyForTheSharesItCovers) {
  struct Case {
    std::string symbol;
    std::int64_t stop_qty;
    bool verified;
  };
  const std::vector<Case> cases{{"FULL", 100, true}, {"PART", 40, false}, {"NONE", 0, false}};
  for (const Case& c : cases) {
    hold(c.symbol, 100, c.stop_qty);
    sim().set_historical_error(c.symbol, 162, "Historical Market Data Service error message:HMDS query returned no data");
  }
  const auto rows = run(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.symbol);
    // The stop itself is still verified: only a full, live stop is "OK".
    ASSERT_EQ(actions(rows, c.symbol), (std::vector<std::string>{"ALERT", c.verified ? "OK" : "ALERT"}));
    const auto alert = alert_with(c.symbol + ": intraday data fetch");
    ASSERT_TRUE(alert);
    if (c.verified) {
      EXPECT_EQ(alert->payload.value("alert_level", ""), "skip");
      EXPECT_THAT(alert->message, HasSubstr("VERIFIED at the broker"));
    } else {
      EXPECT_FALSE(alert->payload.contains("alert_level"));
      EXPECT_THAT(alert->message, HasSubstr("could NOT be confirmed"));
    }
  }
  EXPECT_TRUE(said("FULL: intraday data fetch attempt 2/3 failed ("));
  EXPECT_EQ(placed().size(), 2u);
}

// An exit that did not fill left its position with the stop cancelled and the record flagged;
// no 15-minute bars come for it. The repair-only pass still puts the position under a stop:
// at the recorded level, or without one at the level anchored on the support zone below
// the last daily close. Only the price checks are skipped.
struct NoBarsCase {
  const char* name;
  const char* recorded_stop;
  const char* placed_stop;
};

class E2EStopCheckNoBars : public E2EStopCheck, public ::testing::WithParamInterface<NoBarsCase> {};

TEST_P(E2EStopCheckNoBars, RepairOnlyPassStillPlacesTheMissingStop) {
  const auto& c = GetParam();
  sim().set_position("DU111", "AAA", 100, "45.00");
  sim().set_historical_error("AAA", 162, "Historical Market Data Service error message:HMDS query returned no data");
  V13ManagedPosition p = managed("AAA", 100, c.recorded_stop);
  p.stop_status = "failed";
  store(p);
  const auto zones = daily_zones_path(config.paths.zones_dir, "AAA");
  std::filesystem::create_directories(zones.parent_path());
  std::ofstream(zones, std::ios::binary) << "ticker,as_of,zone_id,zone_type,base_type,status,role,low,high,center,"
                                            "strength_score,probability_score,touch_count\n"
                                            "AAA,2026-06-01,Z1,support,,active,support,43.00,44.00,43.50,0.5,0.5,1\n";
  const auto daily = _source_price_csv_path(config, "AAA");
  std::filesystem::create_directories(daily.parent_path());
  std::ofstream(daily, std::ios::binary) << "date,open,high,low,close,volume\n2026-06-03,45.00,45.00,45.00,45.00,1000\n";

  StopCheckOptions o;
  o.repair_only = true;
  const auto rows = run(true, o);
  EXPECT_EQ(actions(rows, "AAA"), (std::vector<std::string>{"ALERT", "ALERT", "REPAIR"}));
  const auto stops = live_stops("AAA");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].order.total_quantity, Decimal(100));
  EXPECT_EQ(stops[0].order.aux_price, decimal_from(c.placed_stop));
  EXPECT_EQ(book().at("AAA").stop_order_id, std::to_string(stops[0].order_id));
  EXPECT_EQ(book().at("AAA").structural_stop, c.placed_stop);
  EXPECT_TRUE(sells_other_than_stops().empty());
  EXPECT_TRUE(events_of("price_update").empty());
}

INSTANTIATE_TEST_SUITE_P(Levels, E2EStopCheckNoBars,
                         ::testing::Values(NoBarsCase{"RecordedLevel", "41.20", "41.20"},
                                           NoBarsCase{"SupportAnchored", "", "42.87"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Pre-market prices and a stale last bar never sell; the stop is still verified.
TEST_F(E2EStopCheck, PriceThroughTheStopOnUnreliableDataOnlyAlerts) {
  struct Case {
    std::string name;
    bool premarket;
    std::string bar_time;
    std::string word;
  };
  for (const Case& c : {Case{"premarket", true, "08:45:00", "pre-market (thin liquidity)"},
                        Case{"stale", false, "10:00:00", "STALE/invalid data ("}}) {
    SCOPED_TRACE(c.name);
    events.clear();
    const std::string symbol = c.premarket ? "PRE" : "OLD";
    const long long stop = hold(symbol, 100, 100);
    bars(symbol, "40.00", c.bar_time);
    StopCheckOptions o;
    o.premarket = c.premarket;
    const auto rows = run(true, o);
    EXPECT_EQ(actions(rows, symbol), (std::vector<std::string>{"ALERT", "OK"}));
    EXPECT_THAT(rows[0].reason, HasSubstr("close 40.00 <= stop 41.20 in " + c.word));
    EXPECT_THAT(rows[0].reason, HasSubstr("NOT auto-selling"));
    EXPECT_EQ(sim().order(stop)->status, "Submitted");
  }
  EXPECT_TRUE(sells_other_than_stops().empty());
}

// An emergency close whose sell does not fill leaves the shares flagged without a stop, and
// the next full check is asked for early instead of at the next interval.
TEST_F(E2EStopCheck, EmergencyCloseThatDidNotFillRequestsAnEarlyCheck) {
  const long long stop = hold("AAA", 100, 100);
  bars("AAA", "40.00");
  sim().set_auto_fill(false);
  const auto rows = run(true);
  EXPECT_EQ(actions(rows, "AAA"), (std::vector<std::string>{"SELL"}));
  ASSERT_EQ(sells_other_than_stops().size(), 1u);
  EXPECT_EQ(sim().order(stop)->status, "Cancelled");
  EXPECT_EQ(sim().position("DU111", "AAA"), 100);
  EXPECT_EQ(book().at("AAA").stop_status, "failed");
  EXPECT_EQ(book().at("AAA").stop_order_id, "");
  EXPECT_TRUE(alert_with("AAA: the emergency close did not fill and its protective stop was already cancelled"));
  EXPECT_TRUE(early_stop_check_due().has_value());
}

// The record goes from the book while the check places its stop (another run, or the
// investor's edit, wrote the book meanwhile): the stop works at the broker with nothing
// naming it, which is said in one line and an important alert, never skipped in silence.
TEST_F(E2EStopCheck, AStopPlacedForARecordThatWentIsNeverLeftUnsaid) {
  hold("AAA", 100);
  const Status base = say();
  const Status racing = [&](std::string_view line) {
    base(line);
    if (line.find("stop repair: placed + confirmed a replacement stop for AAA") != std::string_view::npos) {
      ManagedBook b = book();
      b.erase("AAA");
      save_v13_state(config.paths.state_path, b, clock);
    }
  };
  const auto rows = run_stop_safety_check_v1_4(config, true, true, &settings, racing, {}, &broker(), clock);
  ASSERT_EQ(live_stops("AAA").size(), 1u);
  const std::string id = std::to_string(live_stops("AAA")[0].order_id);
  std::size_t important = 0;
  for (const auto& e : events_of("risk_alert"))
    if (e.message.find("WORKING AT THE BROKER WITHOUT A RECORD") != std::string::npos &&
        e.message.find("(order " + id + ")") != std::string::npos && e.payload.value("alert_level", "") == "important")
      ++important;
  EXPECT_EQ(important, 1u);
  EXPECT_TRUE(said("!!! AAA: the book no longer holds AAA"));
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                          [](const V13StopCheck& r) {
                            return r.action == "ALERT" && r.reason.find("WITHOUT A RECORD") != std::string::npos;
                          }),
            1);
}

}  // namespace
}  // namespace orvik::live::testing

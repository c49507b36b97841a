#pragma once
// The whole decision cycle against the loopback simulator: a small scripted paper account
// (DU111, 100 000 of equity, every figure healthy), a calm rising market, a week folder in
// a temporary data folder, and the cycle's own gateway on the engine's simulated clock at
// the decision time of Thursday 4 June 2026. Tests hold positions (each under the bot's
// stop at the broker), name watchlist candidates that pass every entry rule, script what
// the broker does with the day's orders, then run the cycle as the runner does.
//
// Prices: every symbol closes at 100.00 and quotes 99.95 / 100.05, so a decision's limit
// order is marketable and fills by itself unless the case turns auto-fill off. A candidate
// trades down to 97.00 into a support zone at 96-98 (an entry); a held position whose zone
// low is set above the close has broken its zone (an exit).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "live/stops_fixture.h"
#include "live/v1_4_fixtures.h"
#include "orvik_trader/env.h"
#include "orvik_trader/live/alerts/settings.h"
#include "orvik_trader/live/market_calendar.h"
#include "orvik_trader/live/v1_4/book/reconcile.h"
#include "orvik_trader/live/v1_4/cycle/decision_files.h"
#include "orvik_trader/live/v1_4/cycle/decision_plan.h"
#include "orvik_trader/live/v1_4/cycle/entries.h"
#include "orvik_trader/live/v1_4/protection/margin_breaker.h"
#include "orvik_trader/live/v1_4/protection/no_stop_alerts.h"
#include "orvik_trader/live/v1_4/protection/safe_sell.h"
#include "orvik_trader/live/v1_4/protection/splits.h"
#include "orvik_trader/live/v1_4/sessions/maintenance_paths.h"
#include "orvik_trader/live/v1_4/state/config.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "orvik_trader/live/v1_4/state/risk_state.h"
#include "orvik_trader/live/v1_4/state/state_files.h"
#include "support/data_folder.h"
#include "tws_sim/sim.h"

namespace orvik::live::testing {

inline const Date CYCLE_DAY{date::year{2026}, date::month{6}, date::day{4}};

class CycleE2E : public orvik::test::DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    broker::reset_connect_stamps_for_tests();
    reset_short_alert_memory_for_tests();
    reset_reconcile_held_memory_for_tests();
    reset_no_stop_memory_for_tests();
    reset_split_memory_for_tests();
    reset_safe_sell_memory_for_tests();
    reset_margin_breaker_memory_for_tests();
    reset_decision_plan_memory_for_tests();
    env_set("FMP_API_KEY", "");
    env_set("FINANCIAL_MODELING_PREP_API_KEY", "");
    set_event_dispatcher([this](std::string_view t, std::string_view m, const json& p) {
      events.push_back({std::string(t), std::string(m), p});
    });
    week = data() / "weeks" / "June 1, 2026 week V1.3";
    fs::create_directories(week);
    std::ofstream(week / "splits_window.json") << R"({"from": "2026-05-28", "to": "2026-06-05", "splits": {}})";
    config = make_v13_config(week, V1Limits{});
    config.risk_rules.conviction_sizing_enabled = false;  // every candidate the same notional cap
    regime("SPY", "spy_5y_1d_regular_hours.csv", 400, 0.5);
    regime("QQQ", "qqq_5y_1d_regular_hours.csv", 300, 0.6);
    port_ = sim.start();
    sim.add_account("DU111", "USD");
    at(CYCLE_DAY);
    account("100000", "100000", "60000");
  }
  void TearDown() override {
    setup_gw_.reset();
    sim.stop();
    set_event_dispatcher({});
    DataFolderTest::TearDown();
  }

  // The decision time of `day` on both clocks, with every symbol's bars of the day.
  void at(Date day, int h = 15, int m = 55) {
    day_ = day;
    const SysTime t =
        test_support::eastern(int(day.year()), unsigned(day.month()), unsigned(day.day()), h, m);
    clock.set(t);
    sim.set_time(t);
    for (const auto& [symbol, low] : lows_) bars(symbol, low);
  }
  // The account in USD: NetLiquidation, TotalCashValue with the USD ledger's CashBalance,
  // ExcessLiquidity.
  void account(const std::string& nlv, const std::string& cash, const std::string& excess) {
    sim.set_account_value("DU111", "NetLiquidation", nlv, "USD");
    sim.set_account_value("DU111", "TotalCashValue", cash, "USD");
    sim.set_ledger_value("DU111", "USD", "CashBalance", cash);
    sim.set_account_value("DU111", "ExcessLiquidity", excess, "USD");
  }

  // A watchlist name that passes every entry rule.
  void candidate(const std::string& symbol) {
    watchlist.push_back(symbol);
    priced(symbol, "97");
    zone(symbol);
  }
  // The day's bars of `symbol` all at `close` (open, high, low and close alike).
  void flat_day(const std::string& symbol, double close) {
    closes_[symbol] = close;
    lows_[symbol] = fmt::format("{:.2f}", close);
    flat_.insert(symbol);
    bars(symbol, lows_[symbol]);
  }
  // A watchlist name with the day's prices but no zone file.
  void unzoned(const std::string& symbol) {
    watchlist.push_back(symbol);
    priced(symbol, "97");
  }
  // Held at the broker and in the book under the bot's stop at 95.70 (entry 98.00, zone
  // 95-97); with `exiting`, its zone low sits above the close: the day's exit.
  V13ManagedPosition hold(const std::string& symbol, std::int64_t qty, bool exiting = false,
                          const std::string& entry = "98.00", const std::string& stop = "95.70") {
    priced(symbol, "99.50");
    sim.set_position("DU111", symbol, qty, entry);
    const long long id = setup_gateway().place_stock_stop_order(symbol, qty, decimal_from(stop), true,
                                                                "orvik:v1.3-hard-stop");
    await_sim_order(id);
    V13ManagedPosition p;
    p.symbol = symbol;
    p.quantity = qty;
    p.entry_date = "2026-05-20";
    p.entry_price = entry;
    p.zone_low = exiting ? "101.00" : "95.00";
    p.zone_high = exiting ? "103.00" : "97.00";
    p.zone_center = exiting ? "102.00" : "96.00";
    p.structural_stop = p.initial_stop = stop;
    p.stop_order_id = std::to_string(id);
    p.stop_status = "submitted";
    ManagedBook b = book();
    b[symbol] = p;
    save_v13_state(config.paths.state_path, b, clock);
    return p;
  }

  // A BUY of the bot's an earlier run of the day left working (killed once it went out),
  // limited below the market so it rests.
  long long resting_bot_buy(const std::string& symbol, std::int64_t qty, const std::string& limit = "95.00") {
    const long long id = setup_gateway().place_signal_order(
        TradeSignal(BotType::SWING_TRADER, symbol, OrderSide::BUY, qty, OrderKind::LIMIT, decimal_from(limit)), true);
    await_sim_order(id);
    return id;
  }

  // The cycle as the runner calls it; the broker's hooks as the case scripted them.
  DecisionCycleResult run(bool transmit = true) {
    setup_gw_.reset();  // its session holds the client id the cycle connects with
    std::string list;
    for (const auto& s : watchlist) list += s + "\n";
    test_support::write_text(config.paths.watchlist_path, list);
    DecisionCycleCall c;
    c.config = config;
    c.use_ibkr = true;
    c.transmit = transmit;
    c.refresh_earnings = false;
    c.settings = settings();
    c.status = [this](std::string_view l) { lines.emplace_back(l); };
    c.make_broker = [this](const Settings& s, Clock& engine_clock) {
      broker::IBKRBrokerOptions o;
      o.clock = &engine_clock;
      auto gw = std::make_unique<QuickBroker>(s, o);
      gw->after_signal = after_signal;
      gw->before_wait = before_wait;
      gw->before_cancel = before_cancel;
      cycle_gw = gw.get();
      return gw;
    };
    return run_decision_cycle_v1_4(c, clock);
  }

  // Waits (bounded) until the simulator holds the order the gateway sent.
  void await_sim_order(long long id) const {
    for (int i = 0; i < 200 && !sim.order(id); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(sim.order(id).has_value()) << "order " << id;
  }

  // ---- what the broker and the files show afterwards
  ManagedBook book() { return load_v13_state(config.paths.state_path, clock); }
  std::vector<tws_sim::SimOrder> live_stops(const std::string& symbol) const {
    std::vector<tws_sim::SimOrder> out;
    for (const auto& o : sim.orders())
      if (o.contract.symbol == symbol && o.order.order_type == "STP" && o.status == "Submitted") out.push_back(o);
    return out;
  }
  // The day's orders the cycle sent (neither a stop nor a what-if preview), in arrival order.
  std::vector<tws_sim::Received> sent_orders() const {
    std::vector<tws_sim::Received> out;
    for (const auto& r : sim.received())
      if (const auto* p = std::get_if<broker::tws::PlaceOrder>(&r.message))
        if (p->order.order_type != "STP" && !p->order.what_if) out.push_back(r);
    return out;
  }
  std::vector<SentEvent> events_of(const std::string& type) const {
    std::vector<SentEvent> out;
    for (const auto& e : events)
      if (e.type == type) out.push_back(e);
    return out;
  }
  bool said(const std::string& part) const {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  std::string summary() const {
    const auto s = events_of("account_status");
    return s.size() == 1 ? s[0].message : "(" + std::to_string(s.size()) + " summaries)";
  }
  static const SignalDecision* row(const DecisionCycleResult& r, const std::string& symbol) {
    for (const auto& d : r.decisions)
      if (d.symbol == symbol) return &d;
    return nullptr;
  }
  // The one file of the folder whose name starts with `prefix`.
  static fs::path only_file(const fs::path& dir, std::string_view prefix) {
    fs::path found;
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(dir, ec))
      if (f.path().filename().string().starts_with(prefix)) {
        EXPECT_TRUE(found.empty()) << "two files " << prefix;
        found = f.path();
      }
    return found;
  }

  tws_sim::Simulator sim;
  SimulatedClock clock{test_support::eastern(2026, 6, 4)};
  fs::path week;
  V13Config config;
  std::vector<std::string> watchlist;
  std::vector<SentEvent> events;
  std::vector<std::string> lines;
  // Copied onto the cycle's gateway when it is made.
  std::function<void(const TradeSignal&, long long)> after_signal;
  std::function<void(long long)> before_wait;
  std::function<void(long long)> before_cancel;
  QuickBroker* cycle_gw = nullptr;

 private:
  Settings settings() const {
    Settings s;
    s.profile = IBKRProfile::TWS_PAPER;
    s.host = "127.0.0.1";
    s.port = port_;
    s.client_id = 7;
    s.order_ref_prefix = "orvik";
    s.paper_trial_delayed = false;
    return s;
  }
  // The gateway that places the bot's standing stops before the day; let go before the cycle.
  broker::IBKRBroker& setup_gateway() {
    if (!setup_gw_) {
      setup_gw_ = std::make_unique<QuickBroker>(settings(), broker::IBKRBrokerOptions{});
      setup_gw_->connect(5);
    }
    return *setup_gw_;
  }
  // 120 gently rising daily rows up to the day before the cycle, and the day's bars.
  void regime(const std::string& symbol, const std::string& file, double start, double step) {
    std::string text = "timestamp,open,high,low,close,volume\n";
    std::vector<Date> days{previous_trading_day(CYCLE_DAY)};
    while (days.size() < 120) days.insert(days.begin(), previous_trading_day(days.front()));
    for (std::size_t i = 0; i < days.size(); ++i) {
      const double c = start + step * static_cast<double>(i);
      text += fmt::format("{},{},{},{},{},1000000\n", iso_date(days[i]), c, c + 1, c - 1, c);
    }
    test_support::write_text(config.paths.data_dir / file, text);
    const double close = start + step * 120;
    lows_[symbol] = fmt::format("{:.2f}", close - 1);
    closes_[symbol] = close;
    bars(symbol, lows_[symbol]);
  }
  // 60 flat sessions at 100 before the day, the day's bars down to `low`, the quote.
  void priced(const std::string& symbol, const std::string& low) {
    std::vector<Date> days{previous_trading_day(CYCLE_DAY)};
    while (days.size() < 60) days.insert(days.begin(), previous_trading_day(days.front()));
    std::string text = "timestamp,open,high,low,close,volume\n";
    for (const Date& d : days) text += fmt::format("{},100,100,100,100,100000\n", iso_date(d));
    test_support::write_text(_source_price_csv_path(config, symbol), text);
    lows_[symbol] = low;
    closes_[symbol] = 100.0;
    bars(symbol, low);
    tws_sim::Quote q;
    q.bid = decimal_from("99.95");
    q.ask = decimal_from("100.05");
    q.last = decimal_from("100.00");
    sim.set_quote(symbol, q);
  }
  void bars(const std::string& symbol, const std::string& low) {
    const std::string close = fmt::format("{:.2f}", closes_.at(symbol));
    const std::string high = fmt::format("{:.2f}", closes_.at(symbol) + (flat_.count(symbol) ? 0.0 : 1.0));
    auto bar = [&](const char* hhmm, const std::string& lo, const std::string& hi) {
      broker::tws::Bar b;
      b.date = fmt::format("{:04}{:02}{:02} {}:00 US/Eastern", int(day_.year()), unsigned(day_.month()),
                           unsigned(day_.day()), hhmm);
      b.open = b.close = decimal_from(close);
      b.low = decimal_from(lo);
      b.high = decimal_from(hi);
      b.volume = Decimal(1000);
      b.wap = decimal_from(close);
      b.bar_count = 10;
      return b;
    };
    sim.set_bars(symbol, {bar("09:30", low, high), bar("15:54", close, close)}, "", "1 min");
  }
  void zone(const std::string& symbol) {
    test_support::write_text(
        daily_zones_path(config.paths.zones_dir, symbol),
        "as_of,zone_id,zone_type,status,role,low,high,center,strength_score,probability_score,touch_count\n"
        "2026-06-03,z1,support,active,support,96.00,98.00,97.00,0.8,0.7,3\n");
  }

  int port_ = 0;
  Date day_ = CYCLE_DAY;
  std::map<std::string, std::string> lows_;
  std::map<std::string, double> closes_;
  std::set<std::string> flat_;
  std::unique_ptr<QuickBroker> setup_gw_;
};

}  // namespace orvik::live::testing

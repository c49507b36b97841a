#pragma once
// The earlier strategy versions against the loopback simulator: a week folder in a
// temporary data folder with a watchlist (MSFT, then AAPL), SPY and QQQ histories, MSFT's
// zones, AAPL's price file; a paper account DU111 at 15:55 on Thursday 4 June 2026 that
// holds 100 AAPL, with minute bars for the decision candles; and the cycle's gateway on the
// simulated clock with its report waits cut short.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "live/stops_fixture.h"
#include "live/v1_4_fixtures.h"
#include "orvik_trader/live/earlier/cycle_steps.h"
#include "orvik_trader/live/earlier/v1_positions.h"
#include "orvik_trader/live/market_calendar.h"
#include "orvik_trader/live/v1_4_base/zone_snapshot.h"
#include "support/data_folder.h"
#include "tws_sim/sim.h"

namespace orvik::live::earlier::testing {

using test_support::eastern;
using test_support::read_text;
using test_support::write_text;

using test_support::day_of;
using test_support::rising_daily_csv;

inline broker::tws::Bar minute_bar(Date day, const std::string& hhmm, const std::string& price) {
  broker::tws::Bar b;
  b.date = fmt::format("{:04}{:02}{:02} {}:00 US/Eastern", int(day.year()), unsigned(day.month()),
                       unsigned(day.day()), hhmm);
  b.open = b.high = b.low = b.close = decimal_from(price);
  b.volume = Decimal(30);
  b.wap = decimal_from(price);
  b.bar_count = 1;
  return b;
}

inline ManagedPosition held_aapl() {
  ManagedPosition p;
  p.symbol = "AAPL";
  p.quantity = 100;
  p.entry_date = "2026-06-01";
  p.entry_price = "45.00";
  p.zone_id = "A1";
  p.zone_low = "48.00";
  p.zone_high = "49.00";
  p.zone_center = "48.50";
  p.notes = "created by Sivra V1 decision cycle";
  return p;
}

class EarlierE2E : public orvik::test::DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    broker::reset_connect_stamps_for_tests();
    week = data() / "weeks" / "June 1, 2026 week V1.2";
    fs::create_directories(week);
    port_ = sim_.start();
    sim_.add_account("DU111", "USD");
    sim_.set_time(eastern(2026, 6, 4, 15, 55));
    sim_.set_auto_fill(false);
    sim_.set_position("DU111", "AAPL", 100, "45.00");
    account("100000", "95500", "4500");
  }
  void TearDown() override {
    sim_.stop();
    DataFolderTest::TearDown();
  }

  // The week's files for the config's paths; AAPL's closes fall below its zone (an exit),
  // MSFT touches its zone and closes above it (an entry).
  void write_week(const V1Config& config, const std::vector<std::string>& watchlist = {"MSFT", "AAPL"}) {
    std::string list;
    for (const auto& s : watchlist) list += s + "\n";
    write_text(config.paths.watchlist_path, list);
    write_text(config.paths.data_dir / "spy_5y_1d_regular_hours.csv", rising_daily_csv(day_of(2026, 6, 3), 120, 400, 0.5));
    write_text(config.paths.data_dir / "qqq_5y_1d_regular_hours.csv", rising_daily_csv(day_of(2026, 6, 3), 120, 300, 0.6));
    write_text(week_price_file(week, "AAPL"), rising_daily_csv(day_of(2026, 6, 3), 30, 40, 0.1));
    write_text(week_price_file(week, "MSFT"), rising_daily_csv(day_of(2026, 6, 3), 30, 45, 0.1));
    write_text(daily_zones_path(config.paths.zones_dir, "MSFT"),
               "as_of,zone_id,zone_type,status,role,low,high,center,strength_score,probability_score,touch_count\n"
               "2026-06-03,M1,support,active,support,48.00,49.50,48.75,0.9,0.8,3\n");
    write_text(daily_zones_path(config.paths.zones_dir, "AAPL"),
               "as_of,zone_id,zone_type,status,role,low,high,center,strength_score,probability_score,touch_count\n"
               "2026-06-03,A1,support,active,support,48.00,49.00,48.50,0.9,0.8,3\n");
    bars("15:53", "15:54");
  }
  // Minute bars of the day at the two times: MSFT dips to 49.00 and closes at 50.00.
  void bars(const std::string& first, const std::string& last) {
    const Date d = day_of(2026, 6, 4);
    for (const auto& [symbol, price] : {std::pair<std::string, std::string>{"SPY", "460.00"},
                                        {"QQQ", "372.00"}, {"AAPL", "44.00"}})
      sim_.set_bars(symbol, {minute_bar(d, first, price), minute_bar(d, last, price)}, "", "1 min");
    sim_.set_bars("MSFT", {minute_bar(d, first, "49.00"), minute_bar(d, last, "50.00")}, "", "1 min");
  }
  // NetLiquidation (unless empty), TotalCashValue and GrossPositionValue in USD.
  void account(const std::string& nlv, const std::string& cash, const std::string& gross) {
    if (!nlv.empty()) sim_.set_account_value("DU111", "NetLiquidation", nlv, "USD");
    sim_.set_account_value("DU111", "TotalCashValue", cash, "USD");
    sim_.set_account_value("DU111", "GrossPositionValue", gross, "USD");
  }

  // The V1 paths of the week.
  V1Config v1_config() const {
    V1Config c;
    const fs::path own = week / V1_SUBDIR;
    c.paths.week_dir = week;
    c.paths.watchlist_path = week / "01_active_watchlist" / "paper_trade_symbols_active_2026-06-01_STRICT.txt";
    c.paths.zones_dir = week / "02_balanced_1d_zones";
    c.paths.data_dir = week / "07_regime_data";
    c.paths.state_path = own / "state" / "managed_positions.json";
    c.paths.report_dir = own / "reports";
    c.paths.log_dir = own / "logs";
    return c;
  }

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
  // The cycle's gateway: the fixture's hooks, on the simulated clock.
  BrokerFactory factory() {
    return [this](const Settings& s, Clock& c) {
      broker::IBKRBrokerOptions options;
      options.clock = &c;
      auto b = std::make_unique<live::testing::QuickBroker>(s, options);
      b->after_signal = [this](const TradeSignal& signal, long long id) {
        ids[signal.symbol] = id;
        if (on_signal) on_signal(signal, id);
      };
      b->before_cancel = [this](long long id) {
        if (on_cancel) on_cancel(id);
      };
      return b;
    };
  }
  template <class Options>
  void prepare(Options& o) {
    o.use_ibkr = true;
    o.transmit = true;
    o.settings = settings();
    o.status = [this](std::string_view l) { lines.emplace_back(l); };
    o.clock = &clock;
    o.make_broker = factory();
  }
  // Fills each SELL in full the moment it is placed.
  void fill_sells() {
    on_signal = [this](const TradeSignal& s, long long id) {
      if (s.side != OrderSide::SELL) return;
      await_order(id);
      sim_.fill(id, s.quantity, "43.90");
    };
  }
  void await_order(long long id) {
    for (int i = 0; i < 200 && !sim_.order(id); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<std::string> placed_actions() {
    std::vector<std::string> out;
    for (const auto& p : sim_.placed_orders()) out.push_back(p.order.action + " " + p.contract.symbol);
    return out;
  }
  bool said(const std::string& part) const {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  // The one file of the folder whose name starts with the prefix.
  fs::path only_file(const fs::path& dir, const std::string& prefix) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
      if (e.path().filename().string().rfind(prefix, 0) == 0) found.push_back(e.path());
    EXPECT_EQ(found.size(), 1u) << dir << " " << prefix;
    return found.empty() ? fs::path() : found.front();
  }

  tws_sim::Simulator sim_;
  int port_ = 0;
  SimulatedClock clock{eastern(2026, 6, 4, 15, 55)};
  fs::path week;
  std::vector<std::string> lines;
  std::map<std::string, long long> ids;
  std::function<void(const TradeSignal&, long long)> on_signal;
  std::function<void(long long)> on_cancel;
};

}  // namespace orvik::live::earlier::testing

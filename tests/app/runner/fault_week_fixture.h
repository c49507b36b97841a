#pragma once
// The week of Thanksgiving 2026 (Thursday closed, Friday closing at 13:00) run through the
// runner's loop against a scripted paper account, with the real engine behind every phase
// that trades or protects: the stop checks, the decision cycle, the regular-hours monitor,
// the extended-hours watch and the nightly verification. Only the weekly build, the
// watchlist merge and the after-close maintenance are stand-ins (the maintenance one brings
// the price files up to the day, as the real one does).
//
// The market of the week:
//   HLD  held all week (50 shares); splits 2 for 1 before Tuesday's open.
//   EXA  held, its zone broken: sold by Monday's decision.
//   AAA  a candidate that dips into its support zone on Monday (bought), then falls through
//        its stop on Wednesday at 11:00 (the stop fills at the broker).
//   BBB  a candidate that dips into its zone only on Friday (bought at the early close).
//   MAN  the investor's own order, placed by hand on Monday morning: a working BUY the bot
//        must leave alone.
//
// What every evening must show (`evening_faults`): each position the broker holds is in the
// book with the same size and has exactly one working protective stop of that size there;
// a position the script alone decides holds what the week's events leave it (HLD 50, and
// 100 once it split); the simulator saw no sell that would oversell a position; every state
// file reads.
//
// The alerts go out as the investor gets them: every engine event reaches the real alert
// dispatch at the level the setup recommends ("important": the act-now alerts), and the
// mail reaches a loopback SMTP server through the real sending path. What the mail must
// show (`mail_faults`): no process mails one alert episode twice.
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/runner/loop_week_fixture.h"
#include "live/fake_smtp.h"
#include "live/v1_4_fixtures.h"
#include "orvik_trader/live/alerts/events.h"
#include "orvik_trader/live/alerts/senders.h"
#include "orvik_trader/live/alerts/settings.h"
#include "orvik_trader/live/service_clock.h"
#include "orvik_trader/net.h"
#include "orvik_trader/live/market_calendar.h"
#include "orvik_trader/live/v1_4/sessions/maintenance_paths.h"
#include "orvik_trader/live/v1_4/state/risk_state.h"

namespace orvik::app::runner {
namespace {

// The week's trading days.
inline const live::Date FAULT_MONDAY{date::year{2026} / 11 / 23};
inline const live::Date FAULT_FRIDAY{date::year{2026} / 11 / 27};

// The fixture's quick gateway whose report wait ends once the order's status and open order
// are known: a resting stop's wait otherwise always runs to its end, and a week holds
// hundreds of them. The outcome is the one the full wait gives, since the simulator sends
// an order's whole state at once.
class WeekBroker : public live::testing::QuickBroker {
 public:
  using QuickBroker::QuickBroker;
  broker::OrderReport wait_for_order_report(long long id, double t, bool ignore_warnings) override {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::min(t, 0.8));
    for (;;) {
      broker::OrderReport r = QuickBroker::wait_for_order_report(id, 0.05, ignore_warnings);
      if ((r.status_seen && r.open_order_seen) || !r.errors.empty() || std::chrono::steady_clock::now() >= until)
        return r;
    }
  }
};

// The operator services' clock: the engine's time, and waits of their own (a failed send's
// retry, a flush) that pass at once without moving the engine's clock or the market.
class MailClock : public Clock {
 public:
  explicit MailClock(Clock& engine) : engine_(engine) {}
  SysTime utc_now() override { return engine_.utc_now(); }
  double monotonic() override {
    std::lock_guard lock(mutex_);
    return waited_;
  }
  void sleep(Seconds d) override {
    std::lock_guard lock(mutex_);
    waited_ += std::max(0.0, d.count());
  }

 private:
  Clock& engine_;
  std::mutex mutex_;
  double waited_ = 0.0;
};

// One alert mail as the investor reads it: its subject and its plain text (the HTML part
// adds the event's time and fields).
struct Mailed {
  std::string subject, text;
  auto operator<=>(const Mailed&) const = default;
};

class FaultWeekE2E : public LoopWeekE2E {
 protected:
  void SetUp() override {
    LoopWeekE2E::SetUp();
    start_mail();
    week = data() / "weeks" / "November 23, 2026 week V1.3";
    fs::create_directories(week);
    std::ofstream(week / "splits_window.json")
        << R"({"from": "2026-11-17", "to": "2026-11-27", "splits": {"HLD": {"date": "2026-11-24", "ratio": 2}}})";
    options.week_dir = week;
    options.skip_earnings_refresh = true;
    build_writes_materials = false;  // the week's own materials stand
    config = make_config(options);
    start_at(2026, 11, 23, 9, 0);
    write_materials();
    maintained(live::previous_trading_day(FAULT_MONDAY));

    services.make_broker = [](const Settings& s, Clock& c) -> std::unique_ptr<broker::IBKRBroker> {
      broker::IBKRBrokerOptions o;
      o.clock = &c;
      return std::make_unique<WeekBroker>(s, o);
    };
    // The real passes of the day behind the fixture's recorders.
    services.decision_cycle = [this](const live::DecisionCycleCall& call) {
      record("decision_cycle", call.transmit ? "transmit" : "what-if");
      return live::run_decision_cycle_v1_4(call, *tied);
    };
    services.rth_monitor.run_full_stop_check = nullptr;
    const auto stand_in = services.after_close_maintenance;
    services.after_close_maintenance = [this, stand_in](const live::V13Config& c, const live::MaintenanceOptions& m) {
      write_price_files(m.session_date ? *m.session_date : eastern_date(clock.utc_now()));
      return stand_in(c, m);
    };
    wake.after_close_maintenance = services.after_close_maintenance;
    // The wake's direct alerts (a frozen account's) through the real path as well.
    wake.send_notification = [](std::string_view m, const live::NotificationOptions& o) {
      return live::send_notification(m, o);
    };

    script_account();
    script_market();
  }

  void TearDown() override {
    // The loop's own lines, for a failure's post-mortem.
    if (const char* dump = std::getenv("ORVIK_FAULT_WEEK_LINES")) {
      std::ofstream out(dump);
      for (const auto& l : lines) out << l << "\n";
    }
    live::flush_pending(600);
    // And the mail the server received, then every event with the level it classifies at.
    if (const char* dump = std::getenv("ORVIK_FAULT_WEEK_MAIL")) {
      std::ofstream out(dump);
      for (const auto& m : mails()) out << m.subject << "\n" << m.text << "\n----\n";
      for (const auto& e : events)
        out << e.type << " [" << live::classify_event(e.type, e.message, e.payload).value_or("not mailed") << "] "
            << e.message << "\n";
    }
    live::set_mail_send_function(nullptr);
    live::_reset_after_exit_for_tests();
    live::_override_running_under_test(std::nullopt);
    live::set_service_clock(nullptr);
    set_extra_ca_bundle(std::nullopt);
    LoopWeekE2E::TearDown();
    smtp.reset();
  }

  // ---- the alert mail

  // The investor's setup: alerts at "important" to one address over SMTP (STARTTLS with the
  // test CA), the maker's relay off. "important" is the level the setup recommends and the
  // one the promise is about: the act-now alerts (a stop not confirmed, a failed placement,
  // a split applied) and the monthly statement. "detail" adds the routine notes, some of
  // which repeat by design (the start note once per Eastern date, the cash-flow check's note
  // once per window). Every event is still recorded in `events`, then handed to the real
  // dispatch while `mailing` holds.
  void start_mail() {
    const test::FakeSmtpOptions login;
    smtp = std::make_unique<test::FakeSmtpServer>(&mail_ca, login);
    env_set("SMTP_HOST", "127.0.0.1");
    env_set("SMTP_PORT", std::to_string(smtp->port()));
    env_set("SMTP_USER", login.user);
    env_set("SMTP_PASSWORD", login.password);
    env_set("ORVIK_CA_BUNDLE", mail_ca.ca_file().string());
    set_extra_ca_bundle(mail_ca.ca_file());
    env_set("ORVIK_SERVICE_URL", "off");
    env_set("IBKR_ACCOUNT", "DU111");
    live::save_alert_settings("important", "investor@example.test");
    live::set_service_clock(&mail_clock);
    live::_override_running_under_test(false);
    live::set_event_dispatcher([this](std::string_view t, std::string_view m, const json& p) {
      events.push_back({std::string(t), std::string(m), p});
      if (mailing) live::dispatch_event(t, m, p);
    });
  }

  // The whole mails the server received from index `from` to `to` (a sender killed
  // mid-message leaves a part, which is no mail).
  std::vector<Mailed> mails(std::size_t from = 0, std::size_t to = SIZE_MAX) {
    std::vector<Mailed> out;
    const std::vector<test::SmtpMessage> got = smtp->messages();
    for (std::size_t i = from; i < std::min(to, got.size()); ++i)
      if (got[i].complete) out.push_back({test::mail_subject(got[i]), test::mail_text(got[i])});
    return out;
  }
  // One line per alert episode one process mailed more than once; `episodes` counts the
  // distinct ones. An episode is the alert's subject and text: the texts carry what makes
  // two episodes differ (the symbol, the quantities, the day), the times stay in the HTML.
  static std::vector<std::string> mail_faults(const std::vector<Mailed>& by_one_process, std::size_t* episodes = nullptr) {
    std::map<Mailed, int> seen;
    for (const Mailed& m : by_one_process) ++seen[m];
    if (episodes) *episodes += seen.size();
    std::vector<std::string> out;
    for (const auto& [m, n] : seen)
      if (n > 1) out.push_back(fmt::format("mailed {} times by one process: {} | {}", n, m.subject, m.text));
    return out;
  }
  // The week's mail so far as this process sent it, once its senders are done.
  std::vector<std::string> own_mail_faults(std::size_t* episodes = nullptr) {
    live::flush_pending(600);
    smtp->await_quiet();
    return mail_faults(mails(), episodes);
  }

  // ---- the scripted week

  void script_account() {
    sim().set_account_value("DU111", "NetLiquidation", "100000", "USD");
    sim().set_account_value("DU111", "TotalCashValue", "100000", "USD");
    sim().set_ledger_value("DU111", "USD", "CashBalance", "100000");
    sim().set_account_value("DU111", "ExcessLiquidity", "60000", "USD");
    // Held under the bot's stops before the week, placed under the runner's own client id
    // (only the client that placed an order may cancel it).
    broker().disconnect();
    Settings own = settings;
    own.client_id = 31;
    live::testing::QuickBroker gateway(own, broker::IBKRBrokerOptions{});
    gateway.connect(5);
    held(gateway, "HLD", 50, false);
    held(gateway, "EXA", 100, true);
    gateway.disconnect();
  }

  void script_market() {
    write_file_atomic(config.paths.watchlist_path, "AAA\nBBB\n");
    for (const char* s : {"AAA", "BBB", "HLD"}) zone(s);
    write_price_files(live::previous_trading_day(FAULT_MONDAY));
    // Each day's bars come as its hours pass, never earlier; last Friday's are there already.
    const live::Date friday_before = live::previous_trading_day(FAULT_MONDAY);
    for (BarOf which : {BarOf::premarket, BarOf::opening, BarOf::closing}) add_bar(friday_before, which);
    for (const auto& d : week_days()) {
      const auto day = date::local_days{d};
      const auto close = std::chrono::hours(d == FAULT_FRIDAY ? 12 : 15) + std::chrono::minutes(45);
      tied->at(from_eastern(day + std::chrono::hours(8)), [this, d] { add_bar(d, BarOf::premarket); });
      tied->at(from_eastern(day + std::chrono::hours(9) + std::chrono::minutes(30)),
               [this, d] { add_bar(d, BarOf::opening); });
      tied->at(from_eastern(day + close), [this, d] { add_bar(d, BarOf::closing); });
    }
    for (const char* s : {"HLD", "EXA", "AAA", "BBB"}) quote_at(s, 100.0);
    quote_at("MAN", 60.0);
    quote_at("SPY", spy_close(FAULT_MONDAY));
    quote_at("QQQ", qqq_close(FAULT_MONDAY));

    // The investor's own order, by hand, on Monday morning.
    tied->at(eastern_at(2026, 11, 23, 10, 30), [this] {
      sim().add_manual_order("DU111", "MAN", "BUY", 10, "LMT", "50.00", "GTC");
    });
    // The split before Tuesday's open: the broker's position and the open stop follow it,
    // the quote halves, and the price history the data provider serves is adjusted.
    tied->at(eastern_at(2026, 11, 24, 8, 0), [this] {
      sim().split("HLD", 2, 1);
      quote_at("HLD", 50.0);
    });
    // AAA falls through its stop on Wednesday morning.
    tied->at(eastern_at(2026, 11, 25, 11, 0), [this] {
      quote_at("AAA", 90.0);
    });
  }

  // A symbol's day: the opening price, the low of the opening minutes, the close.
  struct Day {
    double open, low, close;
  };
  Day day_of(const std::string& symbol, const live::Date& d) const {
    const int k = day_index(d);
    if (symbol == "SPY") return {spy_close(d), spy_close(d) - 1, spy_close(d)};
    if (symbol == "QQQ") return {qqq_close(d), qqq_close(d) - 1, qqq_close(d)};
    if (symbol == "HLD") return k < 1 ? Day{100, 99.5, 100} : Day{50, 49.75, 50};
    if (symbol == "AAA") {
      if (k == 0) return {100, 97, 100};  // the dip into the zone
      if (k == 1) return {100, 99.5, 100};
      if (k == 2) return {100, 100, 90};  // the fall comes at 11:00
      return {90, 90, 90};
    }
    if (symbol == "BBB") return k == 4 ? Day{100, 97, 100} : Day{100, 100, 100};
    return {100, 99.5, 100};
  }
  // Trading days before Monday count below zero.
  static int day_index(const live::Date& d) {
    return static_cast<int>((date::sys_days{d} - date::sys_days{FAULT_MONDAY}).count());
  }
  static std::vector<live::Date> week_days() {
    std::vector<live::Date> out;
    for (live::Date d = FAULT_MONDAY; d <= FAULT_FRIDAY; d = date::sys_days{d} + date::days{1})
      if (live::is_trading_day(d)) out.push_back(d);
    return out;
  }
  static double rising(const live::Date& d, double start, double step) {
    // Counted in trading days back from the week's Friday.
    int back = 0;
    for (live::Date x = FAULT_FRIDAY; x > d; x = live::previous_trading_day(x)) ++back;
    return start + step * (200 - back);
  }
  static double spy_close(const live::Date& d) { return rising(d, 400, 0.5); }
  static double qqq_close(const live::Date& d) { return rising(d, 300, 0.6); }

  // Every symbol's daily file with the rows up to `last` (the regime files 120 rows, the
  // others 60), as the data provider would serve them that evening.
  void write_price_files(const live::Date& last) {
    std::vector<live::Date> days{last};
    while (days.size() < 120) days.insert(days.begin(), live::previous_trading_day(days.front()));
    const auto file = [&](const std::string& symbol, const fs::path& path, std::size_t n) {
      std::string text = "timestamp,open,high,low,close,volume\n";
      for (std::size_t i = days.size() - n; i < days.size(); ++i) {
        double c = history_close(symbol, days[i], last);
        text += fmt::format("{},{},{},{},{},1000000\n", iso_date(days[i]), c, c + 1, c - 1, c);
      }
      write_file_atomic(path, text);
    };
    file("SPY", config.paths.data_dir / "spy_5y_1d_regular_hours.csv", 120);
    file("QQQ", config.paths.data_dir / "qqq_5y_1d_regular_hours.csv", 120);
    for (const char* s : {"AAA", "BBB", "HLD", "EXA"}) file(s, live::_source_price_csv_path(config, s), 60);
  }
  // A day's close as the history served on `as_of` shows it: split-adjusted once the split is
  // past, so the history never shows the split as a fall.
  double history_close(const std::string& symbol, const live::Date& d, const live::Date& as_of) const {
    if (day_index(d) >= 0) {
      if (symbol == "HLD" && day_index(as_of) >= 1) return 50.0;
      return day_of(symbol, d).close;
    }
    if (symbol == "SPY") return spy_close(d);
    if (symbol == "QQQ") return qqq_close(d);
    if (symbol == "HLD" && day_index(as_of) >= 1) return 50.0;
    return 100.0;
  }
  // One bar of the day in the minute and the quarter-hour sizes the engine asks for: the
  // pre-market one at 08:00 (at the opening price), the opening one at 09:30 (down to the
  // opening low), the closing one in the last minutes.
  enum class BarOf { premarket, opening, closing };
  void add_bar(const live::Date& d, BarOf which) {
    const bool early = d == FAULT_FRIDAY;
    for (const char* s : {"SPY", "QQQ", "AAA", "BBB", "HLD", "EXA"}) {
      const Day day = day_of(s, d);
      const double price = which == BarOf::closing ? day.close : day.open;
      const double low = which == BarOf::opening ? day.low : price;
      broker::tws::Bar b;
      b.open = b.close = decimal_from(fmt::format("{:.2f}", price));
      b.low = decimal_from(fmt::format("{:.2f}", low));
      b.high = decimal_from(fmt::format("{:.2f}", price + (low == price ? 0.0 : 1.0)));
      b.volume = Decimal(1000);
      b.wap = b.close;
      b.bar_count = 10;
      for (const char* size : {"1 min", "15 mins"}) {
        const bool minute = std::string(size) == "1 min";
        const char* hhmm = which == BarOf::premarket ? "08:00"
                           : which == BarOf::opening ? "09:30"
                           : early                   ? (minute ? "12:54" : "12:45")
                                                     : (minute ? "15:54" : "15:45");
        broker::tws::Bar sized = b;
        sized.date = fmt::format("{:04}{:02}{:02} {}:00 US/Eastern", int(d.year()), unsigned(d.month()),
                                 unsigned(d.day()), hhmm);
        auto& list = week_bars[std::string(s) + "/" + size];
        list.push_back(sized);
        sim().set_bars(s, list, "", size);
      }
    }
  }
  void quote_at(const std::string& symbol, double price) {
    tws_sim::Quote q;
    q.bid = decimal_from(fmt::format("{:.2f}", price - 0.05));
    q.ask = decimal_from(fmt::format("{:.2f}", price + 0.05));
    q.last = decimal_from(fmt::format("{:.2f}", price));
    sim().set_quote(symbol, q);
    // The broker's book reacts to the trade at once: a stop it crosses fills now.
    sim().set_time(sim().now());
  }
  void zone(const std::string& symbol) {
    live::test_support::write_text(
        live::daily_zones_path(config.paths.zones_dir, symbol),
        "as_of,zone_id,zone_type,status,role,low,high,center,strength_score,probability_score,touch_count\n"
        "2026-11-20,z1,support,active,support,96.00,98.00,97.00,0.8,0.7,3\n");
  }
  // Held at the broker and in the book under the bot's stop at 95.70 (entry 98.00, zone
  // 95-97); `exiting` sets its zone above the price: the zone is broken.
  void held(broker::IBKRBroker& gateway, const std::string& symbol, std::int64_t qty, bool exiting) {
    sim().set_position("DU111", symbol, qty, "98.00");
    const long long id = gateway.place_stock_stop_order(symbol, qty, decimal_from("95.70"), true, "orvik:v1.3-hard-stop");
    await_sim_order(id);
    live::V13ManagedPosition p = managed(symbol, qty, "95.70", std::to_string(id));
    p.entry_date = "2026-11-16";
    p.entry_price = "98.00";
    p.zone_low = exiting ? "101.00" : "95.00";
    p.zone_high = exiting ? "103.00" : "97.00";
    p.zone_center = exiting ? "102.00" : "96.00";
    store(p);
  }

  // ---- what every evening must show

  // One line per broken promise; empty when the evening is sound.
  std::vector<std::string> evening_faults() {
    std::vector<std::string> out;
    std::map<std::string, std::vector<tws_sim::SimOrder>> stops;
    for (const tws_sim::SimOrder& o : sim().orders())
      if (o.order.order_type == "STP" && o.order.action == "SELL" &&
          (o.status == "Submitted" || o.status == "PreSubmitted"))
        stops[o.contract.symbol].push_back(o);
    live::ManagedBook saved;
    try {
      saved = live::load_v13_state(config.paths.state_path, clock);
    } catch (const std::exception& e) {
      out.push_back(std::string("the book does not read: ") + e.what());
    }
    for (const char* s : {"HLD", "EXA", "AAA", "BBB"}) {
      const std::int64_t held = sim().position("DU111", s);
      const auto& live_stops = stops[s];
      if (held < 0) out.push_back(fmt::format("{}: short {}", s, held));
      if (held <= 0) {
        if (!live_stops.empty()) out.push_back(fmt::format("{}: {} stop(s) working with no shares", s, live_stops.size()));
        if (saved.count(s)) out.push_back(fmt::format("{}: in the book with no shares at the broker", s));
        continue;
      }
      if (live_stops.size() != 1) {
        out.push_back(fmt::format("{}: {} shares under {} working stops", s, held, live_stops.size()));
      } else if (live_stops[0].order.total_quantity != Decimal(static_cast<long long>(held))) {
        out.push_back(fmt::format("{}: {} shares under a stop of {}", s, held,
                                  live_stops[0].order.total_quantity ? live_stops[0].order.total_quantity->to_string()
                                                                     : "?"));
      }
      const auto rec = saved.find(s);
      if (rec == saved.end()) {
        out.push_back(fmt::format("{}: {} shares at the broker, not in the book", s, held));
      } else {
        if (rec->second.quantity != held)
          out.push_back(fmt::format("{}: the book holds {}, the broker {}", s, rec->second.quantity, held));
        if (live_stops.size() == 1 && rec->second.stop_order_id != std::to_string(live_stops[0].order_id))
          out.push_back(fmt::format("{}: the book's stop is {}, the broker's {}", s, rec->second.stop_order_id,
                                    live_stops[0].order_id));
      }
    }
    for (const auto& [s, want] : scripted_holdings()) {
      const std::int64_t held = sim().position("DU111", s);
      if (held != want) out.push_back(fmt::format("{}: holds {}, the week's events leave it {}", s, held, want));
    }
    for (const auto& v : sim().sell_violations())
      out.push_back(fmt::format("oversell {} {}: {} of {} order {} (position {}, working {})", v.symbol, v.what,
                                v.quantity, v.account, v.order_id, v.position, v.working));
    for (const std::string& f : state_file_faults(data())) out.push_back(f);
    return out;
  }

  // What the week's scripted events leave a position holding where the script alone decides
  // it: nothing in the week sells HLD, which splits 2 for 1 before Tuesday's open.
  std::map<std::string, std::int64_t> scripted_holdings() {
    const bool split = clock.utc_now() >= eastern_at(2026, 11, 24, 8, 0);
    return {{"HLD", split ? 100 : 50}};
  }

  // Every JSON state file under `root` parses, and every complete line of every JSON-lines
  // log does; a file of no bytes is a fault (the atomic write never leaves one).
  static std::vector<std::string> state_file_faults(const fs::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const fs::path& p = it->path();
      if (!it->is_regular_file()) continue;
      const std::string ext = p.extension().string();
      if (ext != ".json" && ext != ".jsonl") continue;
      std::ifstream in(p, std::ios::binary);
      std::stringstream buf;
      buf << in.rdbuf();
      const std::string text = buf.str();
      if (text.empty()) {
        out.push_back("empty state file " + p.string());
        continue;
      }
      if (ext == ".json") {
        if (!json::accept(text)) out.push_back("torn state file " + p.string());
        continue;
      }
      std::size_t from = 0;
      for (std::size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
        const std::string line = text.substr(from, nl - from);
        if (!line.empty() && !json::accept(line)) out.push_back("torn line in " + p.string() + ": " + line.substr(0, 80));
      }
    }
    return out;
  }

  test::TestCa mail_ca;
  std::unique_ptr<test::FakeSmtpServer> smtp;
  MailClock mail_clock{clock};
  bool mailing = true;

  std::map<std::string, std::vector<broker::tws::Bar>> week_bars;
};

}  // namespace
}  // namespace orvik::app::runner

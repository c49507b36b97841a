// Whole decision cycles as the runner starts them: from the account read to the closing
// summary, against the loopback simulator under the simulated clock, one small scripted
// paper account per case.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "live/v1_4/cycle/cycle_fixture.h"
#include "live/v1_4/risk/qqq_rows_fixture.h"
#include "orvik_trader/json_io.h"
#include "orvik_trader/live/v1_4/cycle/submission.h"
#include "orvik_trader/live/v1_4/state/week_state.h"

namespace orvik::live::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

long long cancelled_id(const tws_sim::Received& r) {
  const auto* c = std::get_if<broker::tws::CancelOrder>(&r.message);
  return c ? c->order_id : 0;
}
const broker::tws::PlaceOrder* placement(const tws_sim::Received& r) {
  return std::get_if<broker::tws::PlaceOrder>(&r.message);
}

class E2EDecisionCycleDay : public CycleE2E {
 protected:
  // Where in the simulator's inbox the first message satisfying `pred` stands.
  std::size_t first_index(const std::function<bool(const tws_sim::Received&)>& pred) const {
    const auto all = sim.received();
    for (std::size_t i = 0; i < all.size(); ++i)
      if (pred(all[i])) return i;
    return all.size();
  }
  std::size_t index_of_sent(const std::string& symbol, const std::string& action) const {
    return first_index([&](const tws_sim::Received& r) {
      const auto* p = placement(r);
      return p && p->contract.symbol == symbol && p->order.action == action && p->order.order_type != "STP" &&
             !p->order.what_if;
    });
  }
  // Every held share at the broker is in the saved book with that quantity, and nothing else is.
  void expect_book_is_the_brokers() {
    const ManagedBook saved = book();
    for (const auto& [symbol, rec] : saved) EXPECT_EQ(sim.position("DU111", symbol), rec.quantity) << symbol;
    for (const char* symbol : {"EXA", "EXB", "HLD", "AAA", "BBB", "CCC"})
      if (sim.position("DU111", symbol) > 0) {
        EXPECT_TRUE(saved.count(symbol)) << symbol;
      }
  }
  // The one live stop of the symbol covers exactly the shares held and is the book's.
  void expect_one_stop_of_its_size(const std::string& symbol) {
    const auto stops = live_stops(symbol);
    ASSERT_EQ(stops.size(), 1u) << symbol;
    const std::int64_t held = sim.position("DU111", symbol);
    EXPECT_GT(held, 0) << symbol;
    EXPECT_EQ(stops[0].order.total_quantity, Decimal(held)) << symbol;
    const V13ManagedPosition rec = book().at(symbol);
    EXPECT_EQ(rec.stop_order_id, std::to_string(stops[0].order_id)) << symbol;
    EXPECT_EQ(rec.stop_status, "submitted") << symbol;
  }
};

TEST_F(E2EDecisionCycleDay, TwoExitsAndThreeEntriesEndWithTheBooksAsTheBrokerHoldsIt) {
  const V13ManagedPosition exa = hold("EXA", 100, true);
  const V13ManagedPosition exb = hold("EXB", 60, true);
  const V13ManagedPosition hld = hold("HLD", 50);
  for (const char* s : {"AAA", "BBB", "CCC"}) candidate(s);

  const DecisionCycleResult result = run();

  for (const char* s : {"EXA", "EXB"}) EXPECT_EQ(row(result, s)->action, "SELL") << s;
  EXPECT_EQ(row(result, "HLD")->action, "HOLD");
  std::map<std::string, std::int64_t> ordered;
  for (const char* s : {"AAA", "BBB", "CCC"}) {
    const SignalDecision* d = row(result, s);
    ASSERT_TRUE(d) << s;
    EXPECT_EQ(d->action, "BUY") << s << ": " << d->reason;
    ordered[s] = d->quantity;
  }
  // The exits went first, each only after its stop's cancel, and sold everything.
  for (const auto& [symbol, rec] : {std::pair{"EXA", exa}, {"EXB", exb}}) {
    const long long stop = std::stoll(rec.stop_order_id);
    const std::size_t cancel = first_index([&](const tws_sim::Received& r) { return cancelled_id(r) == stop; });
    EXPECT_LT(cancel, index_of_sent(symbol, "SELL")) << symbol;
    EXPECT_EQ(sim.order(stop)->status, "Cancelled") << symbol;
    EXPECT_EQ(sim.position("DU111", symbol), 0) << symbol;
    EXPECT_TRUE(live_stops(symbol).empty()) << symbol;
    for (const char* entry : {"AAA", "BBB", "CCC"}) EXPECT_LT(index_of_sent(symbol, "SELL"), index_of_sent(entry, "BUY"));
  }
  // Each entry bought what was decided and rests under one confirmed stop of that size.
  for (const auto& [symbol, qty] : ordered) {
    EXPECT_EQ(sim.position("DU111", symbol), qty) << symbol;
    expect_one_stop_of_its_size(symbol);
    EXPECT_EQ(book().at(symbol).entry_date, "2026-06-04");
  }
  // The untouched position kept its record and its stop.
  EXPECT_EQ(book().at("HLD"), hld);
  EXPECT_EQ(sim.order(std::stoll(hld.stop_order_id))->status, "Submitted");
  expect_book_is_the_brokers();
  EXPECT_EQ(sent_orders().size(), 5u);
  EXPECT_EQ(summary(), "Decision cycle: 3 bought, 2 sold, 3 held; regime " +
                           result.market_regime.composite_regime_label + "; entries allowed.");
  EXPECT_EQ(lines.back(), "Disconnecting from IBKR.");
}

// The disk fills once the day's BUY is out: the book's save and its fallback both fail. The
// cycle names what the broker took and no book records, the BUY with the stop it got.
TEST_F(E2EDecisionCycleDay, ABookThatCannotBeSavedAfterTheBuyNamesWhatWasSentAndNotRecorded) {
  candidate("AAA");
  const fs::path state = config.paths.state_path.parent_path();
  bool full = false;
  after_signal = [&](const TradeSignal&, long long) {
    if (full) return;
    full = true;
    fs::create_directories(state);
    fs::rename(state, scratch() / "state-before-the-disk-filled");
    fs::create_directory_symlink(scratch() / "unmounted" / "state", state);
  };

  const DecisionCycleResult result = run();

  ASSERT_TRUE(full);
  const auto sent = sent_orders();
  ASSERT_EQ(sent.size(), 1u);
  const auto* buy = placement(sent[0]);
  const auto stops = live_stops("AAA");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(result.sent_not_recorded,
            (std::vector<std::string>{fmt::format("AAA BUY {} (order {}, stop order {})",
                                                  buy->order.total_quantity->to_int64().value_or(0), buy->order_id,
                                                  stops[0].order_id)}));
  EXPECT_TRUE(said("and the fallback state save ALSO failed"));
}

// The rest of the entry fills a few looks into its follow-up, after the first stop went on.
TEST_F(E2EDecisionCycleDay, EntryPartlyFilledThenCompletedInItsWindowHasEveryShareUnderOneStop) {
  candidate("AAA");
  sim.set_auto_fill(false);
  long long buy = 0;
  std::int64_t qty = 0;
  int looks = 0;
  after_signal = [&](const TradeSignal& s, long long id) {
    if (s.side != OrderSide::BUY) return;
    buy = id;
    qty = s.quantity;
    await_sim_order(id);
    sim.fill(id, qty / 3, "100.05");
  };
  before_wait = [&](long long id) {
    if (id == buy && ++looks == 4) sim.fill(id, qty - qty / 3, "100.05");
  };

  run();

  ASSERT_GT(qty, 3);
  EXPECT_EQ(sim.order(buy)->status, "Filled");
  EXPECT_EQ(sim.position("DU111", "AAA"), qty);
  expect_one_stop_of_its_size("AAA");
  EXPECT_EQ(book().at("AAA").quantity, qty);
  EXPECT_EQ(events_of("partial_fill").size(), 1u);
  EXPECT_THAT(summary(), StartsWith("Decision cycle: 1 bought, 0 sold, 0 held; regime "));
}

// The investor keeps 100 AAA of his own and lists it as DoNotManage; it also passes every
// entry rule. The bot neither buys into it nor takes the shares over.
TEST_F(E2EDecisionCycleDay, DoNotManageNameTheInvestorHoldsIsNeverBoughtNorTakenOver) {
  candidate("AAA");
  candidate("BBB");
  sim.set_position("DU111", "AAA", 100, "90.00");
  test_support::write_text(data() / "config" / "DoNotManage.txt", "aaa\n");

  const DecisionCycleResult result = run();

  const SignalDecision* d = row(result, "AAA");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->action, "SKIP");
  EXPECT_THAT(d->reason, HasSubstr("DoNotManage"));
  EXPECT_EQ(index_of_sent("AAA", "BUY"), sim.received().size());
  EXPECT_EQ(sim.position("DU111", "AAA"), 100);
  EXPECT_FALSE(book().count("AAA"));
  EXPECT_TRUE(live_stops("AAA").empty());
  // The other candidate is bought as usual.
  EXPECT_EQ(row(result, "BBB")->action, "BUY");
  expect_one_stop_of_its_size("BBB");
}

TEST_F(E2EDecisionCycleDay, EntryThatNeverFillsIsCancelledAtTheWindowEndAndNeverSaved) {
  candidate("AAA");
  sim.set_auto_fill(false);

  run();

  const auto sent = sent_orders();
  ASSERT_EQ(sent.size(), 1u);
  const long long buy = placement(sent[0])->order_id;
  EXPECT_EQ(sim.order(buy)->status, "Cancelled");
  EXPECT_GE(clock.utc_now(), test_support::eastern(2026, 6, 4, 15, 59, 59));
  EXPECT_EQ(sim.position("DU111", "AAA"), 0);
  EXPECT_FALSE(book().count("AAA"));
  EXPECT_TRUE(live_stops("AAA").empty());
  EXPECT_THAT(summary(), HasSubstr("0 bought, 0 sold, 0 held (1 buy order(s) sent but not filled)"));
}

// The disk fills after the cycle's write probe: today's same-day mark cannot be written, so
// a re-run today would not know the entries went out. No BUY goes out, and one line says why.
TEST_F(E2EDecisionCycleDay, EntriesWhoseSameDayMarkCannotBeWrittenAreNotSent) {
  candidate("AAA");
  candidate("BBB");
  std::error_code ec;
  fs::remove_all(config.paths.log_dir, ec);
  fs::create_directories(config.paths.log_dir.parent_path());
  fs::create_directory_symlink(scratch() / "unmounted" / "logs", config.paths.log_dir);

  ::testing::internal::CaptureStderr();
  const DecisionCycleResult result = run();
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_TRUE(sent_orders().empty());
  for (const char* s : {"AAA", "BBB"}) {
    const SignalDecision* d = row(result, s);
    ASSERT_TRUE(d) << s;
    EXPECT_EQ(d->action, "SKIP") << s;
    EXPECT_THAT(d->reason, HasSubstr("today's same-day re-run mark could not be written")) << s;
  }
  const std::string line = "!!! ENTRIES NOT SENT: today's same-day re-run mark " +
                           _entries_committed_path(config, "2026-06-04").string() + " could not be written (";
  EXPECT_THAT(err, HasSubstr(line));
  EXPECT_EQ(err.find("!!! ENTRIES NOT SENT"), err.rfind("!!! ENTRIES NOT SENT")) << "said more than once";
  bool alerted = false;
  for (const auto& e : events_of("risk_alert"))
    if (e.message.starts_with("ENTRIES NOT SENT") && e.payload.value("alert_level", "") == "important") alerted = true;
  EXPECT_TRUE(alerted);
}

// A run killed right after its BUY went out left it resting; the re-run of the day (its
// same-day mark lost) must not buy the name again beside it. The other name is bought.
TEST_F(E2EDecisionCycleDay, ARerunSendsNoBuyBesideAnEarlierRunsBuyStillWorking) {
  candidate("AAA");
  candidate("BBB");
  const long long earlier = resting_bot_buy("AAA", 100);

  const DecisionCycleResult result = run();

  std::size_t aaa_buys = 0;
  for (const auto& r : sent_orders())
    if (placement(r)->contract.symbol == "AAA" && placement(r)->order.action == "BUY") ++aaa_buys;
  EXPECT_EQ(aaa_buys, 1u);
  EXPECT_EQ(sim.order(earlier)->status, "Submitted");
  EXPECT_TRUE(said("AAA: entry NOT submitted (the bot's BUY order " + std::to_string(earlier) + " of AAA is still "
                   "working"));
  EXPECT_FALSE(book().count("AAA"));
  EXPECT_EQ(row(result, "BBB")->action, "BUY");
  expect_one_stop_of_its_size("BBB");
}

// The stop cannot be proven gone, so no sell may go out beside it: the shares stay held,
// in the book as they were, under their one stop.
TEST_F(E2EDecisionCycleDay, ExitWhoseStopCancelIsNotConfirmedSendsNoSellAndKeepsItsStop) {
  const V13ManagedPosition exa = hold("EXA", 100, true);
  sim.set_cancel_outcome("PendingCancel", false);

  const DecisionCycleResult result = run();

  EXPECT_EQ(row(result, "EXA")->action, "SELL");
  EXPECT_TRUE(sent_orders().empty());
  EXPECT_EQ(sim.position("DU111", "EXA"), 100);
  const V13ManagedPosition rec = book().at("EXA");
  EXPECT_EQ(rec.quantity, 100);
  EXPECT_EQ(rec.stop_order_id, exa.stop_order_id);
  std::vector<tws_sim::SimOrder> working;
  for (const auto& o : sim.orders())
    if (o.contract.symbol == "EXA" && o.order.order_type == "STP" && o.status != "Cancelled") working.push_back(o);
  ASSERT_EQ(working.size(), 1u);
  EXPECT_EQ(std::to_string(working[0].order_id), exa.stop_order_id);
  EXPECT_EQ(working[0].order.total_quantity, Decimal(100));
  EXPECT_THAT(summary(), HasSubstr("0 bought, 0 sold, 1 held (1 approved order(s) not sent"));
}

TEST_F(E2EDecisionCycleDay, WhatIfRunSendsOnlyPreviewsAndWritesItsFiles) {
  const V13ManagedPosition exa = hold("EXA", 100, true);
  candidate("AAA");
  const std::size_t before = sim.received().size();

  run(false);

  const auto received = sim.received();
  std::size_t previews = 0;
  for (std::size_t i = before; i < received.size(); ++i) {
    EXPECT_EQ(cancelled_id(received[i]), 0) << "a cancel was sent";
    if (const auto* p = placement(received[i])) {
      EXPECT_TRUE(p->order.what_if) << p->contract.symbol << " " << p->order.action;
      ++previews;
    }
  }
  EXPECT_GE(previews, 2u);
  EXPECT_EQ(sim.position("DU111", "EXA"), 100);
  EXPECT_EQ(sim.position("DU111", "AAA"), 0);
  EXPECT_EQ(sim.order(std::stoll(exa.stop_order_id))->status, "Submitted");
  EXPECT_EQ(book().at("EXA").stop_order_id, exa.stop_order_id);
  EXPECT_FALSE(book().count("AAA"));
  EXPECT_TRUE(decision_already_ran_today(config, "2026-06-04").empty());

  const fs::path orders = only_file(config.paths.log_dir, "sivra_v1_4_orders_2026-06-04_");
  ASSERT_FALSE(orders.empty());
  const json rows = json::parse(test_support::read_text(orders));
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& r : rows) EXPECT_EQ(r["transmit"], false);
  EXPECT_FALSE(only_file(config.paths.log_dir, "sivra_v1_4_stop_checks_2026-06-04_").empty());
  EXPECT_FALSE(only_file(config.paths.report_dir, "sivra_v1_4_decisions_2026-06-04_").empty());
  const fs::path report = only_file(config.paths.report_dir, "sivra_v1_4_report_2026-06-04_");
  EXPECT_THAT(test_support::read_text(report), HasSubstr("WHAT-IF / DRY RUN"));
  EXPECT_THAT(summary(),
              StartsWith("Decision cycle: 0 bought, 0 sold, 1 held (what-if: 1 buy(s) and 1 sell(s) previewed, nothing "
                         "sent); regime "));
}

// ---- a cash-flow day

struct FlowDay {
  const char* name;
  int flow;  // money moved in (+) or out (-) between Thursday's cycle and Friday's
  const char* alert;
  const char* week_start;
};

std::ostream& operator<<(std::ostream& out, const FlowDay& f) { return out << f.name; }

class E2ECashFlowCycle : public CycleE2E, public ::testing::WithParamInterface<FlowDay> {};

// Thursday's cycle takes the governor's snapshot. On Friday morning the investor sells an
// unmanaged holding by hand (50 sh at 100.00, 1.00 commission: +4 999.00 of trade cash, in
// the day's executions) and moves money. Friday's cycle tells the transfer from the sale,
// moves the drawdown anchor by exactly the transfer, and so still buys: read as trading,
// a withdrawal of a fifth of the account would have stopped every entry.
TEST_P(E2ECashFlowCycle, TransferMovesTheGovernorsAnchorAndTheDayStillTrades) {
  const FlowDay& f = GetParam();
  run();
  ASSERT_EQ(load_risk_state(config.paths.risk_state_path, clock).flow_cash_snapshot, "100000");
  ASSERT_EQ(load_risk_state(config.paths.risk_state_path, clock).week_start_equity, "100000.00");

  const Date friday{date::year{2026}, date::month{6}, date::day{5}};
  at(friday, 10, 0);
  sim.set_position("DU111", "ZZZ", 50, "90.00");
  sim.fill(sim.add_manual_order("DU111", "ZZZ", "SELL", 50, "LMT", "99.95", "DAY"), 50, "100.00");
  ASSERT_EQ(sim.position("DU111", "ZZZ"), 0);
  at(friday);
  account(std::to_string(100000 + f.flow), std::to_string(100000 + 4999 + f.flow), "60000");
  candidate("AAA");
  events.clear();

  run();

  const V13RiskState stored = load_risk_state(config.paths.risk_state_path, clock);
  EXPECT_EQ(stored.week_start_equity, f.week_start);
  EXPECT_EQ(stored.flow_snapshot_date, "2026-06-05");
  std::vector<SentEvent> flow_alerts;
  for (const auto& e : events_of("risk_alert"))
    if (e.payload.is_object() && e.payload.contains("threshold")) flow_alerts.push_back(e);
  ASSERT_EQ(flow_alerts.size(), 1u);
  EXPECT_THAT(flow_alerts[0].message, HasSubstr(f.alert));
  EXPECT_TRUE(said("V1.4 risk mode normal"));
  const auto sent = sent_orders();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(placement(sent[0])->contract.symbol, "AAA");
  EXPECT_EQ(placement(sent[0])->order.action, "BUY");
}

INSTANTIATE_TEST_SUITE_P(
    Friday, E2ECashFlowCycle,
    ::testing::Values(FlowDay{"Deposit", 20000, "EXTERNAL CASH FLOW: DEPOSIT of 20000.00", "120000.00"},
                      FlowDay{"Withdrawal", -20000, "EXTERNAL CASH FLOW: WITHDRAWAL of 20000.00", "80000.00"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the decision files of one cycle

// The order log with what differs from run to run (ids the broker hands out, times)
// replaced by a mark, written in the log's own layout.
std::string masked_order_log(const std::string& text) {
  static const std::set<std::string> volatile_keys{"order_id", "perm_id", "stop_order_id", "exec_id", "time"};
  std::function<void(json&)> mask = [&](json& v) {
    if (v.is_array())
      for (auto& item : v) mask(item);
    if (!v.is_object()) return;
    for (auto& [key, value] : v.items()) {
      const bool blank = value.is_null() || (value.is_string() && value.get<std::string>().empty()) ||
                         (value.is_number() && value.get<double>() == 0);
      if (volatile_keys.count(key) && !blank)
        value = "<masked>";
      else
        mask(value);
    }
  };
  json log = parse_json(text);
  mask(log);
  return dump_json(log, JsonStyle{2, true, false});
}

std::string expected_file(const std::string& name) {
  return test_support::read_text(fs::path(ORVIK_TEST_DATA_DIR) / "decision_files" / name);
}

// A what-if day with one exit and one entry: nothing of it depends on fills or on timing.
TEST_F(E2EDecisionCycleDay, WhatIfDaysDecisionTableAndOrderLogAreTheExpectedOnes) {
  hold("EXA", 100, true);
  hold("HLD", 50);
  candidate("AAA");
  unzoned("NOZ");  // skipped with its reason

  run(false);

  // The data folder is a fresh temporary one: its path in the skip reason is marked.
  std::string table = test_support::read_text(only_file(config.paths.report_dir, "sivra_v1_4_decisions_2026-06-04_"));
  for (auto at = table.find(data().string()); at != std::string::npos; at = table.find(data().string()))
    table.replace(at, data().string().size(), "<data>");
  const std::string log = masked_order_log(test_support::read_text(only_file(config.paths.log_dir, "sivra_v1_4_orders_2026-06-04_")));
  EXPECT_EQ(table, expected_file("whatif_cycle_decisions.csv"));
  EXPECT_EQ(log, expected_file("whatif_cycle_orders.json"));
}

// ---- the open-risk cap and the load day

struct AdmissionDay {
  const char* name;
  bool load_day;
  std::vector<std::string> bought;
  std::vector<std::pair<std::string, std::string>> refused;  // symbol, start of its reason
};

std::ostream& operator<<(std::ostream& out, const AdmissionDay& d) { return out << d.name; }

class E2EAdmissionCycle : public CycleE2E, public ::testing::WithParamInterface<AdmissionDay> {};

// The held book risks 3 080.00 (110 sh 28.00 above their stop) of the 4 000.00 cap (4 % of
// 100 000); each candidate adds 149 sh 4.55 above its stop. On an ordinary day the first
// fits and the second does not. On a load day the cap is lifted and the Nasdaq-listed names
// load in watchlist order, while a name listed elsewhere is never loaded.
TEST_P(E2EAdmissionCycle, OpenRiskCapAndLoadDayAdmitAndRefuseThroughTheWholeCycle) {
  const AdmissionDay& d = GetParam();
  hold("HLD", 110, false, "98.00", "70.00");
  for (const char* s : {"AAA", "BBB", "NYS"}) candidate(s);
  test_support::write_text(week / "01_active_watchlist" / "paper_trade_watchlist_active_2026-06-01_STRICT.csv",
                           "ticker,exchange\nAAA,NASDAQ\nBBB,NASDAQ\nNYS,NYSE\n");
  if (d.load_day) {
    // QQQ first touches its +1 sigma anchored-VWAP line today.
    config.risk_rules.avwap_load_enabled = true;
    config.risk_rules.avwap_seasoning = kSeasoning;
    auto rows = anchored_rows(previous_trading_day(previous_trading_day(CYCLE_DAY)), 30);
    const double y = close_for_z(rows, "2026-06-03", 0.60);
    rows.push_back(qqq_row("2026-06-03", y, y, y, 1e6));
    write_regime_csv(config.paths.data_dir, rows);
    flat_day("QQQ", close_for_z(rows, "2026-06-04", 1.10));
  }

  const DecisionCycleResult result = run();

  if (!d.load_day) {
    EXPECT_TRUE(said("V1.4 open risk: 3080.00 of 4000.00"));
  }
  EXPECT_EQ(said("AVWAP LOAD DAY: QQQ closed"), d.load_day);
  std::set<std::string> sent;
  for (const auto& r : sent_orders()) {
    EXPECT_EQ(placement(r)->order.action, "BUY");
    sent.insert(placement(r)->contract.symbol);
  }
  EXPECT_EQ(sent, std::set<std::string>(d.bought.begin(), d.bought.end()));
  for (const auto& symbol : d.bought) {
    EXPECT_EQ(row(result, symbol)->action, "BUY") << symbol << ": " << row(result, symbol)->reason;
    EXPECT_GT(sim.position("DU111", symbol), 0) << symbol;
    ASSERT_TRUE(book().count(symbol)) << symbol;
    EXPECT_EQ(book().at(symbol).entry_path, d.load_day ? "avwap_load" : "") << symbol;
    EXPECT_EQ(live_stops(symbol).size(), 1u) << symbol;
  }
  for (const auto& [symbol, reason] : d.refused) {
    const SignalDecision* r = row(result, symbol);
    ASSERT_TRUE(r) << symbol;
    EXPECT_EQ(r->action, "SKIP") << symbol;
    EXPECT_THAT(r->reason, StartsWith(reason)) << symbol;
    EXPECT_FALSE(book().count(symbol)) << symbol;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Days, E2EAdmissionCycle,
    ::testing::Values(
        AdmissionDay{"Ordinary",
                     false,
                     {"AAA"},
                     {{"BBB", "open-risk cap (4.0% of equity, entry basis): projected book stop-risk"},
                      {"NYS", "open-risk cap (4.0% of equity, entry basis): projected book stop-risk"}}},
        AdmissionDay{"LoadDay", true, {"AAA", "BBB"}, {{"NYS", "AVWAP max-load: not Nasdaq-listed (exchange="}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvik::live::testing

#pragma once
// The first stage of the daily decision cycle: from the call to the risk verdict. It loads
// the watchlist, the book, the earnings calendar and the risk state, reads the account and
// its margin health at the broker, brings the book in line with the broker, builds the
// day's candles and market regime, announces the load day and the traffic light, runs the
// cash-flow pass and the risk governor, and hands every working value to the stages that
// decide, submit and report.
//
// Modes: a send cycle has the broker and `transmit`; a what-if cycle has the broker
// without it (or was downgraded because the order window was closed); an offline cycle has
// no broker, sizes on the configured equity and reads the book from its file.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "orvik_trader/broker/helpers.h"
#include "orvik_trader/broker/ibkr.h"
#include "orvik_trader/clock.h"
#include "orvik_trader/config.h"
#include "orvik_trader/live/market_calendar.h"
#include "orvik_trader/live/v1_4/book/reconcile.h"
#include "orvik_trader/live/v1_4/protection/broker_session.h"
#include "orvik_trader/live/v1_4/risk/avwap.h"
#include "orvik_trader/live/v1_4/state/records.h"
#include "orvik_trader/live/v1_4/state/state_files.h"
#include "orvik_trader/live/v1_4_v2/earnings_calendar.h"
#include "orvik_trader/status.h"

namespace orvik::live {

// Builds the cycle's gateway from the settings (not yet connected).
using CycleBrokerFactory = std::function<std::unique_ptr<broker::IBKRBroker>(const Settings& settings, Clock& clock)>;

struct DecisionCycleCall {
  V13Config config;
  bool use_ibkr = false;
  bool transmit = false;
  std::optional<Date> session_date;  // none: today's session from the candles
  std::optional<Settings> settings;  // none: from the settings file
  Status status;
  bool refresh_earnings = true;
  double earnings_stale_days = 3;
  bool block_unknown_earnings = true;
  bool earnings_entry_blackout = false;
  // Accepted and not used: the cycle builds no zones (its reconcile runs without one).
  ZoneBuildFn build_zone;
  // The gateway's maker; the real gateway on the cycle's clock when none.
  CycleBrokerFactory make_broker;
};

// The cycle's own gateway: disconnected, with the line "Disconnecting from IBKR.", when
// the holder goes (on every way out of the cycle, failures included) or is closed.
class CycleBroker : public BrokerSession {
 public:
  CycleBroker() = default;
  CycleBroker(std::unique_ptr<broker::IBKRBroker> broker, Status say)
      : BrokerSession(std::move(broker), std::move(say), "Disconnecting from IBKR.") {}
};

// The working values every stage of the cycle shares.
struct DecisionInputs {
  V13Config config;  // the cycle's copy: its limits carry the account's equity and exposure
  bool use_ibkr = false;
  bool transmit = false;
  std::optional<Date> session_date;
  bool block_unknown_earnings = true;
  bool earnings_entry_blackout = false;
  // Passes a line to the caller's status and logs it as a `decision` event.
  Status say;

  std::vector<std::string> watchlist;
  ManagedBook open_positions;  // held long at the broker (the file's book offline)
  ManagedBook starting_open_positions;
  std::set<std::string> short_symbols;
  // The investor's DoNotManage list (its own forms, "BRK-B"), and the longs the broker holds
  // that the book does not, keyed by that form: neither is ever bought into.
  std::set<std::string> do_not_manage;
  std::map<std::string, std::int64_t> held_outside_book;
  std::vector<std::string> symbols;  // watchlist, book, SPY and QQQ, sorted, distinct
  EarningsCalendar earnings_records;
  CycleBroker broker;
  std::optional<Settings> settings;  // the cycle broker's settings; none offline
  broker::AccountSnapshot account_snapshot;
  std::vector<AccountValue> account_summary_rows;
  std::optional<Decimal> net_liquidation, available_funds, buying_power, usd_to_cad;
  std::optional<Decimal> total_cash_value, gross_position_value;
  bool net_liq_known = true;
  std::string cycle_el_mode = "normal";
  std::optional<Decimal> cycle_excess_liquidity;
  Decimal cycle_el_consumed{0};
  bool excess_liquidity_block = false;
  bool excess_liquidity_caution = false;
  bool excess_liquidity_hard_derisk = false;
  bool excess_liquidity_emergency = false;
  std::vector<V13StopCheck> stop_checks;
  std::map<std::string, DailyCandle> candles;
  Date active_date{};
  MarketRegimeSnapshot market_regime;
  std::string same_day_rerun;
  AvwapLoadState load_day_state;
  V13RiskAssessment risk_assessment;
  V13RiskState risk_state;  // the governor's new state with today's equity mark
  std::vector<Decimal> prior_equity_marks;
  // What blocks every new entry this cycle, each naming its actual cause (the margin mode
  // and ratio, an unreadable NetLiquidation, a book over the position cap, a same-day
  // re-run, the governor's mode with its gates); empty when nothing does. The entry stage writes these as its skip reasons.
  std::vector<std::string> entry_block_reasons;
};

// The load day's announcement: said by this stage, e-mailed once a day by the entries.
std::string avwap_load_announcement(const AvwapLoadState& state);

// Runs the stage. Throws on a send cycle without the broker (before anything is read), a
// missing watchlist, an unreadable book, a failed connection, an unreadable account
// summary or positions, a missing SPY or QQQ candle, a regime or governor failure; the
// cycle's broker is then disconnected.
DecisionInputs gather_decision_inputs(const DecisionCycleCall& call, Clock& clock);

}  // namespace orvik::live

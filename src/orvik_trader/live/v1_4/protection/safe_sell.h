#pragma once
// The one protocol every regular-hours bot sell goes through, and the regular-hours stop
// failsafe built on it.
//
// Invariants:
//   1. Nothing is sold while an older unfilled exit SELL of the symbol, one of its stops or
//      an order of its re-cancel queue is not confirmed gone: the preparation cancels them
//      first, with confirmation, and defers the sell on any doubt (a stop it could not
//      confirm is queued for re-cancel). An open-order list that did not complete is such
//      a doubt: the sell is deferred before anything is cancelled.
//   2. The quantity sold is the live quantity re-read after the cancels, never the record's,
//      less what is not the bot's to sell (a DoNotManage name's shares beyond the record, the
//      shares under a stop typed in TWS); the sale is confirmed in the bot's own shares.
//   3. The failsafe acts only on a breach confirmed over enough samples and seconds while
//      the broker still holds the whole managed position; every action needs a fresh
//      confirmation, and the alert-only mode mails once per breach episode.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvik_trader/broker/ibkr.h"
#include "orvik_trader/clock.h"
#include "orvik_trader/config.h"
#include "orvik_trader/decimal.h"
#include "orvik_trader/live/v1_4/book/fill_followup.h"
#include "orvik_trader/live/v1_4/protection/eth_exit.h"
#include "orvik_trader/live/v1_4/state/records.h"
#include "orvik_trader/status.h"

namespace orvik::live {

// The start of the defer reason when the live quantity could not be read after the stops
// were cancelled; the stop safety check marks the stop cancelled on it.
inline constexpr std::string_view _SAFE_SELL_QTY_UNREADABLE = "qty re-read failed";
// The defer reason when the open-order list did not complete: nothing was cancelled.
inline constexpr std::string_view SAFE_SELL_LISTING_INCOMPLETE =
    "open-order list did not complete; an older SELL order cannot be ruled out";

// Symbols already reported as possible splits by the monitors (process memory); the split
// adjustment forgets a symbol once it rescaled it.
bool split_suspect_alerted(std::string_view symbol);
void mark_split_suspect_alerted(std::string_view symbol);
void forget_split_suspect(std::string_view symbol);
// Tests: forget the stale-exit, split-suspect and alert-only episode memories.
void reset_safe_sell_memory_for_tests();

// Ids of live non-stop SELL orders of the symbol (an order a complete listing no longer
// shows has ended). With `own_prefix`, a row with a reference counts only when it begins
// with "<prefix>:". Empty on any failure.
std::vector<long long> _resting_bot_sell_ids(broker::IBKRBroker& broker, std::string_view symbol,
                                             std::string_view own_prefix = "");

// The recorded stop id (as stored) first, then every other live SELL stop of the symbol.
std::vector<std::string> _failsafe_stop_order_ids(broker::IBKRBroker& broker, const V13ManagedPosition& position,
                                                  std::string_view symbol);

struct SafeSellOptions {
  std::string context;
  int cancel_confirm_retries = 0;
  double cancel_retry_pause = 3.0;
  std::optional<SysTime> retry_deadline;
  bool verify_absence = false;
};

struct SafeSell {
  std::int64_t shares = 0;
  std::optional<std::string> defer_reason;
  // Shares the broker holds beyond the bot's record (a DoNotManage name's investor shares):
  // never sold, never counted in the sale's confirmation or its follow-up.
  std::int64_t beside = 0;
  // The bot's own shares under a stop typed in TWS, which the API cannot cancel: not sold
  // now (the investor has been told to cancel that stop in TWS), still the bot's record.
  std::int64_t hand_kept = 0;
  bool operator==(const SafeSell&) const = default;
};
// Sell exactly `shares` only when there is no defer reason and shares are above 0;
// (0, none) means nothing is held any more. A stop typed in TWS is never sent a cancel:
// only the shares no such stop covers are sold, after the bot's own stop beside it is
// cancelled, and the covered ones are an important alert naming the change to make in TWS
// (a sale they would be all of is deferred).
SafeSell _prepare_safe_sell(broker::IBKRBroker& broker, const V13Config& config, const std::string& symbol,
                            const V13ManagedPosition& position, const Status& say, const SafeSellOptions& options,
                            Clock& clock);

// The position report corrected to the live quantity re-read after a cancel; `beside`: the
// prepared sale's shares that are not the bot's, left out of the live quantity.
PositionReport _post_cancel_position_report(broker::IBKRBroker& broker, const std::string& symbol,
                                            const PositionReport& report, const Status& say,
                                            std::string_view context, std::int64_t beside = 0);

// Waits for the broker to show a prepared sale of `shares`, judged and reported in the
// bot's own shares: the record (`shares` plus what a stop typed in TWS keeps) at the start,
// the investor's shares beside it never counted as still to sell or as the bot's remainder.
broker::PositionTarget _wait_for_bot_sale(broker::IBKRBroker& broker, const std::string& symbol,
                                          const SafeSell& prep, std::int64_t shares, double timeout_seconds,
                                          const Status& say);

// Applies a finished bot sell to the state file (any extended-hours guard is cleared).
void _reconcile_failsafe_state(const V13Config& config, broker::IBKRBroker& broker, const std::string& symbol,
                               const V13ManagedPosition& position, std::int64_t prior_qty, std::int64_t remaining,
                               const Settings* settings, const Status& say, Clock& clock);

BreachVerdict evaluate_rth_failsafe_trigger(const broker::Quote& quote, const Decimal& stop_price,
                                            const V13RiskRules& rules, const std::optional<BreachRecord>& breach,
                                            double now_monotonic);

std::string execute_rth_failsafe_exit(broker::IBKRBroker& broker, const V13Config& config, const std::string& symbol,
                                      const V13ManagedPosition& position, std::int64_t qty, const Settings* settings,
                                      const Status& say, Clock& clock);

// One failsafe sample over the managed book; `breach_state` is the caller's, kept between
// passes. Lines go to `status` only.
void rth_stop_failsafe_pass(broker::IBKRBroker& broker, const V13Config& config, bool transmit,
                            const Settings* settings, const Status& status,
                            std::map<std::string, BreachRecord>& breach_state, Clock& clock);

}  // namespace orvik::live

#pragma once
// The pending-cancel queue (orphan-order guard): every order whose cancel the broker did not
// confirm is kept in risk_state.json's pending_stop_cancels and re-cancelled on each drain
// until the broker confirms it gone, without ever cancelling the protective stop a position
// still relies on.
//
// Invariants:
//   1. Queueing never interrupts its caller; a queue that cannot be written costs one
//      important alert naming the order to cancel by hand.
//   2. No queued order is cancelled while the managed-position file cannot be read, nor
//      while it is set aside and not yet rebuilt from the broker.
//   3. An entry leaves only when its order is confirmed gone (and, for an extended-hours
//      exit child, its guard released) or when it names the position's own stop of record.
//   4. The queue is changed under the risk-state file's lock and re-read before saving, so
//      entries added meanwhile (by this process or another) are never lost.
#include <string>
#include <string_view>
#include <vector>

#include "orvik_trader/broker/ibkr.h"
#include "orvik_trader/clock.h"
#include "orvik_trader/config.h"
#include "orvik_trader/json_io.h"
#include "orvik_trader/live/v1_4/state/records.h"
#include "orvik_trader/status.h"

namespace orvik::live {

// Kinds of queued orders.
inline constexpr std::string_view CANCEL_KIND_STOP = "stop";
inline constexpr std::string_view CANCEL_KIND_EXIT_STOP = "exit_stop";
inline constexpr std::string_view CANCEL_KIND_ETH_CHILD = "eth_child_exit";

// Adds {symbol, stop_order_id, attempts 0, kind} unless the id is queued already; a non-whole
// id is ignored. Never throws.
void _record_pending_cancel(const V13Config& config, Clock& clock, std::string_view symbol, const json& stop_order_id,
                            const Status& say, std::string_view kind = CANCEL_KIND_STOP) noexcept;

// Drains the queue once; returns the number of entries left. A risk state that cannot be
// read or saved ends the drain with that failure.
std::size_t _process_pending_cancels(const V13Config& config, broker::IBKRBroker& broker, const Status& say,
                                     const Settings* settings, Clock& clock);

// Before a new position's first stop: cancels, with confirmation, every leftover stop of the
// symbol still queued (kinds "stop" and "exit_stop"; not the book's stop of record) and
// takes those confirmed gone off the queue. Returns their ids; those whose cancel is still
// unconfirmed stay queued, so the placement keeps treating them as able to sell. Cancels
// nothing while the book cannot be read. Never throws.
std::vector<long long> _cancel_queued_leftover_stops(const V13Config& config, broker::IBKRBroker& broker,
                                                     std::string_view symbol, const Status& say,
                                                     Clock& clock) noexcept;

// Settles a position whose extended-hours exit child is confirmed gone; false when it must
// be retried (the entry stays queued).
bool _release_eth_exit_guard(const V13Config& config, broker::IBKRBroker& broker, const Settings* settings,
                             const std::string& symbol, const Status& say, Clock& clock);

}  // namespace orvik::live

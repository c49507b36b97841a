#pragma once
// The reconcile's transmitting stop resize for a managed position whose share count changed
// at the broker outside the engine.
//
// Besides the plain cancel-then-place resize it keeps two promises:
//   - A share count that moved the way a split moves it (2 for 1, 1 for 10, ...) carries a
//     stop level from before the move. When the broker's own stop already shows the rescaled
//     level for the new count, that stop and its level are taken (the stop is linked, never
//     cancelled). Otherwise the old level is checked against the latest price: a level at or
//     above the market would sell at once, so the rescaled level is used when it sits below
//     the market, and with no price or no sound level the old stop is left alone and flagged
//     for the stop check, which has the day's prices.
//   - The resize never leaves fewer shares protected than before: it does not cancel when
//     another working SELL would refuse the new stop, and when only an incomplete open-order
//     listing refuses it after the old stop is proven gone, the old stop goes back for the
//     shares held.
#include <string>

#include "orvik_trader/broker/ibkr.h"
#include "orvik_trader/clock.h"
#include "orvik_trader/live/v1_4/book/reconcile.h"
#include "orvik_trader/live/v1_4/state/records.h"
#include "orvik_trader/status.h"

namespace orvik::live {

// `pos` already carries the broker's quantity (`d.broker_quantity`); the result is what the
// book stores for the symbol.
V13ManagedPosition _resize_stop_after_quantity_change(const V13Config& config, broker::IBKRBroker& broker,
                                                      const ReconcileDiff& d, V13ManagedPosition pos,
                                                      const Status& say, Clock& clock);

}  // namespace orvik::live

#pragma once
// The nightly check that every managed position goes into the next session under its
// resting GTC stop: positions the broker no longer holds leave the book (their orphaned stop
// cancelled), a position without a recorded stop is linked to its one live broker stop or
// repaired, and a recorded stop is read back and repaired when it filled, ended, is wrongly
// sized or cannot be confirmed live.
//
// Invariants:
//   1. A position leaves the book only when the broker's positions read lacks it and the
//      confirming reads a moment later (the reconciliation's) are complete and lack it too;
//      otherwise it is kept and reported.
//   2. Without `transmit` nothing is cancelled or placed; the book is still saved (gone
//      positions dropped, broker stops linked).
//   3. Two or more live broker stops without a recorded one are never chosen between.
//   4. After a link or a repair the book is saved at once, so a later failure cannot lose
//      the new stop id; the final save's failure reaches the caller.
#include <optional>
#include <vector>

#include "orvik_trader/broker/ibkr.h"
#include "orvik_trader/clock.h"
#include "orvik_trader/config.h"
#include "orvik_trader/live/v1_4/state/records.h"
#include "orvik_trader/status.h"

namespace orvik::live {

struct StopVerifyOptions {
  bool use_ibkr = true;
  std::optional<Settings> settings;  // none: read from the settings file
  Status status;
  bool transmit = false;
  Clock* clock = nullptr;  // the real clock when none
  // A connected session to use in place of an own one (left open on return).
  broker::IBKRBroker* broker = nullptr;
};

// The check rows, one or two per managed position. A failed connection, a failed positions
// read or a failed final save reaches the caller (after the own session is closed).
std::vector<V13StopCheck> verify_v13_stops_after_close(const V13Config& config, const StopVerifyOptions& options = {});

}  // namespace orvik::live

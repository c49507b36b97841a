#pragma once
// The extended-hours stop monitor: a synthetic stop for the hours in which the resting GTC
// stops cannot trigger (before the open, and from the close into the evening). One call
// watches one window: it samples every managed position's live quote, and a confirmed breach
// of the structural stop gives one alert and, in the "controlled" and "emergency" modes with
// orders transmitted, the controlled exit in small outside-hours children.
//
// Invariants:
//   1. No order ever follows an unusable quote; the GTC stop stays the protection and takes
//      over at the open.
//   2. A position whose exit guard is set (a child may still work, or extended-hours routing
//      was rejected) gets no further exit attempt until the guard is lifted.
//   3. A failure inside a sample is reported and the window goes on; only a failure to open
//      the monitor's own connection reaches the caller.
//   4. Each alert is given once per episode: the memories live as long as the process,
//      across windows and days.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "orvik_trader/broker/ibkr.h"
#include "orvik_trader/clock.h"
#include "orvik_trader/config.h"
#include "orvik_trader/live/v1_4/state/records.h"
#include "orvik_trader/status.h"

namespace orvik::live {

// No sampling of overnight quotes before this Eastern time of day.
inline constexpr std::chrono::minutes ETH_EARLIEST_START{4 * 60};
// Reconnects of a stuck session before the investor is told, and the least spacing of the
// later ones in failed samples.
inline constexpr int ETH_QUIET_RECONNECTS = 3;
inline constexpr int ETH_MIN_RECONNECT_SPACING = 6;

// Builds the monitor's own gateway from the settings (not yet connected).
using EthBrokerFactory = std::function<std::unique_ptr<broker::IBKRBroker>(const Settings& settings, Clock& clock)>;

struct EthMonitorCall {
  bool use_ibkr = false;
  bool transmit = false;
  std::optional<Settings> settings;  // none: from the settings file when a connection is opened
  Status status;
  // "H:MM" Eastern: the window's end; none for one pass.
  std::optional<std::string> until_time;
  // A connected gateway the caller keeps open; none to open (and close) an own one.
  broker::IBKRBroker* broker = nullptr;
  // The own gateway's maker; the real gateway on the monitor's clock when none.
  EthBrokerFactory make_broker;
};

// Runs one window. Fails only when its own connection cannot be opened, or on a malformed
// end time.
void run_eth_stop_monitor_v1_4(const V13Config& config, const EthMonitorCall& call, Clock& clock);

// Tests: forget the unusable-quote, breach and failed-exit alert memories.
void reset_eth_monitor_memory_for_tests();

}  // namespace orvik::live

#pragma once
// The investor's close-everything command: cancels the bot's resting BUY orders, brings the
// book in line with the broker and market-sells every managed position through the
// safe-sell protocol. Market orders go out only in regular hours of a trading day.
//
// Invariants:
//   1. Outside regular hours, and in what-if mode, the broker is not touched.
//   2. The result says `executed` only when every sellable managed position was sold in
//      full (or none was sellable); a position deferred, failed or partly filled leaves it
//      false with a note naming what is still held, so the request stays armed.
//   3. Positions the bot does not manage are listed, never sold.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvik_trader/broker/ibkr.h"
#include "orvik_trader/clock.h"
#include "orvik_trader/config.h"
#include "orvik_trader/json_io.h"
#include "orvik_trader/live/v1_4/state/records.h"
#include "orvik_trader/status.h"

namespace orvik::live {

inline constexpr std::string_view FLATTEN_DEFAULT_CONTEXT = "user FLATTEN";
inline constexpr double FLATTEN_SELL_REPORT_WAIT_S = 30.0;

struct FlattenExecutable {
  bool may_run = false;
  std::string reason;  // "" when it may
  bool operator==(const FlattenExecutable&) const = default;
};
FlattenExecutable flatten_is_executable_now(const EasternTime& now);
FlattenExecutable flatten_is_executable_now(Clock& clock);

struct FlattenResult {
  bool executed = false;
  std::vector<std::string> sold;            // "<symbol> <filled>/<live>"
  std::vector<std::string> closed_already;  // symbols
  std::vector<std::string> deferred;        // "<symbol> (<why>)"
  std::vector<std::string> failed;          // "<symbol> (<error>)"
  std::vector<std::string> unmanaged;       // "<symbol> <quantity> sh"
  std::int64_t buys_cancelled = 0;
  std::string note;
  // The mapping the runner stores as the request's last result.
  json to_json() const;
};

// What was sold, already flat, deferred and failed, in one line.
std::string flatten_outcome_text(const FlattenResult& result);

struct FlattenOptions {
  std::optional<Settings> settings;  // none: read from the settings file
  bool transmit = false;
  Status say;
  broker::IBKRBroker* broker = nullptr;  // none: an own session is opened and closed
  std::string context = std::string(FLATTEN_DEFAULT_CONTEXT);
  Clock* clock = nullptr;  // the real clock when none
};

// A failure to connect an own session reaches the caller (the request stays armed).
FlattenResult flatten_all_positions_v1_4(const V13Config& config, const FlattenOptions& options = {});

}  // namespace orvik::live

#include "orvik_trader/live/v1_4/protection/no_stop_alerts.h"

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "orvik_trader/live/v1_4/protection/stops_confirmed.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "orvik_trader/symbols.h"
#include "orvik_trader/text.h"

namespace orvik::live {

namespace {

struct Memory {
  std::mutex mutex;
  std::map<std::string, double> no_stop_alerted;  // upper-case symbol -> monotonic time
  std::optional<double> early_due;
  std::map<std::string, double> early_granted;
};

Memory& memory() {
  static Memory m;
  return m;
}

}  // namespace

void _alert_no_stop(const V13Config& config, Clock& clock, std::string_view symbol_in, std::string_view detail,
                    std::string_view context, std::optional<std::int64_t> held,
                    std::optional<Decimal> stop_price) noexcept {
  try {
    const std::string symbol = normalize_symbol(symbol_in);
    const double now = clock.monotonic();
    {
      std::lock_guard lock(memory().mutex);
      auto it = memory().no_stop_alerted.find(symbol);
      if (it != memory().no_stop_alerted.end() && now - it->second < NO_STOP_REMINDER_SECONDS) return;
      memory().no_stop_alerted[symbol] = now;
    }
    std::string manual;
    if (held && *held != 0 && stop_price && !stop_price->is_zero()) {
      manual = fmt::format(
          " If TWS shows NO working SELL order for {0}, place one yourself: SELL {1} {0} STP {2} GTC.", symbol,
          *held, stop_price->to_string());
    }
    // The cause the investor can act on: an order seen working, a cancel not yet proven, or
    // a listing from IBKR that did not complete (nothing to cancel in TWS then).
    const bool unlisted = detail.find(SELL_COVER_UNKNOWN) != std::string_view::npos &&
                          detail.find("did not complete") != std::string_view::npos;
    const bool unproven = !unlisted && detail.find(SELL_COVER_UNKNOWN) != std::string_view::npos;
    std::string message;
    std::string subject;
    if (unlisted) {
      message = fmt::format(
          "NO NEW STOP for {0} ({1}): {2}. Without the full list the bot cannot rule out another SELL order on {0}, "
          "and a stop beside one could sell the same shares twice, so it placed none; {0} has no protective stop "
          "of its own until a listing completes. ACTION: check TWS is fully started and connected (its API "
          "settings and messages), and look in TWS for any SELL order on {0}; the bot places the stop as soon as "
          "IBKR's open-order list comes through whole.{3}",
          symbol, context, detail, manual);
      subject = fmt::format("NO STOP: {} -- IBKR's open-order list did not complete", symbol);
    } else {
      message = fmt::format(
          "NO NEW STOP for {0} ({1}): {2}. A stop on top of that order could sell the same shares twice and leave "
          "the account SHORT, so the bot placed none. Until that order fills or is cancelled, {0} has no protective "
          "stop of its own. ACTION: in TWS, cancel any SELL order on {0} that should not be working; the bot places "
          "the stop as soon as nothing else can sell those shares.{3}",
          symbol, context, detail, manual);
      subject = unproven ? fmt::format("NO STOP: {} -- an old order's cancel is not confirmed yet", symbol)
                         : fmt::format("NO STOP: {} -- another sell order is in the way", symbol);
    }
    emit_event(config, clock, "risk_alert", message,
               json{{"symbol", symbol}, {"alert_level", "important"}, {"alert_subject", subject}});
  } catch (...) {
  }
}

bool _no_stop_episode_active(std::string_view symbol, Clock& clock, double window) noexcept {
  try {
    const double now = clock.monotonic();
    std::lock_guard lock(memory().mutex);
    auto it = memory().no_stop_alerted.find(normalize_symbol(symbol));
    return it != memory().no_stop_alerted.end() && now - it->second < window;
  } catch (...) {
    return false;
  }
}

void _no_stop_cleared(const V13Config& config, Clock& clock, std::string_view symbol_in) noexcept {
  try {
    const std::string symbol = normalize_symbol(symbol_in);
    {
      std::lock_guard lock(memory().mutex);
      if (memory().no_stop_alerted.erase(symbol) == 0) return;
    }
    emit_event(config, clock, "risk_alert", symbol + ": protective stop in place again.",
               json{{"symbol", symbol}, {"alert_level", "detail"}});
  } catch (...) {
  }
}

void request_early_stop_check(Clock& clock, std::string_view symbol_in, double delay_s) noexcept {
  try {
    const std::string symbol = normalize_symbol(symbol_in);
    const double now = clock.monotonic();
    std::lock_guard lock(memory().mutex);
    if (!symbol.empty()) {
      auto it = memory().early_granted.find(symbol);
      if (it != memory().early_granted.end() && now - it->second < EARLY_STOP_CHECK_MIN_GAP_S) return;
      memory().early_granted[symbol] = now;
    }
    const double due = now + delay_s;
    if (!memory().early_due || due < *memory().early_due) memory().early_due = due;
  } catch (...) {
  }
}

bool consume_early_stop_check(Clock& clock) noexcept {
  try {
    const double now = clock.monotonic();
    std::lock_guard lock(memory().mutex);
    if (!memory().early_due || now < *memory().early_due) return false;
    memory().early_due.reset();
    return true;
  } catch (...) {
    return false;
  }
}

std::optional<double> early_stop_check_due() noexcept {
  std::lock_guard lock(memory().mutex);
  return memory().early_due;
}

void reset_no_stop_memory_for_tests() noexcept {
  std::lock_guard lock(memory().mutex);
  memory().no_stop_alerted.clear();
  memory().early_granted.clear();
  memory().early_due.reset();
}

}  // namespace orvik::live

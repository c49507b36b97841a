/*
 * Asks the broker for a quote of the first held symbol and turns the answer into at most one alert
 * and one all-clear. The finding lives in process-wide memory behind a mutex: the Eastern day it
 * was made and whether the alert is out. That pair decides whether a later call returns at once,
 * probes silently, or reports that data is back. A restart of the process forgets both, so a
 * standing outage is then told again.
 */
#include "orvik_trader/app/runner/live_quote_probe.h"

#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "orvik_trader/live/v1_4/state/events.h"
#include "orvik_trader/live/v1_4/state/state_files.h"

namespace orvik::app::runner {

namespace {

struct ProbeMemory {
  std::mutex mutex;
  std::string day;       // Eastern date of the last probe's finding
  bool alerted = false;  // the no-live-data alert is out
};
ProbeMemory& memory() {
  static ProbeMemory m;
  return m;
}

void note(const std::string& day, bool alerted) {
  ProbeMemory& m = memory();
  std::lock_guard<std::mutex> lock(m.mutex);
  m.day = day;
  m.alerted = alerted;
}

bool live_quote(const std::optional<broker::Quote>& quote) {
  // A delayed quote fails whatever its prices. Otherwise one positive price is enough: a bid of 0
  // with a last of 101.50 is live, while a bid of 0 without a last is not.
  if (!quote || quote->delayed) return false;
  return quote->bid > Decimal(0) || (quote->last && *quote->last > Decimal(0));
}

}  // namespace

void _probe_live_quotes_once(const RunnerOptions& /*options*/, const live::V13Config& config,
                             broker::IBKRBroker& broker, const Status& status, Clock& clock) {
  try {
    const std::string today = iso_date(eastern_date(clock.utc_now()));
    bool alerted = false;
    {
      // The lock covers just this read. The mutex is not recursive and note() takes it again, and
      // the quote request below can wait for seconds.
      ProbeMemory& m = memory();
      std::lock_guard<std::mutex> lock(m.mutex);
      // The day alone does not end the probing: with the alert out the call goes on, so that
      // recovery can be noticed.
      if (m.day == today && !m.alerted) return;
      alerted = m.alerted;
    }
    const live::ManagedBook book = live::load_v13_state(config.paths.state_path, clock, live::state_alert_for(config, clock));
    if (book.empty()) {
      // Nothing held: nothing for the failsafe to act on today.
      note(today, false);
      return;
    }
    const std::string& symbol = book.begin()->first;  // the book is ordered by symbol
    const std::optional<broker::Quote> quote = broker.get_quote(symbol, LIVE_QUOTE_PROBE_TIMEOUT_S, true);
    if (live_quote(quote)) {
      if (alerted) {
        live::emit_event(config, clock, "risk_alert",
                         "Live market data from IBKR is back \xe2\x80\x94 the fast stop failsafe and the extended-hours "
                         "stop monitor are working again.",
                         json{{"alert_level", "detail"}});
      }
      note(today, false);
      return;
    }
    if (alerted) return;  // said once; the next call probes again
    // Noted before the status line and the event go out, so a failure in either is not followed by
    // a second alert at the next call.
    note(today, true);
    const std::string what = quote && quote->delayed ? "DELAYED" : "NO";
    say(status, fmt::format("V1.4 market-data probe ({}): {} live quotes \xe2\x80\x94 failsafe/ETH monitor cannot act on "
                            "prices.",
                            symbol, what));
    live::emit_event(
        config, clock, "risk_alert",
        fmt::format(
            "IBKR is giving this bot {} live market data (checked on {}). Your positions are still protected by their "
            "regular-hours stop orders at IBKR, but the bot's extra protection \xe2\x80\x94 the 10-second stop failsafe "
            "and the extended-hours stop monitor \xe2\x80\x94 cannot work without live quotes. WHAT TO DO: in IBKR "
            "Client Portal make sure a US real-time market-data subscription (e.g. 'US Securities Snapshot and Futures "
            "Value Bundle' or 'NASDAQ/NYSE Network') is active for this account, and that you are logged into TWS with "
            "the same user; then restart TWS. Paper accounts: enable 'share real-time market data' in Client Portal.",
            what, symbol),
        json{{"alert_level", "important"}});
  } catch (const std::exception& e) {
    say(status, fmt::format("V1.4 market-data probe skipped ({}).", e.what()));
  } catch (...) {
    say(status, "V1.4 market-data probe skipped (unknown failure).");
  }
}

void reset_live_quote_probe_for_tests() { note("", false); }

}  // namespace orvik::app::runner

#include "orvik_trader/live/v1_4/sessions/eth_stop_monitor.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "orvik_trader/broker/helpers.h"
#include "orvik_trader/decimal.h"
#include "orvik_trader/error.h"
#include "orvik_trader/interrupt.h"
#include "orvik_trader/paths.h"
#include "orvik_trader/live/v1_4/book/reconcile.h"
#include "orvik_trader/live/v1_4/cycle/cash_flow_pass.h"
#include "orvik_trader/live/v1_4/protection/eth_exit.h"
#include "orvik_trader/live/v1_4/protection/pending_cancels.h"
#include "orvik_trader/live/v1_4/protection/safe_sell.h"
#include "orvik_trader/live/v1_4/protection/splits.h"
#include "orvik_trader/live/v1_4/sessions/wakeup_plan.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "orvik_trader/live/v1_4/state/numbers.h"
#include "orvik_trader/live/v1_4/state/risk_state.h"
#include "orvik_trader/live/v1_4/state/state_files.h"
#include "orvik_trader/live/v1_4_v2/eastern_clock.h"

namespace orvik::live {

namespace {

// Process memory: one alert per episode, across windows and days.
std::set<std::string> g_unusable_alerted;
std::set<std::string> g_breach_alerted;
std::set<std::string> g_exit_failed_alerted;

bool positive(const Decimal& d) { return d.is_finite() && d > Decimal(0); }

std::string hhmm(std::chrono::minutes m) { return fmt::format("{:02d}:{:02d}", m.count() / 60, m.count() % 60); }

std::chrono::minutes minute_of_day(const EasternTime& t) {
  const auto local = t.get_local_time();
  return std::chrono::floor<std::chrono::minutes>(local - date::floor<date::days>(local));
}

std::unique_ptr<broker::IBKRBroker> default_broker(const Settings& settings, Clock& clock) {
  broker::IBKRBrokerOptions options;
  options.clock = &clock;
  return std::make_unique<broker::IBKRBroker>(settings, options);
}

// One window's run: what lives for the call.
class Window {
 public:
  Window(const V13Config& config, const EthMonitorCall& call, Clock& clock, broker::IBKRBroker& broker,
         const Settings* settings, bool own, Status say, Status report)
      : config_(config),
        rules_(config.risk_rules),
        call_(call),
        clock_(clock),
        broker_(broker),
        settings_(settings),
        own_(own),
        say_(std::move(say)),
        report_(std::move(report)) {}

  // One sample over the managed book.
  void sample() {
    const double status_interval = std::max<double>(60.0, static_cast<double>(rules_.hard_stop_check_minutes) * 60.0);
    const double now = clock_.monotonic();
    if (!last_status_ || now - *last_status_ >= status_interval) {
      _emit_account_status_display(config_, broker_, say_, clock_);
      last_status_ = now;
    }
    if (call_.transmit) {
      try {
        _process_pending_cancels(config_, broker_, say_, settings_, clock_);
      } catch (const std::exception& e) {
        orvik::say(say_, fmt::format("ETH monitor: pending-cancel drain failed ({}); will retry next sample.", describe(e)));
      }
    }
    ManagedBook book;
    try {
      book = load_v13_state(config_.paths.state_path, clock_, state_alert_for(config_, clock_));
    } catch (const std::exception& e) {
      orvik::say(say_, fmt::format("ETH monitor: managed-position state unreadable ({}); skipping this sample and "
                                   "retrying \xe2\x80\x94 positions have NO extended-hours cover until it is readable.",
                                   describe(e)));
      return;
    }
    std::optional<broker::PositionMap> held;
    if (!book.empty()) held = read_positions(book);
    if (held) {
      for (auto* memory : {&g_unusable_alerted, &g_breach_alerted, &g_exit_failed_alerted}) {
        for (auto it = memory->begin(); it != memory->end();) {
          if (held->count(*it)) ++it;
          else it = memory->erase(it);
        }
      }
      for (const auto& [symbol, position] : book) {
        try {
          watch(symbol, position, *held);
        } catch (const std::exception& e) {
          // Whatever failed for this symbol, the others still get their sample.
          breach_.erase(symbol);
          orvik::say(say_, fmt::format("ETH monitor {}: sample failed ({}); GTC stop remains the protection.", symbol,
                                       describe(e)));
        }
      }
    }
  }

 private:
  // The broker's long positions, or none when they cannot be read this sample.
  std::optional<broker::PositionMap> read_positions(const ManagedBook& book) {
    try {
      const std::vector<PositionSnapshot> rows = broker::stock_positions(broker_.positions());
      _flag_unexpected_shorts(config_, clock_, rows, "extended-hours monitor", &book);
      broker::PositionMap map = broker::ibkr_position_map(rows);
      if (failures_ > 0) {
        orvik::say(report_, fmt::format("ETH monitor: broker positions readable again after {} failed sample(s).",
                                        failures_));
      }
      failures_ = 0;
      stuck_alerted_ = false;
      return map;
    } catch (const std::exception& e) {
      ++failures_;
      const std::string error = describe(e);
      const int spacing =
          std::max(ETH_MIN_RECONNECT_SPACING,
                   static_cast<int>(std::ceil(180.0 / static_cast<double>(sample_seconds(rules_)))));
      if (own_ && (failures_ <= ETH_QUIET_RECONNECTS || failures_ % spacing == 0)) {
        try {
          broker_.disconnect();
        } catch (...) {
        }
        try {
          broker::connect_ibkr_or_raise(broker_, *settings_, report_, "V1.4 ETH monitor reconnect");
          orvik::say(report_, fmt::format("ETH monitor: positions fetch failed ({}); quietly reconnected the broker "
                                          "(after {} failed sample(s)).",
                                          error, failures_));
        } catch (const std::exception& re) {
          orvik::say(report_, fmt::format("ETH monitor: positions fetch failed ({}); quiet reconnect attempt failed "
                                          "({}).",
                                          error, describe(re)));
        }
      } else {
        orvik::say(report_, fmt::format("ETH monitor: broker positions fetch failed ({}); GTC stops remain the "
                                        "protection.",
                                        error));
      }
      if (failures_ > ETH_QUIET_RECONNECTS && !stuck_alerted_) {
        stuck_alerted_ = true;
        emit_event(config_, clock_, "risk_alert",
                   fmt::format("ETH monitor: still cannot read positions from IBKR after {} automatic reconnect "
                               "attempt(s) ({}). The TWS / IB Gateway API connection looks stuck (commonly after TWS's "
                               "scheduled daily restart). Your GTC stops still protect every position, but the synthetic "
                               "ETH stop is paused. ACTION: restart the trading bot AND the TWS / IB Gateway portal to "
                               "restore the connection.",
                               ETH_QUIET_RECONNECTS, error),
                   json{{"alert_level", "important"}});
      }
      return std::nullopt;
    }
  }

  static std::int64_t sample_seconds(const V13RiskRules& rules) { return std::max<std::int64_t>(1, rules.eth_sample_seconds); }

  void watch(const std::string& symbol, const V13ManagedPosition& position, const broker::PositionMap& held) {
    const auto it = held.find(symbol);
    if (it == held.end()) return;
    if (position.eth_exit_state == ETH_GUARD_PENDING || position.eth_exit_state == ETH_GUARD_ROUTING_BLOCKED) return;
    const Decimal stop = decimal_text(position.structural_stop);
    if (!positive(stop)) return;

    std::optional<broker::Quote> quote;
    try {
      quote = broker_.get_quote(symbol);
    } catch (const std::exception& e) {
      orvik::say(say_, fmt::format("ETH monitor {}: quote fetch failed ({}); GTC stop remains the protection.", symbol,
                                   describe(e)));
    }
    const QuoteGate gate = eth_liquidity_ok(quote, stop, rules_);
    if (!gate.usable) {
      if (_eth_quote_below_stop(quote, stop) && g_unusable_alerted.insert(symbol).second) {
        emit_event(config_, clock_, "risk_alert",
                   fmt::format("ETH {}: price at/below stop {} but quote UNUSABLE ({}) \xe2\x80\x94 cannot run a "
                               "controlled ETH exit; deferring to the RTH GTC stop. VERIFY MANUALLY.",
                               symbol, position.structural_stop, gate.reason),
                   json{{"symbol", symbol}});
        orvik::say(say_, fmt::format("ETH {}: at/below stop on an UNUSABLE quote ({}); deferring to the GTC stop "
                                     "\xe2\x80\x94 manual check advised.",
                                     symbol, gate.reason));
      }
      breach_.erase(symbol);
      return;
    }
    if (!_eth_quote_below_stop(quote, stop)) {
      g_unusable_alerted.erase(symbol);
      g_breach_alerted.erase(symbol);
    }

    std::optional<BreachRecord> prior;
    if (auto b = breach_.find(symbol); b != breach_.end()) prior = b->second;
    const BreachVerdict verdict = evaluate_eth_stop_trigger(*quote, stop, rules_, prior, clock_.monotonic());
    breach_[symbol] = verdict.breach;
    if (!verdict.confirmed) return;

    const Decimal& bid = quote->bid;
    if (positive(bid) && bid < stop * rules_.split_suspicion_fraction) {
      const auto [suspected, text] = corporate_action_suspected(broker_, symbol, position.quantity);
      if (suspected) {
        if (!split_suspect_alerted(symbol)) {
          mark_split_suspect_alerted(symbol);
          emit_event(config_, clock_, "risk_alert",
                     fmt::format("ETH {}: bid {} implausibly below stop {} AND {} \xe2\x80\x94 POSSIBLE STOCK SPLIT. "
                                 "Auto-exit FROZEN pending split adjustment/reconcile; VERIFY.",
                                 symbol, money(bid).to_string(), position.structural_stop, text),
                     json{{"symbol", symbol}, {"alert_level", "important"}});
        }
        orvik::say(say_, fmt::format("ETH {}: possible corporate action ({}); auto-exit frozen.", symbol, text));
        breach_.erase(symbol);
        return;
      }
      orvik::say(say_, fmt::format("ETH {}: deep breach but {}; protection proceeds.", symbol, text));
    }

    const bool first = g_breach_alerted.insert(symbol).second;
    if (rules_.eth_stop_mode == "alert_only" || !call_.transmit) {
      if (first) {
        emit_event(config_, clock_, "risk_alert",
                   fmt::format("ETH STOP BREACH (alert-only): {} {}. RTH GTC stop {} protects at the open; NO ETH order "
                               "sent.",
                               symbol, verdict.reason, position.structural_stop),
                   json{{"symbol", symbol}});
      }
      orvik::say(say_, fmt::format("ETH STOP BREACH (alert-only): {} {}.", symbol, verdict.reason));
    } else {
      if (first) {
        emit_event(config_, clock_, "risk_alert",
                   fmt::format("ETH STOP BREACH: {} {}. Attempting a controlled ETH exit; if extended-hours liquidity "
                               "won't allow a clean fill it defers to the RTH GTC stop at the open. Retries run silently "
                               "\xe2\x80\x94 you'll get one more e-mail only if/when it actually sells.",
                               symbol, verdict.reason),
                   json{{"symbol", symbol}});
      }
      const std::int64_t qty = it->second.quantity.to_integral(Rounding::Down).to_int64().value_or(0);
      try {
        const std::string outcome = execute_eth_controlled_exit(broker_, config_, symbol, position, qty,
                                                                rules_.eth_stop_mode == "emergency", settings_, say_,
                                                                clock_);
        orvik::say(say_, fmt::format("ETH exit {}: {}.", symbol, outcome));
        g_exit_failed_alerted.erase(symbol);
      } catch (const std::exception& e) {
        const std::string error = describe(e);
        if (g_exit_failed_alerted.insert(symbol).second) {
          emit_event(config_, clock_, "risk_alert",
                     fmt::format("{}: the extended-hours controlled exit FAILED ({}). The monitor CONTINUES for every "
                                 "position and keeps RETRYING this symbol SILENTLY every sample; this symbol may still "
                                 "hold shares with only its RTH GTC stop, which cannot trigger before the 09:30 open. "
                                 "You will get ONE more e-mail only if/when it actually sells. VERIFY.",
                                 symbol, error),
                     json{{"symbol", symbol}, {"alert_level", "important"}});
        }
        orvik::say(say_, fmt::format("ETH exit {}: FAILED ({}); the monitor continues.", symbol, error));
      }
    }
    // The next attempt needs a fresh confirmation.
    breach_.erase(symbol);
  }

  const V13Config& config_;
  const V13RiskRules& rules_;
  const EthMonitorCall& call_;
  Clock& clock_;
  broker::IBKRBroker& broker_;
  const Settings* settings_;
  bool own_;
  Status say_;
  Status report_;
  std::map<std::string, BreachRecord> breach_;
  std::optional<double> last_status_;
  int failures_ = 0;
  bool stuck_alerted_ = false;
};

}  // namespace

void run_eth_stop_monitor_v1_4(const V13Config& config, const EthMonitorCall& call, Clock& clock) {
  const V13RiskRules& rules = config.risk_rules;
  if (!call.use_ibkr || !rules.eth_stop_monitor_enabled) return;
  const Status report = call.status;
  const Status say = [&config, &clock, report](std::string_view line) {
    orvik::say(report, line);
    emit_event(config, clock, "eth_monitor", line);
  };

  std::optional<std::chrono::minutes> until;
  if (call.until_time) until = parse_hhmm(*call.until_time);
  if (is_rth_open(now_et(clock))) {
    orvik::say(say, "V1.4 ETH stop monitor: RTH is open \xe2\x80\x94 ETH monitor is out-of-RTH only; skipping.");
    return;
  }
  if (until && !is_before(clock, *call.until_time)) {
    orvik::say(say, fmt::format("V1.4 ETH stop monitor: already past {} ET \xe2\x80\x94 outside the ETH window; "
                                "skipping.",
                                hhmm(*until)));
    return;
  }
  if (const auto now = minute_of_day(now_et(clock)); now < ETH_EARLIEST_START) {
    orvik::say(say, fmt::format("V1.4 ETH stop monitor: it is {} ET, before the {} ET extended-hours start -- not "
                                "sampling overnight quotes; skipping.",
                                hhmm(now), hhmm(ETH_EARLIEST_START)));
    return;
  }

  std::optional<Settings> settings = call.settings;
  std::unique_ptr<broker::IBKRBroker> own;
  broker::IBKRBroker* broker = call.broker;
  auto close_own = [&] {
    if (!own) return;
    try {
      own->disconnect();
    } catch (...) {
    }
    own.reset();
  };
  try {
    if (!broker) {
      if (!settings) settings = Settings::from_env(env_file());
      own = call.make_broker ? call.make_broker(*settings, clock) : default_broker(*settings, clock);
      broker::connect_ibkr_or_raise(*own, *settings, say, "V1.4 ETH stop monitor");
      broker = own.get();
    }
    const Settings* settings_ptr = settings ? &*settings : nullptr;

    orvik::say(say, fmt::format("V1.4 ETH stop monitor START: mode={}, sample={}s, until {}.", rules.eth_stop_mode,
                                std::max<std::int64_t>(1, rules.eth_sample_seconds),
                                until ? hhmm(*until) : std::string("one pass")));
    try {
      apply_split_adjustments(config, *broker, say, call.transmit, clock);
    } catch (const std::exception& e) {
      orvik::say(say, fmt::format("split adjustment pass failed ({}); implausibility guard remains active.", describe(e)));
    }
    try {
      _clear_eth_routing_blocks(config, clock, say, broker);
      const ManagedBook book = load_v13_state(config.paths.state_path, clock, state_alert_for(config, clock));
      if (book.empty()) {
        orvik::say(say, "ETH monitor: no managed positions in state \xe2\x80\x94 monitoring nothing until the stop "
                        "check adopts broker positions. GTC stops do NOT trigger outside RTH.");
      } else {
        std::vector<std::string> symbols;
        for (const auto& [symbol, position] : book) symbols.push_back(symbol);
        orvik::say(say, fmt::format("ETH monitor: watching {} managed position(s): {}.", symbols.size(),
                                    fmt::join(symbols, ", ")));
      }
    } catch (const std::exception& e) {
      orvik::say(say, fmt::format("ETH monitor: start-of-window preliminaries failed ({}); MONITORING CONTINUES "
                                  "\xe2\x80\x94 each sample re-reads state.",
                                  describe(e)));
    }

    Window window(config, call, clock, *broker, settings_ptr, own != nullptr, say, report);
    const Seconds pause(static_cast<double>(std::max<std::int64_t>(1, rules.eth_sample_seconds)));
    while (!is_rth_open(now_et(clock)) && (!until || is_before(clock, *call.until_time))) {
      window.sample();
      if (!until) break;
      sleep_or_raise(clock, pause.count());
    }

    record_trade_cash_pass(config, gateway_cash_flow_reads(*broker), clock, say, "V1.4 ETH stop monitor");
    orvik::say(say, "V1.4 ETH stop monitor: window complete.");
  } catch (...) {
    close_own();
    throw;
  }
  close_own();
}

void reset_eth_monitor_memory_for_tests() {
  g_unusable_alerted.clear();
  g_breach_alerted.clear();
  g_exit_failed_alerted.clear();
}

}  // namespace orvik::live

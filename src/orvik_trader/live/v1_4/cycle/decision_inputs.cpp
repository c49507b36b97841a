#include "orvik_trader/live/v1_4/cycle/decision_inputs.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "orvik_trader/env.h"
#include "orvik_trader/error.h"
#include "orvik_trader/float_text.h"
#include "orvik_trader/live/alerts/settings.h"
#include "orvik_trader/live/v1_4/book/candles.h"
#include "orvik_trader/live/v1_4/book/price_history.h"
#include "orvik_trader/live/v1_4/cycle/cash_flow_pass.h"
#include "orvik_trader/live/v1_4/risk/excess_liquidity.h"
#include "orvik_trader/live/v1_4/risk/governor.h"
#include "orvik_trader/live/v1_4/risk/load_day.h"
#include "orvik_trader/live/v1_4/risk/traffic_light.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "orvik_trader/live/v1_4/state/numbers.h"
#include "orvik_trader/live/v1_4/state/risk_state.h"
#include "orvik_trader/live/v1_4/state/user_lists.h"
#include "orvik_trader/live/v1_4/state/week_state.h"
#include "orvik_trader/live/v1_4_base/price_files.h"
#include "orvik_trader/paths.h"

namespace orvik::live {

namespace {

const std::string PAPER_DELAYED_NOTICE =
    "PAPER MODE: entries permitted on DELAYED data because this is a verified paper account (the default; "
    "ORVIK_PAPER_TRIAL_DELAYED=0 turns it off). Results differ from real-time operation. Going live requires these "
    "IBKR Market Data Subscriptions: the US Securities Snapshot and Futures Value Bundle (required non-pro base) PLUS "
    "streaming L1 add-ons NYSE (Network A/CTA); NYSE American, BATS, ARCA, IEX, and Regional Exchanges (Network B) "
    "— covers SPY; and NASDAQ (Network C/UTP) — covers QQQ.";

const std::string DELAYED_SETTING_INERT =
    "ORVIK_PAPER_TRIAL_DELAYED is set in orvik.env but the connected account is NOT paper — the setting is INERT. "
    "Live trading NEVER runs on delayed data: entries will be BLOCKED whenever intraday data is stale. Subscribe in "
    "IBKR Account Management to the US Securities Snapshot and Futures Value Bundle PLUS the streaming add-ons NYSE "
    "(Network A/CTA); NYSE American, BATS, ARCA, IEX, and Regional Exchanges (Network B); NASDAQ (Network C/UTP) — "
    "then remove the setting from orvik.env.";

std::string hh_mm(std::chrono::seconds t) {
  const auto m = std::chrono::duration_cast<std::chrono::minutes>(t).count();
  return fmt::format("{:02}:{:02}", m / 60, m % 60);
}

std::string hh_mm_ss(std::chrono::seconds t) {
  const auto s = t.count();
  return fmt::format("{:02}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
}

// Eastern time of day.
std::chrono::seconds eastern_time_of_day(Clock& clock) {
  const auto local = to_eastern(clock.utc_now()).get_local_time();
  return std::chrono::duration_cast<std::chrono::seconds>(local - date::floor<date::days>(local));
}

std::optional<Decimal> cents(const std::optional<Decimal>& v) {
  if (!v) return std::nullopt;
  return money(*v);
}

std::string cents_or_unknown(const std::optional<Decimal>& v) { return v ? money(*v).to_string() : "unknown"; }

std::string signed_2(double v) { return fmt::format("{:+.2f}", v); }

std::vector<std::string> sorted_symbols(const std::vector<std::string>& watchlist, const ManagedBook& book) {
  std::set<std::string> all(watchlist.begin(), watchlist.end());
  for (const auto& [symbol, _] : book) all.insert(symbol);
  all.insert("SPY");
  all.insert("QQQ");
  return {all.begin(), all.end()};
}

// A Python-style list of quoted names: "['SPY', 'QQQ']".
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", '" : "'") + names[i] + "'";
  return out + "]";
}

struct MarginFlags {
  bool block = false, caution = false, hard_derisk = false, emergency = false;
};
MarginFlags flags_of(std::string_view mode) {
  MarginFlags f;
  f.caution = mode == EL_MODE_CAUTION;
  f.block = mode == EL_MODE_BLOCK || mode == EL_MODE_EXITS_ONLY || mode == EL_MODE_HARD_DERISK ||
            mode == EL_MODE_EMERGENCY;
  f.hard_derisk = mode == EL_MODE_HARD_DERISK || mode == EL_MODE_EMERGENCY;
  f.emergency = mode == EL_MODE_EMERGENCY;
  return f;
}

// (event type, message) of a margin mode other than normal.
std::pair<std::string, std::string> margin_mode_message(std::string_view mode, const Decimal& ratio,
                                                        const V13RiskRules& r) {
  const std::string el = percent_text(ratio, 1);
  auto pct = [](const Decimal& d) { return percent_text(d, 0); };
  if (mode == EL_MODE_EMERGENCY)
    return {"risk_alert", "MARGIN EMERGENCY: ExcessLiquidity " + el + " < " + pct(r.el_emergency_pct) +
                              " of NetLiq — flatten weakest, exits only, URGENT."};
  if (mode == EL_MODE_HARD_DERISK)
    return {"risk_alert", "MARGIN HARD DE-RISK: ExcessLiquidity " + el + " < " + pct(r.el_hard_derisk_pct) +
                              " of NetLiq — trim until EL ≥ " + pct(r.el_block_pct) + ", exits only."};
  if (mode == EL_MODE_EXITS_ONLY)
    return {"risk_alert", "MARGIN EXITS-ONLY: ExcessLiquidity " + el + " < " + pct(r.el_exits_only_pct) +
                              " of NetLiq — cancel open BUYs, exits only."};
  if (mode == EL_MODE_BLOCK)
    return {"risk_alert",
            "MARGIN BLOCK: ExcessLiquidity " + el + " < " + pct(r.el_block_pct) + " of NetLiq — block new entries."};
  return {"margin_caution", "MARGIN CAUTION: ExcessLiquidity " + el + " < " + pct(r.el_caution_pct) +
                                " of NetLiq — reduced sizing, no leverage expansion."};
}

std::unique_ptr<broker::IBKRBroker> default_broker(const Settings& settings, Clock& clock) {
  broker::IBKRBrokerOptions options;
  options.clock = &clock;
  return std::make_unique<broker::IBKRBroker>(settings, options);
}

// Steps 7 to 11: the connection, the account and its margin health.
void read_account(DecisionInputs& in, const DecisionCycleCall& call, Clock& clock) {
  const Settings settings = call.settings ? *call.settings : Settings::from_env(env_file());
  auto gateway = call.make_broker ? call.make_broker(settings, clock) : default_broker(settings, clock);
  in.broker = CycleBroker(std::move(gateway), in.say);
  in.settings = settings;
  broker::IBKRBroker& b = *in.broker.get();
  broker::connect_ibkr_or_raise(b, settings, in.say, "V1.4 3:55 decision cycle");

  const V13Config& config = in.config;
  const V13RiskRules& rules = config.risk_rules;
  if (b.paper_trial_delayed_active()) {
    emit_event(config, clock, "broker_status", PAPER_DELAYED_NOTICE, json{{"alert_level", "detail"}});
  } else if (settings.paper_trial_delayed) {
    const auto set = env_get_trimmed("ORVIK_PAPER_TRIAL_DELAYED");
    if (set && !set->empty()) emit_event(config, clock, "risk_alert", DELAYED_SETTING_INERT);
  }

  const std::vector<AccountValue> summary = b.account_summary();
  in.account_summary_rows = summary;
  in.account_snapshot = broker::account_summary_snapshot(summary);
  for (const auto& row : summary)
    if (!row.account.empty()) {
      set_account(row.account);
      break;
    }
  in.usd_to_cad = broker::account_usd_exchange_rate_to_base(summary);
  in.net_liquidation = broker::account_net_liquidation(summary);
  b.buy_backstop_equity_usd = in.net_liquidation;
  in.total_cash_value = broker::account_total_cash_value(summary);
  in.available_funds = broker::account_available_funds(summary);
  const std::optional<Decimal> buying_power_tag = broker::account_buying_power(summary);
  in.gross_position_value = broker::account_gross_position_value(summary);
  const bool leverage_allowed = rules.max_gross_leverage > Decimal(1);

  if (!in.net_liquidation || !(*in.net_liquidation > Decimal(0))) {
    in.say("WARNING: Could not read USD NetLiquidation; using configured account equity.");
    in.net_liq_known = false;
    emit_event(config, clock, "risk_alert",
               "MARGIN: NetLiquidation unreadable — risk-governor state will NOT be persisted this cycle (it would be "
               "computed against the configured placeholder equity).");
    // Sizing would rest on the configured placeholder equity: no entry is sized on it, with
    // or without leverage.
    in.excess_liquidity_block = true;
    emit_event(config, clock, "risk_alert",
               leverage_allowed ? "MARGIN: NetLiquidation unreadable — BLOCKING new entries this cycle (margin mode)."
                                : "MARGIN: NetLiquidation unreadable — BLOCKING new entries this cycle (sizing would "
                                  "use the configured placeholder equity).");
    in.entry_block_reasons.push_back(
        "NetLiquidation unreadable: entries are not sized on the configured placeholder equity");
    return;
  }

  const Decimal nlv = money(*in.net_liquidation);
  in.config.limits.account_equity = nlv;
  in.config.limits.total_cash_value = cents(in.total_cash_value);
  in.config.limits.gross_position_value = cents(in.gross_position_value);
  in.available_funds = cents(in.available_funds);

  std::optional<Decimal> deployable;
  if (in.total_cash_value) {
    const Decimal borrow = money(std::max(rules.max_gross_leverage - Decimal(1), Decimal(0)) * *in.net_liquidation);
    deployable = money(*in.total_cash_value) + borrow;
  }
  if (buying_power_tag) deployable = deployable ? std::min(*deployable, *buying_power_tag) : *buying_power_tag;
  in.buying_power = deployable ? deployable : in.available_funds;

  std::optional<Decimal> excess = account_excess_liquidity(summary);
  if (!excess) {
    const DerivedExcessLiquidity derived = derive_excess_liquidity(summary, &b, in.net_liquidation, true, in.say);
    if (derived.value) {
      excess = derived.value;
      const std::string value = money(*derived.value).to_string();
      in.say("V1.4 ExcessLiquidity tag missing — derived via " + derived.source + ": " + value + ".");
      emit_event(config, clock, "margin_fallback",
                 "ExcessLiquidity derived via " + derived.source + " = " + value +
                     " (direct tag unavailable); margin sizing continues.",
                 json{{"source", derived.source}, {"excess_liquidity", value}});
    }
  }

  std::optional<Decimal> ratio;
  if (!excess) {
    if (in.total_cash_value)
      in.buying_power = money(*in.total_cash_value);
    else if (in.available_funds)
      in.buying_power = in.available_funds;
    emit_event(config, clock, "risk_alert",
               "MARGIN: ExcessLiquidity unavailable from IBKR AND could not be derived (summary or what-if) — switched "
               "to CASH-ONLY sizing (no margin / no leverage) for this cycle. Margin resumes automatically once "
               "ExcessLiquidity is readable again.");
    in.say("WARNING: ExcessLiquidity unavailable and underivable; switched to CASH-ONLY sizing (no margin) this cycle.");
    if (leverage_allowed) {
      in.excess_liquidity_block = true;
      emit_event(config, clock, "risk_alert",
                 "MARGIN: ExcessLiquidity unreadable — BLOCKING new entries this cycle (margin mode).");
      in.entry_block_reasons.push_back("ExcessLiquidity unreadable with leverage allowed (margin mode)");
    }
  } else {
    in.cycle_excess_liquidity = money(*excess);
    ratio = *in.cycle_excess_liquidity / nlv;
    in.cycle_el_mode = classify_el_mode(*ratio, rules);
    const MarginFlags f = flags_of(in.cycle_el_mode);
    in.excess_liquidity_block = in.excess_liquidity_block || f.block;
    in.excess_liquidity_caution = f.caution;
    in.excess_liquidity_hard_derisk = f.hard_derisk;
    in.excess_liquidity_emergency = f.emergency;
    if (in.cycle_el_mode != EL_MODE_NORMAL) {
      const auto [type, message] = margin_mode_message(in.cycle_el_mode, *ratio, rules);
      emit_event(config, clock, type, message,
                 json{{"excess_liquidity", in.cycle_excess_liquidity->to_string()},
                      {"excess_liquidity_ratio", ratio->to_string()},
                      {"el_mode", in.cycle_el_mode}});
      in.say(message);
      if (f.block)
        in.entry_block_reasons.push_back("margin mode " + in.cycle_el_mode + ": ExcessLiquidity " +
                                         percent_text(*ratio, 1) + " of NetLiq");
    }
  }

  in.say("IBKR USD NetLiquidation=" + nlv.to_string() + "; AvailableFunds=" +
         (in.available_funds ? in.available_funds->to_string() : std::string("unknown")) +
         "; BuyingPower(deployable)=" + cents_or_unknown(in.buying_power) +
         "; TotalCashValue=" + cents_or_unknown(in.total_cash_value) +
         "; ExcessLiquidity=" + cents_or_unknown(in.cycle_excess_liquidity) + " (" +
         (ratio ? percent_text(*ratio, 1) : std::string("unknown")) + " of NetLiq); leverage cap=" +
         rules.max_gross_leverage.to_string() + "x.");
}

// Steps 12 to 18: the book against the broker.
void read_book(DecisionInputs& in, const DecisionCycleCall& call, Clock& clock) {
  broker::IBKRBroker& b = *in.broker.get();
  const V13Config& config = in.config;
  const Date reconcile_date = call.session_date ? *call.session_date : eastern_date(clock.utc_now());
  try {
    const ReconcileResult result = reconcile_positions(config, b, in.transmit, in.say, reconcile_date, clock);
    if (result.breach_block_new_entries) {
      in.excess_liquidity_block = true;
      in.entry_block_reasons.push_back(fmt::format("{} managed positions after reconcile exceed the cap of {}",
                                                   result.position_count, config.limits.max_open_positions));
    }
  } catch (const std::exception& e) {
    in.say(std::string("V1.4 reconcile failed during decision cycle (") + e.what() + "); using existing managed log.");
  }

  in.open_positions = load_v13_state(config.paths.state_path, clock, state_alert_for(config, clock));
  std::error_code ec;
  if (fs::exists(config.paths.watchlist_path, ec)) in.watchlist = load_watchlist(config.paths.watchlist_path);

  const std::vector<PositionSnapshot> positions = broker::stock_positions(b.positions());
  in.short_symbols = _flag_unexpected_shorts(config, clock, positions, "15:55 decision cycle", &in.open_positions);
  if (!in.short_symbols.empty()) {
    std::string names;
    for (const auto& s : in.short_symbols) names += (names.empty() ? "" : ", ") + s;
    in.say("V1.4: no entries today in " + names + " -- the account is SHORT (see the UNEXPECTED SHORT alert).");
  }

  const broker::PositionMap held = broker::ibkr_position_map(positions);
  for (auto it = in.open_positions.begin(); it != in.open_positions.end();)
    it = held.count(it->first) > 0 ? std::next(it) : in.open_positions.erase(it);
  for (const auto& [symbol, row] : held) {
    if (in.open_positions.count(symbol)) continue;
    const auto qty = row.quantity.to_integral(Rounding::Down).to_int64();
    if (qty && *qty > 0) in.held_outside_book[do_not_manage_form(symbol)] = *qty;
  }
  in.starting_open_positions = in.open_positions;
  in.symbols = sorted_symbols(in.watchlist, in.open_positions);

  std::vector<std::string> held_symbols;
  for (const auto& [symbol, _] : in.open_positions) held_symbols.push_back(symbol);
  prefetch_held_position_history(&b, config, held_symbols, clock, in.say);

  if (config.risk_rules.avwap_gate_enabled || config.risk_rules.avwap_load_enabled) {
    try {
      AvwapRefreshSources sources;
      sources.bundled = config.paths.week_dir / std::string(AVWAP_HISTORY_FILENAME);
      sources.regime_csv = historical_daily_path(config.paths.data_dir, "QQQ");
      sources.fetch_full_history = [&clock] { return fetch_qqq_full_history_rows_fmp(clock); };
      refresh_qqq_avwap_history(config.paths.data_dir / std::string(AVWAP_HISTORY_FILENAME), clock, sources);
    } catch (const std::exception& e) {
      in.say(std::string("AVWAP gate: QQQ history refresh skipped (") + e.what() + "); using cached/base cap.");
    }
  }

  Decimal managed_gross(0);
  for (const auto& [_, p] : in.open_positions) {
    const auto price = decimal_or_none(json(p.entry_price));
    if (!price || !price->is_finite()) continue;
    const Decimal gross = *price * Decimal(p.quantity);
    if (gross.is_finite()) managed_gross += gross;
  }
  managed_gross = money(managed_gross);
  Decimal unmanaged(0);
  if (in.config.limits.gross_position_value)
    unmanaged = money(std::max(*in.config.limits.gross_position_value - managed_gross, Decimal(0)));
  in.config.limits.starting_managed_gross_exposure = managed_gross;
  in.config.limits.unmanaged_gross_exposure = unmanaged;
}

// Step 25's lines.
void announce_load_day(DecisionInputs& in) {
  const AvwapLoadState& s = in.load_day_state;
  const V13RiskRules& rules = in.config.risk_rules;
  if (s.load_day) {
    if (!in.same_day_rerun.empty()) {
      in.say("AVWAP load day, but this pass is a SAME-DAY RE-RUN: entries are off, nothing is loaded, no e-mail.");
      return;
    }
    in.say(avwap_load_announcement(s));
    return;
  }
  if (!rules.avwap_load_enabled) return;
  if (s.touched) {
    in.say("AVWAP load: QQQ within " + float_text(s.band) + " sigma of its " + s.line + " line (z=" +
           signed_2(s.z.value_or(0.0)) + ") but the previous session (" + s.prev_date +
           ") was a touch day too -> ordinary admission today.");
  } else if (!s.note.empty()) {
    in.say("AVWAP load: " + s.note + "; ordinary admission today.");
  }
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? std::string(sep) : std::string()) + parts[i];
  return out;
}

// Steps 28 to 32: the verdict and the saves.
void assess_risk(DecisionInputs& in, Clock& clock) {
  const V13Config& config = in.config;
  RiskAssessmentResult assessed = assess_risk_state(in.risk_state, in.active_date, config.limits.account_equity,
                                                    config, clock.utc_now(), risk_state_session_dates(config, in.candles));
  in.risk_assessment = assessed.assessment;
  V13RiskState state = assessed.state;
  const StateAlert alert = state_alert_for(config, clock);

  if (in.net_liq_known) {
    try {
      save_risk_state_keeping_queue(config.paths.risk_state_path, state, clock, alert);
    } catch (const std::exception& e) {
      emit_important_alert(config, clock,
                           std::string("V1.4 risk state could NOT be persisted this cycle (") + e.what() +
                               "). The cycle CONTINUES on the assessment already computed; the de-risk cooldown and "
                               "the weekly drawdown anchor may be STALE until the next cycle rewrites them. VERIFY.");
      in.say(std::string("V1.4 risk state could NOT be persisted this cycle (") + e.what() +
             "); the cycle CONTINUES and the next cycle rewrites it.");
    }
  } else {
    in.say("V1.4 risk state NOT persisted this cycle (NetLiquidation unreadable — the assessment ran against the "
           "configured placeholder equity).");
  }

  const V13RiskAssessment& a = in.risk_assessment;
  in.say("V1.4 risk mode " + a.mode + ": " + joined(a.reasons, "; "));
  if (!a.allow_new_entries) in.entry_block_reasons.push_back("risk mode " + a.mode + ": " + joined(a.reasons, "; "));

  const std::string today = iso_date(in.active_date);
  for (const auto& mark : equity_marks_before(state, today))
    if (mark && *mark > Decimal(0)) in.prior_equity_marks.push_back(*mark);
  state = record_recent_equity(state, today, config.limits.account_equity, in.say);
  if (in.net_liq_known) {
    try {
      save_risk_state_keeping_queue(config.paths.risk_state_path, state, clock, alert);
    } catch (const std::exception& e) {
      emit_important_alert(config, clock,
                           std::string("V1.4 profit-protection equity history could NOT be persisted (") + e.what() +
                               "). The cycle CONTINUES; the 20-day drawdown window resumes from the last good write "
                               "and today's equity point is MISSING from it. VERIFY.");
      in.say(std::string("V1.4 profit-protection equity history could NOT be persisted (") + e.what() +
             "); the cycle CONTINUES (the 20-day drawdown window resumes from the last good write).");
    }
  }
  in.risk_state = state;

  if (a.mode != "normal")
    emit_event(config, clock, "risk_alert", "RISK ALERT: mode=" + a.mode + "; " + joined(a.reasons, "; "),
               json{{"mode", a.mode},
                    {"weekly_drawdown", a.weekly_drawdown.to_string()},
                    {"daily_drawdown", a.daily_drawdown.to_string()}});
}

}  // namespace

std::string avwap_load_announcement(const AvwapLoadState& s) {
  return "AVWAP LOAD DAY: QQQ closed " + signed_2(s.dist_sigma.value_or(0.0)) + " sigma from its " + s.line +
         " anchored-VWAP line (z=" + signed_2(s.z.value_or(0.0)) + ", band " + float_text(s.band) +
         (s.first_touch ? ", first day of the cluster" : "") +
         ") -> the cycle will try to load the Nasdaq-listed watchlist names in rank order (regime and zone tests "
         "off, 4/day cap and open-risk cap lifted; the margin gate, leverage and position limits still apply); load "
         "positions are exempt from broad-market exits. The account_status line at the end of the cycle says what "
         "was bought.";
}

DecisionInputs gather_decision_inputs(const DecisionCycleCall& call, Clock& clock) {
  if (call.transmit && !call.use_ibkr)
    throw ValueError("--send requires --use-ibkr so orders can actually be submitted.");

  DecisionInputs in;
  in.config = call.config;
  in.use_ibkr = call.use_ibkr;
  in.transmit = call.transmit;
  in.session_date = call.session_date;
  in.block_unknown_earnings = call.block_unknown_earnings;
  in.earnings_entry_blackout = call.earnings_entry_blackout;
  const V13Config config_for_events = in.config;
  in.say = [config_for_events, status = call.status, &clock](std::string_view line) {
    orvik::say(status, line);
    emit_event(config_for_events, clock, "decision", line);
  };

  if (in.transmit) {
    const auto now = eastern_time_of_day(clock);
    const V13Config& c = in.config;
    if (now < c.order_window_start || now > c.order_window_end) {
      orvik::say(call.status, "V1.4 ORDER WINDOW CLOSED (current ET " + hh_mm_ss(now) +
                                  "); computing decision in what-if mode — NOT transmitting.");
      emit_event(c, clock, "risk_alert",
                 "Today's 3:55 decision could NOT place orders — the bot reached it at " + hh_mm(now) +
                     " ET, outside the " + hh_mm(c.order_window_start) + "-" + hh_mm(c.order_window_end) +
                     " order window (the PC was probably asleep or the bot was started late). No orders were sent; "
                     "your open positions keep their stops. Nothing to do now — if this repeats, keep the PC awake "
                     "(the installer's 'keep this PC awake' option) and make sure the bot is running before 3:55 PM "
                     "ET.",
                 json{{"alert_level", "important"}});
      in.transmit = false;
    }
  }

  const V13Config& config = in.config;
  in.say("V1.4 loading watchlist, earnings, managed state, and risk state.");
  in.watchlist = load_watchlist(config.paths.watchlist_path);
  in.do_not_manage = _load_do_not_manage();
  in.open_positions = load_v13_state(config.paths.state_path, clock, state_alert_for(config, clock));
  in.starting_open_positions = in.open_positions;
  in.symbols = sorted_symbols(in.watchlist, in.open_positions);
  in.earnings_records = load_earnings_calendar(config.paths.week_dir);
  if (call.refresh_earnings) {
    std::set<std::string> targets(in.watchlist.begin(), in.watchlist.end());
    for (const auto& [symbol, _] : in.open_positions) targets.insert(symbol);
    in.earnings_records = refresh_earnings_calendar(clock, config.paths.week_dir, {targets.begin(), targets.end()},
                                                    call.earnings_stale_days, in.say);
  }

  if (in.use_ibkr) {
    read_account(in, call, clock);
    read_book(in, call, clock);
  }

  broker::IBKRBroker* b = in.broker.get();
  in.candles = load_candles(in.config, in.symbols, in.use_ibkr, b, in.session_date, in.say, clock);
  std::vector<std::string> missing;
  for (const char* s : {"SPY", "QQQ"})
    if (!in.candles.contains(s)) missing.emplace_back(s);
  if (!missing.empty())
    throw Error("V1.4 decision cycle aborted: required regime candle(s) " + quoted_list(missing) +
                    " failed to load this cycle (IBKR historical-data timeout). No trading without a market regime.",
                "RuntimeError");
  in.active_date = in.session_date ? *in.session_date : in.candles.at("SPY").session_date;
  in.market_regime = market_regime_with_optional_futures(in.config, in.active_date, in.candles, clock, in.say);

  in.risk_state = load_risk_state(in.config.paths.risk_state_path, clock, state_alert_for(in.config, clock));
  const std::string today = iso_date(in.active_date);
  if (b != nullptr) {
    in.same_day_rerun = decision_already_ran_today(in.config, today);
    if (!in.same_day_rerun.empty()) {
      const std::string line = "SAME-DAY RE-RUN: a transmitting decision cycle already committed today's entries (" +
                               in.same_day_rerun +
                               ") — NEW ENTRIES ARE OFF for this pass; exits, de-risk trims and stop repair proceed "
                               "normally.";
      emit_important_alert(in.config, clock, line);
      in.say(line);
      in.entry_block_reasons.push_back("same-day re-run: today's entries were already committed (" +
                                       in.same_day_rerun + ")");
    }
  }

  const auto qqq = in.candles.find("QQQ");
  const std::optional<DailyCandle> qqq_candle =
      qqq == in.candles.end() ? std::nullopt : std::optional<DailyCandle>(qqq->second);
  in.load_day_state = resolve_avwap_load_day(in.config, today, qqq_candle, in.say);
  announce_load_day(in);
  publish_qqq_traffic_light(in.config, resolve_qqq_traffic_light(in.config, qqq_candle), clock, in.say);

  if (b != nullptr && in.net_liq_known && in.total_cash_value) {
    if (auto state = run_decision_cash_flow_pass(in.config, *b, in.active_date, clock, in.say))
      in.risk_state = std::move(*state);
  }

  assess_risk(in, clock);
  return in;
}

}  // namespace orvik::live

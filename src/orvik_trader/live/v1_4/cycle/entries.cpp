#include "orvik_trader/live/v1_4/cycle/entries.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "orvik_trader/error.h"
#include "orvik_trader/float_text.h"
#include "orvik_trader/live/v1_4/book/price_history.h"
#include "orvik_trader/live/v1_4/cycle/plan_text.h"
#include "orvik_trader/live/v1_4/protection/ratchet.h"
#include "orvik_trader/live/v1_4/protection/stops_confirmed.h"
#include "orvik_trader/live/v1_4/risk/avwap.h"
#include "orvik_trader/live/v1_4/risk/decisions.h"
#include "orvik_trader/live/v1_4/risk/excess_liquidity.h"
#include "orvik_trader/live/v1_4/risk/load_day.h"
#include "orvik_trader/live/v1_4/risk/stops.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "orvik_trader/live/v1_4/state/numbers.h"
#include "orvik_trader/live/v1_4/state/user_lists.h"
#include "orvik_trader/live/v1_4/state/week_state.h"
#include "orvik_trader/live/v1_4_base/zone_snapshot.h"

namespace orvik::live {

namespace {

using plan_text::cents;
using plan_text::name_list;
using plan_text::signed_2;

std::map<std::string, std::string> g_avwap_load_announced;
std::set<std::string> g_open_risk_lockout_alerted;  // holds "book" while a book lockout alert is outstanding

constexpr std::string_view BOOK_LOCKOUT = "book";

bool is_not_found(const std::exception& e) {
  const auto* err = dynamic_cast<const Error*>(&e);
  return err != nullptr && err->kind() == "FileNotFoundError";
}

std::chrono::seconds eastern_time_of_day(Clock& clock) {
  const auto local = to_eastern(clock.utc_now()).get_local_time();
  return std::chrono::duration_cast<std::chrono::seconds>(local - date::floor<date::days>(local));
}

std::vector<std::string> sorted_distinct(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::string cap_text(const Decimal& cap) { return percent_text(cap, 1); }

SignalDecision skip_row(const std::string& symbol, std::string reason, const DailyCandle* candle) {
  return SignalDecision(symbol, "SKIP", false, std::move(reason), 0,
                        candle ? std::optional<Decimal>(candle->close) : std::nullopt);
}

// The working values the walk over the watchlist shares.
struct EntryRun {
  bool load_day = false;
  Decimal cap{0};  // the effective open-risk cap; 0 means none
  Decimal book_risk{0};
  std::vector<std::string> unmeasurable;  // sorted, distinct
  std::int64_t approved_entries = 0;
  Decimal committed_risk{0};
  // Load day only.
  std::map<std::string, std::int64_t> load_ranks;
  std::vector<std::string> eligible;  // in rank order
  V13RiskAssessment load_assessment;
  std::optional<std::chrono::seconds> load_deadline;
  bool budget_alerted = false;
  std::vector<std::string> margin_stopped;
};

// ---- the open-risk cap

void measure_open_risk(DecisionInputs& in, const DecisionPlan& plan, EntryRun& run, Clock& clock) {
  const V13Config& config = in.config;
  const V13RiskRules& rules = config.risk_rules;
  const EffectiveCap effective = avwap_effective_open_risk_cap(config, iso_date(in.active_date), in.say);
  run.cap = effective.cap;
  if (effective.z && effective.cap != rules.open_risk_cap_pct)
    in.say("V1.4 AVWAP gate: QQQ z=" + signed_2(*effective.z) + " -> open-risk cap " + cap_text(effective.cap) +
           " (base " + cap_text(rules.open_risk_cap_pct) + ").");
  if (run.load_day) {
    run.cap = Decimal(0);
    in.say("V1.4 AVWAP load day: prospective open-risk cap lifted for this cycle; the margin (EL) gate still applies.");
  }
  if (!(run.cap > Decimal(0))) return;

  // The held book as it stands once today's exits and trims are done.
  OpenRiskOptions options;
  std::map<std::string, std::int64_t> pending;
  for (const auto& d : plan.decisions)
    if (d.approved && d.action == "SELL") pending[d.symbol] += d.quantity;
  for (const auto& [symbol, shares] : pending) options.pending_sell_shares[symbol] = shares;
  options.price_for = [&in](const std::string& symbol) -> std::optional<Decimal> {
    const auto c = in.candles.find(symbol);
    return c == in.candles.end() ? std::nullopt : std::optional<Decimal>(c->second.close);
  };
  if (rules.conditional_profit_protection_enabled && in.net_liq_known) {
    try {
      const Status prefixed = [&in](std::string_view line) { in.say("open-risk measurement: " + std::string(line)); };
      const auto actions = apply_conditional_profit_protection_v1_4(
          config, in.broker.get(), in.market_regime, in.prior_equity_marks, config.limits.account_equity, false,
          prefixed, nullptr, &in.candles, clock);
      for (const auto& a : actions) {
        const auto stop = Decimal::parse(a.new_stop);
        if (stop && stop->is_finite() && *stop > Decimal(0)) options.stop_override[a.symbol] = *stop;
      }
    } catch (const std::exception& e) {
      options.stop_override.clear();
      in.say(std::string("V1.4 open-risk cap: ratchet preview unavailable (") + e.what() +
             "); measuring on current stops (counts MORE risk — the conservative direction).");
    }
  }
  std::vector<V13ManagedPosition> held;
  for (const auto& [_, p] : in.open_positions) held.push_back(p);
  const ManagedOpenRisk measured = managed_open_risk_rows(held, options);
  run.book_risk = aggregate_open_risk(measured.rows);
  run.unmeasurable = sorted_distinct(measured.unmeasurable);

  // What the investor is told; a failure here leaves the cap itself in force.
  try {
    const Decimal equity = in.net_liq_known ? config.limits.account_equity : Decimal(0);
    if (equity > Decimal(0)) {
      const Decimal cap_dollars = run.cap * equity;
      const std::string share = percent_text(run.book_risk / equity, 2);
      in.say("V1.4 open risk: " + cents(run.book_risk) + " of " + cents(cap_dollars) + " (" + share +
             " of equity; cap " + cap_text(run.cap) + ", entry basis).");
      const bool locked = open_risk_cap_breached(run.book_risk, Decimal(0), equity, run.cap).breached;
      const bool alerted = g_open_risk_lockout_alerted.count(std::string(BOOK_LOCKOUT)) > 0;
      if (locked && !alerted) {
        g_open_risk_lockout_alerted.insert(std::string(BOOK_LOCKOUT));
        emit_important_alert(
            config, clock,
            "OPEN-RISK CAP: the held book's own stop-risk " + cents(run.book_risk) + " (" + share +
                " of equity) is at or above the " + cap_text(run.cap) + " cap (" + cents(cap_dollars) +
                ") BEFORE any candidate is considered, so NO NEW ENTRIES will be opened on any cycle until a stop "
                "ratchets up or a position exits. This may last weeks. Your positions are UNAFFECTED: stops, exits, "
                "profit protection and the after-hours monitor all run normally. One e-mail per episode; you get "
                "another when entries resume.");
      } else if (!locked && alerted) {
        g_open_risk_lockout_alerted.erase(std::string(BOOK_LOCKOUT));
        emit_important_alert(
            config, clock,
            "OPEN-RISK CAP CLEARED: the held book's stop-risk " + cents(run.book_risk) + " (" + share +
                " of equity) is back under the " + cap_text(run.cap) + " cap (" + cents(cap_dollars) +
                "), leaving " + cents(cap_dollars - run.book_risk) +
                " of headroom. Entries are possible again, but each candidate must still FIT that headroom with its "
                "own risk (~1.5% of equity for a full-size entry), so a partial recovery can clear this alert while "
                "still blocking normal-sized entries.");
      }
    }
  } catch (const std::exception& e) {
    in.say("V1.4 open-risk telemetry failed (" + error_kind(e) + ": " + e.what() +
           "); the cap itself is UNAFFECTED and still enforced below.");
  }

  if (!run.unmeasurable.empty()) {
    emit_important_alert(config, clock,
                         "OPEN-RISK CAP: " + std::to_string(run.unmeasurable.size()) + " managed position(s) " +
                             name_list(run.unmeasurable) +
                             " have no usable entry price or share count, so the book's aggregate stop-risk cannot be "
                             "measured — NEW ENTRIES ARE BLOCKED this cycle. Exits, stops and profit protection are "
                             "UNAFFECTED. Check the managed-state file.");
  } else if (!in.net_liq_known) {
    in.say("V1.4 OPEN-RISK CAP: NetLiquidation is unreadable, so the 4%-of-equity cap would be measured against the "
           "CLI PLACEHOLDER equity (documented as possibly several times the real account) and would wave through the "
           "very trades it exists to stop — NEW ENTRIES ARE BLOCKED this cycle. Exits, stops and profit protection "
           "are UNAFFECTED.");
  }
}

// ---- the zone guard and the load-day plan

void guard_zones(const DecisionInputs& in, Clock& clock) {
  std::vector<std::string> unzoned;
  std::set<std::string> seen;
  for (const auto& symbol : in.watchlist) {
    if (!seen.insert(symbol).second) continue;
    std::error_code ec;
    if (!fs::exists(daily_zones_path(in.config.paths.zones_dir, symbol), ec)) unzoned.push_back(symbol);
  }
  if (unzoned.empty()) return;
  const std::string count = std::to_string(unzoned.size()) + "/" + std::to_string(in.watchlist.size());
  const std::string names = plan_text::joined(unzoned, ", ");
  in.say("ZONE GUARD: " + count + " watchlist symbols have no 1d zone file: " + names);
  emit_event(in.config, clock, "risk_alert",
             "UNZONED WATCHLIST SYMBOLS (" + count + "): " + names +
                 " — these are SILENTLY SKIPPED for entries this cycle. A zero-entry day may be a zone failure, not a "
                 "genuine no-setup day. Repair runs in the after-close maintenance zone rebuild.",
             json{{"week_dir", in.config.paths.week_dir.filename().string()},
                  {"unzoned_symbols", plan_text::json_list(unzoned)}});
}

std::string optional_float_text(const std::optional<double>& v) { return v ? float_text(*v) : std::string(); }

void plan_load_day(DecisionInputs& in, DecisionPlan& plan, EntryRun& run, Clock& clock) {
  const V13Config& config = in.config;
  const AvwapLoadState& state = in.load_day_state;
  const std::map<std::string, std::string> exchanges = load_watchlist_exchanges(config.paths.week_dir);
  AvwapLoadPlan candidates = plan_avwap_load_candidates(in.watchlist, plan.planned_positions, in.candles, exchanges);
  std::vector<std::string> unknown;
  for (auto& row : candidates.skips) {
    const std::string_view missing = "source=missing)";
    if (row.reason.size() >= missing.size() &&
        row.reason.compare(row.reason.size() - missing.size(), missing.size(), missing) == 0)
      unknown.push_back(row.symbol);
    // A short name gets its own row in the walk, and only that one.
    if (!in.short_symbols.count(row.symbol)) plan.decisions.push_back(std::move(row));
  }
  run.load_ranks = candidates.ranks;
  std::vector<std::pair<std::int64_t, std::string>> by_rank;
  for (const auto& [symbol, rank] : run.load_ranks) by_rank.emplace_back(rank, symbol);
  std::sort(by_rank.begin(), by_rank.end());
  for (const auto& [_, symbol] : by_rank) run.eligible.push_back(symbol);

  run.load_assessment = in.risk_assessment;
  const bool lifted = in.risk_assessment.max_new_entries > 0 && config.limits.max_new_entries_per_day > 0;
  if (lifted) {
    run.load_assessment.max_new_entries = config.limits.max_open_positions;
  } else {
    in.say("V1.4 AVWAP load day: the entry budget is ZERO (risk mode " + in.risk_assessment.mode + ", configured " +
           std::to_string(config.limits.max_new_entries_per_day) + "/day) - NOT lifted; nothing is loaded this cycle.");
  }
  if (in.transmit) run.load_deadline = config.order_window_end - std::chrono::seconds(60);

  const std::string eligible_part = std::to_string(run.eligible.size()) + " eligible Nasdaq-listed name(s) " +
                                    name_list(run.eligible);
  const std::string unknown_part = unknown.empty() ? "" : "; exchange unknown, never loaded: " + name_list(unknown);
  in.say("V1.4 AVWAP load day: " + eligible_part + " of " + std::to_string(in.watchlist.size()) +
         " on the watchlist" + unknown_part + "; QQQ history from the " +
         (state.source.empty() ? std::string("cache") : state.source) + ".");

  if (exchanges.empty()) {
    emit_event(config, clock, "risk_alert",
               "AVWAP LOAD DAY but the week's STRICT watchlist CSV (ticker/exchange) could not be read - no name is "
               "known to be Nasdaq-listed, so nothing is loaded this cycle.",
               json{{"week_dir", config.paths.week_dir.filename().string()}});
  } else if (in.transmit && _avwap_load_announce(iso_date(in.active_date), "entries")) {
    emit_event(config, clock, "risk_alert",
               avwap_load_announcement(state) + " This cycle: " + eligible_part + unknown_part +
                   (lifted ? "" : "; the entry budget is ZERO, so nothing is loaded"),
               json{{"alert_level", "important"},
                    {"avwap_line", state.line},
                    {"avwap_z", optional_float_text(state.z)},
                    {"avwap_dist_sigma", optional_float_text(state.dist_sigma)},
                    {"avwap_source", state.source},
                    {"eligible", plan_text::json_list(run.eligible)},
                    {"unknown_exchange", plan_text::json_list(unknown)}});
  }
}

// ---- one candidate

std::string text_or_empty(const std::optional<Decimal>& v) { return v ? v->to_string() : std::string(); }

V13ManagedPosition planned_record(const DecisionInputs& in, const SignalDecision& d, const DailyCandle& candle,
                                  const Decimal& stop, const EntryRun& run) {
  V13ManagedPosition p;
  p.symbol = d.symbol;
  p.quantity = d.quantity;
  p.entry_date = iso_date(candle.session_date);
  const Decimal entry = d.limit_price ? *d.limit_price : d.reference_price.value_or(candle.close);
  p.entry_price = entry.to_string();
  p.zone_id = d.zone_id.value_or("");
  p.zone_low = text_or_empty(d.zone_low);
  p.zone_high = text_or_empty(d.zone_high);
  p.zone_center = text_or_empty(d.zone_center);
  p.structural_stop = p.initial_stop = stop.to_string();
  const Decimal risk_dollars =
      money(std::max(Decimal(static_cast<long long>(d.quantity)) * (entry - stop), Decimal(0)));
  const Decimal equity = in.config.limits.account_equity;
  p.risk_budget_pct = equity > Decimal(0) ? (risk_dollars / equity).to_string() : "0";
  p.risk_dollars_at_entry = risk_dollars.to_string();
  p.notes = "created by Sivra V1.4 decision cycle";
  if (run.load_day) {
    p.notes += " (AVWAP load: " + in.load_day_state.line + " line, z=" + signed_2(in.load_day_state.z.value_or(0.0)) +
               ")";
    p.entry_path = std::string(AVWAP_LOAD_ENTRY_PATH);
  }
  return p;
}

struct MarginGate {
  bool broken = false;
  std::string source;
  std::optional<Decimal> hit;
  Decimal projected{0}, floor{0};
};

MarginGate margin_gate(DecisionInputs& in, const SignalDecision& d, const Decimal& price) {
  MarginGate gate;
  const V13Config& config = in.config;
  const Decimal equity = config.limits.account_equity;
  if (!in.cycle_excess_liquidity || !(equity > Decimal(0))) return gate;
  const Decimal notional = price * Decimal(static_cast<long long>(d.quantity));
  if (broker::IBKRBroker* b = in.broker.get()) {
    try {
      const broker::WhatIfResult reply = b->whatif_order(d.symbol, OrderSide::BUY, d.quantity, price);
      const auto after = _base_to_usd(in.account_summary_rows, decimal_or_none(json(reply.maint_margin_after)));
      if (after && after->is_finite() && *after > Decimal(0)) {
        gate.hit = std::max(*after - (equity - *in.cycle_excess_liquidity), Decimal(0));
        gate.source = "whatif";
      }
    } catch (const std::exception& e) {
      in.say("V1.4 what-if margin check failed for " + d.symbol + " (" + e.what() + "); using projection.");
    }
  }
  if (!gate.hit) {
    gate.hit = config.risk_rules.projection_maint_rate * notional;
    gate.source = "projection";
  }
  gate.projected = *in.cycle_excess_liquidity - (in.cycle_el_consumed + *gate.hit);
  gate.floor = config.risk_rules.el_block_pct * equity;
  gate.broken = gate.projected < gate.floor;
  return gate;
}

struct OpenRiskGate {
  std::optional<std::string> broken;  // the reason
  Decimal risk{0};
};

OpenRiskGate open_risk_gate(const DecisionInputs& in, const EntryRun& run, const SignalDecision& d,
                            const Decimal& price, const std::optional<Decimal>& stop) {
  OpenRiskGate gate;
  if (!(run.cap > Decimal(0))) return gate;
  const Decimal equity = in.net_liq_known ? in.config.limits.account_equity : Decimal(0);
  if (!run.unmeasurable.empty()) {
    gate.broken = "the held book's aggregate stop-risk could not be measured (" + name_list(run.unmeasurable) + ")";
  } else if (!stop) {
    gate.broken = "this candidate's protective stop could not be projected";
  } else if (!(equity > Decimal(0))) {
    gate.broken = "NetLiquidation is unknown, so the cap cannot be measured against real equity";
  } else {
    gate.risk = position_open_risk(Decimal(static_cast<long long>(d.quantity)), price, *stop);
    const CapTest test = open_risk_cap_breached(run.book_risk + run.committed_risk, gate.risk, equity, run.cap);
    if (test.breached)
      gate.broken = "projected book stop-risk " + cents(test.projected) + " (" +
                    percent_text(test.projected / equity, 2) + " of equity) exceeds the " + cap_text(run.cap) + " cap";
  }
  return gate;
}

// The row of one watchlist name, or none when a load day passes it over.
std::optional<SignalDecision> decide_name(DecisionInputs& in, DecisionPlan& plan, EntryRun& run,
                                          const std::string& symbol, std::int64_t rank, Clock& clock) {
  const V13Config& config = in.config;
  const auto found = in.candles.find(symbol);
  const DailyCandle* candle = found == in.candles.end() ? nullptr : &found->second;

  if (in.short_symbols.count(symbol))
    return skip_row(symbol,
                    "the account is SHORT this symbol (see the UNEXPECTED SHORT alert) -- no entry until it is closed",
                    candle);
  // Shares the bot does not own are never bought into: a fill would mix with them at the
  // broker, and the record, its stop and a later exit would take them over.
  if (_is_do_not_manage(in.do_not_manage, symbol))
    return skip_row(symbol, "on the DoNotManage list -- the bot never buys, stops or sells it", candle);
  if (const auto outside = in.held_outside_book.find(do_not_manage_form(symbol)); outside != in.held_outside_book.end())
    return skip_row(symbol,
                    "the account already holds " + std::to_string(outside->second) +
                        " sh that are not in the bot's book -- no entry into shares it does not manage",
                    candle);
  // A leftover SELL of the symbol whose cancel is not confirmed could sell the new shares
  // beside their own stop.
  if (const std::vector<long long> queued = _queued_cancel_ids(config, symbol, clock); !queued.empty()) {
    std::string ids;
    for (long long id : queued) ids += (ids.empty() ? "" : ", ") + std::to_string(id);
    return skip_row(symbol,
                    "order(s) " + ids + " of this symbol are still queued for cancel and not yet proven gone -- no "
                    "entry until they are",
                    candle);
  }
  const auto load_rank = run.load_ranks.find(symbol);
  if (run.load_day && load_rank == run.load_ranks.end()) return std::nullopt;
  if (run.load_day && run.load_deadline && eastern_time_of_day(clock) >= *run.load_deadline) {
    if (!run.budget_alerted) {
      run.budget_alerted = true;
      const std::string line =
          "AVWAP LOAD DAY: the 15:55 order window ran short - the load stopped after " +
          std::to_string(run.approved_entries) + (run.approved_entries == 1 ? " entry" : " entries") +
          "; the remaining eligible names were not sized. Exits, de-risk trims and stop repair are unaffected.";
      emit_event(config, clock, "risk_alert", line,
                 json{{"alert_level", "important"}, {"approved", run.approved_entries}});
      in.say(line);
    }
    return skip_row(symbol, "AVWAP load: order-window budget exhausted - this name was not sized this cycle", candle);
  }
  if (!candle) return SignalDecision(symbol, "SKIP", false, "no intraday candle (data load skipped this symbol)");
  if (in.earnings_entry_blackout) {
    if (auto reason = entry_blackout_reason(symbol, in.earnings_records, in.active_date, in.block_unknown_earnings))
      return skip_row(symbol, *reason, candle);
  }
  ZoneTable snapshot;
  try {
    snapshot = load_zone_snapshot(config.paths.zones_dir, symbol, candle->session_date);
  } catch (const std::exception& e) {
    if (!is_not_found(e)) throw;
    return skip_row(symbol, std::string("missing V1.4 zone file: ") + e.what(), candle);
  }
  DailyPriceTable history;
  try {
    history = load_history_for_symbol(config, symbol, clock);
  } catch (const std::exception& e) {
    if (!is_not_found(e)) throw;
    return skip_row(symbol, std::string("no daily history for entry candidate: ") + e.what(), candle);
  }

  SizingTrace trace;
  const auto watchlist_size = static_cast<std::int64_t>(in.watchlist.size());
  SignalDecision d =
      run.load_day
          ? build_avwap_load_entry_decision_v1_4(symbol, *candle, snapshot, in.market_regime, plan.planned_positions,
                                                 run.approved_entries, config, run.load_assessment, history,
                                                 in.buying_power, in.active_date, load_rank->second, watchlist_size,
                                                 std::nullopt, &trace)
          : build_entry_decision_v1_4(symbol, *candle, snapshot, in.market_regime, plan.planned_positions,
                                      run.approved_entries, config, in.risk_assessment, history, in.buying_power, rank,
                                      watchlist_size, 0.0, std::nullopt, &trace);
  if (run.load_day && d.approved && d.action == "BUY")
    d.reason = "AVWAP max-load (" + in.load_day_state.line + ", close): " + d.reason;
  if (trace.risk_rule && trace.risk_rule->changed()) {
    const EntryRiskRuleResult& r = *trace.risk_rule;
    in.say("V1.4 sizing rule: " + symbol + " " + std::to_string(r.quantity_in) + " -> " +
           std::to_string(r.quantity_out) + " shares (stop " + percent_text(r.stop_width, 2) + " below fill; cap=" +
           r.cap.value_or("None") + ", scale=" + r.scale.value_or("None") + ")");
  }
  if (!(d.approved && d.action == "BUY")) return d;

  // The gates, with the room the names approved before this one left.
  const Decimal price = d.limit_price ? *d.limit_price : d.reference_price.value_or(candle->close);
  const MarginGate margin = margin_gate(in, d, price);
  std::optional<Decimal> stop;
  std::string stop_failure;
  try {
    stop = structural_stop_price(*candle, d.zone_low.value_or(Decimal(0)), history, config);
  } catch (const std::exception& e) {
    stop_failure = e.what();
    if (run.cap > Decimal(0))
      in.say("V1.4 open-risk cap: no stop could be projected for " + symbol + " (" + stop_failure +
             "); skipping the entry.");
  }
  const OpenRiskGate open_risk = open_risk_gate(in, run, d, price, stop);

  if (margin.broken) {
    const std::string line = "MARGIN GATE (" + margin.source + "): " + symbol + " skipped — projected ExcessLiquidity " +
                             cents(margin.projected) + " < floor " + cents(margin.floor) + " (" +
                             percent_text(config.risk_rules.el_block_pct, 0) + " of NetLiq) after entry";
    if (run.load_day) {
      in.say(line);
      run.margin_stopped.push_back(symbol);
    } else {
      emit_event(config, clock, "risk_alert", line,
                 json{{"symbol", symbol},
                      {"projected_excess_liquidity", cents(margin.projected)},
                      {"excess_liquidity_hit", cents(*margin.hit)},
                      {"source", margin.source}});
    }
    return skip_row(symbol,
                    "margin gate (" + margin.source + "): opening would drop projected ExcessLiquidity below " +
                        percent_text(config.risk_rules.el_block_pct, 0) + " of NetLiq",
                    candle);
  }
  if (open_risk.broken) {
    in.say("V1.4 OPEN-RISK CAP: " + symbol + " entry skipped — " + *open_risk.broken + ".");
    return skip_row(symbol, "open-risk cap (" + cap_text(run.cap) + " of equity, entry basis): " + *open_risk.broken,
                    candle);
  }
  // The planned record carries the protective stop the fill will get: no stop, no entry.
  if (!stop) return skip_row(symbol, "no protective stop could be projected: " + stop_failure, candle);
  if (margin.hit) in.cycle_el_consumed += *margin.hit;
  run.committed_risk += open_risk.risk;
  plan.planned_positions[symbol] = planned_record(in, d, *candle, *stop, run);
  ++run.approved_entries;
  return d;
}

}  // namespace

bool _avwap_load_announce(const std::string& iso_date, std::string_view kind) {
  std::string& sent = g_avwap_load_announced[iso_date];
  if (sent == kind) return false;
  sent = std::string(kind);
  return true;
}

bool _open_risk_lockout_alerted() { return g_open_risk_lockout_alerted.count(std::string(BOOK_LOCKOUT)) > 0; }

void reset_decision_plan_memory_for_tests() {
  g_avwap_load_announced.clear();
  g_open_risk_lockout_alerted.clear();
}

void plan_entries_v1_4(DecisionInputs& in, DecisionPlan& plan, Clock& clock) {
  EntryRun run;
  run.load_day = in.load_day_state.load_day;
  measure_open_risk(in, plan, run, clock);
  guard_zones(in, clock);
  if (run.load_day) plan_load_day(in, plan, run, clock);

  for (std::size_t i = 0; i < in.watchlist.size(); ++i) {
    const std::string& symbol = in.watchlist[i];
    if (auto row = decide_name(in, plan, run, symbol, static_cast<std::int64_t>(i + 1), clock))
      plan.decisions.push_back(std::move(*row));
  }

  if (run.load_day && !run.margin_stopped.empty())
    emit_event(in.config, clock, "risk_alert",
               "MARGIN GATE: the AVWAP load was stopped by the margin gate on " +
                   std::to_string(run.margin_stopped.size()) + " of " + std::to_string(run.eligible.size()) +
                   " eligible name(s) (" + name_list(run.margin_stopped) +
                   "); opening them would have taken projected ExcessLiquidity below " +
                   percent_text(in.config.risk_rules.el_block_pct, 0) + " of NetLiquidation.",
               json{{"alert_level", "important"}, {"symbols", plan_text::json_list(run.margin_stopped)}});
}

}  // namespace orvik::live

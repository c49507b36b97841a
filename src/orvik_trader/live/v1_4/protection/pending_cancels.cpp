#include "orvik_trader/live/v1_4/protection/pending_cancels.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "orvik_trader/broker/helpers.h"
#include "orvik_trader/error.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "orvik_trader/live/v1_4/book/fill_followup.h"
#include "orvik_trader/live/v1_4/state/numbers.h"
#include "orvik_trader/live/v1_4/state/risk_state.h"
#include "orvik_trader/live/v1_4/state/state_files.h"
#include "orvik_trader/live/v1_4/protection/stops_confirmed.h"
#include "orvik_trader/live/v1_4/sessions/wakeup_plan.h"
#include "orvik_trader/symbols.h"
#include "orvik_trader/text.h"

namespace orvik::live {

namespace {

std::string noun_of(std::string_view kind) {
  return kind == CANCEL_KIND_ETH_CHILD ? "ETH child order" : "leftover stop";
}

// The queue's mapping entries; an unparsable list counts as empty (and is replaced on save).
std::vector<json> queue_of(const V13RiskState& state) {
  std::vector<json> out;
  try {
    const std::string text = trim(state.pending_stop_cancels);
    if (text.empty()) return out;
    const json list = json::parse(text);
    if (!list.is_array()) return out;
    for (const auto& e : list)
      if (e.is_object()) out.push_back(e);
  } catch (...) {
  }
  return out;
}

std::string queue_text(const std::vector<json>& entries) {
  json list = json::array();
  for (const auto& e : entries) list.push_back(e);
  return list.dump();
}

std::string text_of(const json& entry, const char* key, std::string fallback = "") {
  if (!entry.contains(key)) return fallback;
  const json& v = entry[key];
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return fallback;
  return value_text(v);
}

bool flag_of(const json& entry, const char* key) {
  return entry.contains(key) && entry[key].is_boolean() && entry[key].get<bool>();
}

std::string id_text(const json& entry) {
  if (!entry.contains("stop_order_id")) return "";
  auto id = order_id_of(entry["stop_order_id"]);
  return id ? std::to_string(*id) : value_text(entry["stop_order_id"]);
}

void say_line(const Status& say, const std::string& line) {
  if (say) say(line);
}

}  // namespace

void _record_pending_cancel(const V13Config& config, Clock& clock, std::string_view symbol_in,
                            const json& stop_order_id, const Status& say, std::string_view kind_in) noexcept {
  (void)say;
  const std::string symbol(symbol_in);
  const std::string kind(kind_in.empty() ? CANCEL_KIND_STOP : kind_in);
  std::optional<long long> id;
  try {
    id = order_id_of(stop_order_id);
  } catch (...) {
  }
  if (!id) return;
  try {
    update_risk_state(config.paths.risk_state_path, clock, [&](V13RiskState state) {
      std::vector<json> entries = queue_of(state);
      for (const auto& e : entries)
        if (e.contains("stop_order_id") && order_id_of(e["stop_order_id"]) == id) return state;
      entries.push_back(json{{"symbol", symbol}, {"stop_order_id", *id}, {"attempts", 0}, {"kind", kind}});
      state.pending_stop_cancels = queue_text(entries);
      return state;
    });
  } catch (const std::exception& e) {
    emit_event(config, clock, "risk_alert",
               fmt::format("{0}: could NOT queue order {1} (kind={2}) for re-cancel + verify -- the risk-state write "
                           "failed ({3}). The calling exit/sell sequence CONTINUES on purpose: aborting here would "
                           "leave {0} with its protective stop cancelled and NOTHING placed. Order {1} may still be "
                           "RESTING at the broker and will NOT be re-cancelled automatically -- check TWS for a live "
                           "SELL order on {0} and cancel it manually.",
                           symbol, *id, kind, describe(e)),
               json{{"symbol", symbol}, {"alert_level", "important"}});
    return;
  }
  emit_event(config, clock, "stop_check",
             fmt::format("{}: queued {} {} for re-cancel + verify (silent; resolves on the next stop check).", symbol,
                         noun_of(kind), *id),
             json{{"symbol", symbol}, {"alert_level", "skip"}});
}

std::size_t _process_pending_cancels(const V13Config& config, broker::IBKRBroker& broker, const Status& say,
                                     const Settings* settings, Clock& clock) {
  const V13RiskState initial = load_risk_state(config.paths.risk_state_path, clock);
  const std::vector<json> snapshot = queue_of(initial);
  if (snapshot.empty()) return 0;
  std::set<std::string> snapshot_ids;
  for (const auto& e : snapshot) snapshot_ids.insert(id_text(e));

  std::vector<json> kept;
  for (const json& original : snapshot) {
    json entry = original;
    const auto id = entry.contains("stop_order_id") ? order_id_of(entry["stop_order_id"]) : std::nullopt;
    if (!id) continue;
    const std::string symbol = text_of(entry, "symbol");
    const std::string kind = text_of(entry, "kind", std::string(CANCEL_KIND_STOP));
    const std::string noun = noun_of(kind);
    entry["attempts"] = (entry.contains("attempts") ? as_int(entry["attempts"]).value_or(0) : 0) + 1;
    if (!entry.contains("rth_seen")) entry["rth_seen"] = 0;
    if (!entry.contains("alerted")) entry["alerted"] = false;
    if (!entry.contains("state_alerted")) entry["state_alerted"] = false;

    // Every kind waits for a readable book: an exit child's release needs it too, and a
    // book set aside and not yet rebuilt says nothing about what is held.
    {
      ManagedBook book;
      try {
        book = load_v13_state(config.paths.state_path, clock, state_alert_for(config, clock));
      } catch (const std::exception& e) {
        say_line(say, fmt::format("orphan-order guard: managed-position state UNREADABLE ({}); NOT cancelling {} for "
                                  "{} \xe2\x80\x94 it may be the position's ACTIVE protective stop. Left queued for "
                                  "the next drain.",
                                  describe(e), *id, symbol));
        if (!flag_of(entry, "state_alerted")) {
          emit_event(config, clock, "risk_alert",
                     fmt::format("{0}: the managed-position file could not be READ, so queued order {1} was NOT "
                                 "cancelled \xe2\x80\x94 cancelling it blind could remove a live protective stop and "
                                 "leave the position NAKED. It stays queued and is retried next cycle. If {0} is "
                                 "already flat, cancel order {1} manually in TWS. This is the only e-mail about it.",
                                 symbol, *id),
                     json{{"symbol", symbol}, {"alert_level", "important"}});
        }
        entry["state_alerted"] = true;
        kept.push_back(entry);
        continue;
      }
      auto it = book.find(normalize_symbol(symbol));
      const bool own_stop = kind != CANCEL_KIND_ETH_CHILD && it != book.end() && it->second.status == "open" &&
                            order_id_of(json(trim(it->second.stop_order_id))) == id;
      if (own_stop) {
        if (kind == CANCEL_KIND_EXIT_STOP) {
          std::optional<bool> present = _order_in_open_orders(broker, *id);
          if (present == false) {
            clock.sleep(Seconds(1.0));
            present = _order_in_open_orders(broker, *id);
          }
          if (present == false) {
            say_line(say, fmt::format("orphan-order guard: {} was queued by a deferred EXIT for {} but is VERIFIED "
                                      "absent (two consecutive reads) \xe2\x80\x94 the cancel completed after its report "
                                      "lagged, so the recorded stop is GONE. Resolving the entry; the stop check will "
                                      "verify/repair {}'s protection.",
                                      *id, symbol, symbol));
            try {
              it->second.stop_order_id = "";
              it->second.stop_status = "failed";
              save_v13_state(config.paths.state_path, book, clock);
              say_line(say, fmt::format("orphan-order guard: {} stop state cleared (failed) \xe2\x80\x94 the next stop "
                                        "check repairs protection.",
                                        symbol));
            } catch (const std::exception& e) {
              say_line(say, fmt::format("orphan-order guard: could not clear {}'s stop state ({}); keeping the entry "
                                        "queued \xe2\x80\x94 the next drain retries the clear.",
                                        symbol, describe(e)));
              if (!flag_of(entry, "state_alerted")) {
                emit_event(config, clock, "risk_alert",
                           fmt::format("{}: stop {} is VERIFIED GONE but the managed-state file could not be updated "
                                       "({}) \xe2\x80\x94 the position may show a dead stop as live protection until "
                                       "a stop check repairs it. The drain keeps retrying; this is the only e-mail "
                                       "about it.",
                                       symbol, *id, describe(e)),
                           json{{"symbol", symbol}, {"alert_level", "important"}});
              }
              entry["state_alerted"] = true;
              kept.push_back(entry);
              continue;
            }
            // Falls through to the cancel, which resolves the entry.
          } else {
            const bool verified = present == true;
            say_line(say, fmt::format("orphan-order guard: {} is {}'s active protective stop, queued by a deferred "
                                      "EXIT; {} as protection \xe2\x80\x94 the exit re-runs only if a later decision "
                                      "cycle again approves a SELL.",
                                      *id, symbol,
                                      verified ? "verified resting" : "presence unverified \xe2\x80\x94 treated as resting"));
            emit_event(config, clock, "stop_check",
                       fmt::format("{}: exit-intent cancel of stop {} deferred; the stop is {} as the position's "
                                   "protection until the next exit attempt.",
                                   symbol, *id, verified ? "verified resting" : "treated as resting (unverified)"),
                       json{{"symbol", symbol}, {"alert_level", "skip"}});
            continue;
          }
        } else {
          say_line(say, fmt::format("orphan-order guard: {} is {}'s ACTIVE protective stop (state mixup); dropped from "
                                    "the queue without cancelling.",
                                    *id, symbol));
          emit_event(config, clock, "stop_check",
                     fmt::format("{}: queued order {} is the position's active protective stop \xe2\x80\x94 removed "
                                 "from the re-cancel queue.",
                                 symbol, *id),
                     json{{"symbol", symbol}, {"alert_level", "skip"}});
          continue;
        }
      }
    }

    StopVerdict v = _cancel_stop_confirmed(broker, json(*id));
    std::optional<bool> present;
    if (v.verdict != "terminal") {
      present = _order_in_open_orders(broker, *id);
      if (present == false) v = {"terminal", "absent-from-open-orders"};
    }
    if (v.verdict == "terminal") {
      say_line(say, fmt::format("orphan-order guard: {} {} for {} confirmed gone ({}); removed from the queue.", noun,
                                *id, symbol, v.state));
      emit_event(config, clock, "reconcile",
                 fmt::format("{}: {} {} confirmed cancelled/filled ({}).", symbol, noun, *id, v.state),
                 json{{"symbol", symbol}, {"alert_level", "skip"}});
      if (kind == CANCEL_KIND_ETH_CHILD) {
        bool released = false;
        try {
          released = _release_eth_exit_guard(config, broker, settings, symbol, say, clock);
        } catch (const std::exception& e) {
          say_line(say, fmt::format("{}: ETH guard release failed ({}); retry next cycle.", symbol, describe(e)));
        }
        if (!released) kept.push_back(entry);
      }
      continue;
    }
    bool rth = false;
    try {
      rth = is_rth_open(clock.eastern_now());
    } catch (...) {
    }
    if (rth && present == true) {
      const std::int64_t seen = as_int(entry["rth_seen"]).value_or(0) + 1;
      entry["rth_seen"] = seen;
      if (seen >= 2 && !flag_of(entry, "alerted")) {
        entry["alerted"] = true;
        emit_event(config, clock, "risk_alert",
                   fmt::format("{0}: a leftover SELL stop (order {1}) is VERIFIED still resting at the broker during "
                               "market hours and repeated cancel attempts have failed. If it triggers it can sell "
                               "shares you no longer hold (opening a short) or double-sell \xe2\x80\x94 please cancel "
                               "order {1} manually in TWS. The bot keeps trying too; this is the only e-mail about it.",
                               symbol, *id),
                   json{{"symbol", symbol}, {"alert_level", "important"}});
      }
    }
    say_line(say, fmt::format("orphan-order guard: {} {} for {} not yet cancellable ({}/{}); retrying silently.", noun,
                              *id, symbol, v.verdict, v.state));
    kept.push_back(entry);
  }

  // Entries queued while this drain ran (by a follow-up inside it, or by another process)
  // are merged in under the lock; other fields written meanwhile stay as the file has them.
  std::size_t left = 0;
  update_risk_state(config.paths.risk_state_path, clock, [&](V13RiskState state) {
    std::vector<json> merged = kept;
    std::set<std::string> kept_ids;
    for (const auto& e : kept) kept_ids.insert(id_text(e));
    for (const auto& e : queue_of(state)) {
      const std::string id = id_text(e);
      if (snapshot_ids.count(id) || kept_ids.count(id)) continue;
      say_line(say, fmt::format("orphan-order guard: preserving stop {} for {} queued during this drain.", id,
                                text_of(e, "symbol")));
      merged.push_back(e);
      kept_ids.insert(id);
    }
    left = merged.size();
    state.pending_stop_cancels = queue_text(merged);
    return state;
  });
  return left;
}

std::vector<long long> _cancel_queued_leftover_stops(const V13Config& config, broker::IBKRBroker& broker,
                                                     std::string_view symbol_in, const Status& say,
                                                     Clock& clock) noexcept {
  std::vector<long long> gone;
  try {
    const std::string symbol = normalize_symbol(symbol_in);
    std::vector<std::pair<long long, std::string>> leftovers;
    for (const json& e : queue_of(load_risk_state(config.paths.risk_state_path, clock))) {
      const auto id = e.contains("stop_order_id") ? order_id_of(e["stop_order_id"]) : std::nullopt;
      const std::string kind = text_of(e, "kind", std::string(CANCEL_KIND_STOP));
      if (!id || *id <= 0 || kind == CANCEL_KIND_ETH_CHILD) continue;
      if (normalize_symbol(text_of(e, "symbol")) != symbol) continue;
      leftovers.emplace_back(*id, kind);
    }
    if (leftovers.empty()) return gone;
    // A book that does not read cannot tell a leftover from the stop a position relies on.
    const ManagedBook book = load_v13_state(config.paths.state_path, clock, state_alert_for(config, clock));
    const auto own = book.find(symbol);
    for (const auto& [id, kind] : leftovers) {
      if (own != book.end() && order_id_of(json(trim(own->second.stop_order_id))) == id) continue;
      const StopVerdict v = _cancel_stop_confirmed(broker, json(id));
      if (v.verdict != "terminal") {
        say_line(say, fmt::format("{}: leftover stop {} still queued for cancel and not confirmed gone ({}/{}); the "
                                  "new position's stop waits for it.",
                                  symbol, id, v.verdict, v.state));
        continue;
      }
      gone.push_back(id);
      say_line(say, fmt::format("{}: leftover stop {} confirmed gone ({}) before the new position's first stop.", symbol,
                                id, v.state));
      emit_event(config, clock, "reconcile",
                 fmt::format("{}: {} {} confirmed cancelled/filled ({}).", symbol, noun_of(kind), id, v.state),
                 json{{"symbol", symbol}, {"alert_level", "skip"}});
    }
    if (gone.empty()) return gone;
    update_risk_state(config.paths.risk_state_path, clock, [&](V13RiskState state) {
      std::vector<json> entries;
      for (const json& e : queue_of(state)) {
        const auto id = e.contains("stop_order_id") ? order_id_of(e["stop_order_id"]) : std::nullopt;
        if (id && std::find(gone.begin(), gone.end(), *id) != gone.end()) continue;
        entries.push_back(e);
      }
      state.pending_stop_cancels = queue_text(entries);
      return state;
    });
  } catch (const std::exception& e) {
    // Whatever was confirmed gone is gone; a queue not rewritten only re-cancels it later.
    say_line(say, fmt::format("{}: leftover-stop cancel before the first stop stopped early ({}).", symbol_in,
                              describe(e)));
  } catch (...) {
  }
  return gone;
}

bool _release_eth_exit_guard(const V13Config& config, broker::IBKRBroker& broker, const Settings* settings,
                             const std::string& symbol_in, const Status& say, Clock& clock) {
  const std::string symbol = normalize_symbol(symbol_in);
  std::map<std::string, Decimal> held;
  try {
    for (const auto& p : broker::stock_positions(broker.positions())) held[normalize_symbol(p.symbol)] += p.quantity;
  } catch (const std::exception& e) {
    emit_event(config, clock, "risk_alert",
               fmt::format("{}: ETH guard release DEFERRED \xe2\x80\x94 broker positions fetch failed ({}); keeping "
                           "pending_eth_exit + re-queueing, will retry.",
                           symbol, describe(e)),
               json{{"symbol", symbol}});
    say_line(say, fmt::format("{}: ETH guard release deferred (positions fetch failed: {}); retry next cycle.", symbol,
                              describe(e)));
    return false;
  }
  ManagedBook book = load_v13_state(config.paths.state_path, clock, state_alert_for(config, clock));
  auto it = book.find(symbol);
  if (it == book.end()) return true;
  const Decimal broker_qty = held.count(symbol) ? held[symbol] : Decimal(0);
  const std::int64_t broker_whole = broker_qty.to_integral(Rounding::Down).to_int64().value_or(0);
  if (broker_whole != it->second.quantity) {
    const V13ManagedPosition prior = it->second;
    const SellFollowUp follow =
        _handle_filled_sell_v1_4(broker, symbol, prior, Decimal(prior.quantity),
                                 PositionReport{{"final_quantity", std::to_string(broker_whole)}}, config, settings,
                                 say, clock);
    book = load_v13_state(config.paths.state_path, clock, state_alert_for(config, clock));
    if (!follow.position) {
      book.erase(symbol);
    } else {
      V13ManagedPosition p = *follow.position;
      p.eth_exit_state = "";
      book[symbol] = p;
    }
    save_v13_state(config.paths.state_path, book, clock);
    say_line(say, fmt::format("ETH exit guard cleared for {}: orphan child FILLED -> reconciled to broker {} sh; ETH "
                              "monitoring resumes.",
                              symbol, broker_whole));
    emit_event(config, clock, "eth_monitor",
               fmt::format("{}: pending_eth_exit cleared after reconcile to broker qty {}.", symbol, broker_whole),
               json{{"symbol", symbol}});
  } else if (it->second.eth_exit_state == "pending_eth_exit") {
    it->second.eth_exit_state = "";
    save_v13_state(config.paths.state_path, book, clock);
    say_line(say, fmt::format("ETH exit guard cleared for {}: orphan child confirmed gone; ETH monitoring resumes.",
                              symbol));
    emit_event(config, clock, "eth_monitor",
               fmt::format("{}: pending_eth_exit cleared (orphan ETH child confirmed terminal).", symbol),
               json{{"symbol", symbol}});
  }
  return true;
}

}  // namespace orvik::live

#include "orvik_trader/live/v1_4/protection/stop_repair.h"

#include <algorithm>

#include <fmt/format.h>

#include "orvik_trader/broker/helpers.h"
#include "orvik_trader/error.h"
#include "orvik_trader/live/v1_4/book/price_history.h"
#include "orvik_trader/live/v1_4/protection/no_stop_alerts.h"
#include "orvik_trader/live/v1_4/protection/pending_cancels.h"
#include "orvik_trader/live/v1_4/protection/safe_sell.h"
#include "orvik_trader/live/v1_4/risk/stops.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "orvik_trader/live/v1_4/state/numbers.h"
#include "orvik_trader/live/v1_4_base/entry_zone.h"
#include "orvik_trader/live/v1_4_base/zone_snapshot.h"
#include "orvik_trader/text.h"

namespace orvik::live {

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool refused_by_cover(std::string_view detail) {
  return starts_with(detail, SELL_COVERED) || starts_with(detail, SELL_COVER_UNKNOWN);
}

std::int64_t whole(const Decimal& d) {
  return d.is_finite() ? d.to_integral(Rounding::Down).to_int64().value_or(0) : 0;
}

void add_unique(std::vector<long long>& ids, long long id) {
  if (id > 0 && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

V13ManagedPosition stamped(const V13ManagedPosition& p, const std::string& stop_id, const std::string& status,
                           Clock& clock) {
  V13ManagedPosition out = p;
  out.stop_order_id = stop_id;
  out.stop_status = status;
  out.last_stop_check_at = iso_eastern(clock.utc_now());
  return out;
}

}  // namespace

RepairResult _repair_protective_stop(broker::IBKRBroker& broker, const V13Config& config, const std::string& symbol,
                                     const V13ManagedPosition& position, std::int64_t quantity,
                                     const Decimal& stop_price, std::string_view existing_verdict,
                                     const Settings* settings, const Status& say, Clock& clock) {
  const std::string old_id = trim(position.stop_order_id);
  std::int64_t live = 0;
  try {
    live = whole(broker::ibkr_position_quantity(broker, symbol));
  } catch (const std::exception& e) {
    emit_event(config, clock, "risk_alert",
               fmt::format("stop repair: {0} -- could not read the live position ({1}); NO stop placed this pass (the "
                           "next stop check retries). Check {0} in TWS if this repeats.",
                           symbol, describe(e)),
               json{{"symbol", symbol}, {"alert_level", "important"}});
    orvik::say(say, fmt::format("stop repair: {} position unreadable ({}); placed nothing.", symbol, describe(e)));
    return {"position_unknown", std::nullopt};
  }
  if (live <= 0) {
    if (!old_id.empty()) {
      const StopVerdict v = _cancel_stop_confirmed(broker, json(old_id));
      if (v.verdict != "terminal") _record_pending_cancel(config, clock, symbol, json(old_id), say, CANCEL_KIND_STOP);
    }
    emit_event(config, clock, "stop_check",
               fmt::format("stop repair skipped: {} has no long position at the broker any more (its stop most likely "
                           "filled); NO replacement stop placed.",
                           symbol),
               json{{"symbol", symbol}});
    orvik::say(say, fmt::format("stop repair: {} holds no long at the broker any more; placed nothing.", symbol));
    return {"position_gone", std::nullopt};
  }
  std::int64_t shares = quantity;
  if (live < quantity) {
    orvik::say(say, fmt::format("stop repair: {} holds {} sh now (not {}); the replacement covers {}.", symbol, live,
                                quantity, live));
    shares = live;
  }

  const std::vector<long long> working = _resting_bot_sell_ids(broker, symbol, order_ref_prefix(settings));
  if (!working.empty()) {
    std::vector<std::string> texts;
    for (long long id : working) texts.push_back(std::to_string(id));
    _alert_no_stop(config, clock, symbol,
                   fmt::format("the bot's own SELL order {} is still working", fmt::join(texts, ", ")), "stop repair",
                   shares, stop_price);
    request_early_stop_check(clock, symbol);
    orvik::say(say, fmt::format("stop repair: {} bot SELL [{}] still working; placed nothing.", symbol,
                                fmt::join(texts, ", ")));
    return {"sell_working", std::nullopt};
  }

  std::vector<long long> suspects = _queued_cancel_ids(config, symbol, clock);
  bool old_cancel_unconfirmed = false;
  bool old_proven_gone = false;
  std::optional<long long> old_num = old_id.empty() ? std::nullopt : order_id_of(json(old_id));
  if (!old_id.empty() && existing_verdict == "unconfirmed") {
    if (old_num) add_unique(suspects, *old_num);
    // Another working SELL would refuse the replacement after the cancel: the old stop,
    // whatever its size, stays rather than leaving that order alone on the shares.
    // Hand-placed stops that cover every share are the investor's protection: the repair
    // goes on and cancels the bot's own stop beside them.
    const auto besides = _cover_besides(broker, symbol, old_num);
    std::int64_t by_hand = 0;
    bool all_by_hand = !besides.empty();
    for (const auto& r : besides) {
      const std::string type = ascii_upper(trim_view(r.order_type));
      const bool stop_like = type.find("STP") != std::string::npos || type.rfind("TRAIL", 0) == 0;
      if (!trim_view(r.order_ref).empty() || !stop_like) all_by_hand = false;
      by_hand += _int_or_zero(json(r.total_quantity));
    }
    if (!besides.empty() && !(all_by_hand && by_hand >= shares)) {
      const std::string detail =
          fmt::format("{}: {} holds {} sh and {} still works -- the old stop {} was left in place, NOT replaced",
                      SELL_COVERED, symbol, live, _describe_cover(besides), old_id);
      _alert_no_stop(config, clock, symbol, detail, "stop repair", shares, stop_price);
      request_early_stop_check(clock, symbol);
      orvik::say(say, fmt::format("stop repair: {} {}.", symbol, detail));
      return {"covered", std::nullopt};
    }
    const StopVerdict v = _cancel_stop_confirmed(broker, json(old_id));
    // Only a stop this cancel took off the shares may be put back on an incomplete listing:
    // one that had ended before (another flow cancelled it) may have a SELL working in its place.
    old_proven_gone = v.verdict == "terminal" && !v.ended_before;
    if (_stop_report_filled(v)) {
      emit_event(config, clock, "stop_check",
                 fmt::format("stop repair: {} old stop {} FILLED during its cancel -- the stop sold the position; NO "
                             "replacement placed.",
                             symbol, old_id),
                 json{{"symbol", symbol}, {"order_id", old_id}});
      orvik::say(say, fmt::format("stop repair: {} old stop {} filled during the cancel; placed nothing.", symbol, old_id));
      return {"stop_filled", std::nullopt};
    }
    if (v.verdict != "terminal") {
      old_cancel_unconfirmed = true;
      _record_pending_cancel(config, clock, symbol, json(old_id), say, CANCEL_KIND_STOP);
      orvik::say(say, fmt::format("stop repair: {} old stop {} cancel unconfirmed ({}); a replacement goes in only once "
                                  "the broker's open-order list shows it gone.",
                                  symbol, old_id, v.state));
    }
  }

  StopPlacement placed = _place_stop_confirmed(broker, symbol, shares, stop_price, stop_order_ref(settings), say,
                                               clock, STOP_PLACE_TIMEOUT_S, suspects, &config);
  // The stop just cancelled by this repair is proven gone and only an incomplete listing
  // refused its successor: it goes back, sized for the shares held.
  if (placed.listing_incomplete && old_proven_gone && old_num)
    placed = _put_back_cancelled_stop(broker, symbol, shares, stop_price, stop_order_ref(settings), *old_num, say,
                                      clock, STOP_PLACE_TIMEOUT_S, &config);
  if (refused_by_cover(placed.detail)) {
    const bool covered = starts_with(placed.detail, SELL_COVERED);
    bool keep_old = old_cancel_unconfirmed;
    if (keep_old && covered) {
      if (auto id = order_id_of(json(old_id)); id && _order_in_open_orders(broker, *id) == false) {
        clock.sleep(Seconds(1.0));
        if (_order_in_open_orders(broker, *id) == false) keep_old = false;
      }
    }
    const bool by_hand = covered && _own_stops_cover_fully(broker, symbol, shares);
    if (!(by_hand && _no_stop_episode_active(symbol, clock)))
      _alert_no_stop(config, clock, symbol, placed.detail, "stop repair", shares, stop_price);
    if (!by_hand) request_early_stop_check(clock, symbol);
    orvik::say(say, fmt::format("stop repair: {} {}.", symbol, placed.detail));
    if (keep_old || old_id.empty()) return {"covered", std::nullopt};
    return {"covered", stamped(position, "", "failed", clock)};
  }
  if (placed.live && placed.order_id) {
    _no_stop_cleared(config, clock, symbol);
    const std::string new_id = std::to_string(*placed.order_id);
    orvik::say(say, fmt::format("stop repair: placed + confirmed a replacement stop for {} ({} sh) at {}; order {}.",
                                symbol, shares, stop_price.to_string(), new_id));
    emit_event(config, clock, "stop_check",
               fmt::format("REPAIRED missing stop for {}: order {} at {} (confirmed live).", symbol, new_id,
                           stop_price.to_string()),
               json{{"symbol", symbol}, {"order_id", new_id}});
    return {"repaired", stamped(position, new_id, "submitted", clock)};
  }
  emit_event(config, clock, "risk_alert",
             fmt::format("stop repair: {} replacement stop NOT confirmed live ({}) \xe2\x80\x94 flagged; next stop check "
                         "re-verifies. Position may be UNPROTECTED.",
                         symbol, placed.detail),
             json{{"symbol", symbol}});
  orvik::say(say, fmt::format("stop repair: {} replacement not confirmed ({}); flagged for re-verify.", symbol,
                              placed.detail));
  return {"repair_unconfirmed",
          stamped(position, placed.order_id ? std::to_string(*placed.order_id) : "", "failed", clock)};
}

SweepResult _sweep_duplicate_stops(broker::IBKRBroker& broker, const V13Config& config, const std::string& symbol,
                                   long long keep_order_id, const Status& say, Clock& clock) {
  std::vector<broker::OpenOrderListRow> rows;
  try {
    rows = broker.list_open_orders();
  } catch (...) {
    return {0, std::nullopt};
  }
  SweepResult out{0, std::set<long long>{}};
  // A stop typed in TWS has no order id this session can cancel: the investor's own.
  for (const auto& r : _match_protective_stops(rows, symbol).rows) {
    if (r.order_id <= 0 || r.order_id == keep_order_id) continue;
    ++out.duplicates;
    const StopVerdict v = _cancel_stop_confirmed(broker, json(r.order_id));
    if (v.verdict == "terminal") {
      emit_event(config, clock, "reconcile",
                 fmt::format("{}: cancelled a DUPLICATE protective stop {} left after the repair (kept {}).", symbol,
                             r.order_id, keep_order_id),
                 json{{"symbol", symbol}});
      orvik::say(say, fmt::format("stop sweep: {} cancelled duplicate/orphan stop {} (kept {}).", symbol, r.order_id,
                                  keep_order_id));
    } else {
      out.unresolved->insert(r.order_id);
      _record_pending_cancel(config, clock, symbol, json(r.order_id), say, CANCEL_KIND_STOP);
      emit_event(config, clock, "risk_alert",
                 fmt::format("{}: found a duplicate protective stop {} but its cancel is unconfirmed ({}) \xe2\x80\x94 "
                             "queued for silent re-cancel (kept {}).",
                             symbol, r.order_id, v.state, keep_order_id),
                 json{{"symbol", symbol}, {"alert_level", "skip"}});
      orvik::say(say, fmt::format("stop sweep: {} duplicate stop {} cancel unconfirmed ({}); queued for orphan-cancel.",
                                  symbol, r.order_id, v.state));
    }
  }
  return out;
}

ReplaceResult _replace_gtc_stop_confirmed(broker::IBKRBroker& broker, const std::string& symbol, std::int64_t qty,
                                          const std::string& old_stop_order_id, const Decimal& new_stop,
                                          const Decimal& restore_stop, const std::string& order_ref,
                                          const Status& say, Clock& clock, double place_timeout,
                                          const V13Config* config) {
  const std::string old_id = trim(old_stop_order_id);
  const std::optional<long long> old_num = old_id.empty() ? std::nullopt : order_id_of(json(old_id));
  bool old_unconfirmed = false;
  StopVerdict old_v;
  if (!old_id.empty()) {
    // A replacement that another working SELL would refuse after the cancel is not started:
    // cancelling first would leave the position with that order alone.
    const std::vector<broker::OpenOrderListRow> besides = _cover_besides(broker, symbol, old_num);
    if (!besides.empty())
      return {"kept", old_num,
              fmt::format("{} also works on {}, so a new stop would be refused after the cancel; the old stop {} was "
                          "left in place",
                          _describe_cover(besides), symbol, old_id)};
    old_v = _cancel_stop_confirmed(broker, json(old_id));
    if (_stop_report_filled(old_v)) return {"filled", std::nullopt, "old stop already filled"};
    old_unconfirmed = old_v.verdict != "terminal";
  }
  std::vector<long long> suspects;
  if (old_num) add_unique(suspects, *old_num);
  const StopPlacement placed =
      _place_stop_confirmed(broker, symbol, qty, new_stop, order_ref, say, clock, place_timeout, suspects, config);
  if (starts_with(placed.detail, NO_LONG_HELD)) return {"filled", std::nullopt, placed.detail};
  if (refused_by_cover(placed.detail)) {
    if (old_unconfirmed)
      return {"skipped", old_num, "old stop not proven gone; no raise placed (" + placed.detail + ")"};
    if (placed.listing_incomplete && old_num && !old_v.ended_before) {
      // The old stop is proven gone and only the listing kept the new one out: the stop just
      // cancelled goes back, which leaves the account where the replacement started.
      const StopPlacement back = _put_back_cancelled_stop(broker, symbol, qty, restore_stop, order_ref, *old_num, say,
                                                          clock, place_timeout, config);
      if (back.live && back.order_id) return {"restored", back.order_id, placed.detail};
      return {"unprotected", std::nullopt, fmt::format("new[{}] restore[{}]", placed.detail, back.detail)};
    }
    return {"blocked", std::nullopt, placed.detail};
  }
  if (placed.live && placed.order_id) {
    if (old_unconfirmed)
      return {"raised_dup", placed.order_id,
              fmt::format("old {} cancel unconfirmed (verdict={},state={}); raised stop placed live, old queued for "
                          "orphan-cancel",
                          old_id, old_v.verdict, old_v.state)};
    return {"raised", placed.order_id, placed.detail};
  }
  if (!placed.order_id && old_unconfirmed)
    return {"skipped", old_num,
            fmt::format("cancel unconfirmed ({}/{}) AND raise place failed ({})", old_v.verdict, old_v.state,
                        placed.detail)};
  if (placed.order_id) {
    const StopVerdict zombie = _cancel_stop_confirmed(broker, json(*placed.order_id));
    if (zombie.verdict != "terminal")
      return {"raised_unconfirmed", placed.order_id,
              fmt::format("raise[{}] zombie-cancel[verdict={},state={}]", placed.detail, zombie.verdict, zombie.state)};
  }
  // The restore must prove the old stop and the unconfirmed new one gone like any other
  // placement, whether or not they were queued for re-cancel. Once both are proven gone it
  // puts back what was there, so a listing that does not complete does not hold it back.
  std::vector<long long> restore_suspects;
  if (old_num) add_unique(restore_suspects, *old_num);
  if (placed.order_id) add_unique(restore_suspects, *placed.order_id);
  const StopPlacement restore = _place_stop_confirmed(broker, symbol, qty, restore_stop, order_ref + "-restore", say,
                                                      clock, place_timeout, restore_suspects, config,
                                                      !old_v.ended_before);
  if (restore.live && restore.order_id) return {"restored", restore.order_id, placed.detail};
  return {"unprotected", std::nullopt, fmt::format("new[{}] restore[{}]", placed.detail, restore.detail)};
}

StopPlacement _put_back_cancelled_stop(broker::IBKRBroker& broker, const std::string& symbol, std::int64_t qty,
                                       const Decimal& price, const std::string& order_ref, long long cancelled_id,
                                       const Status& say, Clock& clock, double place_timeout,
                                       const V13Config* config) {
  orvik::say(say, fmt::format("{}: its new stop was refused only because IBKR's open-order list did not complete; "
                              "putting back the stop {} just cancelled, at {} for the shares held.",
                              symbol, cancelled_id, price.to_string()));
  return _place_stop_confirmed(broker, symbol, qty, price, order_ref + "-restore", say, clock, place_timeout,
                               {cancelled_id}, config, true);
}

std::optional<Decimal> _zone_atr_stop_for_symbol(const V13Config& config, const std::string& symbol,
                                                 const DailyCandle& candle, Clock& clock) {
  std::vector<Decimal> lows;
  try {
    const ZoneTable zones = eligible_zones(load_zone_snapshot(config.paths.zones_dir, symbol, eastern_date(clock.utc_now())));
    if (zones.empty()) return std::nullopt;
    const auto col = zones.column("low");
    if (!col) return std::nullopt;
    for (std::size_t i = 0; i < zones.size(); ++i) {
      auto d = Decimal::parse(trim_view(zones.text(i, *col)));
      if (d && d->is_finite()) lows.push_back(*d);
    }
  } catch (...) {
    return std::nullopt;
  }
  if (lows.empty()) return std::nullopt;
  std::optional<Decimal> anchor;
  for (const Decimal& low : lows)
    if (low <= candle.close && (!anchor || low > *anchor)) anchor = low;
  if (!anchor) anchor = *std::min_element(lows.begin(), lows.end());
  DailyPriceTable history;
  try {
    history = load_history_for_symbol(config, symbol, clock);
  } catch (...) {
    history = DailyPriceTable{};
  }
  const Decimal stop = structural_stop_price(candle, *anchor, history, config);
  if (!(stop > Decimal(0)) || stop >= candle.close) return std::nullopt;
  return stop;
}

}  // namespace orvik::live

#include "orvik_trader/live/v1_4/state/risk_state.h"

#include <algorithm>
#include <set>

#include "orvik_trader/error.h"
#include "orvik_trader/live/v1_4/risk/governor.h"
#include "orvik_trader/live/v1_4/state/numbers.h"
#include "orvik_trader/live/v1_4/state/state_files.h"
#include "orvik_trader/platform/platform.h"
#include "orvik_trader/text.h"

namespace orvik::live {

namespace {

constexpr JsonStyle ONE_LINE{-1, true, false};
constexpr JsonStyle ONE_LINE_SORTED{-1, true, true};

std::optional<Decimal> finite_decimal(std::string_view text) {
  auto d = Decimal::parse(text);
  if (!d || !d->is_finite()) return std::nullopt;
  return d;
}

std::optional<Decimal> finite_field(const json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  return finite_decimal(value_text(*it));
}

// A JSON object kept in a text field; anything else counts as empty.
json object_field(const std::string& text) {
  if (text.empty()) return json::object();
  try {
    json j = parse_json(text);
    if (j.is_object()) return j;
  } catch (...) {
  }
  return json::object();
}

std::int64_t count_field(const json& obj, const char* key) {
  auto d = finite_field(obj, key);
  if (!d) return 0;
  return std::max<std::int64_t>(0, d->to_int64().value_or(0));
}

std::string signed_text(const Decimal& d) { return (d.is_negative() ? "-" : "+") + d.abs().to_string(); }

std::string risk_lock_error(const fs::path& path) { return "risk state lock " + platform::lock_path_for(path).string(); }

}  // namespace

// ---- The file.

V13RiskState load_risk_state(const fs::path& path, Clock& clock, const StateAlert& alert) {
  // Bytes that are not UTF-8 are set aside as a torn file is, not raised at every pass.
  const auto read = read_state_text_unless_undecodable(path, clock);
  if (!read) return {};
  json data;
  bool parsed = false;
  try {
    if (read->decoded) {
      data = parse_json(read->text);
      parsed = data.is_object();
    }
  } catch (const Error&) {
  }
  if (!parsed) {
    set_aside_unparsable_state(
        path, clock, alert,
        {"RISK STATE UNREADABLE",
         [](const std::string& name) {
           return "WARNING: risk_state was unreadable (torn write?); quarantined to " + name +
                  ". Risk gates / CPP history / pending cancels reset to defaults this pass.";
         },
         "WARNING: risk_state at " + path.string() + " is unreadable AND could not be quarantined; using defaults "
         "this pass.",
         "The drawdown gates restart from defaults. Queued protective-stop cancels may have been LOST (an old stop "
         "may still rest at the broker: check the open orders in TWS and cancel leftovers by hand), and a running "
         "de-risk cooldown may have been LOST (new entries could resume early)."});
    return {};
  }
  V13RiskState state;
  for (const auto& f : RISK_STATE_FIELDS) {
    auto it = data.find(std::string(f.key));
    if (it == data.end()) continue;
    state.*f.member = it->is_null() ? std::string() : value_text(*it);
  }
  return state;
}

std::string risk_state_text(const V13RiskState& state) {
  json obj = json::object();
  for (const auto& f : RISK_STATE_FIELDS) obj[std::string(f.key)] = state.*f.member;
  return dump_json(obj, JsonStyle{2, true, false});
}

void save_risk_state(const fs::path& path, const V13RiskState& state, Clock& clock) {
  _atomic_write_text(path, risk_state_text(state), clock);
}

V13RiskState update_risk_state(const fs::path& path, Clock& clock,
                               const std::function<V13RiskState(V13RiskState)>& change, const StateAlert& alert) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::optional<platform::FileLock> lock;
  try {
    lock.emplace(platform::lock_path_for(path));
  } catch (const std::exception&) {
    std::throw_with_nested(Error("cannot take the " + risk_lock_error(path), "LockTimeout"));
  }
  V13RiskState changed = change(load_risk_state(path, clock, alert));
  save_risk_state(path, changed, clock);
  return changed;
}

void save_risk_state_keeping_queue(const fs::path& path, const V13RiskState& state, Clock& clock,
                                   const StateAlert& alert) {
  update_risk_state(
      path, clock,
      [&](V13RiskState current) {
        V13RiskState out = state;
        out.pending_stop_cancels = current.pending_stop_cancels;
        return out;
      },
      alert);
}

// ---- Equity history.

namespace {

json recent_equity_array(const std::string& text) {
  if (text.empty()) return json::array();
  try {
    json j = parse_json(text);
    if (j.is_array()) return j;
  } catch (const Error&) {
  }
  return json::array();
}

bool is_pair(const json& m) { return m.is_array() && m.size() == 2; }

}  // namespace

V13RiskState record_recent_equity(const V13RiskState& state, const std::string& today, const Decimal& equity,
                                  const Status& say) {
  json marks = recent_equity_array(state.recent_equity);
  const bool legacy = !marks.empty() && std::none_of(marks.begin(), marks.end(), is_pair);
  if (legacy) {
    json pairs = json::array();
    for (std::size_t i = 0; i < marks.size(); ++i)
      pairs.push_back(json::array({"legacy-" + std::to_string(i), value_text(marks[i])}));
    marks = pairs;
    orvik::say(say, "V1.4 profit protection: migrated legacy recent_equity (flat scalar list) to dated pairs.");
  }
  json kept = json::array();
  for (const auto& m : marks)
    if (is_pair(m) && value_text(m[0]) != today) kept.push_back(m);
  kept.push_back(json::array({today, equity.to_string()}));
  while (kept.size() > RECENT_EQUITY_KEEP) kept.erase(kept.begin());
  V13RiskState out = state;
  out.recent_equity = dump_json(kept, ONE_LINE);
  return out;
}

std::vector<std::optional<Decimal>> equity_marks_before(const V13RiskState& state, const std::string& today) {
  std::vector<std::optional<Decimal>> out;
  for (const auto& m : recent_equity_array(state.recent_equity)) {
    if (is_pair(m)) {
      if (value_text(m[0]) == today) continue;
      out.push_back(finite_decimal(value_text(m[1])));
    } else if (!m.is_array()) {
      out.push_back(finite_decimal(value_text(m)));
    }
  }
  return out;
}

// ---- Ledgers.

std::optional<Decimal> usd_ledger_cash_balance(const std::vector<AccountValue>& rows) {
  for (const auto& r : rows) {
    if (r.tag != "CashBalance" || r.currency != "USD") continue;
    if (auto d = finite_decimal(r.value)) return d;
  }
  return std::nullopt;
}

LedgerSnapshot fx_ledger_snapshot_or_reason(const std::vector<AccountValue>& rows) {
  std::map<std::string, Decimal> cash;
  std::map<std::string, Decimal> rate;
  auto or_q = [](const std::string& s) { return s.empty() ? std::string("?") : s; };
  for (const auto& r : rows) {
    const std::string ccy = ascii_upper(trim(r.currency));
    if (ccy.empty() || ccy == "BASE") continue;
    if (r.tag != "CashBalance" && r.tag != "ExchangeRate") continue;
    auto d = Decimal::parse(r.value);
    if (!d) return {std::nullopt, "unparseable " + or_q(r.tag) + "(" + ccy + ") value '" + or_q(r.value) + "'"};
    if (!d->is_finite()) return {std::nullopt, "non-finite " + or_q(r.tag) + "(" + ccy + ") value '" + r.value + "'"};
    if (r.tag == "CashBalance") {
      cash[ccy] = *d;
    } else if (*d > Decimal(0)) {
      rate[ccy] = *d;
    } else {
      return {std::nullopt, "ExchangeRate(" + ccy + ") is " + d->to_string() + ", not > 0"};
    }
  }
  auto join = [](const std::vector<std::string>& codes) {
    std::string out;
    for (const auto& c : codes) out += (out.empty() ? "" : ", ") + c;
    return out;
  };
  if (cash.empty()) return {std::nullopt, "no per-currency CashBalance rows for this account"};
  std::vector<std::string> codes;
  for (const auto& [c, v] : cash) codes.push_back(c);
  if (!cash.count("USD")) return {std::nullopt, "no USD cash ledger (currencies seen: " + join(codes) + ")"};
  if (!rate.count("USD")) return {std::nullopt, "no USD ExchangeRate row"};
  std::vector<std::string> unrated;
  for (const auto& c : codes)
    if (!rate.count(c)) unrated.push_back(c);
  if (!unrated.empty()) return {std::nullopt, "cashed ledger(s) without an ExchangeRate: " + join(unrated)};
  json snap = json::object();
  for (const auto& c : codes) snap[c] = json{{"cash", cash[c].to_string()}, {"rate", rate[c].to_string()}};
  return {snap, ""};
}

std::optional<json> fx_ledger_snapshot(const std::vector<AccountValue>& rows) {
  return fx_ledger_snapshot_or_reason(rows).snapshot;
}

std::optional<Decimal> nonusd_ledger_flow(const std::string& stored_snapshot, const std::optional<json>& current) {
  if (!current || !current->is_object()) return std::nullopt;
  json stored;
  try {
    if (stored_snapshot.empty()) return std::nullopt;
    stored = parse_json(stored_snapshot);
  } catch (...) {
    return std::nullopt;
  }
  if (!stored.is_object()) return std::nullopt;
  auto usd_rate = current->contains("USD") ? finite_field((*current)["USD"], "rate") : std::nullopt;
  if (!usd_rate || !(*usd_rate > Decimal(0))) return std::nullopt;
  std::set<std::string> currencies;
  for (const auto& [c, v] : stored.items()) currencies.insert(c);
  for (const auto& [c, v] : current->items()) currencies.insert(c);
  Decimal total(0);
  for (const auto& c : currencies) {
    if (c == "USD") continue;
    const json prev = stored.contains(c) ? stored[c] : json::object();
    const json now = current->contains(c) ? (*current)[c] : json::object();
    if (!prev.is_object() || !now.is_object()) return std::nullopt;
    auto prev_cash = prev.contains("cash") ? finite_field(prev, "cash") : std::optional<Decimal>(Decimal(0));
    auto now_cash = now.contains("cash") ? finite_field(now, "cash") : std::optional<Decimal>(Decimal(0));
    auto r = now.contains("rate") ? finite_field(now, "rate") : finite_field(prev, "rate");
    if (!prev_cash || !now_cash || !r || !(*r > Decimal(0))) return std::nullopt;
    total += (*now_cash - *prev_cash) * *r / *usd_rate;
  }
  return total.round_places(2, Rounding::HalfEven);
}

// ---- Executions.

std::optional<Decimal> net_trade_cash(const ExecutionRows& rows) {
  if (!rows) return std::nullopt;
  Decimal total(0);
  for (const auto& row : *rows) {
    if (!row.is_object()) return std::nullopt;
    auto text = [&](const char* key) {
      auto it = row.find(key);
      return it == row.end() || it->is_null() ? std::string() : value_text(*it);
    };
    const std::string sec_type = ascii_upper(text("sec_type"));
    if (sec_type == "CASH") continue;
    if (sec_type != "STK" || text("currency") != "USD") return std::nullopt;
    const std::string side = text("side");
    if (side != "BOT" && side != "SLD") return std::nullopt;
    auto shares = finite_decimal(text("shares"));
    auto price = finite_decimal(text("price"));
    if (!shares || !(*shares > Decimal(0)) || !price || !(*price > Decimal(0))) return std::nullopt;
    Decimal commission(0);
    const std::string c = text("commission");
    if (!c.empty()) {
      auto d = Decimal::parse(c);
      if (!d) return std::nullopt;
      if (d->is_finite()) commission = *d;
    }
    const Decimal notional = *shares * *price;
    total += side == "SLD" ? notional : -notional;
    total -= commission;
  }
  return total;
}

std::int64_t fx_conversion_rows(const ExecutionRows& rows) {
  if (!rows) return 0;
  std::int64_t n = 0;
  for (const auto& row : *rows) {
    if (!row.is_object()) continue;
    auto it = row.find("sec_type");
    if (it != row.end() && it->is_string() && ascii_upper(it->get<std::string>()) == "CASH") ++n;
  }
  return n;
}

// ---- Day records and the window.

V13RiskState record_flow_trade_cash(const V13RiskState& state, const std::string& today,
                                    const Decimal& trade_cash_now, bool at_snapshot,
                                    std::optional<std::int64_t> fx_rows) {
  json days = object_field(state.flow_trade_cash_by_day);
  json record = days.contains(today) && days[today].is_object() ? days[today] : json::object();
  record["total"] = trade_cash_now.to_string();
  if (at_snapshot) record["at_snap"] = trade_cash_now.to_string();
  if (fx_rows) {
    record["fx_rows"] = std::max<std::int64_t>(0, *fx_rows);
    if (at_snapshot) record["fx_rows_at_snap"] = std::max<std::int64_t>(0, *fx_rows);
  }
  days[today] = record;
  std::vector<std::string> keys;
  for (const auto& [k, v] : days.items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  json kept = json::object();
  const std::size_t from = keys.size() > FLOW_TRADE_CASH_KEEP_DAYS ? keys.size() - FLOW_TRADE_CASH_KEEP_DAYS : 0;
  for (std::size_t i = from; i < keys.size(); ++i) kept[keys[i]] = days[keys[i]];
  V13RiskState out = state;
  out.flow_trade_cash_by_day = dump_json(kept, ONE_LINE_SORTED);
  return out;
}

std::int64_t window_fx_conversions(const V13RiskState& state, const std::string& today, std::int64_t fx_rows_now) {
  const std::int64_t n = std::max<std::int64_t>(0, fx_rows_now);
  const std::string& snap = state.flow_snapshot_date;
  if (snap.empty() || snap > today) return n;
  const json days = object_field(state.flow_trade_cash_by_day);
  const json snap_day = days.contains(snap) ? days[snap] : json::object();
  if (snap == today) return std::max<std::int64_t>(0, n - count_field(snap_day, "fx_rows_at_snap"));
  std::int64_t total =
      std::max<std::int64_t>(0, count_field(snap_day, "fx_rows") - count_field(snap_day, "fx_rows_at_snap")) + n;
  for (const auto& [k, v] : days.items())
    if (k > snap && k < today) total += count_field(v, "fx_rows");
  return total;
}

std::optional<Decimal> detect_external_cash_flow(const V13RiskState& state, const std::string& today,
                                                 const Decimal& cash_now,
                                                 const std::optional<Decimal>& trade_cash_now) {
  if (state.flow_cash_snapshot.empty() || state.flow_snapshot_date.empty()) return std::nullopt;
  auto snap_date = parse_iso_date(state.flow_snapshot_date);
  auto today_date = parse_iso_date(today);
  auto snap_cash = finite_decimal(state.flow_cash_snapshot);
  if (!snap_date || !today_date || !snap_cash || *today_date < *snap_date) return std::nullopt;
  if (!trade_cash_now) return std::nullopt;
  const json days = object_field(state.flow_trade_cash_by_day);
  auto day_field = [&](const std::string& day, const char* key) -> std::optional<Decimal> {
    if (!days.contains(day)) return std::nullopt;
    return finite_field(days[day], key);
  };
  Decimal window(0);
  if (*snap_date == *today_date) {
    auto at = day_field(today, "at_snap");
    if (!at) return std::nullopt;
    window = *trade_cash_now - *at;
  } else {
    auto total = day_field(state.flow_snapshot_date, "total");
    auto at = day_field(state.flow_snapshot_date, "at_snap");
    if (!total || !at) return std::nullopt;
    window = (*total - *at) + *trade_cash_now;
    for (date::sys_days d = date::sys_days{*snap_date} + date::days{1}; d < date::sys_days{*today_date};
         d += date::days{1}) {
      const Date day{d};
      if (is_weekend(day)) continue;
      bool trades = true;
      try {
        trades = is_trading_day(day);
      } catch (...) {
        trades = true;
      }
      if (!trades) continue;
      auto t = day_field(iso_date(day), "total");
      if (!t) return std::nullopt;
      window += *t;
    }
  }
  return cash_now - *snap_cash - window;
}

Decimal external_flow_threshold(const Decimal& net_liquidation) {
  Decimal part(0);
  try {
    part = (net_liquidation * decimal_from("0.005")).round_places(2, Rounding::HalfEven);
    if (!part.is_finite()) part = Decimal(0);
  } catch (...) {
    part = Decimal(0);
  }
  return std::max(Decimal(100), part);
}

FlowVerdict classify_external_flow(const std::optional<Decimal>& flow, const std::optional<Decimal>& flow_nonusd,
                                   const Decimal& threshold, const Decimal& nlv_now, const Decimal& prev_nlv,
                                   std::int64_t fx_conversions) {
  if (!flow) return {"none", std::nullopt, std::nullopt};
  const Decimal total = flow_nonusd ? (*flow + *flow_nonusd).round_places(2, Rounding::HalfEven) : *flow;
  if (total.abs() >= threshold) {
    std::optional<Decimal> change;
    if (prev_nlv > Decimal(0)) change = nlv_now - prev_nlv;
    if (fx_conversions > 0) return {"fx_refused", total, change};
    if (change && !total.is_zero() && *change / total < decimal_from("0.5")) return {"page", total, change};
    return {"rebase", total, change};
  }
  if (flow_nonusd && flow->abs() >= threshold) return {"conversion", total, std::nullopt};
  return {"none", total, std::nullopt};
}

V13RiskState apply_external_flow_rebase(const V13RiskState& state, const Decimal& flow, const std::string& today,
                                        const std::string& current_week_key) {
  auto shifted = [&](const std::string& text) -> std::string {
    auto v = finite_decimal(text);
    if (!v || !(*v > Decimal(0))) return text;
    Decimal moved = *v + flow;
    return moved > Decimal(0) ? moved.to_string() : std::string("0");
  };
  V13RiskState out = state;
  if (state.last_updated.substr(0, 10) == today) out.day_start_equity = shifted(state.day_start_equity);
  if (state.week_key == current_week_key) {
    out.week_start_equity = shifted(state.week_start_equity);
    out.week_peak_equity = shifted(state.week_peak_equity);
  }
  if (!state.risk_episode_anchor.empty()) out.risk_episode_anchor = shifted(state.risk_episode_anchor);

  if (state.recent_equity.empty()) {
    out.recent_equity = "[]";
  } else {
    try {
      json marks = parse_json(state.recent_equity);
      if (marks.is_array()) {
        json moved = json::array();
        for (const auto& m : marks) {
          const bool pair = m.is_array() && m.size() == 2;
          auto v = finite_decimal(value_text(pair ? m[1] : m));
          if (!v) continue;
          Decimal s = *v + flow;
          if (!s.is_finite() || !(s > Decimal(0))) continue;
          moved.push_back(pair ? json::array({m[0], s.to_string()}) : json(s.to_string()));
        }
        out.recent_equity = dump_json(moved, ONE_LINE);
      }
    } catch (const Error&) {
    }
  }

  json log = json::array();
  try {
    if (!state.flow_rebase_log.empty()) {
      json parsed = parse_json(state.flow_rebase_log);
      if (parsed.is_array()) log = parsed;
    }
  } catch (const Error&) {
  }
  log.push_back(json::array({today, flow.to_string()}));
  while (log.size() > FLOW_REBASE_LOG_KEEP) log.erase(log.begin());
  out.flow_rebase_log = dump_json(log, ONE_LINE);
  return out;
}

// ---- Passes.

std::optional<Decimal> record_trade_cash_pass(const V13Config& config, const CashFlowReads& reads, Clock& clock,
                                              const Status& say, const std::string& context) {
  try {
    const ExecutionRows rows = reads.executions ? reads.executions() : ExecutionRows{};
    if (!rows) {
      orvik::say(say, context + " trade-cash record skipped this pass (the broker's executions could not be read).");
      return std::nullopt;
    }
    const auto cash = net_trade_cash(rows);
    if (!cash) return std::nullopt;
    const std::string today = iso_date(eastern_date(clock.utc_now()));
    const std::int64_t fx_rows = fx_conversion_rows(rows);
    update_risk_state(
        config.paths.risk_state_path, clock,
        [&](V13RiskState s) { return record_flow_trade_cash(s, today, *cash, false, fx_rows); },
        state_alert_for(config, clock));
    return cash;
  } catch (const std::exception& e) {
    orvik::say(say, context + " trade-cash record skipped this pass (" + describe(e) + ").");
    return std::nullopt;
  }
}

namespace {

std::string flow_text(const FlowVerdict& v, const std::optional<Decimal>& flow,
                      const std::optional<Decimal>& flow_nonusd, const Decimal& threshold,
                      std::int64_t conversions, bool had_snapshot) {
  if (v.verdict == "page") {
    std::string t = "EXTERNAL CASH FLOW candidate of " + signed_text(*v.total) + " detected, but NetLiquidation moved " +
                    signed_text(*v.nlv_change) +
                    " over the same window — inconsistent with a pure transfer (possible missed fills or an in-kind "
                    "transfer). Risk anchors were NOT rebased. VERIFY the account and the bot's fill record.";
    if (!flow_nonusd)
      t += " If you converted currency inside the account, this is that conversion seen one-sided (no ledger "
           "snapshot existed for this window); conversions are recognized from the next cycle on.";
    return t;
  }
  if (v.verdict == "fx_refused") {
    return "EXTERNAL CASH FLOW candidate of " + signed_text(*v.total) +
           " detected since the previous governor snapshot, but " + std::to_string(conversions) +
           " currency-conversion fill(s) executed inside the account in the same window. A conversion's cash legs "
           "cannot be told apart from a deposit or withdrawal with certainty, so the automatic rebase is REFUSED "
           "— risk anchors and the CPP equity window were NOT adjusted (NetLiquidation moved " +
           (v.nlv_change ? signed_text(*v.nlv_change) : std::string("n/a")) +
           " over the window). If you only converted currency, nothing needs doing; if you ALSO moved money in or "
           "out, reconcile the anchors manually. VERIFY.";
  }
  if (v.verdict == "rebase") {
    std::string note;
    if (!flow_nonusd)
      note = " (Non-USD currency ledgers were NOT readable for this window — if this was actually a currency "
             "conversion you made inside the account rather than money moved in or out, this rebase is wrong: "
             "VERIFY.)";
    else if (flow_nonusd->abs() >= Decimal(100))
      note = " (" + signed_text(*flow_nonusd) + " of it valued from non-USD currency ledgers.)";
    return std::string("EXTERNAL CASH FLOW: ") + (*v.total > Decimal(0) ? "DEPOSIT" : "WITHDRAWAL") + " of " +
           v.total->abs().round_places(2, Rounding::HalfEven).to_fixed() +
           " detected since the previous governor snapshot — risk anchors and the CPP equity window were rebased "
           "by " + signed_text(*v.total) + " so drawdown gates keep measuring trading results only." + note +
           " (The Excess-Liquidity margin breaker still sees the real account, as it should.) If you did NOT move "
           "money, VERIFY the account immediately.";
  }
  if (v.verdict == "conversion") {
    return "CURRENCY CONVERSION detected inside the account: the USD cash ledger moved " + signed_text(*flow) +
           " with an offsetting " + signed_text(*flow_nonusd) + " across the other currency ledgers (account-wide net " +
           signed_text(*v.total) + ", below the " + threshold.to_string() +
           " threshold). This is consistent with your own money changing currency, not a deposit or withdrawal — "
           "risk anchors and drawdown gates are correctly unchanged. (If you ALSO moved money in this window, "
           "reconcile the account.)";
  }
  if (!flow && had_snapshot) {
    return "CASH-FLOW DETECTION SKIPPED: the fill record for the window since the last governor snapshot is "
           "incomplete, so external flows could not be separated from trading. If you deposited or withdrew money "
           "in this window, the risk anchors were NOT adjusted and the drawdown gates will read the flow as "
           "trading P/L. VERIFY.";
  }
  return "";
}

}  // namespace

std::optional<V13RiskState> run_cash_flow_pass(const V13Config& config, const Date& session_date,
                                               const CashFlowReads& reads, Clock& clock, const Status& say) {
  try {
    const std::string today = iso_date(session_date);
    if (eastern_date(clock.utc_now()) != session_date) {
      orvik::say(say,
                 "V1.4 cash-flow detection skipped: session date differs from the calendar date "
                 "(pre-market/after-midnight run) — the executions API only serves the current day.");
      return std::nullopt;
    }
    LedgerSnapshot ledgers;
    try {
      ledgers = fx_ledger_snapshot_or_reason(reads.fx_ledgers ? reads.fx_ledgers() : std::vector<AccountValue>{});
    } catch (const std::exception& e) {
      ledgers = {std::nullopt, "ledger read failed: " + describe(e)};
    }
    if (!ledgers.snapshot)
      orvik::say(say, "V1.4 cash-flow detection: ALL-currency ledgers unreadable or refused this cycle (" +
                          (ledgers.reason.empty() ? std::string("unknown") : ledgers.reason) +
                          ") — currency-conversion recognition is DISARMED for this window (USD-only detection "
                          "with the NLV cross-check remains active).");

    const std::vector<AccountValue> summary = reads.account_summary ? reads.account_summary()
                                                                    : std::vector<AccountValue>{};
    const auto usd_cash = usd_ledger_cash_balance(summary);
    const auto nlv = reads.net_liquidation_usd ? reads.net_liquidation_usd(summary) : std::nullopt;
    const ExecutionRows executions = reads.executions ? reads.executions() : ExecutionRows{};
    const auto trade_cash = net_trade_cash(executions);
    const std::int64_t fx_rows = fx_conversion_rows(executions);

    if (!usd_cash || !nlv || !nlv->is_finite() || !(*nlv > Decimal(0))) {
      orvik::say(say,
                 "V1.4 cash-flow detection: USD-ledger cash or NetLiquidation unreadable; snapshot NOT advanced "
                 "(detection resumes at the next clean cycle).");
      return std::nullopt;
    }
    if (!trade_cash) {
      orvik::say(say,
                 "V1.4 cash-flow detection: today's executions were unreadable or contained an unrecognised fill "
                 "(not a US stock or an FX conversion); snapshot NOT advanced (detection resumes at the next "
                 "clean cycle).");
      return std::nullopt;
    }

    const Decimal nlv_now = money(*nlv);
    V13RiskState state = load_risk_state(config.paths.risk_state_path, clock, state_alert_for(config, clock));
    const bool had_snapshot = !state.flow_cash_snapshot.empty();
    const auto flow = detect_external_cash_flow(state, today, *usd_cash, trade_cash);
    const Decimal threshold = external_flow_threshold(config.limits.account_equity);
    const Decimal prev_nlv = decimal_text(state.flow_nlv_snapshot);
    const auto nonusd = nonusd_ledger_flow(state.flow_fx_ledgers, ledgers.snapshot);
    const std::int64_t conversions = window_fx_conversions(state, today, fx_rows);
    const FlowVerdict verdict = classify_external_flow(flow, nonusd, threshold, nlv_now,
                                                       prev_nlv.is_finite() ? prev_nlv : Decimal(0), conversions);
    const std::string text = flow_text(verdict, flow, nonusd, threshold, conversions, had_snapshot);

    if (verdict.verdict == "rebase")
      state = apply_external_flow_rebase(state, *verdict.total, today, iso_date(monday_for(session_date)));

    state = record_flow_trade_cash(state, today, *trade_cash, true, fx_rows);
    state.flow_cash_snapshot = usd_cash->to_string();
    state.flow_snapshot_date = today;
    state.flow_nlv_snapshot = nlv_now.to_string();
    state.flow_fx_ledgers = ledgers.snapshot ? dump_json(*ledgers.snapshot, ONE_LINE_SORTED) : std::string();

    if (!text.empty()) {
      try {
        std::string level;
        if (verdict.verdict == "conversion") {
          level = "detail";
        } else {
          std::string account;
          for (const auto& r : summary)
            if (!r.account.empty()) {
              account = r.account;
              break;
            }
          // Paper ids are "DU..." or "DF..."; a row may carry them in lower case.
          const std::string id = ascii_upper(account);
          const bool paper = id.rfind("DU", 0) == 0 || id.rfind("DF", 0) == 0;
          level = paper ? "detail" : "important";
        }
        emit_event(config, clock, "risk_alert", text,
                   json{{"alert_level", level},
                        {"flow", verdict.total ? verdict.total->to_string() : std::string()},
                        {"threshold", threshold.to_string()}});
        orvik::say(say, text);
      } catch (...) {
      }
    }
    return state;
  } catch (const std::exception& e) {
    orvik::say(say, "V1.4 cash-flow detection failed (" + describe(e) + "); anchors unchanged this cycle.");
    return std::nullopt;
  }
}

}  // namespace orvik::live

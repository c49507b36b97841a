/*
 * Turns a day's account rows, executions and logged events into one JSON summary, hands it to the
 * mail sender and then stores what the next summary compares against. Control runs from
 * send_daily_summary_if_due into run_summary, which checks the cheap conditions first, then reads
 * the broker, the saved book and the event log in that order. Fills and events meet on an
 * upper-case symbol, and a chain of fallbacks picks the best price known for each trade, tagging
 * the line with its source. Missing figures travel as empty optionals and end as JSON null, so an
 * unknown value is not mistaken for zero. The date of the last summary is written at the very end,
 * so an earlier stop leaves the day due.
 */
#include "orvik_trader/app/runner/daily_summary_data.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "orvik_trader/app/runner/config_builders.h"
#include "orvik_trader/app/runner/modes.h"
#include "orvik_trader/app/runner/summary_common.h"
#include "orvik_trader/app/zone_build.h"
#include "orvik_trader/broker/helpers.h"
#include "orvik_trader/broker/ibkr.h"
#include "orvik_trader/config.h"
#include "orvik_trader/float_text.h"
#include "orvik_trader/live/alerts/settings.h"
#include "orvik_trader/live/alerts/summary.h"
#include "orvik_trader/live/v1_4/book/reconcile.h"
#include "orvik_trader/live/v1_4/cycle/cash_flow_pass.h"
#include "orvik_trader/live/v1_4/risk/excess_liquidity.h"
#include "orvik_trader/live/v1_4/risk/stops.h"
#include "orvik_trader/live/v1_4/state/state_files.h"
#include "orvik_trader/live/v1_4_v2/eastern_clock.h"
#include "orvik_trader/text.h"

namespace orvik::app::runner {

using summary_detail::field_text;
using summary_detail::positive_field;

namespace {

// Builds the wall-clock time on the Eastern day first and converts afterwards, so 17:30 stays
// 17:30 in New York on both sides of a daylight-saving change.
SysTime eastern_day_at(const date::year_month_day& day, std::string_view hhmm) {
  return from_eastern(date::local_seconds{date::local_days{day}} + live::parse_hhmm(hhmm));
}

// Today at the time when still ahead, else tomorrow at it; `skip_today` moves it to tomorrow.
SysTime next_daily_time(std::string_view hhmm, bool skip_today, Clock& clock) {
  // One reading of the clock serves both the date and the comparison; two readings around midnight
  // could disagree about which day is today.
  const SysTime now = clock.utc_now();
  const date::year_month_day today = eastern_date(now);
  const SysTime at = eastern_day_at(today, hhmm);
  // The comparison is strict: at exactly the set time the answer is already tomorrow, so a loop
  // that wakes on the dot is not handed the same instant again.
  if (!skip_today && now < at) return at;
  // The calendar day is advanced before the conversion, not 24 hours added after it. This handles
  // month ends and keeps the hour right across days of 23 or 25 hours.
  return eastern_day_at(date::year_month_day{date::sys_days{today} + date::days{1}}, hhmm);
}

// A Decimal that is NaN or infinite counts as absent, so later arithmetic need not test for it.
std::optional<double> as_double(const std::optional<Decimal>& d) {
  if (!d || !d->is_finite()) return std::nullopt;
  return d->to_double();
}

json number_or_null(const std::optional<double>& v) { return v ? json(*v) : json(nullptr); }

// A stored number (JSON number or numeric text); none when it does not read.
std::optional<double> stored_number(const json& value) {
  // A JSON number is returned as it stands, while text must also be finite; the caller tests the
  // result with isfinite before using it.
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    const auto v = parse_float(value.get<std::string>());
    if (v && std::isfinite(*v)) return v;
  }
  return std::nullopt;
}

std::string price_text(const std::optional<double>& price) {
  return price ? fmt::format("{:.2f}", *price) : std::string("?");
}

// False for a missing key, null, false, 0, empty text and an empty container. Text is judged by
// length alone, so the string "false" counts as true.
bool truthy(const json& row, const char* key) {
  if (!row.is_object()) return false;
  const auto it = row.find(key);
  if (it == row.end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0.0;
  if (it->is_string()) return !it->get<std::string>().empty();
  return !it->empty();
}

// The join key between events and executions: " xyz " and "XYZ" must land on the same entry, so
// both sides have to build it here.
std::string upper_symbol(const json& row) { return ascii_upper(trim(field_text(row, "symbol"))); }

// Running totals rather than a price, so that partial fills average by size: 100 shares at 10 and
// 50 at 13 give 1650 / 150 = 11.00. price() needs shares above zero, which holds because
// gather_inputs adds positive amounts and creates no entry without one.
struct Fill {
  double shares = 0.0;
  double notional = 0.0;
  double price() const { return notional / shares; }
};

// A share count: a whole number without a decimal point.
std::string count_text(double v) {
  // The 1e15 limit keeps the cast inside the range of long long. 150.0 prints as "150" and 0.5
  // goes to float_text.
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) return fmt::format("{}", static_cast<long long>(v));
  return float_text(v);
}

// One broker order's sells of a symbol (its executions summed).
struct OrderSells {
  std::string order_id;
  Fill fill;
};

// Broker fills, then what no event explains.
struct TradeInputs {
  // The same sale is counted in both fills and sells: fills holds the day's total per side, sells
  // keeps the orders apart so that a close can be matched to one of them.
  std::map<std::pair<std::string, std::string>, Fill> fills;  // (symbol, "BOT"/"SLD")
  std::map<std::string, std::vector<OrderSells>> sells;       // by symbol, orders in fill order
  std::map<std::string, double> first_read, last_read;
};

// Reduces the raw rows to per-symbol lookups. Rows lacking a usable side, size or price are
// dropped before any map entry is made, so a symbol present in fills has a price.
TradeInputs gather_inputs(const std::vector<json>& events, const std::vector<json>& executions) {
  TradeInputs in;
  for (const json& e : executions) {
    const std::string side = ascii_upper(trim(field_text(e, "side")));
    if (side != "BOT" && side != "SLD") continue;
    const auto shares = positive_field(e, "shares");
    std::optional<double> price = positive_field(e, "price");
    if (!price) price = positive_field(e, "average_price");
    if (!shares || !price) continue;
    const std::string symbol = upper_symbol(e);
    Fill& f = in.fills[{symbol, side}];
    f.shares += *shares;
    f.notional += *shares * *price;
    if (side != "SLD") continue;
    // Executions without an order id stay apart: each is its own sale.
    const std::string order = field_text(e, "order_id");
    auto& orders = in.sells[symbol];
    // An empty order id skips the search and goes straight to the end, which forces a new entry
    // below. A known id finds its entry, so the partial executions of one order add up.
    auto it = order.empty() ? orders.end()
                            : std::find_if(orders.begin(), orders.end(), [&](const OrderSells& o) { return o.order_id == order; });
    if (it == orders.end()) it = orders.insert(orders.end(), OrderSells{order, {}});
    it->fill.shares += *shares;
    it->fill.notional += *shares * *price;
  }
  for (const json& row : events) {
    if (field_text(row, "event_type") != "price_update") continue;
    const auto price = positive_field(row, "reference_price");
    if (!price) continue;
    const std::string symbol = upper_symbol(row);
    // try_emplace leaves an existing entry alone and so keeps the first price, while the
    // assignment below overwrites and keeps the last. Both depend on the events arriving in file
    // order.
    in.first_read.try_emplace(symbol, *price);
    in.last_read[symbol] = *price;
  }
  return in;
}

std::optional<double> lookup(const std::map<std::string, double>& m, const std::string& key) {
  const auto it = m.find(key);
  return it == m.end() ? std::nullopt : std::optional<double>(it->second);
}

std::optional<double> fill_price(const TradeInputs& in, const std::string& symbol, const char* side) {
  const auto it = in.fills.find({symbol, side});
  return it == in.fills.end() ? std::nullopt : std::optional<double>(it->second.price());
}

// Picks the price in falling order of trust: the day's average broker buy, the price in the event,
// then the first price read that day. Two openings of one symbol on the same day both show the
// same average fill.
std::string opened_line(const json& row, const TradeInputs& in) {
  const std::string symbol = upper_symbol(row);
  const bool adopted = truthy(row, "adopted");
  std::optional<double> price = fill_price(in, symbol, "BOT");
  std::string tag = "broker fill";
  if (!price) {
    price = positive_field(row, "entry_price");
    tag = adopted ? "adopted avg cost" : "order price";
  }
  // If this lookup finds nothing either, the tag set here is not printed; the line then ends in
  // "[price unavailable]" and shows "?" as the price.
  if (!price) {
    price = lookup(in.first_read, symbol);
    tag = "first read price, presumed";
  }
  std::string line = symbol + ": opened " + field_text(row, "quantity") + " sh @ " + price_text(price);
  if (adopted) line += " (opened outside the bot)";
  if (const auto stop = positive_field(row, "stop")) line += ", stop " + price_text(stop);
  line += price ? " [" + tag + "]" : " [price unavailable]";
  return line;
}

// The symbol's close: its last row, with the quantities of several rows summed and their
// close prices averaged by quantity.
struct ClosedRow {
  json row;
  std::string quantity;
  std::optional<double> close_price;
};

// Needs at least one row, since it starts from rows.back(). Closes of 100 at 10 and 50 at 13
// become 150 shares at 11.00, with the stop, reason and kind taken from the last row.
ClosedRow merge_closes(const std::vector<json>& rows) {
  ClosedRow out{rows.back(), field_text(rows.back(), "quantity"), positive_field(rows.back(), "close_price")};
  if (rows.size() == 1) return out;
  double total = 0.0, weighted_qty = 0.0, weighted = 0.0;
  bool every_quantity = true;
  for (const json& r : rows) {
    const auto q = positive_field(r, "quantity");
    // One row without a quantity makes the sum incomplete, so the last row's own quantity text is
    // kept instead. The average price still uses the rows that have both numbers.
    if (!q) {
      every_quantity = false;
      continue;
    }
    total += *q;
    if (const auto c = positive_field(r, "close_price")) {
      // Weights are summed apart from the total, because a row may have a quantity but no price;
      // dividing by the total would then pull the average down.
      weighted_qty += *q;
      weighted += *q * *c;
    }
  }
  if (every_quantity) out.quantity = count_text(total);
  if (weighted_qty > 0.0) out.close_price = weighted / weighted_qty;
  return out;
}

// The sells that price a close of `quantity` shares: every sell of the day when they add up
// to it (or the quantity is not known), else the one order that sold exactly that many (a
// stop that filled in part beside an exit is a sale of its own). None when nothing fits.
std::optional<Fill> sells_for_close(const TradeInputs& in, const std::string& symbol, const std::string& quantity,
                                    std::vector<bool>& used) {
  const auto it = in.sells.find(symbol);
  if (it == in.sells.end() || it->second.empty()) return std::nullopt;
  const auto& orders = it->second;
  // Runs parallel to the symbol's orders and marks the ones this close accounts for. The caller
  // reports the unmarked ones as separate sales, so each way out below has to set it.
  used.assign(orders.size(), false);
  const std::optional<double> q = parse_float(quantity);
  Fill all;
  for (const OrderSells& o : orders) {
    all.shares += o.fill.shares;
    all.notional += o.fill.notional;
  }
  // With orders of 60 and 40 shares and a close of 100, the sum fits and both are averaged. Exact
  // comparison of doubles works here for whole share counts.
  if (!q || !(*q > 0.0) || all.shares == *q) {
    used.assign(orders.size(), true);
    return all;
  }
  // Searches from the newest order back, so of two orders with the same size the later one wins.
  // With orders of 100 and 40 and a close of 100, the first is taken and the 40 stay unmarked.
  for (std::size_t i = orders.size(); i-- > 0;) {
    if (orders[i].fill.shares != *q) continue;
    used[i] = true;
    return orders[i].fill;
  }
  // No single order fits, so the close is priced at the average of all the day's sells and nothing
  // is left over to be listed separately.
  used.assign(orders.size(), true);
  return all;
}

// The order of the branches is the order of trust: broker fill, the event's own exit or stop
// price, the last price read, then a guess from how near that price lay to the stop. Each branch
// sets price, tag and reason together, so a new one must do the same.
std::string closed_line(const std::string& symbol, const ClosedRow& closed, const std::optional<Fill>& sold_fill,
                        const TradeInputs& in, double stop_hit_pct) {
  const json& row = closed.row;
  const std::string kind = field_text(row, "close_kind");
  std::string reason_field = field_text(row, "reason");
  const std::string bot_reason = reason_field.empty() ? "bot exit" : reason_field;
  const auto stop = positive_field(row, "stop_price");
  const auto last = lookup(in.last_read, symbol);

  std::optional<double> price;
  std::string tag, reason;
  if (sold_fill) {
    price = sold_fill->price();
    tag = "broker fill";
    reason = kind == "stopped_out" ? "hit the stop loss"
             : kind == "manual"    ? "closed by user"
             : kind == "bot_exit"  ? bot_reason
                                   : "closed";
  } else if (kind == "bot_exit" && closed.close_price) {
    price = closed.close_price;
    tag = "exit order price";
    reason = bot_reason;
  } else if (kind == "stopped_out" && stop) {
    price = stop;
    tag = "stop price";
    reason = "hit the stop loss";
  } else if (kind == "manual" && last) {
    price = last;
    tag = "last read price (closed outside the bot)";
    reason = "closed by user";
  } else if (stop && last && *last <= *stop * (1.0 + stop_hit_pct)) {
    // Reached when nothing above gave a price. With a stop of 100 and a margin of 0.05, a last
    // price of 104 is within 105 and is presumed stopped; 106 falls through to the next branch.
    price = stop;
    tag = "stop price, presumed fill";
    reason = "presumed: hit the stop loss";
  } else if (last) {
    price = last;
    tag = "last recorded price";
    // Here the recorded kind still decides the wording, and the word "presumed" appears only for a
    // kind that is neither manual nor stopped_out.
    reason = kind == "manual" ? "closed by user" : kind == "stopped_out" ? "hit the stop loss" : "presumed: closed by user";
  } else {
    tag = "price unavailable";
    reason = kind == "stopped_out" ? "hit the stop loss" : kind == "manual" ? "closed by user" : "closed";
  }
  std::string line = symbol + ": closed " + closed.quantity + " sh @ " + price_text(price) + " \u2014 " + reason;
  if (const auto entry = positive_field(row, "entry_price")) {
    if (price) {
      // The entry is known to be positive, so the division holds. Entry 10 and price 11 print as
      // +10.0%, and the sign is shown for gains too.
      line += fmt::format(" (entry {}, {:+.1f}%)", price_text(entry), (*price - *entry) / *entry * 100.0);
    } else {
      line += " (entry " + price_text(entry) + ")";
    }
  }
  return line + " [" + tag + "]";
}

// ---- the broker's part of the summary

struct BrokerFigures {
  std::optional<double> nlv, cash, gross_position_value, excess_liquidity, usd_rate;
  std::vector<json> executions;
  std::string note;
};

// Disconnects on every way out of read_broker. The catch is needed because an exception leaving a
// destructor would end the process.
struct DisconnectOnExit {
  broker::IBKRBroker& broker;
  ~DisconnectOnExit() {
    try {
      broker.disconnect();
    } catch (...) {
    }
  }
};

// Failures are graded: a failed connection or account read leaves a note and missing figures,
// while the exchange rate, the executions and the reconcile each have a catch of their own and
// cost only their own part.
BrokerFigures read_broker(const RunnerOptions& options, const live::V13Config& config, const std::string& today,
                          const Status& status, Clock& clock) {
  BrokerFigures out;
  if (!options.use_ibkr) {
    out.note = "(bot running in no-IBKR mode; account figures unavailable)";
    return out;
  }
  const Settings settings = Settings::from_env(options.env_file);  // a failure skips the summary
  broker::IBKRBrokerOptions bo;
  bo.clock = &clock;
  broker::IBKRBroker gateway(settings, bo);
  // Declared after the gateway, so it is destroyed before it, and outside the try, so a connect
  // that fails halfway is disconnected as well.
  DisconnectOnExit guard{gateway};
  try {
    broker::connect_ibkr_or_raise(gateway, settings, status, "V1.4 daily summary");
    const std::vector<AccountValue> rows = gateway.account_summary();
    for (const AccountValue& r : rows) {
      // The first row that names an account sets it for the alerts; rows with a blank account are
      // passed over.
      if (!trim_view(r.account).empty()) {
        live::set_account(trim(r.account));
        break;
      }
    }
    out.nlv = as_double(broker::account_net_liquidation(rows));
    out.cash = as_double(broker::account_total_cash_value(rows));
    out.gross_position_value = as_double(broker::account_gross_position_value(rows));
    out.excess_liquidity = as_double(live::account_excess_liquidity(rows));
    try {
      out.usd_rate = as_double(broker::account_usd_exchange_rate_to_base(rows));
    } catch (...) {
    }
    try {
      for (const broker::ExecutionRow& e : gateway.executions()) out.executions.push_back(live::execution_row_json(e));
    } catch (const std::exception& e) {
      // A list cut short by the failure is thrown away, since a partial one would give wrong
      // average prices and too low a commission total.
      out.executions.clear();
      say(status, fmt::format("V1.4 daily summary: could not pull today's executions ({}); using recorded/presumed "
                              "prices.",
                              e.what()));
    }
    try {
      const live::Date session = *parse_iso_date(today);
      // Runs after the figures and executions are stored in the result, so a failure here cannot
      // lose them.
      live::reconcile_positions(config, gateway, options.send, status, session, clock,
                                make_zone_builder(config, status));
    } catch (const std::exception& e) {
      say(status, fmt::format("V1.4 daily summary: pre-summary reconcile failed ({}); summary uses last-known state.",
                              e.what()));
    }
  } catch (const std::exception& e) {
    out.note = fmt::format("(broker read failed: {}; account figures unavailable)", e.what());
    say(status, fmt::format("V1.4 daily summary: broker read failed ({}); sending with state-only data.", e.what()));
  }
  return out;
}

// Returns true once the summary is handed over, reported delivered and recorded. Every earlier
// return leaves last_summary_date as it was.
bool run_summary(const RunnerOptions& options, const Status& status, Clock& clock) {
  const std::string today = summary_detail::eastern_day(clock);
  // The conditions that need no connection come first, so a wake at the wrong time does not open a
  // broker session.
  if (!options.daily_summary || live::daily_summary_already_sent(today)) return false;
  if (clock.utc_now() < eastern_day_at(eastern_date(clock.utc_now()), options.daily_summary_time)) return false;
  const live::AlertConfig alerts = live::load_alert_config();
  // Either address is enough; blank text counts as no address.
  if (!alerts.transport_ready() || (trim(alerts.email).empty() && trim(alerts.self_copy).empty())) return false;

  const live::V13Config config = make_config(options);
  const BrokerFigures figures = read_broker(options, config, today, status, clock);

  // Must follow read_broker, whose reconcile works on the positions; loading the book earlier
  // could mail positions from before it.
  const live::ManagedBook book = live::load_v13_state(config.paths.state_path, clock);
  json positions = json::array();
  std::vector<live::V13ManagedPosition> held;
  for (const auto& [symbol, p] : book) {
    positions.push_back(
        {{"symbol", p.symbol}, {"quantity", p.quantity}, {"entry_price", p.entry_price}, {"structural_stop", p.structural_stop}});
    held.push_back(p);
  }

  std::optional<double> open_risk, open_risk_cap;
  try {
    open_risk = live::aggregate_open_risk(live::managed_open_risk_rows(held).rows).to_double();
    const double cap_pct = config.risk_rules.open_risk_cap_pct.to_double();
    // The cap is a fraction of the account value: 0.05 of 100000 gives 5000. Without a positive
    // value or a positive fraction it stays null, while the open risk itself is still shown.
    if (figures.nlv && *figures.nlv > 0.0 && cap_pct > 0.0) open_risk_cap = cap_pct * *figures.nlv;
  } catch (const std::exception& e) {
    // Both figures are cleared together, so a risk computed before the failure is not shown
    // without its cap.
    open_risk.reset();
    open_risk_cap.reset();
    say(status, fmt::format("V1.4 daily summary: open-risk figure unavailable ({}).", e.what()));
  }

  const DailyTradeLines trades =
      build_daily_trade_summaries(_today_event_rows(config.paths.gui_events_path, today), figures.executions);

  // Stays empty until an execution carries a readable commission, which keeps "unknown" apart from
  // a true zero. The sign is dropped, so -1.00 and 1.50 add up to 2.50.
  std::optional<double> commissions;
  for (const json& e : figures.executions) {
    const auto c = parse_float(field_text(e, "commission"));
    if (c && std::isfinite(*c)) commissions = commissions.value_or(0.0) + std::fabs(*c);
  }

  std::optional<double> excess_pct;
  if (figures.excess_liquidity && figures.nlv && *figures.nlv != 0.0)
    excess_pct = *figures.excess_liquidity / *figures.nlv * 100.0;

  const std::string mode = _trading_mode(options);
  const json runtime = live::read_runtime();
  const std::string prior_mode = runtime.is_object() ? field_text(runtime, "last_nlv_mode") : "";
  // A paper figure is never compared with a live one. (A plain number with NaN for "none":
  // GCC 12 at -O3 takes an optional here for uninitialised.)
  double prior = std::numeric_limits<double>::quiet_NaN();
  // A stored figure without a mode is accepted as comparable; one with a different mode is ignored
  // and the change stays null.
  if (runtime.is_object() && runtime.contains("last_nlv") && (prior_mode.empty() || prior_mode == mode)) {
    if (const auto stored = stored_number(runtime["last_nlv"])) prior = *stored;
  }
  std::optional<double> change;
  // From 100000 to 102000 is +2 percent. The NaN test covers the case of no usable earlier figure,
  // the zero test the division.
  if (figures.nlv && std::isfinite(prior) && prior != 0.0) change = (*figures.nlv - prior) / prior * 100.0;

  json summary;
  summary["date"] = today;
  summary["nlv"] = number_or_null(figures.nlv);
  summary["nlv_change_pct"] = number_or_null(change);
  summary["cash"] = number_or_null(figures.cash);
  summary["gross_position_value"] = number_or_null(figures.gross_position_value);
  summary["excess_liquidity_pct"] = number_or_null(excess_pct);
  summary["commissions"] = number_or_null(commissions);
  summary["open_count"] = book.size();
  summary["open_risk"] = number_or_null(open_risk);
  summary["open_risk_cap"] = number_or_null(open_risk_cap);
  summary["positions"] = positions;
  summary["opened"] = trades.opened;
  summary["closed"] = trades.closed;
  summary["note"] = figures.note;

  const live::SenderHandle mail = live::send_daily_summary(summary);
  // An empty handle means nothing was handed over, so the function leaves before touching the
  // ledger or the runtime facts.
  if (!mail) return false;
  // The fills belong in the ledger whatever becomes of the mail.
  _append_trade_ledger(figures.executions, today, status);
  // A mail not reported as delivered leaves the date unset. The next attempt passes through the
  // ledger step again, so that step must tolerate the same fills twice.
  if (!summary_detail::report_delivered(mail, "daily summary for " + today, true, status)) return false;
  const date::sys_days oldest = date::sys_days{*parse_iso_date(today)} - date::days{COMMISSIONS_KEEP_DAYS};
  const std::string oldest_day = iso_date(date::year_month_day{oldest});
  // All facts are changed in one update. Figures that are missing today are left alone, so the
  // last known account value remains the base for the next comparison.
  live::_update_runtime([&](json& facts) {
    facts["last_summary_date"] = today;
    if (figures.nlv) {
      facts["last_nlv"] = *figures.nlv;
      facts["last_nlv_mode"] = mode;
    }
    if (commissions) {
      json by_day = facts.contains("commissions_by_day") && facts["commissions_by_day"].is_object()
                        ? facts["commissions_by_day"]
                        : json::object();
      // Assigned, not added: a repeated run for the same day replaces its total instead of
      // doubling it.
      by_day[today] = summary_detail::round_cents(*commissions);
      json kept = json::object();
      // ISO dates sort as text in calendar order, so a string comparison is enough. The day
      // exactly COMMISSIONS_KEEP_DAYS back is still kept.
      for (const auto& [day, value] : by_day.items())
        if (day >= oldest_day) kept[day] = value;
      facts["commissions_by_day"] = kept;
    }
    if (figures.usd_rate) facts["usd_cad_rate"] = json{{"rate", *figures.usd_rate}, {"date", today}};
  });
  say(status, fmt::format("V1.4 daily summary e-mailed for {}.", today));
  return true;
}

}  // namespace

// The outer boundary for failures not handled further in, such as unreadable settings or state:
// they become one status line and false, and the caller's loop goes on.
bool send_daily_summary_if_due(const RunnerOptions& options, const Status& status, Clock& clock) noexcept {
  try {
    return run_summary(options, status, clock);
  } catch (const std::exception& e) {
    say(status, fmt::format("V1.4 daily summary skipped ({}).", e.what()));
  } catch (...) {
    say(status, "V1.4 daily summary skipped (unknown failure).");
  }
  return false;
}

// The sent flag matters when the clock still stands before the set time though today's summary is
// already out, for instance after the time was moved later; without it the loop would wake for
// nothing.
SysTime _next_summary_dt(const RunnerOptions& options, Clock& clock) {
  const bool sent = live::daily_summary_already_sent(summary_detail::eastern_day(clock));
  return next_daily_time(options.daily_summary_time, sent, clock);
}

// No record of an earlier check is consulted, so before the set time the answer is today in every
// case.
SysTime _next_email_check_dt(const RunnerOptions& options, Clock& clock) {
  return next_daily_time(options.email_command_time, false, clock);
}

std::vector<json> _today_event_rows(const std::filesystem::path& event_log, std::string_view day) {
  static const std::set<std::string> kinds{"position_opened", "position_closed", "price_update"};
  std::vector<json> rows;
  try {
    std::ifstream in(event_log, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      if (trim_view(line).empty()) continue;
      json row;
      try {
        // Each line is parsed under its own catch, so one damaged or half-written line costs that
        // line and not the rest of the day.
        row = parse_json(line);
      } catch (const std::exception&) {
        continue;
      }
      if (!row.is_object() || !kinds.count(field_text(row, "event_type"))) continue;
      // A prefix test on the text, with no conversion of time zones: the row belongs to the day
      // its timestamp is written in.
      if (!field_text(row, "timestamp").starts_with(day)) continue;
      rows.push_back(std::move(row));
    }
  } catch (...) {
  }
  return rows;
}

// Takes the rows as read from the broker and stays silent when nothing new was added. Failures end
// here, so a ledger problem does not stop the summary from being marked as sent.
void _append_trade_ledger(const std::vector<json>& executions, std::string_view day, const Status& status) noexcept {
  try {
    const int added = live::record_fills(json(executions), day);
    if (added > 0) say(status, fmt::format("V1.4 trade ledger: recorded {} fill(s) for {}.", added, day));
  } catch (const std::exception& e) {
    say(status, fmt::format("V1.4 trade ledger write failed ({}); fills for {} may be missing from the monthly "
                            "statement.",
                            e.what(), day));
  } catch (...) {
    say(status, fmt::format("V1.4 trade ledger write failed (unknown failure); fills for {} may be missing from the "
                            "monthly statement.",
                            day));
  }
}

// Works in two passes: events first, each priced from the gathered inputs, then the fills that no
// event accounts for. Opened lines keep event order; closed lines are grouped by symbol.
DailyTradeLines build_daily_trade_summaries(const std::vector<json>& events, const std::vector<json>& executions,
                                            double stop_hit_pct) {
  const TradeInputs in = gather_inputs(events, executions);
  DailyTradeLines out;
  std::set<std::string> opened_symbols;
  // Closes are collected before any line is written, because several rows for one symbol become a
  // single line.
  std::map<std::string, std::vector<json>> closes;  // by symbol, alphabetical
  for (const json& row : events) {
    const std::string type = field_text(row, "event_type");
    if (type == "position_opened") {
      opened_symbols.insert(upper_symbol(row));
      out.opened.push_back(opened_line(row, in));
    } else if (type == "position_closed") {
      closes[upper_symbol(row)].push_back(row);
    }
  }
  auto history_tail = [](const Fill& fill) {
    return fmt::format(" {:g} sh @ {} \u2014 from broker trade history [broker fill]", fill.shares, price_text(fill.price()));
  };
  std::map<std::string, Fill> unexplained_sells;
  for (const auto& [symbol, rows] : closes) {
    const ClosedRow merged = merge_closes(rows);
    std::vector<bool> used;
    const std::optional<Fill> sold = sells_for_close(in, symbol, merged.quantity, used);
    out.closed.push_back(closed_line(symbol, merged, sold, in, stop_hit_pct));
    const auto orders = in.sells.find(symbol);
    // The test against end comes before the size is read, and it also covers the case where
    // sells_for_close returned early and left used empty.
    for (std::size_t i = 0; orders != in.sells.end() && i < orders->second.size(); ++i) {
      if (used[i]) continue;
      Fill& rest = unexplained_sells[symbol];
      rest.shares += orders->second[i].fill.shares;
      rest.notional += orders->second[i].fill.notional;
    }
  }
  // The two sell cases exclude each other: the first needs a symbol without a close event, while
  // unexplained_sells is filled only for symbols that have one. A sale is therefore listed once,
  // either whole or as the remainder.
  for (const auto& [key, fill] : in.fills) {
    const auto& [symbol, side] = key;
    if (side == "SLD" && !closes.count(symbol)) out.closed.push_back(symbol + ": sold" + history_tail(fill));
    if (side == "SLD" && unexplained_sells.count(symbol))
      out.closed.push_back(symbol + ": sold" + history_tail(unexplained_sells[symbol]));
    if (side == "BOT" && !opened_symbols.count(symbol)) out.opened.push_back(symbol + ": bought" + history_tail(fill));
  }
  return out;
}

}  // namespace orvik::app::runner

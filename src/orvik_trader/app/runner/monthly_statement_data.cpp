/*
 * Builds last month's statement from stored traces of trading and mails it once. Weekly event logs
 * give the opened and closed trades, the trade ledger prices the closes, and today's book, wound
 * back through later events, gives the positions at month end. The runtime facts hold what must
 * outlive a run: the month last reported, the first live day and the unrealized total of past
 * months. They are stamped after delivery, so a statement that did not go out is built again at
 * the next call. Unknown figures stay null and are not shown as zero.
 */
#include "orvik_trader/app/runner/monthly_statement_data.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "orvik_trader/app/runner/config_builders.h"
#include "orvik_trader/app/runner/modes.h"
#include "orvik_trader/app/runner/summary_common.h"
#include "orvik_trader/float_text.h"
#include "orvik_trader/live/alerts/settings.h"
#include "orvik_trader/live/alerts/summary.h"
#include "orvik_trader/live/v1_4/book/price_history.h"
#include "orvik_trader/live/v1_4/state/config.h"
#include "orvik_trader/live/v1_4/state/numbers.h"
#include "orvik_trader/live/v1_4/state/state_files.h"
#include "orvik_trader/paths.h"
#include "orvik_trader/text.h"

namespace orvik::app::runner {

using summary_detail::field_text;
using summary_detail::positive_field;
using summary_detail::positive_number;
using summary_detail::round_cents;

namespace {

constexpr std::string_view NO_CAPTURED_FILLS_NOTE = "trade-ledger capture began 2026-08-08; this month has no captured fills";
constexpr std::string_view LEDGER_COMMISSIONS_NOTE = "from the trade ledger (real broker fills)";

// "2026-08-31" becomes "2026-08". Such keys, like full ISO dates, sort as text in calendar order,
// and the range checks here rely on that.
std::string month_key(const live::Date& d) { return iso_date(d).substr(0, 7); }

live::Date add_days(const live::Date& d, int n) { return live::Date{date::sys_days{d} + date::days{n}}; }

json number_or_null(const std::optional<double>& v) { return v ? json(*v) : json(nullptr); }

// A signed stored number (a month-end loss or zero keeps its value).
std::optional<double> signed_number(const json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    const auto v = parse_float(value.get<std::string>());
    if (v && std::isfinite(*v)) return v;
  }
  return std::nullopt;
}

// A missing or wrongly shaped entry becomes an empty object, so callers can look up keys without
// testing the type first.
json object_field(const json& facts, const char* key) {
  if (facts.is_object() && facts.contains(key) && facts[key].is_object()) return facts[key];
  return json::object();
}

// Two stored entry prices are the same price when both read and are equal, or as texts.
bool same_price(const json& a, const json& b) {
  const auto x = positive_number(a), y = positive_number(b);
  // Values are compared as numbers first, so the way a price was written does not matter. The text
  // comparison is left for entries that do not read as positive prices.
  if (x && y) return *x == *y;
  return live::value_text(a) == live::value_text(b);
}

// Whole numbers as JSON integers, the rest as floats.
json quantity_json(double q) {
  // Below 1e15 a whole double is exact and fits the integer type, so the cast loses nothing: 12.0
  // is written as 12 and 0.5 stays 0.5.
  if (std::isfinite(q) && q == std::floor(q) && std::fabs(q) < 1e15) return json(static_cast<long long>(q));
  return json(q);
}

struct LedgerSell {
  std::string symbol, day;
  double shares = 0.0, price = 0.0;
  bool taken = false;  // already priced a close
};

// What the ledger holds for the month. The commissions cover buys and sells; the sells are kept
// one by one, because close_price marks them as used while the statement walks the closes. The
// order of those calls therefore decides which close gets which fill.
struct LedgerMonth {
  double commissions = 0.0;
  int with_commission = 0;
  int missing_commission = 0;
  std::vector<LedgerSell> sells;  // in ledger order

  // The ledger's price of a close of `quantity` shares found on `day`: the sells of the
  // symbol from `since` (the day the position was last known open) to that day, nearest day
  // first. A day's sells that add up to the quantity, else one sell of exactly the quantity
  // (a stop that filled the evening before the reconcile saw it). With no quantity, or
  // nothing that adds up, the day's own sells as they stand. The sells used are taken, so
  // no fill prices two closes.
  std::optional<double> close_price(const std::string& symbol, const std::string& since, const std::string& day,
                                    double quantity) {
    // Share-weighted mean of the picked sells, which are marked as taken on the way: 30 at 10.00
    // and 70 at 11.00 give 1070 / 100 = 10.70.
    auto mean_of = [&](const std::vector<std::size_t>& picked) -> std::optional<double> {
      double total = 0.0, notional = 0.0;
      for (const std::size_t i : picked) {
        total += sells[i].shares;
        notional += sells[i].shares * sells[i].price;
        sells[i].taken = true;
      }
      if (total <= 0.0) return std::nullopt;
      return notional / total;
    };
    // Holds positions in `sells`, not copies, so that the taken marks reach the originals.
    std::map<std::string, std::vector<std::size_t>, std::greater<>> by_day;  // newest first
    for (std::size_t i = 0; i < sells.size(); ++i) {
      const LedgerSell& s = sells[i];
      if (s.taken || s.symbol != symbol || s.day < since || s.day > day) continue;
      by_day[s.day].push_back(i);
    }
    if (quantity > 0.0) {
      // Whole days are tried before single sells. For a close of 100 with sells of 40 and 50 on
      // the day itself and 60 and 40 the day before, the earlier day adds up to 100 and gives the
      // price.
      for (const auto& [d, picked] : by_day) {
        double total = 0.0;
        for (const std::size_t i : picked) total += sells[i].shares;
        if (total == quantity) return mean_of(picked);
      }
      for (const auto& [d, picked] : by_day)
        for (const std::size_t i : picked)
          if (sells[i].shares == quantity) return mean_of({i});
    }
    // Last resort, limited to the day of the close: a lone sell of 60 on that day still prices a
    // close of 100, while sells of earlier days that do not add up are left for other closes.
    const auto same_day = by_day.find(day);
    if (same_day == by_day.end()) return std::nullopt;
    return mean_of(same_day->second);
  }
};

// Reads the ledger line by line. A line that does not parse is passed over, and a failure midway
// keeps what was read so far. A row without a date drops out, since an empty text sorts before the
// first day.
LedgerMonth read_ledger_month(const std::string& first_day, const std::string& last_day) {
  LedgerMonth out;
  try {
    std::ifstream in(live::trade_ledger_path(), std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      json row;
      try {
        row = parse_json(line);
      } catch (const std::exception&) {
        continue;
      }
      if (!row.is_object()) continue;
      const std::string day = field_text(row, "date");
      if (day < first_day || day > last_day) continue;
      // Counted before the side is looked at, because buys carry commissions too. The counter of
      // rows without one feeds the data-quality line of the statement.
      if (const auto c = positive_field(row, "commission")) {
        out.commissions += *c;
        ++out.with_commission;
      } else {
        ++out.missing_commission;
      }
      if (ascii_upper(trim(field_text(row, "side"))) != "SLD") continue;
      const auto price = positive_field(row, "price");
      const auto shares = positive_field(row, "shares");
      if (!price || !shares) continue;
      out.sells.push_back({ascii_upper(trim(field_text(row, "symbol"))), day, *shares, *price});
    }
  } catch (...) {
    // What was gathered stands.
  }
  return out;
}

// The last close on or before the day; none without one.
std::optional<double> month_end_mark(const live::V13Config& config, const std::string& symbol,
                                     const live::Date& month_end, Clock& clock) {
  const live::DailyPriceTable table = live::load_history_for_symbol(config, symbol, clock, false);
  const date::sys_days end{month_end};
  std::optional<double> mark;
  for (const auto& bar : table.rows) {
    // Bars after the month end are passed over and the last usable close wins, which relies on the
    // table running from old to new. A bar without a positive, finite close leaves the earlier
    // mark in place.
    if (date::floor<date::days>(bar.date) > end) continue;
    if (std::isfinite(bar.close) && bar.close > 0.0) mark = bar.close;
  }
  return mark;
}

// The total is empty when it is not known, which differs from 0.0 for a book known to hold
// nothing. The mark-to-market figure is left out in the first case.
struct MonthEndBook {
  json open_positions = json::array();
  std::optional<double> unrealized_total;
};

// Takes today's stored positions, winds them back to the month end and values each at its last
// close by then. If the state cannot be loaded or wound back, the result has no positions and no
// total.
MonthEndBook month_end_book(const live::V13Config& config, const fs::path& weeks_root, const live::Date& month_end,
                            const live::Date& today, Clock& clock) {
  MonthEndBook out;
  std::vector<BookHolding> current;
  std::vector<BookHolding> book;
  try {
    for (const auto& [symbol, p] : live::load_v13_state(config.paths.state_path, clock))
      current.push_back({p.symbol, static_cast<double>(p.quantity), json(p.entry_price)});
    book = open_book_at_month_end(current, weeks_root, month_end, today);
  } catch (...) {
    return out;
  }
  // A book known to be empty is worth nothing, which is a figure, not a missing one.
  if (book.empty()) out.unrealized_total = 0.0;
  for (const BookHolding& h : book) {
    std::optional<double> unrealized;
    try {
      const auto mark = month_end_mark(config, h.symbol, month_end, clock);
      const auto entry = positive_number(h.entry_price);
      // 10 shares entered at 50.00 with a month-end close of 53.20 give 32.00. A position without
      // a mark or a readable entry is still listed, with a null value.
      if (mark && entry) unrealized = (*mark - *entry) * h.quantity;
    } catch (...) {
    }
    if (unrealized) out.unrealized_total = out.unrealized_total.value_or(0.0) + *unrealized;
    out.open_positions.push_back({{"symbol", h.symbol},
                                  {"quantity", quantity_json(h.quantity)},
                                  {"entry_price", h.entry_price},
                                  {"unrealized", number_or_null(unrealized)}});
  }
  return out;
}

// Decides first whether a statement is due, then gathers, computes, mails and stamps. It returns
// true only when the mail was delivered. The early returns differ in effect: some leave the month
// open for a later call, one marks it as done.
bool run_statement(const RunnerOptions& options, const Status& status, Clock& clock) {
  const live::Date today = eastern_date(clock.utc_now());
  // The day before the first of the current month: called on 2026-09-14 this is 2026-08-31, so the
  // month runs from 2026-08-01 and its key is "2026-08". The statement thus always covers the last
  // complete month.
  const live::Date month_end = add_days(live::Date{today.year(), today.month(), date::day{1}}, -1);
  const live::Date month_first{month_end.year(), month_end.month(), date::day{1}};
  const std::string key = month_key(month_end);
  if (key < FIRST_REPORTABLE_MONTH) return false;

  json facts = live::read_runtime();
  std::string first_live = field_text(facts, "first_live_day");
  // The first day in live mode is recorded before the check whether this month was already
  // reported, so it is stored even when no statement is due.
  if (first_live.empty() && _trading_mode(options) == "live") {
    const std::string today_text = iso_date(today);
    live::_update_runtime([&](json& stored) {
      // Never overwritten, not even by a process that read the facts a moment earlier.
      if (field_text(stored, "first_live_day").empty()) stored["first_live_day"] = today_text;
      first_live = field_text(stored, "first_live_day");
    });
  }
  if (field_text(facts, "last_monthly_statement") == key) return false;
  // The whole month lies before live trading began, for example a month end of 2026-08-31 with a
  // first live day of 2026-09-03. It is stamped without a mail, so that later calls stop at the
  // check above.
  if (!first_live.empty() && iso_date(month_end) < first_live) {
    live::_write_runtime(json{{"last_monthly_statement", key}});
    return false;
  }
  const live::AlertConfig alerts = live::load_alert_config();
  // Nothing is stamped here: once a transport and an address are set up, the statement for this
  // month can still go out.
  if (!alerts.transport_ready() || (trim(alerts.email).empty() && trim(alerts.self_copy).empty())) return false;

  const live::V13Config config = make_config(options);
  // The latest of three days wins: the first of the month, the first reportable day and the first
  // live day. Trades made before live trading in the same month therefore stay out.
  std::string first_day = std::max(iso_date(month_first), std::string(FIRST_REPORTABLE_DAY));
  if (!first_live.empty()) first_day = std::max(first_day, first_live);
  const std::string last_day = iso_date(month_end);
  const fs::path weeks_root = config.paths.week_dir.parent_path();

  std::vector<json> opened, closed;
  if (const auto first = parse_iso_date(first_day)) {
    for (json& row : collect_trade_events_range(weeks_root, *first, month_end)) {
      (field_text(row, "event_type") == "position_opened" ? opened : closed).push_back(std::move(row));
    }
  }
  LedgerMonth ledger = read_ledger_month(first_day, last_day);
  std::map<std::string, std::string> last_close_day;  // by symbol

  int from_ledger = 0, from_event = 0, estimated = 0, unpriced = 0, priced = 0;
  double realized_sum = 0.0;
  // Opened trades still waiting for their close. Each close takes at most one out, and what
  // remains is listed as not closed within the month.
  std::vector<json> pool = opened;
  std::vector<json> trades;
  for (const json& row : closed) {
    const std::string symbol = ascii_upper(trim(field_text(row, "symbol")));
    const std::string day = field_text(row, "day");
    const auto q = positive_field(row, "quantity");
    // Without a readable quantity this is 0: the ledger then prices the close from the day's own
    // sells, and no profit or loss is computed.
    const long long quantity = q ? static_cast<long long>(*q) : 0;
    const auto entry = positive_field(row, "entry_price");
    const std::string kind = field_text(row, "close_kind");
    // A close is found at the reconcile after it happened: its fill may be days older than
    // the event, back to the symbol's previous trade event (the last state known).
    std::string since = first_day;
    for (const json& o : opened) {
      const std::string od = field_text(o, "day");
      // Opened on 08-04 and found closed on 08-10, the position may have been sold on 08-07; with
      // `since` at 08-04 that fill is accepted, while a sell from before the opening is not.
      if (ascii_upper(trim(field_text(o, "symbol"))) == symbol && od <= day) since = std::max(since, od);
    }
    // An earlier close of the same symbol moves the start forward too, so its fills are not
    // searched again. This works because the events come in time order.
    if (const auto prev = last_close_day.find(symbol); prev != last_close_day.end()) since = std::max(since, prev->second);
    last_close_day[symbol] = day;
    // The price sources are tried from best to weakest: broker fills, then the price in the event,
    // then the stop price. The counters record which one served, for the data-quality line.
    std::optional<double> close = ledger.close_price(symbol, since, day, static_cast<double>(quantity));
    bool is_estimate = false;
    if (close) {
      ++from_ledger;
    } else if ((close = positive_field(row, "close_price"))) {
      ++from_event;
    } else if ((kind == "stopped_out" || kind == "unknown") && (close = positive_field(row, "stop_price"))) {
      is_estimate = true;
      ++estimated;
    } else {
      ++unpriced;
    }
    std::optional<double> pnl;
    if (close && entry && quantity > 0) {
      // Entered at 20.00 and closed at 22.50 with 40 shares gives 100.00. Commissions are not
      // subtracted here; the statement shows them on their own.
      pnl = (*close - *entry) * static_cast<double>(quantity);
      realized_sum += *pnl;
      ++priced;
    }
    // Looks first for an opening with the same entry price, then for any of the symbol. With one
    // symbol opened twice at different prices, the close thus removes its own opening when the
    // prices agree.
    auto match = std::find_if(pool.begin(), pool.end(), [&](const json& o) {
      return ascii_upper(trim(field_text(o, "symbol"))) == symbol && row.contains("entry_price") &&
             o.contains("entry_price") && same_price(o["entry_price"], row["entry_price"]);
    });
    if (match == pool.end())
      match = std::find_if(pool.begin(), pool.end(),
                           [&](const json& o) { return ascii_upper(trim(field_text(o, "symbol"))) == symbol; });
    // Not finding one is normal: the position may have been opened in an earlier month.
    if (match != pool.end()) pool.erase(match);
    const std::string open_price = field_text(row, "entry_price");
    trades.push_back({{"day", day},
                      {"symbol", symbol},
                      {"quantity", quantity},
                      {"open_price", open_price.empty() ? "?" : open_price},
                      {"close_price", number_or_null(close)},
                      {"close_price_est", is_estimate},
                      {"realized_pnl", number_or_null(pnl)}});
  }
  for (const json& row : pool) {
    const auto q = positive_field(row, "quantity");
    const std::string open_price = field_text(row, "entry_price");
    trades.push_back({{"day", field_text(row, "day")},
                      {"symbol", ascii_upper(trim(field_text(row, "symbol")))},
                      {"quantity", q ? static_cast<long long>(*q) : 0},
                      {"open_price", open_price.empty() ? "?" : open_price},
                      {"close_price", nullptr},
                      {"close_price_est", false},
                      {"realized_pnl", nullptr}});
  }
  // Stable, so within one day the closes stay ahead of the trades still open, in the order they
  // were added.
  std::stable_sort(trades.begin(), trades.end(),
                   [](const json& a, const json& b) { return a["day"].get<std::string>() < b["day"].get<std::string>(); });

  const MonthEndBook book = month_end_book(config, weeks_root, month_end, today, clock);

  std::optional<double> commissions;
  std::string commissions_note;
  // The ledger counts as soon as one fill carries a commission. The daily totals of the runtime
  // facts are used only when none does, so the two sources are never added together.
  if (ledger.with_commission > 0) {
    commissions = round_cents(ledger.commissions);
    commissions_note = LEDGER_COMMISSIONS_NOTE;
  } else {
    const json by_day = object_field(facts, "commissions_by_day");
    for (const auto& [day, value] : by_day.items()) {
      // The keys are ISO days, so comparing them as text keeps the fallback to the same range as
      // the ledger.
      if (day < first_day || day > last_day) continue;
      if (const auto v = signed_number(value)) commissions = commissions.value_or(0.0) + *v;
    }
    if (commissions) {
      commissions = round_cents(*commissions);
    } else {
      commissions_note = NO_CAPTURED_FILLS_NOTE;
    }
  }

  const json stored_rate = object_field(facts, "usd_cad_rate");
  // Without a stored rate above zero the Canadian amounts and the rate's date are null, and the US
  // dollar figures stand alone.
  const std::optional<double> rate = stored_rate.contains("rate") ? positive_number(stored_rate["rate"]) : std::nullopt;
  const std::string rate_date = field_text(stored_rate, "date");

  std::optional<double> realized;
  // Zero is reported only when no close took place. If there were closes but none could be valued,
  // the total stays empty, since 0.00 would read as a real result.
  if (priced > 0) {
    realized = realized_sum;
  } else if (closed.empty()) {
    realized = 0.0;
  }
  std::optional<double> prior;
  const json month_ends = object_field(facts, "month_end_unrealized");
  const std::string prior_key = month_key(add_days(month_first, -1));
  // For "2026-08" the key looked up is "2026-07". The first reportable month has no stored
  // predecessor and starts from 0; for a later month a missing value leaves the mark-to-market
  // figure empty.
  if (month_ends.contains(prior_key)) prior = signed_number(month_ends[prior_key]);
  else if (key == FIRST_REPORTABLE_MONTH) prior = 0.0;
  std::optional<double> mtm;
  // Realized result plus the change in open value over the month: with 120 realized, 300
  // unrealized now and 250 a month earlier, it is 120 + 50 = 170. One unknown part makes the whole
  // figure unknown.
  if (realized && book.unrealized_total && prior) mtm = *realized + (*book.unrealized_total - *prior);

  std::string quality = fmt::format("close prices: {} broker fill (ledger), {} event fill, {} estimated, {} unpriced",
                                    from_ledger, from_event, estimated, unpriced);
  if (ledger.missing_commission > 0)
    quality += fmt::format("; fills missing commission report: {}", ledger.missing_commission);
  const int without_pnl = static_cast<int>(closed.size()) - priced;
  const std::string note =
      without_pnl > 0
          ? fmt::format("{} close(s) had no usable exit price and are excluded from the realized total.", without_pnl)
          : "";

  // A null amount or a missing rate gives null, so a missing figure does not turn into 0 by
  // conversion.
  auto in_base = [&](const std::optional<double>& v) -> json {
    return v && rate ? json(*v * *rate) : json(nullptr);
  };
  const std::string label = date::format("%B %Y", date::sys_days{month_end});
  json statement;
  statement["month_label"] = label;
  statement["opened_count"] = opened.size();
  statement["closed_count"] = closed.size();
  statement["trades"] = trades;
  statement["realized_total"] = number_or_null(realized);
  statement["unrealized_total"] = number_or_null(book.unrealized_total);
  statement["unrealized_asof"] = last_day;
  statement["realized_total_cad"] = in_base(realized);
  statement["unrealized_total_cad"] = in_base(book.unrealized_total);
  statement["mtm_total"] = number_or_null(mtm);
  statement["mtm_total_cad"] = in_base(mtm);
  statement["usd_cad_rate"] = number_or_null(rate);
  statement["usd_cad_rate_date"] = rate ? json(rate_date) : json(nullptr);
  statement["commissions"] = number_or_null(commissions);
  statement["commissions_note"] = commissions_note;
  statement["open_positions"] = book.open_positions;
  statement["data_quality"] = quality;
  statement["note"] = note;

  const live::SenderHandle mail = live::send_monthly_statement(statement);
  // Returning before the stamp keeps the month open, so an undelivered statement is tried again at
  // a later call.
  if (!mail || !summary_detail::report_delivered(mail, "monthly statement for " + label, false, status)) return false;
  live::_update_runtime([&](json& stored) {
    stored["last_monthly_statement"] = key;
    // The month is already marked as reported at this point. An unknown total is not stored, so
    // next month's comparison finds no value instead of a wrong one.
    if (!book.unrealized_total) return;
    json kept = json::object();
    json all = object_field(stored, "month_end_unrealized");
    all[key] = round_cents(*book.unrealized_total);
    // Rebuilds the stored table with the reportable months alone, so older entries disappear when
    // a statement has gone out.
    for (const auto& [month, value] : all.items())
      if (month >= FIRST_REPORTABLE_MONTH) kept[month] = value;
    stored["month_end_unrealized"] = kept;
  });
  say(status, fmt::format("V1.4 monthly statement e-mailed for {}.", label));
  return true;
}

}  // namespace

// The outer guard for the loop: a failure anywhere in the statement becomes one status line and
// false, which the caller treats like "not due".
bool send_monthly_statement_if_due(const RunnerOptions& options, const Status& status, Clock& clock) noexcept {
  try {
    return run_statement(options, status, clock);
  } catch (const std::exception& e) {
    say(status, fmt::format("V1.4 monthly statement skipped ({}).", e.what()));
  } catch (...) {
    say(status, "V1.4 monthly statement skipped (unknown failure).");
  }
  return false;
}

// Gathers the opened and closed events of a span of days from the week folders that touch it, adds
// the day to each row and returns them in time order. If the folders cannot be listed the result
// is empty; a single unreadable log costs at most its own remaining rows.
std::vector<json> collect_trade_events_range(const fs::path& weeks_root, const live::Date& first,
                                             const live::Date& last) {
  const std::string first_text = iso_date(first), last_text = iso_date(last);
  std::vector<std::pair<std::string, fs::path>> weeks;
  try {
    for (const auto& entry : fs::directory_iterator(weeks_root)) {
      std::error_code ec;
      if (!entry.is_directory(ec)) continue;
      const std::string name = entry.path().filename().string();
      const std::string marker = " " + std::string(WEEK_FOLDER_SUFFIX);
      if (name.find(marker) == std::string::npos) continue;
      const auto week_word = name.find(" week ");
      // The parser sees only what stands before the first " week ", with the standard suffix put
      // back, so extra words further along in the folder name do not matter.
      const auto monday = parse_week_folder_name(name.substr(0, week_word) + marker);
      if (!monday) continue;
      // A week counts when its Monday to Sunday overlaps the span: the week of 2026-07-27 ends on
      // 2026-08-02 and so belongs to a span starting on 2026-08-01.
      if (date::sys_days{*monday} > date::sys_days{last} || date::sys_days{*monday} + date::days{6} < date::sys_days{first})
        continue;
      weeks.emplace_back(name, entry.path());
    }
  } catch (...) {
    return {};
  }
  // Directory listings come in no fixed order. Sorting by name makes the order of events with
  // equal timestamps the same on every run.
  std::sort(weeks.begin(), weeks.end());
  std::vector<json> rows;
  for (const auto& [name, week] : weeks) {
    try {
      std::ifstream in(live::make_v13_paths(week).gui_events_path, std::ios::binary);
      for (std::string line; std::getline(in, line);) {
        json row;
        try {
          row = parse_json(line);
        } catch (const std::exception&) {
          continue;
        }
        if (!row.is_object()) continue;
        const std::string type = field_text(row, "event_type");
        if (type != "position_opened" && type != "position_closed") continue;
        const std::string day = field_text(row, "timestamp").substr(0, 10);
        // The folder only narrows the search and the event's own date decides. A row without a
        // timestamp has an empty day and drops out here.
        if (day < first_text || day > last_text) continue;
        row["day"] = day;
        rows.push_back(std::move(row));
      }
    } catch (...) {
      // An unreadable log is skipped.
    }
  }
  // Compares the timestamps as text, which is time order as long as they are written in the same
  // form and zone. Equal ones keep their order from the logs.
  std::stable_sort(rows.begin(), rows.end(), [](const json& a, const json& b) {
    return field_text(a, "timestamp") < field_text(b, "timestamp");
  });
  return rows;
}

// Finds a past book by undoing events: it starts from today's holdings and goes back from the
// newest event to the day after the month end, adding what was closed and removing what was
// opened. Newest first matters, because a position opened and closed since then must be put back
// before its opening can take it out.
std::vector<BookHolding> open_book_at_month_end(const std::vector<BookHolding>& current, const fs::path& weeks_root,
                                                const live::Date& month_end, const live::Date& today) {
  std::vector<BookHolding> book;
  for (const BookHolding& h : current) {
    const std::string symbol = ascii_upper(trim(h.symbol));
    // Written as a negated comparison so that a quantity that is not a number is dropped as well.
    if (symbol.empty() || !(h.quantity > 0.0)) continue;
    book.push_back({symbol, h.quantity, h.entry_price});
  }
  const live::Date after = add_days(month_end, 1);
  // If the month end is today or later there is nothing to undo, and the current book is the
  // answer.
  if (date::sys_days{after} <= date::sys_days{today}) {
    const std::vector<json> events = collect_trade_events_range(weeks_root, after, today);
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      const std::string symbol = ascii_upper(trim(field_text(*it, "symbol")));
      const auto quantity = positive_field(*it, "quantity");
      // An event without a symbol or a positive quantity cannot be undone and is passed over.
      if (symbol.empty() || !quantity) continue;
      const json entry = it->contains("entry_price") ? (*it)["entry_price"] : json(nullptr);
      if (field_text(*it, "event_type") == "position_closed") {
        book.push_back({symbol, *quantity, entry});
        continue;
      }
      double left = *quantity;
      // The first round takes from holdings with the event's own entry price, the second from the
      // others. Undoing an opening of 80 at 12 against 60 at 10 and 50 at 12 uses up the 50, takes
      // 30 from the rest and leaves 30 at 10.
      for (const bool same_entry : {true, false}) {
        for (BookHolding& h : book) {
          if (left <= 0.0) break;
          if (h.symbol != symbol || h.quantity <= 0.0 || same_price(h.entry_price, entry) != same_entry) continue;
          const double taken = std::min(left, h.quantity);
          h.quantity -= taken;
          left -= taken;
        }
      }
      // Used-up holdings go at once, so they neither appear in the result nor meet the next older
      // event.
      std::erase_if(book, [](const BookHolding& h) { return h.quantity <= 0.0; });
    }
  }
  std::stable_sort(book.begin(), book.end(), [](const BookHolding& a, const BookHolding& b) { return a.symbol < b.symbol; });
  return book;
}

}  // namespace orvik::app::runner

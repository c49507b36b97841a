// The simulator's read side: account summary and ledgers, positions, the account
// download, bars and quotes.
#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <sstream>

#include "tws_sim/sim_conn.h"

namespace orvik::tws_sim {

namespace tws = broker::tws;

namespace {

std::vector<std::string> split_tags(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

}  // namespace

// FNV-1a of the symbol folded into a range like the platform's: the same symbol gets the
// same id in every simulator and every run, so ids kept by a client stay valid.
long long Simulator::contract_id(const std::string& symbol) {
  std::uint32_t h = 2166136261u;
  for (unsigned char ch : symbol) {
    h ^= ch;
    h *= 16777619u;
  }
  return 100000 + static_cast<long long>(h % 900000000u);
}

tws::Contract Simulator::stock(const std::string& symbol) const {
  tws::Contract c;
  c.con_id = contract_id(symbol);
  c.symbol = symbol;
  c.sec_type = "STK";
  c.strike = Decimal(0);
  c.exchange = "NASDAQ";
  c.currency = "USD";
  c.local_symbol = symbol;
  c.trading_class = "NMS";
  return c;
}

namespace {

std::string eastern_stamp(SysTime t) {
  return date::format("%Y%m%d %H:%M:%S", eastern_zone()->to_local(std::chrono::floor<std::chrono::seconds>(t)));
}

// The start of the period a duration ("30 S", "2 D", "1 W", "6 M", "5 Y") reaches back
// from its end.
std::optional<SysTime> period_start(const std::string& duration, SysTime end) {
  std::istringstream in(duration);
  long long n = 0;
  std::string unit, more;
  if (!(in >> n) || !(in >> unit) || (in >> more) || n <= 0 || n > 100000 || unit.size() != 1) return std::nullopt;
  using std::chrono::seconds;
  switch (unit[0]) {
    case 'S': return end - seconds(n);
    case 'D': return end - date::days(n);
    case 'W': return end - date::weeks(n);
    case 'M':
    case 'Y': {
      auto local = eastern_zone()->to_local(std::chrono::floor<seconds>(end));
      auto day = std::chrono::floor<date::days>(local);
      date::year_month_day ymd{day};
      ymd = unit[0] == 'M' ? ymd - date::months(n) : ymd - date::years(n);
      if (!ymd.ok()) ymd = ymd.year() / ymd.month() / date::last;
      if (!ymd.ok()) return std::nullopt;  // reaches past the calendar
      return eastern_zone()->to_sys(date::local_days(ymd) + (local - day), date::choose::earliest);
    }
  }
  return std::nullopt;
}

// How long one bar of a size lasts ("5 mins", "1 hour", "1 day"): a month counts 31 days,
// so a month's bar is never cut off by the count.
std::optional<std::chrono::seconds> bar_span(const std::string& size) {
  std::istringstream in(size);
  long long n = 0;
  std::string unit;
  if (!(in >> n) || !(in >> unit) || n <= 0) return std::nullopt;
  using std::chrono::seconds;
  if (unit.rfind("sec", 0) == 0) return seconds(n);
  if (unit.rfind("min", 0) == 0) return seconds(60 * n);
  if (unit.rfind("hour", 0) == 0) return seconds(3600 * n);
  if (unit == "day") return seconds(86400 * n);
  if (unit == "week") return seconds(7 * 86400 * n);
  if (unit == "month") return seconds(31 * 86400 * n);
  return std::nullopt;
}

// When a bar begins: "yyyymmdd" (the day's midnight in US/Eastern), a time as a request's
// end takes it ("yyyymmdd hh:mm:ss [zone]", "yyyymmdd-hh:mm:ss" in UTC), or seconds since
// the epoch; none for any other text.
std::optional<SysTime> bar_start(const std::string& date) {
  const bool digits = !date.empty() && std::all_of(date.begin(), date.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
  if (digits && date.size() == 8) return request_end(date + " 00:00:00");
  if (digits && date.size() >= 9 && date.size() <= 12) return SysTime(std::chrono::seconds(std::stoll(date)));
  return request_end(date);
}

// Where the bars of a request begin. A duration in days counts trading days, as the
// platform's do ("5 D" of daily bars ending on a Thursday reaches back to the Friday
// before): midnight of the N-th weekday back, the end's own day counted when it is one.
// Other units reach back over the calendar, as the period does.
std::optional<SysTime> bars_from(const std::string& duration, SysTime end) {
  std::istringstream in(duration);
  long long n = 0;
  std::string unit;
  if (!(in >> n) || !(in >> unit) || unit != "D" || n <= 0 || n > 100000) return period_start(duration, end);
  auto local = eastern_zone()->to_local(std::chrono::floor<std::chrono::seconds>(end));
  auto day = std::chrono::floor<date::days>(local);
  auto weekday = [](date::local_days d) {
    const date::weekday wd{d};
    return wd != date::Saturday && wd != date::Sunday;
  };
  while (!weekday(day)) day -= date::days(1);
  for (long long counted = 1; counted < n;) {
    day -= date::days(1);
    if (weekday(day)) ++counted;
  }
  return eastern_zone()->to_sys(date::local_seconds(day.time_since_epoch()), date::choose::earliest);
}

bool valid_bar_size(const std::string& size) {
  static const std::array<const char*, 21> sizes = {
      "1 secs", "5 secs",  "10 secs", "15 secs", "30 secs", "1 min",   "2 mins",  "3 mins",  "5 mins",  "10 mins", "15 mins",
      "20 mins", "30 mins", "1 hour", "2 hours", "3 hours", "4 hours", "8 hours", "1 day",   "1 week",  "1 month"};
  for (const char* s : sizes) {
    if (size == s) return true;
  }
  return false;
}

// The price an account download values a holding at: the last trade, else the close,
// else the middle of the quote, else what it cost.
Decimal mark(const std::map<std::string, Quote>& quotes, const std::string& symbol, const Decimal& avg_cost) {
  auto it = quotes.find(symbol);
  if (it == quotes.end()) return avg_cost;
  const Quote& q = it->second;
  if (q.last) return *q.last;
  if (q.close) return *q.close;
  if (q.bid && q.ask) return (*q.bid + *q.ask) / Decimal(2);
  return avg_cost;
}

}  // namespace

// The end of a historical request: "yyyymmdd hh:mm:ss" in US/Eastern (the simulated
// platform's own zone) or with a zone name after it, or "yyyymmdd-hh:mm:ss" in UTC.
std::optional<SysTime> request_end(const std::string& text) {
  // Fixed-width digits read by hand: date's stream parser trips GCC 12's uninitialised-use
  // warning at -O3, and this layout needs no more than digits in fixed places.
  auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    if (at + n > text.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  const auto y = digits(0, 4), mo = digits(4, 2), d = digits(6, 2), h = digits(9, 2), mi = digits(12, 2),
             sec = digits(15, 2);
  if (!y || !mo || !d || !h || !mi || !sec || text.size() < 17 || (text[8] != ' ' && text[8] != '-') ||
      text[11] != ':' || text[14] != ':' || *h > 23 || *mi > 59 || *sec > 60)
    return std::nullopt;
  const date::year_month_day ymd{date::year{*y}, date::month{static_cast<unsigned>(*mo)},
                                 date::day{static_cast<unsigned>(*d)}};
  if (!ymd.ok()) return std::nullopt;
  const auto since_midnight = std::chrono::hours(*h) + std::chrono::minutes(*mi) + std::chrono::seconds(*sec);
  if (text[8] == '-') {
    if (text.size() != 17) return std::nullopt;
    return date::sys_seconds(date::sys_days(ymd).time_since_epoch() + since_midnight);
  }
  const date::local_seconds local{date::local_days(ymd).time_since_epoch() + since_midnight};
  std::istringstream in(text.substr(17));
  std::string zone_name;
  in >> zone_name;
  if (zone_name.empty() || zone_name == "US/Eastern") zone_name = "America/New_York";
  std::string more;
  if (in >> more) return std::nullopt;
  if (zone_name == "UTC") return date::sys_seconds(local.time_since_epoch());
  try {
    return date::locate_zone(zone_name)->to_sys(local, date::choose::earliest);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void Simulator::on_account_summary(Conn& c, const tws::ReqAccountSummary& m) {
  for (const std::string& tag : split_tags(m.tags)) {
    if (tag.rfind("$LEDGER", 0) == 0) {
      std::string currency = tag.size() > 8 ? tag.substr(8) : "BASE";
      for (const auto& r : ledger_) {
        if (currency == "ALL" || r.currency == currency) {
          send(c, tws::AccountSummary{m.req_id, r.account, r.tag, r.value, r.currency});
        }
      }
      continue;
    }
    for (const auto& r : values_) {
      if (r.tag == tag) send(c, tws::AccountSummary{m.req_id, r.account, r.tag, r.value, r.currency});
    }
  }
  if (!omit_end_.count(Request::AccountSummary)) send(c, tws::AccountSummaryEnd{m.req_id});
}

void Simulator::on_positions(Conn& c) {
  auto listings = [&](bool before_stock) {
    for (const auto& l : listing_positions_)
      if (l.before_stock == before_stock)
        send(c, tws::Position{l.holding.account, l.holding.contract, Decimal(static_cast<long long>(l.holding.quantity)),
                              l.holding.avg_cost});
  };
  listings(true);
  for (const auto& h : positions_) {
    send(c, tws::Position{h.account, stock(h.symbol), Decimal(static_cast<long long>(h.quantity)), h.avg_cost});
  }
  for (const auto& h : option_positions_)
    send(c, tws::Position{h.account, h.contract, Decimal(static_cast<long long>(h.quantity)), h.avg_cost});
  listings(false);
  if (!omit_end_.count(Request::Positions)) send(c, tws::PositionEnd{});
}

void Simulator::on_historical(Conn& c, const tws::ReqHistoricalData& m) {
  const std::string& symbol = m.contract.symbol;
  if (auto e = historical_errors_.find(symbol); e != historical_errors_.end()) {
    send(c, tws::ErrorMessage{m.req_id, e->second.first, e->second.second, "", 0});
    return;
  }
  // What the platform refuses before it looks for data.
  auto invalid = [&](const std::string& field, const std::string& cause) {
    send(c, tws::ErrorMessage{m.req_id, 321, "Error validating request.-'" + field + "' : cause - " + cause, "", 0});
  };
  if (!valid_bar_size(m.bar_size)) return invalid(m.bar_size, "Historical data bar size setting is invalid.");
  std::optional<SysTime> end_time = m.end_date_time.empty() ? std::optional<SysTime>(now_) : request_end(m.end_date_time);
  if (!end_time) return invalid(m.end_date_time, "End date/time is invalid.");
  std::optional<SysTime> start_time = period_start(m.duration, *end_time);
  if (!start_time) return invalid(m.duration, "Historical data query duration is invalid.");
  const std::string start = eastern_stamp(*start_time), end = eastern_stamp(*end_time);

  auto it = bars_.find({symbol, m.bar_size, m.what_to_show});
  if (it == bars_.end()) it = bars_.find({symbol, m.bar_size, ""});
  if (it == bars_.end()) {
    send(c, tws::ErrorMessage{m.req_id, 162,
                              "Historical Market Data Service error message:HMDS query returned no data: " + symbol,
                              "", 0});
    return;
  }
  // Only the bars the request's period reaches: those that begin by its end and end after
  // its start. A bar whose date does not read is sent as it is.
  std::vector<Bar> bars;
  const auto span = bar_span(m.bar_size).value_or(std::chrono::seconds(0));
  const SysTime from = bars_from(m.duration, *end_time).value_or(*start_time);
  for (const Bar& b : it->second) {
    const auto begins = bar_start(b.date);
    if (!begins || (*begins <= *end_time && *begins + span > from)) bars.push_back(b);
  }
  const bool omit = omit_end_.count(Request::HistoricalData) > 0;
  if (c.version < tws::sv::HISTORICAL_DATA_END) {
    // Older servers carry the end marker inside the bars message: omitting it omits both.
    if (!omit) send(c, tws::HistoricalData{m.req_id, start, end, bars, true});
  } else {
    send(c, tws::HistoricalData{m.req_id, "", "", bars, false});
    if (!omit) send(c, tws::HistoricalDataEnd{m.req_id, start, end});
  }
}

std::vector<std::string> Simulator::account_ids() const {
  if (managed_) return *managed_;
  std::vector<std::string> ids;
  for (const auto& a : accounts_) ids.push_back(a.id);
  return ids;
}

// The account download: every value and ledger row of the account, its holdings at the
// quote, the time of the download and its end. Later changes are not streamed.
void Simulator::on_account_updates(Conn& c, const tws::ReqAccountUpdates& m) {
  if (!m.subscribe) return;
  std::string account = m.account;
  if (account.empty()) {
    std::vector<std::string> ids = account_ids();
    if (!ids.empty()) account = ids.front();
  }
  for (const auto* rows : {&values_, &ledger_}) {
    for (const auto& r : *rows) {
      if (r.account == account) send(c, tws::UpdateAccountValue{r.tag, r.value, r.currency, account});
    }
  }
  for (const auto& h : positions_) {
    if (h.account != account) continue;
    tws::Contract contract = stock(h.symbol);
    contract.primary_exchange = contract.exchange;
    contract.exchange.clear();
    const Decimal qty(static_cast<long long>(h.quantity));
    const Decimal price = mark(quotes_, h.symbol, h.avg_cost);
    const Decimal value = qty * price;
    send(c, tws::UpdatePortfolio{contract, qty, price, value, h.avg_cost, value - qty * h.avg_cost, Decimal(0),
                                 account});
  }
  auto local = eastern_zone()->to_local(std::chrono::floor<std::chrono::seconds>(now_));
  send(c, tws::UpdateAccountTime{date::format("%H:%M", local)});
  send(c, tws::AccountDownloadEnd{account});
}

// The value rows of one account or of all ("" or "All"); with ledger_and_nlv only the
// ledger and the net liquidation value.
void Simulator::on_account_updates_multi(Conn& c, const tws::ReqAccountUpdatesMulti& m) {
  const bool all = m.account.empty() || m.account == "All";
  for (const std::string& account : account_ids()) {
    if (!all && account != m.account) continue;
    for (const auto& r : values_) {
      if (r.account != account || (m.ledger_and_nlv && r.tag != "NetLiquidation")) continue;
      send(c, tws::AccountUpdateMulti{m.req_id, account, m.model_code, r.tag, r.value, r.currency});
    }
    for (const auto& r : ledger_) {
      if (r.account == account) send(c, tws::AccountUpdateMulti{m.req_id, account, m.model_code, r.tag, r.value, r.currency});
    }
  }
  send(c, tws::AccountUpdateMultiEnd{m.req_id});
}

// Every symbol the simulator was told of: held, quoted, with bars, an error or an order.
bool Simulator::knows_symbol(const std::string& symbol) const {
  if (quotes_.count(symbol) || historical_errors_.count(symbol)) return true;
  for (const auto& h : positions_)
    if (h.symbol == symbol) return true;
  for (const auto& [key, bars] : bars_)
    if (key.symbol == symbol) return true;
  for (const auto& o : orders_)
    if (o.contract.symbol == symbol) return true;
  return false;
}

// A stock the simulator knows, by its contract id or by symbol (type STK, currency USD when
// given); else the platform's "no security definition".
void Simulator::on_contract_details(Conn& c, const tws::ReqContractDetails& m) {
  const tws::Contract& want = m.contract;
  std::string symbol = want.symbol;
  if (want.con_id != 0) {
    symbol.clear();
    std::set<std::string> names;
    for (const auto& h : positions_) names.insert(h.symbol);
    for (const auto& [name, q] : quotes_) names.insert(name);
    for (const auto& [key, bars] : bars_) names.insert(key.symbol);
    for (const auto& o : orders_) names.insert(o.contract.symbol);
    for (const auto& name : names)
      if (contract_id(name) == want.con_id && (want.symbol.empty() || want.symbol == name)) symbol = name;
  }
  const bool stock_asked = want.sec_type.empty() || want.sec_type == "STK";
  const bool usd_asked = want.currency.empty() || want.currency == "USD";
  if (symbol.empty() || !stock_asked || !usd_asked || !knows_symbol(symbol)) {
    send(c, tws::ErrorMessage{m.req_id, 200, "No security definition has been found for the request", "", 0});
    return;
  }
  tws::ContractDetailsData d;
  d.req_id = m.req_id;
  d.contract = stock(symbol);
  d.contract.exchange = "SMART";
  d.contract.primary_exchange = "NASDAQ";
  d.market_name = "NMS";
  d.min_tick = Decimal::from_string("0.01");
  d.order_types = "ACTIVETIM,AD,ADJUST,ALERT,ALGO,ALLOC,AVGCOST,BASKET,LIT,LMT,MKT,MOC,MOO,STP,STPLMT,TRAIL";
  d.valid_exchanges = "SMART,NASDAQ,ISLAND";
  d.long_name = symbol;
  d.time_zone_id = "US/Eastern";
  d.stock_type = "COMMON";
  d.agg_group = 1;
  d.market_rule_ids = "26,26,26";
  d.min_size = Decimal(1);
  d.size_increment = Decimal(1);
  d.suggested_size_increment = Decimal(100);
  send(c, d);
  send(c, tws::ContractDetailsEnd{m.req_id});
}

// A request the simulator does not serve gets the platform's refusal with its request id
// (where the request carries one), so a client never waits out its own time-out for it;
// messages that need no answer (cancels, settings) stay unanswered, as on the platform.
void Simulator::on_unserved(Conn& c, const std::string& payload) {
  const auto id = tws::message_id(payload);
  if (!id) return;
  // Where the request id sits (its field, the message id being field 0), for the requests
  // that carry one.
  static const std::map<int, int> req_id_field = {
      {10, 2}, {22, 1}, {50, 2}, {52, 2}, {54, 2}, {55, 2}, {74, 2}, {78, 1}, {79, 1}, {81, 1}, {83, 1},
      {84, 1}, {86, 1}, {87, 1}, {88, 1}, {92, 1}, {94, 1}, {96, 1}, {97, 1}, {100, 1}, {102, 1}, {104, 1}};
  // Requests answered without a request id (current time, scanner parameters, news
  // bulletins and providers, family codes, depth exchanges, the FA data, market rules).
  static const std::set<int> answered_without_id = {12, 18, 24, 49, 80, 82, 85, 91, 105};
  long long req_id = -1;
  if (auto at = req_id_field.find(*id); at != req_id_field.end()) {
    broker::tws::FieldReader fields(payload);
    try {
      for (int i = 0; i < at->second; ++i) fields.skip();
      req_id = fields.integer();
    } catch (const std::exception&) {
      req_id = -1;
    }
  } else if (!answered_without_id.count(*id)) {
    return;
  }
  send(c, tws::ErrorMessage{req_id, 321,
                            "Error validating request.-'" + std::to_string(*id) +
                                "' : cause - The API request is not supported by this platform",
                            "", 0});
}

void Simulator::on_market_data(Conn& c, const tws::ReqMktData& m) {
  auto it = quotes_.find(m.contract.symbol);
  if (it == quotes_.end()) {
    send(c, tws::ErrorMessage{m.req_id, 200, "No security definition has been found for the request", "", 0});
    return;
  }
  const Quote& q = it->second;
  const bool delayed_type = c.market_data_type == 3 || c.market_data_type == 4;
  if (q.delayed_only && !delayed_type) {
    send(c, tws::ErrorMessage{m.req_id, 354, "Requested market data is not subscribed.", "", 0});
    if (m.snapshot && !omit_end_.count(Request::MarketData)) send(c, tws::TickSnapshotEnd{m.req_id});
    return;
  }
  const bool delayed = delayed_type && q.delayed_only;
  send(c, tws::MarketDataType{m.req_id, delayed ? 3 : 1});
  auto price = [&](int live, int late, const OptDecimal& p, const OptDecimal& size) {
    if (p) send(c, tws::TickPrice{m.req_id, delayed ? late : live, p, size, tws::TickAttrib{}});
  };
  price(tws::tick::BID, tws::tick::DELAYED_BID, q.bid, q.bid_size);
  price(tws::tick::ASK, tws::tick::DELAYED_ASK, q.ask, q.ask_size);
  price(tws::tick::LAST, tws::tick::DELAYED_LAST, q.last, q.last_size);
  price(tws::tick::CLOSE, tws::tick::DELAYED_CLOSE, q.close, std::nullopt);
  if (q.changed_at) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(q.changed_at->time_since_epoch()).count();
    send(c, tws::TickString{m.req_id, delayed ? tws::tick::DELAYED_LAST_TIMESTAMP : tws::tick::LAST_TIMESTAMP,
                            std::to_string(seconds)});
  }
  if (q.volume) send(c, tws::TickSize{m.req_id, delayed ? tws::tick::DELAYED_VOLUME : tws::tick::VOLUME, q.volume});
  if (m.snapshot && !omit_end_.count(Request::MarketData)) send(c, tws::TickSnapshotEnd{m.req_id});
}

}  // namespace orvik::tws_sim

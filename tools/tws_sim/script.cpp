/*
 * Turns lines of text into calls on a Simulator, and what the simulator recorded back into lines
 * of text. The version and port are needed before a Simulator is built, so options_from_script
 * picks them out first; run_command then takes the same lines and skips those two. A command line
 * is split at blanks, its word count is checked where it needs arguments, and small helpers
 * convert the words, throwing ScriptError with the line when they cannot. No state is kept here
 * between lines: what a command changes lives in the simulator.
 */
#include "tws_sim/script.h"

#include <date/date.h>

#include <charconv>
#include <chrono>
#include <sstream>

namespace orvik::tws_sim {

namespace tws = broker::tws;

namespace {

// Splits at runs of white space and knows no quotes, so a script writes a text with blanks either
// with underscores or as the last words of its line. A blank line gives an empty list.
std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// The whole word must be a number that fits: "-2" passes, while "12x", "+5", an empty text and a
// value beyond long long are refused.
long long number(const std::string& text, const std::string& line) {
  long long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) throw ScriptError("not a number: '" + text + "' in: " + line);
  return v;
}

// Some commands call this only as a check and drop the result, because the simulator takes the
// number as text.
Decimal decimal(const std::string& text, const std::string& line) {
  auto d = Decimal::parse(text);
  if (!d) throw ScriptError("not a decimal: '" + text + "' in: " + line);
  return *d;
}

// "2026-03-02T15:00:00Z" is the request-end layout "20260302-15:00:00" (UTC) spelt out.
SysTime utc_time(const std::string& t, const std::string& line) {
  // Only the length and the separators are checked here; the digits are left to request_end. A
  // text of another shape leaves the time empty and ends in the error below.
  std::optional<SysTime> at;
  if (t.size() == 20 && t[4] == '-' && t[7] == '-' && t[10] == 'T' && t[19] == 'Z')
    at = request_end(t.substr(0, 4) + t.substr(5, 2) + t.substr(8, 2) + "-" + t.substr(11, 8));
  if (!at) throw ScriptError("expected a UTC time like 2026-03-02T15:00:00Z in: " + line);
  return *at;
}

// Puts single blanks between the words, whatever spacing the line had. An index past the last word
// gives an empty text, as for a notice without one.
std::string rest_from(const std::vector<std::string>& w, std::size_t index) {
  std::string out;
  for (std::size_t i = index; i < w.size(); ++i) out += (out.empty() ? "" : " ") + w[i];
  return out;
}

// Compares with to_string, so a script uses exactly those names. A new request kind has to be
// added to this list too, or scripts naming it are refused as unknown.
Request kind(const std::string& name, const std::string& line) {
  for (Request k : {Request::AccountSummary, Request::Positions, Request::Executions, Request::HistoricalData,
                    Request::MarketData, Request::OpenOrders, Request::PlaceOrder, Request::CancelOrder, Request::Ids}) {
    if (name == to_string(k)) return k;
  }
  throw ScriptError("unknown request kind '" + name + "' in: " + line);
}

// A word of a script stands for a text with blanks: "1_min" is "1 min".
std::string blanks(std::string word) {
  for (char& ch : word) {
    if (ch == '_') ch = ' ';
  }
  return word;
}

// Matches exactly, so "On" or "1" is an error and does not count as off.
bool on_off(const std::string& text, const std::string& line) {
  if (text == "on") return true;
  if (text == "off") return false;
  throw ScriptError("expected on or off in: " + line);
}

// The count includes the command word: after need(w, 5, line) the words w[1] to w[4] exist. Extra
// words are not refused here.
void need(const std::vector<std::string>& w, std::size_t count, const std::string& line) {
  if (w.size() < count) throw ScriptError("too few words in: " + line);
}

}  // namespace

// The base supplies whatever the script leaves out, and of several version or port lines the last
// one wins. Only lines of exactly two words are taken.
SimOptions options_from_script(const std::vector<std::string>& lines, SimOptions base) {
  for (const auto& line : lines) {
    auto w = words(line);
    if (w.size() == 2 && w[0] == "version") base.server_version = static_cast<int>(number(w[1], line));
    if (w.size() == 2 && w[0] == "port") {
      // The range is checked on the wide value, before the cast: 4294967296 cut to a 32-bit int
      // would become 0 and pass as "any free port".
      long long port = number(w[1], line);
      if (port < 0 || port > 65535) throw ScriptError("port must be 0 (any free port) to 65535 in: " + line);
      base.port = static_cast<int>(port);
    }
  }
  return base;
}

// Every branch converts its words before it makes the call that changes the simulator, so a line
// with an unreadable word throws and leaves the simulator as it was. A caller can report the error
// and carry on with the next line.
void run_command(Simulator& sim, std::string_view text) {
  const std::string line(text);
  auto w = words(line);
  // The first word is never empty, so its first character can be read. A '#' after leading blanks
  // still marks a comment; one later in the line is an ordinary word.
  if (w.empty() || w[0][0] == '#') return;
  const std::string& cmd = w[0];
  if (cmd == "version" || cmd == "port") return;
  if (cmd == "account") {
    need(w, 2, line);
    sim.add_account(w[1], w.size() > 2 ? w[2] : "USD");
  } else if (cmd == "managed") {
    // The ids must be joined by commas without blanks: "managed DU1, DU2" passes on DU1 alone,
    // since only the second word is read.
    need(w, 2, line);
    std::vector<std::string> ids;
    std::stringstream in(w[1]);
    std::string id;
    while (std::getline(in, id, ',')) ids.push_back(id);
    sim.set_managed_accounts(ids);
  } else if (cmd == "value") {
    need(w, 5, line);
    sim.set_account_value(w[1], w[2], w[3], w[4]);
  } else if (cmd == "ledger") {
    need(w, 5, line);
    sim.set_ledger_value(w[1], w[2], w[3], w[4]);
  } else if (cmd == "position") {
    need(w, 5, line);
    // Checks the cost and drops the result; the simulator is given the text as written.
    decimal(w[4], line);
    sim.set_position(w[1], w[2], number(w[3], line), w[4]);
  } else if (cmd == "quote") {
    need(w, 2, line);
    // Each line starts from a fresh Quote, so nothing carries over from an earlier one: after
    // "quote AAPL bid=10", the line "quote AAPL ask=11" hands over a quote without that bid.
    Quote q;
    for (std::size_t i = 2; i < w.size(); ++i) {
      if (w[i] == "delayed") {
        q.delayed_only = true;
        continue;
      }
      auto eq = w[i].find('=');
      if (eq == std::string::npos) throw ScriptError("expected key=value in: " + line);
      std::string key = w[i].substr(0, eq);
      // Handled before the decimal conversion below, which would refuse a time.
      if (key == "changed") {
        q.changed_at = utc_time(w[i].substr(eq + 1), line);
        continue;
      }
      Decimal v = decimal(w[i].substr(eq + 1), line);
      if (key == "bid") q.bid = v;
      else if (key == "ask") q.ask = v;
      else if (key == "last") q.last = v;
      else if (key == "close") q.close = v;
      else if (key == "bid_size") q.bid_size = v;
      else if (key == "ask_size") q.ask_size = v;
      else if (key == "last_size") q.last_size = v;
      else if (key == "volume") q.volume = v;
      else throw ScriptError("unknown quote field '" + key + "' in: " + line);
    }
    sim.set_quote(w[1], q);
  } else if (cmd == "bar") {
    need(w, 10, line);
    // Words 2 to 9 are passed by position, so their order here has to follow the order in which
    // Bar takes its values.
    Bar b{blanks(w[2]), decimal(w[3], line), decimal(w[4], line), decimal(w[5], line), decimal(w[6], line),
          decimal(w[7], line), decimal(w[8], line), static_cast<int>(number(w[9], line))};
    // An empty what marks bars given without a what-to-show. The rfind tests at position 0 ask for
    // a prefix: "size=1_min" loses its five leading characters and becomes "1 min".
    std::string what, size = Simulator::DAILY;
    for (std::size_t i = 10; i < w.size(); ++i) {
      if (w[i].rfind("what=", 0) == 0) what = w[i].substr(5);
      else if (w[i].rfind("size=", 0) == 0) size = blanks(w[i].substr(5));
      else throw ScriptError("expected what=WHAT or size=SIZE in: " + line);
    }
    // Bars accumulate per symbol, bar size and what-to-show in script order.
    std::vector<Bar> bars = sim.bars(w[1], what, size);
    // The list is handed over whole, so the earlier bars are read first and the new one is added
    // at the end; otherwise a second bar line would pass a list of one.
    bars.push_back(b);
    sim.set_bars(w[1], bars, what, size);
  } else if (cmd == "histerror") {
    need(w, 4, line);
    sim.set_historical_error(w[1], static_cast<int>(number(w[2], line)), rest_from(w, 3));
  } else if (cmd == "time") {
    need(w, 2, line);
    sim.set_time(utc_time(w[1], line));
  } else if (cmd == "advance") {
    need(w, 2, line);
    sim.advance(std::chrono::seconds(number(w[1], line)));
  } else if (cmd == "fault") {
    need(w, 2, line);
    // The script words are set by this table and need not resemble the enum names: "silent"
    // selects SilentAccept. A new fault needs a row here before a script can use it.
    static const std::pair<const char*, ConnectFault> faults[] = {
        {"none", ConnectFault::None},
        {"refuse", ConnectFault::Refuse},
        {"silent", ConnectFault::SilentAccept},
        {"close_after_greeting", ConnectFault::CloseAfterGreeting},
        {"client_id_in_use", ConnectFault::ClientIdInUse},
        {"no_next_valid_id", ConnectFault::NoNextValidId},
        {"no_accounts", ConnectFault::NoAccounts}};
    for (const auto& [name, fault] : faults) {
      if (w[1] == name) {
        sim.set_connect_fault(fault);
        return;
      }
    }
    throw ScriptError("unknown fault '" + w[1] + "' in: " + line);
  } else if (cmd == "stall") {
    need(w, 2, line);
    sim.stall(kind(w[1], line));
  } else if (cmd == "release") {
    sim.release_stalled();
  } else if (cmd == "omit_end" || cmd == "keep_end") {
    need(w, 2, line);
    // Both commands share this call, and the flag tells them apart: true leaves the end marker
    // out, false brings it back.
    sim.omit_end(kind(w[1], line), cmd == "omit_end");
  } else if (cmd == "repeat_open_order_end") {
    need(w, 2, line);
    sim.repeat_open_order_end(static_cast<int>(number(w[1], line)));
  } else if (cmd == "unreadable_tail") {
    need(w, 3, line);
    const long long client = number(w[1], line), id = number(w[2], line);
    // A script names an order by client and order id, while the simulator wants its perm id. The
    // loop runs to the end on purpose, so of several matches, as with order id 0, the last one
    // counts. A perm id still 0 means no match, and the simulator is then not called.
    long long perm = 0;
    for (const auto& o : sim.orders())
      if (o.client_id == client && o.order_id == id) perm = o.perm_id;
    if (perm == 0 || !sim.set_open_order_tail_unreadable(perm, !(w.size() > 3 && w[3] == "off")))
      throw ScriptError("no order of that client and id: " + line);
  } else if (cmd == "undecodable_open_orders") {
    need(w, 2, line);
    sim.undecodable_open_orders(static_cast<int>(number(w[1], line)));
  } else if (cmd == "drop") {
    sim.drop_connections();
  } else if (cmd == "drop_after") {
    need(w, 2, line);
    long long n = number(w[1], line);
    // Checked before the cast, because -1 as an unsigned size would become a huge count and the
    // drop would never come.
    if (n < 0) throw ScriptError("expected a count of messages (0 to disarm) in: " + line);
    sim.drop_after_messages(static_cast<std::size_t>(n));
  } else if (cmd == "split") {
    need(w, 4, line);
    long long num = number(w[2], line), den = number(w[3], line);
    if (num <= 0 || den <= 0) throw ScriptError("a split needs two positive numbers in: " + line);
    sim.split(w[1], num, den);
  } else if (cmd == "drop_on") {
    need(w, 2, line);
    sim.drop_on(kind(w[1], line));
  } else if (cmd == "autofill") {
    need(w, 2, line);
    sim.set_auto_fill(on_off(w[1], line));
  } else if (cmd == "fill") {
    need(w, 4, line);
    decimal(w[3], line);
    sim.fill(number(w[1], line), number(w[2], line), w[3]);
  } else if (cmd == "reject") {
    need(w, 3, line);
    Rejection r;
    r.code = static_cast<int>(number(w[1], line));
    // Words cannot be empty, so "-" stands for no status.
    r.status = w[2] == "-" ? "" : w[2];
    // Marks where the free text starts and moves past each optional word found. In "reject 201 -
    // symbol=AAPL accepted No funds" it goes from 3 to 4 to 5, leaving "No funds". The order is
    // fixed: a symbol= after "accepted" becomes part of the text.
    std::size_t text_from = 3;
    if (w.size() > text_from && w[text_from].rfind("symbol=", 0) == 0) {
      r.symbol = w[text_from].substr(7);
      ++text_from;
    }
    if (w.size() > text_from && w[text_from] == "accepted") {
      r.after_accept = true;
      ++text_from;
    }
    // Without any words left, the text keeps the default that Rejection gives it.
    if (w.size() > text_from) r.text = rest_from(w, text_from);
    sim.reject(r);
  } else if (cmd == "notices") {
    need(w, 2, line);
    // Stays empty for "none", which asks for no notices at all. An empty piece, as in
    // "2104,,2106", is refused by number.
    std::vector<int> codes;
    if (w[1] != "none") {
      std::stringstream in(w[1]);
      std::string code;
      while (std::getline(in, code, ',')) codes.push_back(static_cast<int>(number(code, line)));
    }
    sim.set_farm_notices(codes);
  } else if (cmd == "notice") {
    need(w, 2, line);
    sim.send_notice(static_cast<int>(number(w[1], line)), rest_from(w, 2));
  } else if (cmd == "order_warnings") {
    need(w, 2, line);
    std::chrono::milliseconds gap(300);
    if (w.size() > 2) {
      if (w[2].rfind("gap_ms=", 0) != 0) throw ScriptError("expected gap_ms=N in: " + line);
      const long long ms = number(w[2].substr(7), line);
      // A gap of 0 is allowed and puts no wait between the warning and the order's own reports.
      if (ms < 0) throw ScriptError("expected a gap of 0 ms or more in: " + line);
      gap = std::chrono::milliseconds(ms);
    }
    sim.set_order_warnings(on_off(w[1], line), gap);
  } else if (cmd == "stops_presubmitted") {
    need(w, 2, line);
    sim.set_stops_presubmitted(on_off(w[1], line));
  } else if (cmd == "next_id") {
    need(w, 2, line);
    const long long id = number(w[1], line);
    if (id <= 0) throw ScriptError("expected an order id above 0 in: " + line);
    sim.set_next_order_id(id);
  } else if (cmd == "mute" || cmd == "unmute") {
    need(w, 2, line);
    sim.mute(kind(w[1], line), cmd == "mute");
  } else if (cmd == "repeat_executions") {
    need(w, 2, line);
    sim.repeat_executions(static_cast<int>(number(w[1], line)));
  } else if (cmd == "cancel_outcome") {
    need(w, 2, line);
    // The 202 is sent unless the third word is exactly "no202".
    sim.set_cancel_outcome(w[1], !(w.size() > 2 && w[2] == "no202"));
  } else if (cmd == "late_commissions") {
    need(w, 2, line);
    sim.set_late_commissions(on_off(w[1], line));
  } else if (cmd == "release_commissions") {
    sim.release_commissions();
  } else if (cmd == "option_position") {
    need(w, 8, line);
    decimal(w[5], line);
    decimal(w[7], line);
    if (w[3] != "C" && w[3] != "P") throw ScriptError("option right must be C or P: " + std::string(line));
    // The call takes the strike before the expiry, the reverse of the script line: for "AAPL C
    // 20260619 200" it passes 200 first, then 20260619.
    sim.set_option_position(w[1], w[2], w[3], w[5], w[4], number(w[6], line), w[7]);
  } else if (cmd == "listing_position") {
    need(w, 7, line);
    decimal(w[6], line);
    // Stays 0 when the line names no contract id. The optional words may come in either order.
    long long con_id = 0;
    bool first = false;
    for (std::size_t i = 7; i < w.size(); ++i) {
      if (w[i] == "first") {
        first = true;
      } else if (w[i].rfind("con_id=", 0) == 0) {
        con_id = number(w[i].substr(7), line);
      } else {
        throw ScriptError("unknown listing_position option: " + std::string(line));
      }
    }
    sim.set_listing_position(w[1], w[2], w[3], w[4], number(w[5], line), w[6], con_id, first);
  } else if (cmd == "api_order") {
    need(w, 9, line);
    // The price word is required whatever the order type, so a line for a market order has to
    // carry a decimal as well.
    decimal(w[8], line);
    sim.add_api_order(static_cast<int>(number(w[1], line)), number(w[2], line), w[3], w[4], w[5], number(w[6], line),
                      w[7], w[8], w.size() > 9 ? w[9] : "GTC");
  } else if (cmd == "manual") {
    need(w, 7, line);
    decimal(w[6], line);
    sim.add_manual_order(w[1], w[2], w[3], number(w[4], line), w[5], w[6], w.size() > 7 ? w[7] : "GTC");
  } else {
    throw ScriptError("unknown command '" + cmd + "'");
  }
}

std::vector<std::string> received_lines(const Simulator& sim) { return sim.received_names(); }

std::vector<std::string> placed_order_lines(const Simulator& sim) {
  std::vector<std::string> out;
  // Prints "-" for an absent value, so the quantity keeps its place and the first five fields can
  // be read by position. The optional parts follow them, as in "7 AAPL SELL 10 STP stop=95.5 GTC".
  auto text = [](const auto& value) { return value ? value->to_string() : std::string("-"); };
  for (const tws::PlaceOrder& p : sim.placed_orders()) {
    const tws::Order& o = p.order;
    std::string line = std::to_string(p.order_id) + " " + p.contract.symbol + " " + o.action + " " +
                       text(o.total_quantity) + " " + o.order_type;
    if (o.lmt_price) line += " lmt=" + o.lmt_price->to_string();
    if (o.aux_price) line += " stop=" + o.aux_price->to_string();
    if (!o.tif.empty()) line += " " + o.tif;
    if (o.what_if) line += " what-if";
    out.push_back(std::move(line));
  }
  return out;
}

std::vector<std::string> sell_violation_lines(const Simulator& sim) {
  std::vector<std::string> out;
  for (const SellViolation& v : sim.sell_violations()) {
    // Cut to whole seconds, because %S would otherwise print the fraction of a finer clock:
    // 15:00:00.250 comes out as 15:00:00Z, a form utc_time can read back.
    out.push_back(date::format("%Y-%m-%dT%H:%M:%SZ", std::chrono::floor<std::chrono::seconds>(v.at)) + " client=" +
                  std::to_string(v.client_id) + " order=" + std::to_string(v.order_id) + " " + v.account + " " +
                  v.symbol + " quantity=" + std::to_string(v.quantity) + " position=" + std::to_string(v.position) +
                  " working=" + std::to_string(v.working) + " " + v.what);
  }
  return out;
}

}  // namespace orvik::tws_sim

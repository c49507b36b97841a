#include "orvik_trader/live/alerts/summary.h"

#include <fstream>
#include <set>

#include <fmt/format.h>

#include "orvik_trader/error.h"
#include "orvik_trader/float_text.h"
#include "orvik_trader/grouped_number.h"
#include "orvik_trader/live/alerts/events.h"
#include "orvik_trader/live/alerts/senders.h"
#include "orvik_trader/live/alerts/settings.h"
#include "orvik_trader/live/alerts/text_util.h"
#include "orvik_trader/live/service_clock.h"
#include "orvik_trader/paths.h"
#include "orvik_trader/text.h"

namespace orvik::live {

namespace {

using alerts_text::html_escape;

bool has(const json& m, const char* key) {
  if (!m.is_object()) return false;
  auto it = m.find(key);
  return it != m.end() && !it->is_null() && !(it->is_string() && it->get<std::string>().empty());
}

// The number a mapping value stands for; none when it is no finite number.
std::optional<Decimal> number_of(const json& v) {
  try {
    if (v.is_boolean()) return std::nullopt;
    if (v.is_number_integer()) return decimal_from(v.get<long long>());
    if (v.is_number_unsigned()) return Decimal::parse(std::to_string(v.get<unsigned long long>()));
    if (v.is_number_float()) {
      Decimal d = decimal_from(v.get<double>());
      return d.is_finite() ? std::optional<Decimal>(d) : std::nullopt;
    }
    if (v.is_string()) {
      auto d = Decimal::parse(trim(v.get<std::string>()));
      if (d && d->is_finite()) return d;
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// A value as text: texts as they stand, numbers in their shortest form.
std::string text_of(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  if (v.is_number_float()) return float_text(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return v.dump();
}

std::string field(const json& m, const char* key) { return has(m, key) ? text_of(m[key]) : std::string(); }

std::string first_of(const json& m, const char* a, const char* b, const char* fallback) {
  if (has(m, a)) return text_of(m[a]);
  if (has(m, b)) return text_of(m[b]);
  return fallback;
}

std::string today_et() { return et_now_iso().substr(0, 10); }

std::vector<std::string> text_list(const json& m, const char* key) {
  std::vector<std::string> out;
  if (!has(m, key) || !m[key].is_array()) return out;
  for (const auto& v : m[key]) out.push_back(text_of(v));
  return out;
}

struct Row {
  std::string label, value;
};

std::vector<Row> summary_fields(const json& s) {
  std::vector<Row> rows;
  std::string change = has(s, "nlv_change_pct") ? _pct(s["nlv_change_pct"], true) : "";
  if (has(s, "nlv")) rows.push_back({"Net liquidation", _money(s["nlv"]) + (change.empty() ? "" : "  (" + change + " day)")});
  if (has(s, "cash")) rows.push_back({"Cash", _money(s["cash"])});
  if (has(s, "gross_position_value")) rows.push_back({"Gross position value", _money(s["gross_position_value"])});
  if (has(s, "excess_liquidity_pct")) rows.push_back({"Excess liquidity", _pct(s["excess_liquidity_pct"])});
  if (has(s, "commissions")) {
    std::string v = _money(s["commissions"]);
    // Commission reports can come after the fill: say so rather than show a short figure.
    if (has(s, "commissions_pending")) {
      auto n = number_of(s["commissions_pending"]);
      if (n && *n > Decimal(0)) {
        v += "  (" + n->to_string() + (*n == Decimal(1) ? " fill" : " fills") +
             " still without the broker's commission report)";
      }
    }
    rows.push_back({"Commissions today", v});
  }
  if (has(s, "open_count")) rows.push_back({"Open positions", text_of(s["open_count"])});
  if (has(s, "open_risk")) {
    auto risk = number_of(s["open_risk"]);
    std::optional<Decimal> cap = has(s, "open_risk_cap") ? number_of(s["open_risk_cap"]) : std::optional<Decimal>(Decimal(0));
    if (risk && cap) {
      if (*cap > Decimal(0)) {
        Decimal ratio = (*risk / *cap * Decimal(100)).to_integral(Rounding::HalfEven);
        std::string v = _money(s["open_risk"]) + " of " + _money(s["open_risk_cap"]) + "  (" + ratio.to_fixed() +
                        "% of cap)";
        if (*risk > *cap) v += "  -- OVER: NO NEW ENTRIES";
        rows.push_back({"Open risk vs cap", v});
      } else {
        rows.push_back({"Open risk", _money(s["open_risk"])});
      }
    }
  }
  if (has(s, "regime")) rows.push_back({"Market regime", text_of(s["regime"])});
  return rows;
}

std::string position_text(const json& p) {
  if (!p.is_object()) return "  - " + text_of(p);
  return "  - " + field(p, "symbol") + ": " + field(p, "quantity") + " sh, entry " +
         first_of(p, "entry_price", "average_cost", "?") + ", stop " + first_of(p, "stop", "structural_stop", "?");
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

std::optional<Decimal> rate_of(const json& d) {
  if (!has(d, "usd_cad_rate")) return std::nullopt;
  auto r = number_of(d["usd_cad_rate"]);
  if (!r) throw ValueError("could not convert usd_cad_rate to a number: '" + text_of(d["usd_cad_rate"]) + "'");
  return r;
}

json money_json(const Decimal& d) { return json(d.to_string()); }

}  // namespace

std::string _money(const json& value) {
  auto d = number_of(value);
  if (!d) return text_of(value);
  // Appended, not `"$" + temporary`: GCC 12's -O3 reports a false overlap (-Wrestrict) there.
  std::string out = "$";
  out += grouped(*d, 0);
  return out;
}

std::string _pct(const json& value, bool signed_) {
  auto d = number_of(value);
  if (!d) return text_of(value);
  if (!signed_) return d->round_places(1, Rounding::HalfEven).to_fixed() + "%";
  std::string t = d->round_places(2, Rounding::HalfEven).to_fixed();
  if (t[0] != '-') t = "+" + t;
  return t + "%";
}

MailText format_daily_summary(const json& s, std::string_view account) {
  const std::string date = has(s, "date") ? text_of(s["date"]) : today_et();
  const std::string acct(account);
  MailText m;
  std::string content = "Daily summary " + date + " — NLV " + (has(s, "nlv") ? _money(s["nlv"]) : "n/a");
  if (has(s, "nlv_change_pct")) content += " (" + _pct(s["nlv_change_pct"], true) + ")";
  if (has(s, "open_count")) content += ", " + text_of(s["open_count"]) + " open";
  m.subject = "IBKR " + acct + ": " + _truncate(content, 160);

  const auto rows = summary_fields(s);
  const auto opened = text_list(s, "opened");
  const auto closed = text_list(s, "closed");
  const bool positions = has(s, "positions") && s["positions"].is_array() && !s["positions"].empty();

  std::vector<std::string> t{"Daily summary — " + date, "IBKR account " + acct, ""};
  for (const auto& r : rows) t.push_back(r.label + ": " + r.value);
  for (const auto& [title, items] : {std::pair{"Opened today", opened}, std::pair{"Closed today", closed}}) {
    if (items.empty()) continue;
    t.push_back("");
    t.push_back(std::string(title) + ":");
    for (const auto& i : items) t.push_back("  - " + i);
  }
  if (positions) {
    t.push_back("");
    t.push_back("Open positions & stops:");
    for (const auto& p : s["positions"]) t.push_back(position_text(p));
  }
  if (has(s, "note")) {
    t.push_back("");
    t.push_back(text_of(s["note"]));
  }
  m.text = join_lines(t);

  std::string h = "<div style=\"font-family:Segoe UI,Arial,sans-serif;color:#1a1a1a;max-width:680px\">";
  h += "<div style=\"font-size:17px;font-weight:bold;margin-bottom:4px\">Daily summary — " + html_escape(date) + "</div>";
  h += "<div style=\"color:#889;font-size:12px;margin-bottom:12px\">IBKR account " + html_escape(acct) + "</div>";
  if (!rows.empty()) {
    h += "<table style=\"border-collapse:collapse;font-size:14px\">";
    for (const auto& r : rows) {
      h += "<tr><td style=\"color:#667;padding:3px 16px 3px 0\">" + html_escape(r.label) +
           "</td><td style=\"color:#111;font-weight:bold\">" + html_escape(r.value) + "</td></tr>";
    }
    h += "</table>";
  }
  for (const auto& [title, items] : {std::pair{"Opened today", opened}, std::pair{"Closed today", closed}}) {
    if (items.empty()) continue;
    h += "<div style=\"margin-top:14px\"><div style=\"font-size:13px;font-weight:bold;color:#334\">" +
         std::string(title) + "</div><ul style=\"font-size:13px;margin:4px 0;padding-left:20px\">";
    for (const auto& i : items) h += "<li>" + html_escape(_truncate(i, 200)) + "</li>";
    h += "</ul></div>";
  }
  if (positions) {
    h += "<div style=\"margin-top:14px\"><div style=\"font-size:13px;font-weight:bold;color:#334\">Open positions "
         "&amp; stops</div><table style=\"border-collapse:collapse\"><tr>";
    for (const char* head : {"Symbol", "Qty", "Entry", "Stop"}) {
      h += "<th style=\"color:#667;font-size:12px;text-align:left;padding:2px 12px 2px 0\">" + std::string(head) + "</th>";
    }
    h += "</tr>";
    for (const auto& p : s["positions"]) {
      std::vector<std::string> cells;
      if (p.is_object()) {
        cells = {field(p, "symbol"), field(p, "quantity"), first_of(p, "entry_price", "average_cost", ""),
                 first_of(p, "stop", "structural_stop", "")};
      } else {
        cells = {text_of(p), "", "", ""};
      }
      h += "<tr style=\"font-size:13px\">";
      for (const auto& c : cells) h += "<td style=\"padding:2px 12px 2px 0\">" + html_escape(c) + "</td>";
      h += "</tr>";
    }
    h += "</table></div>";
  }
  if (has(s, "note")) h += "<div style=\"color:#a60;font-size:13px;margin-top:12px\">" + html_escape(text_of(s["note"])) + "</div>";
  h += "<div style=\"color:#aab;font-size:11px;margin-top:16px\">Sivra V1.4 automated daily summary</div></div>";
  m.html = h;
  return m;
}

std::string fmt_trade_line(const json& t) {
  std::string close;
  if (has(t, "close_price")) {
    close = text_of(t["close_price"]);
    if (t.contains("close_price_est") && t["close_price_est"].is_boolean() && t["close_price_est"].get<bool>()) {
      close += " (est.)";
    }
  } else {
    close = "still open at month end";
  }
  std::string line = field(t, "day") + "  " + field(t, "symbol") + ": " + field(t, "quantity") + " sh, open " +
                     (has(t, "open_price") ? text_of(t["open_price"]) : "?") + ", close " + close;
  if (has(t, "realized_pnl")) line += ", P/L " + _money(t["realized_pnl"]);
  return line;
}

MailText format_monthly_statement(const json& d, std::string_view account) {
  const std::string acct(account);
  const std::string month = field(d, "month_label");
  const std::optional<Decimal> rate = rate_of(d);
  const bool rate_ok = rate && !rate->is_zero();
  const std::string rate_date = field(d, "usd_cad_rate_date");

  const std::string opened = has(d, "opened_count") ? text_of(d["opened_count"]) : "0";
  const std::string closed = has(d, "closed_count") ? text_of(d["closed_count"]) : "0";
  const bool realized = has(d, "realized_total");
  const std::string realized_amount = realized ? _money(d["realized_total"]) : "n/a — see exclusion note";
  std::string rate_text;
  if (has(d, "realized_total_cad") && rate_ok) {
    rate_text = " (CAD " + _money(d["realized_total_cad"]) + " @ USD/CAD " +
                rate->round_places(4, Rounding::HalfEven).to_fixed() + " of " + rate_date + ")";
  }
  std::string net_line;
  if (realized && has(d, "commissions")) {
    auto r = number_of(d["realized_total"]);
    auto c = number_of(d["commissions"]);
    if (r && c) {
      Decimal net = *r - c->abs();
      net_line = "Realized P/L net of commissions: " + _money(money_json(net));
      if (rate_ok) net_line += " (CAD " + _money(money_json(net * *rate)) + ")";
    }
  }
  const std::string asof = has(d, "unrealized_asof") ? text_of(d["unrealized_asof"]) : "?";
  const std::string unrealized = has(d, "unrealized_total") ? _money(d["unrealized_total"]) : "n/a";
  const std::string unrealized_cad =
      has(d, "unrealized_total_cad") && rate_ok ? " (CAD " + _money(d["unrealized_total_cad"]) + ")" : "";
  const bool mtm = has(d, "mtm_total");
  const std::string mtm_cad = has(d, "mtm_total_cad") && rate_ok ? " (CAD " + _money(d["mtm_total_cad"]) + ")" : "";
  const std::string commissions = has(d, "commissions") ? _money(d["commissions"]) : "n/a";
  const std::string commissions_note = field(d, "commissions_note");
  const std::string quality = field(d, "data_quality");
  const std::string note = field(d, "note");
  const json trades = has(d, "trades") && d["trades"].is_array() ? d["trades"] : json::array();

  MailText m;
  m.subject = "IBKR " + acct + ": Monthly statement " + month + " — realized P/L " +
              (realized ? _money(d["realized_total"]) : "n/a");

  std::vector<std::string> t{"Monthly statement — " + month, "IBKR account " + acct, "",
                             "Positions opened: " + opened, "Positions closed: " + closed,
                             "REALIZED P/L (" + month + ", closed trades): " + realized_amount + rate_text};
  if (!net_line.empty()) t.push_back(net_line);
  t.push_back("Unrealized P/L (open positions at " + asof + " close): " + unrealized + unrealized_cad);
  if (mtm) t.push_back("Net monthly P/L (mark-to-market): " + _money(d["mtm_total"]) + mtm_cad);
  t.push_back("Commissions: " + commissions + (commissions_note.empty() ? "" : " — " + commissions_note));
  if (!quality.empty()) t.push_back("Data quality: " + quality);
  t.push_back("");
  if (!trades.empty()) {
    t.push_back("Trades this month:");
    for (const auto& tr : trades) t.push_back("  - " + fmt_trade_line(tr));
  } else {
    t.push_back("No trades this month.");
  }
  if (has(d, "open_positions") && d["open_positions"].is_array() && !d["open_positions"].empty()) {
    t.push_back("");
    t.push_back("Open positions at report time:");
    for (const auto& p : d["open_positions"]) {
      t.push_back("  - " + field(p, "symbol") + ": " + field(p, "quantity") + " sh, entry " +
                  (has(p, "entry_price") ? text_of(p["entry_price"]) : "?") + ", unrealized " +
                  (has(p, "unrealized") ? _money(p["unrealized"]) : "n/a"));
    }
  }
  if (!note.empty()) {
    t.push_back("");
    t.push_back(note);
  }
  m.text = join_lines(t);

  // Every value from outside is escaped: symbols, notes and labels reach a mail reader.
  auto e = [](const std::string& s) { return html_escape(s); };
  std::string h = "<h2 style=\"margin:0 0 4px 0\">Monthly statement — " + e(month) + "</h2>";
  h += "<p style=\"color:#555;margin:0 0 10px 0\">IBKR account " + e(acct) + "</p>";
  h += "<p>Positions opened: <b>" + e(opened) + "</b>&nbsp;|&nbsp;closed: <b>" + e(closed) + "</b><br>";
  h += "REALIZED P/L (" + e(month) + ", closed trades): <b>" + e(realized_amount) + "</b>" + e(rate_text) + "<br>";
  if (!net_line.empty()) h += e(net_line) + "<br>";
  h += "Unrealized P/L (open positions at " + e(asof) + " close): <b>" + e(unrealized) + "</b>" + e(unrealized_cad) + "<br>";
  if (mtm) h += "Net monthly P/L (mark-to-market): <b>" + e(_money(d["mtm_total"])) + "</b>" + e(mtm_cad) + "<br>";
  h += "Commissions: " + e(commissions);
  if (!commissions_note.empty()) h += " <i>(" + e(commissions_note) + ")</i>";
  if (!quality.empty()) h += "<br><span style=\"color:#777;font-size:12px\">Data quality: " + e(quality) + "</span>";
  h += "</p>";
  if (!trades.empty()) {
    const std::string cell = "padding:3px 8px";
    h += "<table style=\"border-collapse:collapse;font-size:13px\"><tr style=\"background:#f1f5f9\">";
    for (const char* head : {"Day", "Symbol", "Qty", "Open", "Close", "Realized P/L"}) {
      h += "<th style=\"" + cell + "\">" + std::string(head) + "</th>";
    }
    h += "</tr>";
    for (const auto& tr : trades) {
      std::string close;
      if (has(tr, "close_price")) {
        close = e(text_of(tr["close_price"]));
        if (tr.contains("close_price_est") && tr["close_price_est"].is_boolean() && tr["close_price_est"].get<bool>()) {
          close += " <i>(est.)</i>";
        }
      } else {
        close = "<i>still open at month end</i>";
      }
      const std::string right = "<td style=\"" + cell + ";text-align:right\">";
      h += "<tr><td style=\"" + cell + "\">" + e(field(tr, "day")) + "</td><td style=\"" + cell + "\"><b>" +
           e(field(tr, "symbol")) + "</b></td>" + right + e(field(tr, "quantity")) + "</td>" + right +
           e(has(tr, "open_price") ? text_of(tr["open_price"]) : "?") + "</td>" + right + close + "</td>" + right +
           (has(tr, "realized_pnl") ? e(_money(tr["realized_pnl"])) : "") + "</td></tr>";
    }
    h += "</table>";
  } else {
    h += "<p><i>No trades this month.</i></p>";
  }
  if (!note.empty()) h += "<p style=\"color:#555\">" + e(note) + "</p>";
  m.html = h;
  return m;
}

namespace {

SenderHandle send_mail(const char* what, const std::function<MailText(const std::string&)>& build) {
  try {
    AlertConfig cfg = load_alert_config();
    if (!cfg.transport_ready()) return nullptr;
    if (trim(cfg.email).empty() && trim(cfg.self_copy).empty()) return nullptr;
    MailText m = build(cfg.account);
    return _send_async(cfg, m.subject, m.html, m.text);
  } catch (const std::exception& e) {
    _log_error(std::string(what) + " failed: " + error_kind(e) + ": " + alerts_text::one_line(e.what()));
  } catch (...) {
    _log_error(std::string(what) + " failed: UnknownError: a non-standard failure");
  }
  return nullptr;
}

}  // namespace

SenderHandle send_daily_summary(const json& summary) {
  return send_mail("daily summary", [&](const std::string& account) { return format_daily_summary(summary, account); });
}

SenderHandle send_monthly_statement(const json& data) {
  return send_mail("monthly statement", [&](const std::string& account) { return format_monthly_statement(data, account); });
}

}  // namespace orvik::live

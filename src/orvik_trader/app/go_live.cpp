/*
 * Takes what the window holds as text, runs one short broker session from it, values the account
 * in CAD and judges that value against a floor; two further functions rewrite the settings file. A
 * BrokerProbe carries the result from probe_broker into golive_decision, which converts the amount
 * through nlv_in_cad. apply_go_live checks the account id and the acknowledgment but not the
 * account size, so the order of probe, decision and switch is kept by the caller. Typed ports and
 * client ids pass through whole_number before use.
 */
#include "orvik_trader/app/go_live.h"

#include <charconv>

#include "orvik_trader/app/setup_logic.h"
#include "orvik_trader/broker/helpers.h"
#include "orvik_trader/broker/ibkr.h"
#include "orvik_trader/config.h"
#include "orvik_trader/error.h"
#include "orvik_trader/grouped_number.h"
#include "orvik_trader/live_acknowledgment.h"
#include "orvik_trader/text.h"

namespace orvik::app {

// std::from_chars reads a minus sign but not a plus, so one leading plus is taken off first. "
// +7497 " gives 7497; an empty text or a lone "+" gives none.
std::optional<long long> whole_number(std::string_view text) {
  std::string_view t = trim_view(text);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  long long v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // Both tests are needed: ec reports a text without digits or a value too large for long long,
  // while the end pointer catches leftovers, as in "74 97", where parsing stops after 74 without
  // an error.
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

namespace {

bool is_live_port(long long port) {
  for (int p : LIVE_API_PORTS) {
    if (p == port) return true;
  }
  return false;
}

// substr cuts the count to what is there, so a text shorter than the prefix simply compares
// unequal, and an empty one is no special case.
bool begins_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Paper ids of the broker: DU... for a paper login, DF... for a paper advisor login.
bool is_paper_id(std::string_view account) {
  const std::string id = ascii_upper(trim(account));
  return begins_with(id, "DU") || begins_with(id, "DF");
}

// `account` must arrive trimmed and in upper case, because only the row's side is normalized here.
// With no account given, or no row matching it, the NetLiquidation rows of the whole summary are
// returned.
std::vector<AccountValue> net_liquidation_rows(const std::vector<AccountValue>& rows, const std::string& account) {
  std::vector<AccountValue> all, mine;
  for (const auto& r : rows) {
    if (r.tag != "NetLiquidation") continue;
    all.push_back(r);
    if (!account.empty() && ascii_upper(trim(r.account)) == account) mine.push_back(r);
  }
  return mine.empty() ? all : mine;
}

// The same choice as above but across all tags, since the USD fallback picks its own tags out of
// the rows.
std::vector<AccountValue> account_rows(const std::vector<AccountValue>& rows, const std::string& account) {
  if (account.empty()) return rows;
  std::vector<AccountValue> mine;
  for (const auto& r : rows) {
    if (ascii_upper(trim(r.account)) == account) mine.push_back(r);
  }
  return mine.empty() ? rows : mine;
}

// Whole CAD with commas, ties to even: 5,000.
std::string cad_text(const Decimal& value) { return grouped(value, 0); }

}  // namespace

std::string paper_port_problem(std::string_view port) {
  auto p = whole_number(port);
  if (!p) return "The socket port must be a number.";
  return paper_port_problem(static_cast<int>(*p));
}

std::string paper_port_problem(int port) {
  // Only the listed live ports are refused. A port the user configured in TWS, say 7500, passes
  // with "".
  if (!is_live_port(port)) return "";
  return "Port " + std::to_string(port) +
         " is a LIVE trading port (TWS live 7496, IB Gateway live 4001). Setup always starts in PAPER: use 7497 "
         "(TWS paper) or 4002 (IB Gateway paper). Live trading is switched on later with Go Live.";
}

int probe_client_id(std::string_view bot_client_id) { return probe_client_id(whole_number(bot_client_id).value_or(0)); }

// TWS accepts one connection per client id at a time, so the probe has to differ from the bot:
// 1001 gives 1098, and 1098 itself gives 1097.
int probe_client_id(long long bot_client_id) { return bot_client_id == 1098 ? 1097 : 1098; }

int back_to_paper_client_id(const std::optional<fs::path>& settings_path) {
  try {
    EnvMap env = read_env(settings_path);
    auto it = env.find("IBKR_CLIENT_ID");
    // A settings file without the key counts as client 1001, which leads to 1001 + 900 = 1901, the
    // same id as the fallback below.
    const std::string text = it == env.end() ? "1001" : it->second;
    if (auto id = whole_number(text)) return static_cast<int>(*id + BACK_TO_PAPER_CLIENT_ID_OFFSET);
  } catch (const std::exception&) {
  }
  return BACK_TO_PAPER_FALLBACK_CLIENT_ID;
}

// The pointer form of dynamic_cast yields null on a mismatch instead of throwing, so both broker
// types can be tried in turn on the base reference.
std::string connect_error_text(const std::exception& e) {
  if (dynamic_cast<const broker::IBKRConnectionError*>(&e) || dynamic_cast<const broker::IBKRUnavailable*>(&e)) {
    return e.what();
  }
  return error_kind(e) + ": " + e.what();
}

// An exception_ptr hides its type, so it is thrown again here to sort it. The pointer must not be
// null; the callers in this file pass std::current_exception() from inside a handler.
std::string connect_error_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return connect_error_text(ex);
  } catch (...) {
    return "Error: unknown failure";
  }
}

std::pair<std::optional<Decimal>, std::string> net_liquidation_in_base(
    const std::optional<std::vector<AccountValue>>& rows, std::string_view account) {
  if (!rows) return {std::nullopt, ""};
  const std::string acct = ascii_upper(trim(account));
  for (const auto& r : net_liquidation_rows(*rows, acct)) {
    auto value = broker::decimal_account_value(r.value);
    const std::string currency = ascii_upper(trim(r.currency));
    // "BASE" marks a total in the account's base currency without saying which one, so it could
    // not be converted later. Given the rows 10000 BASE and 10000 CAD, the first is skipped and
    // the result is 10000 with "CAD".
    if (value && !currency.empty() && currency != "BASE") return {value, currency};
  }
  if (auto usd = broker::account_net_liquidation(account_rows(*rows, acct))) return {usd, "USD"};
  return {std::nullopt, ""};
}

// Failures end up in `error` in three layers: bad settings return before a gateway exists, the
// inner try covers the session, and the outer one covers building the gateway.
BrokerProbe probe_broker(const ProbeRequest& request) {
  BrokerProbe out;
  Settings settings;
  try {
    settings.profile = profile_from_text(request.profile);
    settings.host = request.host;
    auto port = whole_number(request.port);
    if (!port) throw ValueError("invalid literal for int() with base 10: '" + request.port + "'");
    settings.port = static_cast<int>(*port);
    auto client_id = whole_number(request.client_id);
    if (!client_id) throw ValueError("invalid literal for int() with base 10: '" + request.client_id + "'");
    settings.client_id = static_cast<int>(*client_id);
    if (!request.account.empty()) settings.account = request.account;
    settings.allow_live_trading = false;
    settings.allow_stale_entries = false;
    settings.paper_trial_delayed = false;
    settings.order_ref_prefix = "orvik-setup";
    settings.risk = RiskLimits{};
    settings.risk.max_order_shares = 1;
    settings.risk.max_order_notional_usd = Decimal(1);
    settings.risk.max_daily_orders = 1;
    settings.risk.allow_short_selling = false;
    settings.risk.min_cash_buffer_usd = Decimal(0);
  } catch (const std::exception& e) {
    out.error = std::string("settings: ") + e.what();
    return out;
  }

  broker::IBKRBrokerOptions options;
  options.log = [](std::string_view) {};
  try {
    broker::IBKRBroker gateway(settings, options);
    try {
      gateway.connect(request.timeout);
      out.account = gateway.managed_account();
      for (const auto& a : gateway.app()->managed_accounts()) {
        if (!trim(a).empty()) out.accounts.push_back(a);
      }
      // When the login's list holds nothing but blanks, the account reported at connect stands in,
      // so the caller still has one to offer.
      if (out.accounts.empty() && !out.account.empty()) out.accounts.push_back(out.account);
      if (!request.accounts_only) {
        auto rows = gateway.account_summary(request.timeout, false);
        // The requested account wins over the one reported at connect. It selects the rows for the
        // value only; the exchange rate below is taken from the full summary.
        auto [nlv, currency] = net_liquidation_in_base(rows, request.account.empty() ? out.account : request.account);
        out.nlv = nlv;
        out.base_currency = currency;
        out.usd_to_base = broker::account_usd_exchange_rate_to_base(rows);
      }
      // Set last, once all reads have succeeded, so ok means the whole probe went through.
      out.ok = true;
    } catch (...) {
      // The reset drops an account or value that was read before the failure, so a failed probe
      // carries nothing but its error text.
      out = BrokerProbe{};
      out.error = connect_error_text(std::current_exception());
    }
    // Reached after success and failure alike. An exception from disconnecting is swallowed,
    // because it must not replace the result already in `out`.
    try {
      gateway.disconnect();
    } catch (...) {
    }
  } catch (...) {
    out = BrokerProbe{};
    out.error = connect_error_text(std::current_exception());
  }
  return out;
}

// With the rate 1.37, USD 5000 becomes 6850.00. Another currency goes through USD first: EUR 4600
// at 0.92 EUR per USD is USD 5000, hence again 6850.00. The note says which path was taken and is
// quoted in the decision's reason.
std::pair<std::optional<Decimal>, std::string> nlv_in_cad(const std::optional<Decimal>& nlv,
                                                          std::string_view base_currency,
                                                          const std::optional<Decimal>& usd_to_base) {
  if (!nlv || !nlv->is_finite()) return {std::nullopt, "net liquidation value unavailable"};
  const std::string currency = ascii_upper(trim(base_currency));
  auto cents = [](const Decimal& d) { return d.round_places(2, Rounding::HalfEven); };
  if (currency == "CAD") return {cents(*nlv), "account base currency CAD"};
  // A blank currency is treated as USD and gets the same note.
  if (currency == "USD" || currency.empty()) {
    return {cents(*nlv * DEFAULT_USD_CAD),
            "USD account converted at USD/CAD " + DEFAULT_USD_CAD.to_string() + " (approximate)"};
  }
  // The rate is a divisor, so zero, negative and non-finite values must be turned away before the
  // next line.
  if (usd_to_base && usd_to_base->is_finite() && *usd_to_base > Decimal(0)) {
    return {cents(*nlv / *usd_to_base * DEFAULT_USD_CAD), currency + " account converted via USD (approximate)"};
  }
  return {std::nullopt, "cannot convert " + currency + " to CAD"};
}

GoLiveDecision golive_decision(const BrokerProbe& probe, const Decimal& floor_cad) {
  // Tested first because a failed probe has no value to convert; its error is the useful reason.
  if (!probe.ok) return {false, std::nullopt, "could not read the account: " + probe.error};
  auto [cad, note] = nlv_in_cad(probe.nlv, probe.base_currency, probe.usd_to_base);
  if (!cad) {
    return {false, std::nullopt, "cannot evaluate the account size (" + note + ") - stay in paper and try again"};
  }
  // Reaching the floor exactly is enough. With the default floor, 4999.995 rounds half to even to
  // 5000.00 and passes, while 4999.99 is refused.
  if (cad->round_places(2, Rounding::HalfEven) < floor_cad) {
    return {false, cad,
            "account value is about CAD " + cad_text(*cad) + " (" + note + "); Orvik Trader needs at least CAD " +
                cad_text(floor_cad) + " to trade as designed (recommended CAD " + cad_text(RECOMMENDED_ACCOUNT_CAD) +
                "+). Stay in paper mode until your deposit has settled."};
  }
  return {true, cad,
          "account value about CAD " + cad_text(*cad) + " (" + note + ") - meets the CAD " + cad_text(floor_cad) +
              " minimum"};
}

fs::path apply_go_live(std::string_view live_account, std::string_view host, int port,
                       const std::optional<fs::path>& settings_path) {
  // Emptiness is tested first because front() needs a character. The id is not trimmed, so a
  // leading blank is refused, as is a paper id, which starts with D.
  if (live_account.empty() || (live_account.front() != 'U' && live_account.front() != 'u')) {
    throw ValueError("live account id looks wrong ('" + std::string(live_account) +
                     "'); expected the U... id from the connection test");
  }
  // The probe refuses a live login without the acknowledgment, but the file is what the
  // runner trusts: check again here so no caller can switch to live on its own.
  auto [acknowledged, why] = record_valid_for_account(live_account);
  if (!acknowledged) {
    throw ValueError("live-risk acknowledgment not valid for account " + mask_account(live_account) + " (" + why +
                     "); run OrvikTraderRun --acknowledge-live-risk first. Settings unchanged.");
  }
  // Profile, port, host, account and the live flag go into a single write, so that the settings
  // describe one mode and not a mix of two.
  return write_env({{"IBKR_PROFILE", std::string(LIVE_PROFILE)},
                    {"IBKR_PORT", std::to_string(port)},
                    {"IBKR_HOST", std::string(host)},
                    {"IBKR_ACCOUNT", std::string(live_account)},
                    {"ALLOW_LIVE_TRADING", "true"}},
                   settings_path);
}

fs::path apply_back_to_paper(std::string_view paper_account, std::string_view host, int port,
                             const std::optional<fs::path>& settings_path) {
  // A blank id skips the check, since running unpinned is allowed; a given id must have a paper
  // prefix.
  if (!trim(paper_account).empty() && !is_paper_id(paper_account)) {
    throw ValueError("paper account id looks wrong ('" + std::string(paper_account) +
                     "'); expected a DU... paper id or none. Settings unchanged.");
  }
  // The account is passed even when empty, so that a live id pinned earlier does not remain in a
  // paper configuration.
  return write_env({{"IBKR_PROFILE", std::string(PAPER_PROFILE)},
                    {"IBKR_PORT", std::to_string(port)},
                    {"IBKR_HOST", std::string(host)},
                    {"ALLOW_LIVE_TRADING", "false"},
                    {"IBKR_ACCOUNT", std::string(paper_account)}},
                   settings_path);
}

}  // namespace orvik::app

/*
 * Keeps a daily account value in a JSON ledger and turns each finished month into a text statement
 * of the fee a formula would give. Recording runs from account rows through the session check and
 * the row pick to a locked read, change and save of the ledger. A statement goes the other way:
 * ledger entries are read back as exact decimals, US dollar days are converted with rates cached
 * in a second file, and the mean is taken over the converted days. Both JSON files are replaced
 * whole, and a file that exists but can't be read stops the write, so a passing read error doesn't
 * wipe stored days. An existing statement file marks its month as done, which is why nothing is
 * written while rates or ledger are unavailable.
 */
#include "orvik_trader/billing_ledger.h"

#include <cmath>
#include <iostream>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "orvik_trader/env.h"
#include "orvik_trader/error.h"
#include "orvik_trader/files.h"
#include "orvik_trader/float_text.h"
#include "orvik_trader/grouped_number.h"
#include "orvik_trader/json_io.h"
#include "orvik_trader/net.h"
#include "orvik_trader/paths.h"
#include "orvik_trader/platform/platform.h"
#include "orvik_trader/symbols.h"
#include "orvik_trader/text.h"

namespace orvik {

namespace {

using namespace std::chrono_literals;

// Shared by the JSON files and the statements. The pid and random parts keep two processes writing
// the same target from sharing one temporary file.
constexpr std::string_view TEMP_PATTERN = "{name}.tmp-{pid}-{rand}";
// Two processes of one deployment (the loop and a one-shot command) may record at once.
constexpr auto LOCK_TIMEOUT = 5s;

const JsonStyle FILE_STYLE{.indent = 1, .ensure_ascii = true, .sort_keys = true};

// Writes the complete value, not a change to it, so a caller has to hold the file's lock from its
// read until this returns or it drops entries another process added in between.
void save_json(const fs::path& path, const json& value) {
  AtomicWriteOptions options;
  options.temp_pattern = std::string(TEMP_PATTERN);
  write_file_atomic(path, dump_json(value, FILE_STYLE), options);
}

// An empty status callback sends the line to the stream the caller picked: standard error for
// ledger damage, standard output for statement progress.
void report(const Status& status, std::string_view line, std::ostream& fallback) {
  if (status) {
    say(status, line);
  } else {
    fallback << line << std::endl;
  }
}

// Flooring to whole seconds keeps fractions out of the file name: 09:05:07.8 on 2024-03-04 gives
// 20240304090507.
std::string compact_eastern(SysTime t) {
  auto local = to_eastern(t).get_local_time();
  return date::format("%Y%m%d%H%M%S", date::floor<std::chrono::seconds>(local));
}

// ---- The ledger file.

struct Ledger {
  // False by default, so returning an empty Ledger means "could not read". Callers have to test
  // this before using entries, which are an empty object in that case too.
  bool readable = false;
  json entries = json::object();
};

// A missing file is an empty ledger; a file that is no JSON object is moved aside and a
// new ledger starts; anything else that stops the read makes it unreadable (never empty).
Ledger read_ledger(Clock& clock, const Status& status) {
  const fs::path path = nlv_ledger_path();
  ReadResult r = read_file(path);
  if (r.outcome == ReadOutcome::Missing) return {true, json::object()};
  if (r.outcome == ReadOutcome::Unreadable) return {};
  // Text that doesn't parse and text that parses to something other than an object both fall out
  // of this block and are set aside below.
  try {
    json parsed = parse_json(r.text);
    if (parsed.is_object()) return {true, std::move(parsed)};
  } catch (const std::exception&) {
  }
  fs::path aside = path;
  aside += ".bad-" + compact_eastern(clock.utc_now());
  // The stamp has a resolution of one second, so a second corrupt file within that second gets the
  // suffix -1, the next -2, and so on.
  for (int n = 1; fs::exists(aside) && n < 100; ++n) {  // never overwrite an earlier one
    aside = path;
    aside += fmt::format(".bad-{}-{}", compact_eastern(clock.utc_now()), n);
  }
  std::error_code ec;
  // The error code form doesn't throw. If the move fails the corrupt file is still in place, and
  // answering "unreadable" keeps record_nlv from saving a fresh ledger over it.
  fs::rename(path, aside, ec);
  if (ec) {
    report(status, fmt::format("!!! billing ledger {} is corrupt and could not be set aside ({}).",
                               path.string(), ec.message()), std::cerr);
    return {};
  }
  report(status, fmt::format("!!! billing ledger {} was corrupt; set aside as {} and a new ledger starts.",
                             path.string(), aside.string()), std::cerr);
  return {true, json::object()};
}

bool is_second_deployment() {
  auto subdir = env_get_trimmed("SIVRA_STATE_SUBDIR");
  return subdir && *subdir != DEFAULT_STATE_SUBDIR;
}

// An absent account becomes "", the same value pick_net_liquidation takes as "no pin", so absent
// and blank accounts compare equal.
std::string normalized_account(const std::optional<std::string>& account) {
  return account ? normalize_account(*account) : std::string();
}

// ---- Numbers.

// The stored value's exact decimal, as Python's Decimal(str(value)) reads it.
std::optional<Decimal> stored_decimal(const json& v) {
  // Stays empty for null, booleans, arrays and objects, so such a stored value ends up among the
  // invalid days of the summary.
  std::optional<Decimal> d;
  if (v.is_number_integer()) {
    d = Decimal(v.get<long long>());
  } else if (v.is_number_unsigned()) {
    d = Decimal::parse(std::to_string(v.get<unsigned long long>()));
  } else if (v.is_number_float()) {
    d = decimal_from(v.get<double>());
  } else if (v.is_string()) {
    d = Decimal::parse(v.get<std::string>());
  }
  // Text can spell a decimal that is not finite; letting one through would spoil the whole month's
  // sum.
  if (d && d->is_finite()) return d;
  return std::nullopt;
}

// Goes through a day count so that month and year ends carry over: 2024-03-01 with -1 gives
// 2024-02-29.
date::year_month_day add_days(date::year_month_day d, int days) {
  return date::year_month_day{date::sys_days{d} + date::days{days}};
}

date::year_month_day eastern_today(Clock& clock) { return eastern_date(clock.utc_now()); }

// The rates file's text values; numbers stand as their text, anything else is left out.
RatesMap rates_from_json(const json& j) {
  RatesMap out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const json& v = it.value();
    if (v.is_string()) {
      out[it.key()] = v.get<std::string>();
    } else if (v.is_number_float()) {
      // Floats are tested before the general number case because they need float_text; what is
      // left for dump() below are integers.
      out[it.key()] = float_text(v.get<double>());
    } else if (v.is_number()) {
      out[it.key()] = v.dump();
    }
  }
  return out;
}

// The body as UTF-8 text with every byte that is no UTF-8 replaced by U+FFFD. The JSON
// writer already does exactly this replacement, so its string form is read back.
std::string utf8_replaced(const std::string& body) {
  // Valid text, the usual case, skips the round trip through the JSON writer and parser.
  if (is_valid_utf8(body)) return body;
  return parse_json(dump_json(json(body), JsonStyle{.indent = -1, .ensure_ascii = false}))
      .get<std::string>();
}

}  // namespace

// ---- Paths.

std::string boc_base_url() {
  // Trailing slashes go because the fixed observations path starts with one, and the two are
  // simply joined.
  return strip_trailing_slashes(env_get_trimmed(BOC_URL_SETTING).value_or(std::string(BOC_DEFAULT_URL)));
}

fs::path billing_dir() { return data_root() / "billing"; }
fs::path nlv_ledger_path() { return billing_dir() / "nlv_ledger.json"; }
fs::path boc_rates_path() { return billing_dir() / "boc_fxusdcad.json"; }
fs::path statement_path(int year, unsigned month) {
  // Zero padding makes the name sort by date and match the month label: year 2024 and month 3 give
  // statement_dryrun_2024-03.txt.
  return billing_dir() / fmt::format("statement_dryrun_{:04}-{:02}.txt", year, month);
}

// ---- Recording.

bool record_nlv(double value, std::string_view currency, std::optional<SysTime> at, Clock& clock,
                const Status& status) {
  try {
    if (!std::isfinite(value)) return false;
    std::string ccy = ascii_upper(trim(currency));
    if (ccy.empty()) return false;
    // Taken before waiting for the lock, so a wait across midnight can't move the value to the
    // next day. The entry's key and its "at" text both come from this one instant.
    const SysTime when = at.value_or(clock.utc_now());
    fs::create_directories(billing_dir());
    // Held across read, change and save. Without it, two processes could both read the old ledger,
    // and the later save would drop the other's entry.
    platform::FileLock lock(platform::lock_path_for(nlv_ledger_path()), LOCK_TIMEOUT);
    Ledger ledger = read_ledger(clock, status);
    if (!ledger.readable) return false;
    json entry = json::object();
    entry["at"] = iso_eastern(when);
    entry["currency"] = ccy;
    entry["nlv"] = value;
    ledger.entries[iso_date(eastern_date(when))] = std::move(entry);
    save_json(nlv_ledger_path(), ledger.entries);
    return true;
  } catch (...) {
    return false;
  }
}

std::optional<std::pair<double, std::string>> pick_net_liquidation(
    const std::vector<AccountValue>& rows, std::string_view pinned) {
  // Filters the rows first and reads the values after, since whether the accounts are ambiguous is
  // known only once every row has been seen.
  const std::string pin = normalize_account(pinned);
  std::vector<const AccountValue*> picked;
  std::set<std::string> accounts;
  for (const AccountValue& row : rows) {
    if (row.tag != "NetLiquidation") continue;
    const std::string account = normalize_account(row.account);
    // With a pin, a row that names no account still counts; only a row naming a different account
    // is dropped.
    if (!pin.empty() && !account.empty() && account != pin) continue;
    if (!account.empty()) accounts.insert(account);
    picked.push_back(&row);
  }
  // Without a pin, two named accounts leave no way to tell whose value is wanted. Rows with a
  // blank account don't add to this count.
  if (pin.empty() && accounts.size() > 1) return std::nullopt;
  for (const AccountValue* row : picked) {
    // Value and currency come from the same row, so a value is never paired with another row's
    // currency. A row whose text is no number is passed over for the next.
    if (auto v = parse_float(row->value)) return std::make_pair(*v, row->currency);
  }
  return std::nullopt;
}

bool is_trading_session(const Settings& session) {
  try {
    // Checked first: a second deployment is refused whatever its settings say, even if they equal
    // the main one's.
    if (is_second_deployment()) return false;
    const Settings traded = Settings::from_loaded_env();
    // All three have to match the settings loaded at this moment, not those at start-up. Accounts
    // are compared in normalized form, so a difference in case alone doesn't count.
    return session.profile == traded.profile && session.client_id == traded.client_id &&
           normalized_account(session.account) == normalized_account(traded.account);
  } catch (...) {
    return false;
  }
}

bool record_from_account_rows(const std::vector<AccountValue>& rows, const Settings& session,
                              Clock& clock, const Status& status) {
  try {
    if (!is_trading_session(session)) return false;
    // The session's own account is the pin. Without one, the pick succeeds only if the rows name
    // at most one account.
    auto picked = pick_net_liquidation(rows, normalized_account(session.account));
    if (!picked) return false;
    return record_nlv(picked->first, picked->second, std::nullopt, clock, status);
  } catch (...) {
    return false;
  }
}

// ---- Rates.

namespace {

// A missing file counts as Ok with an empty map, because a fetch may create it; Unreadable is the
// one state in which a fetch must not write.
enum class RatesRead { Ok, Unreadable };

// The rates file as a map: missing or no JSON object reads as empty; a file that exists
// but cannot be read is told apart so that a fetch does not replace it.
std::pair<RatesRead, RatesMap> read_rates() {
  ReadResult r = read_file(boc_rates_path());
  if (r.outcome == ReadOutcome::Unreadable) return {RatesRead::Unreadable, {}};
  if (r.outcome == ReadOutcome::Missing) return {RatesRead::Ok, {}};
  try {
    json parsed = parse_json(r.text);
    if (parsed.is_object()) return {RatesRead::Ok, rates_from_json(parsed)};
  } catch (const std::exception&) {
  }
  // A damaged rates file is not set aside as a ledger is. It reads as empty, and the next
  // successful fetch replaces it, since rates can be asked for again.
  return {RatesRead::Ok, {}};
}

std::optional<std::string> fetched_through(const RatesMap& rates) {
  auto it = rates.find(std::string(FETCHED_THROUGH_KEY));
  if (it == rates.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

}  // namespace

// Drops the read state, so callers see an unreadable file as "no rates" and can't use this result
// to decide whether writing is allowed.
RatesMap load_boc_rates() { return read_rates().second; }

bool fetch_boc_rates(date::year_month_day start, date::year_month_day end, Clock& clock) {
  try {
    HttpRequest request;
    request.url = boc_base_url() + std::string(BOC_FXUSDCAD_PATH) + "?start_date=" + iso_date(start) +
                  "&end_date=" + iso_date(end);
    request.headers = {{"Accept", "application/json"}};
    HttpOptions options;
    options.timeout_s = BOC_TIMEOUT_S;
    // The request runs before the lock is taken. It may last up to BOC_TIMEOUT_S, far longer than
    // the LOCK_TIMEOUT another process would wait.
    HttpResponse response = urlopen(request, options);
    json answer = parse_json(utf8_replaced(response.body));
    // A missing key throws and ends in the catch below, so an error answer in JSON form leaves the
    // rates file untouched.
    const json& observations = answer.at("observations");
    if (!observations.is_array()) return false;

    fs::create_directories(billing_dir());
    platform::FileLock lock(platform::lock_path_for(boc_rates_path()), LOCK_TIMEOUT);
    // Read again under the lock, so the new observations are merged into what is on disk now,
    // including rates another process has just saved.
    auto [read, rates] = read_rates();
    if (read == RatesRead::Unreadable) return false;
    // Malformed observations are skipped one by one and the rest still count. A date already in
    // the map takes the newly fetched text.
    for (const json& obs : observations) {
      if (!obs.is_object()) continue;
      auto d = obs.find("d");
      auto fx = obs.find("FXUSDCAD");
      if (d == obs.end() || !d->is_string() || d->get<std::string>().empty()) continue;
      if (fx == obs.end() || !fx->is_object()) continue;
      auto v = fx->find("v");
      if (v == fx->end() || !v->is_string() || v->get<std::string>().empty()) continue;
      rates[d->get<std::string>()] = v->get<std::string>();
    }
    // A day not over yet may still get its own rate: a later look must ask again.
    const std::string through = std::min(iso_date(end), iso_date(add_days(eastern_today(clock), -1)));
    auto stored = fetched_through(rates);
    // Moves forward only, so fetching an older month again doesn't pull the mark back.
    if (!stored || through > *stored) rates[std::string(FETCHED_THROUGH_KEY)] = through;
    json out = json::object();
    for (const auto& [k, v] : rates) out[k] = v;
    save_json(boc_rates_path(), out);
    return true;
  } catch (...) {
    return false;
  }
}

std::optional<std::pair<std::string, std::string>> rate_for_day(date::year_month_day day,
                                                               const std::optional<RatesMap>& cache) {
  const RatesMap rates = cache ? *cache : load_boc_rates();
  // Looks at 16 dates, the day itself and the 15 before it. For Sunday 2024-06-02 with no weekend
  // entries, the third step finds Friday 2024-05-31.
  for (int back = 0; back <= RATE_LOOKBACK_DAYS; ++back) {
    const std::string key = iso_date(add_days(day, -back));
    auto it = rates.find(key);
    if (it == rates.end() || it->second.empty()) continue;
    auto rate = Decimal::parse(it->second);
    if (rate && rate->is_finite() && *rate > Decimal(0)) return std::make_pair(it->second, key);
    // An entry that is no positive number ends the search. Going on to an older date would hide
    // the bad entry behind a plausible rate.
    return std::nullopt;
  }
  return std::nullopt;
}

// ---- Monthly summary.

MonthlySummary monthly_summary(int year, unsigned month, Clock& clock, bool allow_fetch) {
  using namespace date;
  MonthlySummary s;
  s.year = year;
  s.month = month;
  s.month_label = fmt::format("{:04}-{:02}", year, month);
  const year_month ym{date::year{year}, date::month{month}};
  // Has to come before the first and last day are worked out, which make sense only for a real
  // month.
  if (!ym.ok()) throw ValueError(fmt::format("no such month: {}-{}", year, month));
  const year_month_day first{ym / 1};
  const year_month_day last{ym / date::last};
  s.days_in_month = static_cast<int>(static_cast<unsigned>(last.day()));

  Ledger ledger = read_ledger(clock, {});
  // Kept apart from the entries: an unreadable ledger also lists every day as omitted, and only
  // this flag tells it from a month without values.
  const bool unreadable = !ledger.readable;

  struct Entry {
    year_month_day day;
    Decimal nlv;
    std::string currency;
  };
  std::vector<Entry> entries;
  for (int i = 0; i < s.days_in_month; ++i) {
    const year_month_day day = add_days(first, i);
    const std::string key = iso_date(day);
    auto it = ledger.entries.find(key);
    if (it == ledger.entries.end()) {
      s.omitted_dates.push_back(key);
      continue;
    }
    std::optional<Decimal> nlv;
    std::string ccy;
    if (it->is_object()) {
      if (auto v = it->find("nlv"); v != it->end()) nlv = stored_decimal(*v);
      if (auto c = it->find("currency"); c != it->end() && c->is_string()) ccy = ascii_upper(trim(c->get<std::string>()));
    }
    // A day without a currency cannot be converted or judged: it is no valid entry.
    if (!nlv || ccy.empty()) {
      // An invalid day goes into both lists, so the omitted count in the statement already
      // includes it.
      s.invalid_dates.push_back(key);
      s.omitted_dates.push_back(key);
      continue;
    }
    entries.push_back({day, *nlv, ccy});
  }

  bool has_usd = false;
  for (const Entry& e : entries) has_usd = has_usd || e.currency == "USD";
  if (has_usd && allow_fetch) {
    auto through = fetched_through(load_boc_rates());
    // Starts 15 days before the month so that its first days have earlier rates to fall back on:
    // for March 2024 the range is 2024-02-15 to 2024-03-31. The result is ignored, because the
    // file is read again below and rates already stored may be enough.
    if (!through || *through < iso_date(last)) fetch_boc_rates(add_days(first, -RATE_LOOKBACK_DAYS), last, clock);
  }
  const RatesMap rates = load_boc_rates();
  const auto through = fetched_through(rates);

  std::vector<Decimal> cads;
  for (const Entry& e : entries) {
    MonthlySummaryRow row;
    row.date = iso_date(e.day);
    row.nlv = e.nlv.to_string();
    row.currency = e.currency;
    if (e.currency == "CAD") {
      row.cad = row.nlv;
      cads.push_back(e.nlv);
    } else if (e.currency == "USD") {
      auto rate = rate_for_day(e.day, rates);
      const bool own = rate && rate->second == row.date;
      // A day's own rate is enough. An older one is accepted only when the fetch mark covers the
      // day, since otherwise the day's rate may just not have been asked for yet. For 2024-05-07
      // without its own rate, a mark of 2024-05-06 makes it missing, while 2024-05-07 lets the
      // older rate stand.
      if (!rate || (!own && (!through || *through < row.date))) {
        s.rates_missing.push_back(row.date);
      } else {
        const Decimal cad = e.nlv * Decimal::from_string(rate->first);
        row.cad = cad.to_string();
        row.rate = rate->first;
        row.rate_date = rate->second;
        cads.push_back(cad);
      }
    } else if (s.ineligible_currency.empty()) {
      s.ineligible_currency = e.currency;
    }
    s.rows.push_back(std::move(row));
  }
  s.days_included = static_cast<int>(cads.size());
  s.retry_later = unreadable || !s.rates_missing.empty();

  // The order decides which reason is shown when several apply. An ineligible currency hides
  // missing rates in the text, though retry_later is still set by them.
  if (unreadable) {
    s.no_fee_reason = "ledger unreadable right now - retry later";
  } else if (!s.ineligible_currency.empty()) {
    s.no_fee_reason = fmt::format("account base currency {} is not eligible (s.10.4)", s.ineligible_currency);
  } else if (!s.rates_missing.empty()) {
    s.no_fee_reason = "USD->CAD rate unavailable for some days - calculation incomplete";
  } else if (cads.empty()) {
    s.no_fee_reason = "no valid daily value exists for the Billing Month (s.10.4)";
  } else {
    Decimal total;
    for (const Decimal& c : cads) total += c;
    // Divides by the days that have a value, not by the days of the month: two days of 100000 and
    // 110000 give 105000 even in a month of 30 days.
    const Decimal average = total / Decimal(static_cast<long long>(cads.size()));
    s.average = average.to_string();
    if (average <= Decimal(0)) {
      s.fee = "0.00";
      s.no_fee_reason = "monthly average is not positive - fee is zero (s.10.4)";
    } else {
      // The single rounding of the calculation. An average of 123455 gives 123.455, which half up
      // makes 123.46.
      s.fee = (average / Decimal(1000)).quantize(Decimal::from_string("0.01"), Rounding::HalfUp).to_string();
    }
  }
  return s;
}

// ---- Statement.

std::optional<fs::path> write_dry_run_statement(int year, unsigned month, Clock& clock) {
  const MonthlySummary s = monthly_summary(year, month, clock);
  // Has to precede the write: once a file exists, the month is skipped for good, and a statement
  // lacking rates could not be completed later.
  if (s.retry_later) return std::nullopt;
  const std::string rule_eq(72, '=');
  const std::string rule_dash(72, '-');
  std::string out;
  auto line = [&out](std::string_view text) {
    out += text;
    out += '\n';
  };
  auto joined = [](const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
  };
  line("ORVIK TRADER - DRY-RUN MONTHLY BILLING STATEMENT - " + s.month_label);
  line(rule_eq);
  line("DRY RUN: billing is NOT active. No charge occurs. This statement exists to");
  line("verify the EULA s.10.2-10.4 fee calculation on real account data.");
  line("");
  line(fmt::format("Daily NLV values used : {} of {} calendar days", s.days_included, s.days_in_month));
  line(fmt::format("Omitted days (no valid NLV received; not estimated) : {}", s.omitted_dates.size()));
  if (!s.omitted_dates.empty()) line("Omitted dates : " + joined(s.omitted_dates));
  if (!s.invalid_dates.empty()) {
    line("Entries excluded as invalid (non-numeric stored value) : " + joined(s.invalid_dates));
  }
  line("");
  line("day         NLV (base ccy)      USD->CAD rate      daily CAD value");
  line(rule_dash);
  for (const MonthlySummaryRow& r : s.rows) {
    std::string rate = r.rate.value_or("");
    // The publication date is added only when the rate comes from an earlier day than the row's
    // own.
    if (r.rate && r.rate_date && *r.rate_date != r.date) rate += " (published " + *r.rate_date + ")";
    // Two decimals are for display alone; the average was built from the unrounded values, so
    // adding up this column may differ slightly from it.
    const std::string cad = r.cad ? grouped(Decimal::from_string(*r.cad), 2) : std::string("n/a");
    line(fmt::format("{}  {:>14} {}   {:<18} {:>16}", r.date, grouped(Decimal::from_string(r.nlv), 2),
                     r.currency, rate, cad));
  }
  line(rule_dash);
  // A zero fee comes through here too: its average is set, and the reason is printed as a note.
  // The other branch is for months with no average at all.
  if (s.average) {
    line("Monthly Average Account Equity (CAD, unrounded mean): " + grouped(Decimal::from_string(*s.average), 6));
    line("Formula (s.10.2): Monthly Fee = Monthly Average Account Equity / 1,000,");
    line("rounded once to the nearest cent. No minimum, maximum, performance or per-trade fee.");
    line("MONTHLY FEE THIS FORMULA WOULD PRODUCE: CAD " + s.fee.value_or("") + "  (before HST)");
    if (!s.no_fee_reason.empty()) line("Note: " + s.no_fee_reason);
  } else {
    line("No fee computed: " + s.no_fee_reason);
  }
  line("");
  line("Generated " + iso_eastern(clock.utc_now()) + " - Orvik Trader dry-run billing ledger.");

  // Replaced whole: a statement cut short by a crash would otherwise stand for good,
  // since an existing statement is never rewritten.
  const fs::path path = statement_path(year, month);
  AtomicWriteOptions options;
  options.temp_pattern = std::string(TEMP_PATTERN);
  write_file_atomic(path, out, options);
  return path;
}

bool generate_dry_run_statement_if_due(Clock& clock, const Status& status) {
  // Every outcome goes through this one helper, so the catch blocks can report as well.
  auto tell = [&status](const std::string& text) { report(status, text, std::cout); };
  try {
    const date::year_month_day today = eastern_today(clock);
    const std::string current = iso_date(today).substr(0, 7);
    Ledger ledger = read_ledger(clock, status);
    if (!ledger.readable) {
      tell("billing dry-run statement deferred (ledger unreadable right now).");
      return false;
    }
    std::set<std::string> months;
    for (auto it = ledger.entries.begin(); it != ledger.entries.end(); ++it) {
      const std::string& key = it.key();
      // The text comparison is strict, so the running month is left out: in 2024-05, keys up to
      // 2024-04 pass. The set merges a month's days and yields the oldest month first.
      if (key.size() >= 10 && key.substr(0, 7) < current) months.insert(key.substr(0, 7));
    }
    bool wrote = false;
    for (const std::string& m : months) {
      auto date = parse_iso_date(m + "-01");
      if (!date) continue;  // a key that does not name a month
      const int year = static_cast<int>(date->year());
      const unsigned month = static_cast<unsigned>(date->month());
      // Existence alone decides, so ledger entries or rates that arrive afterwards don't change a
      // statement already written.
      if (fs::exists(statement_path(year, month))) continue;
      auto path = write_dry_run_statement(year, month, clock);
      if (!path) {
        tell(fmt::format("billing dry-run statement for {} deferred (rates or ledger not yet available).", m));
        // One deferred month doesn't hold up the others, and since no file was written for it, the
        // next call tries it again.
        continue;
      }
      tell(fmt::format("billing dry-run statement written for {}: {}", m, path->string()));
      wrote = true;
    }
    return wrote;
  } catch (const std::exception& e) {
    tell(fmt::format("billing dry-run statement skipped ({}).", e.what()));
    return false;
  } catch (...) {
    tell("billing dry-run statement skipped (unknown failure).");
    return false;
  }
}

}  // namespace orvik

#include "orvik_trader/live/v1_4_v2/fmp_client.h"

#include <mutex>
#include <set>

#include <fmt/format.h>

#include "orvik_trader/env.h"
#include "orvik_trader/error.h"
#include "orvik_trader/float_text.h"
#include "orvik_trader/symbols.h"
#include "orvik_trader/text.h"
#include "orvik_trader/materials/price_history_fallback.h"

namespace orvik::live {

std::optional<std::string> fmp_api_key() {
  std::optional<std::string> raw = env_get("FMP_API_KEY");
  if (!raw || raw->empty()) raw = env_get("FINANCIAL_MODELING_PREP_API_KEY");
  if (!raw) return std::nullopt;
  std::string key(trim_view(*raw));
  if (key.empty()) return std::nullopt;
  return key;
}

namespace {

std::string redact(std::string_view text, const std::optional<std::string>& key) {
  std::string out(text);
  if (!key || key->empty()) return out;
  for (std::size_t pos = out.find(*key); pos != std::string::npos; pos = out.find(*key, pos + 3)) {
    out.replace(pos, key->size(), "***");
  }
  return out;
}

// A JSON value's text: a string as is, a number in its own form; none for anything else.
std::optional<std::string> value_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return v.dump();
  if (v.is_number_float()) return float_text(v.get<double>());
  return std::nullopt;
}

std::optional<date::year_month_day> value_date(const json& item, std::string_view key) {
  const auto it = item.find(key);
  if (it == item.end()) return std::nullopt;
  const auto text = value_text(*it);
  if (!text || text->size() < 10) return std::nullopt;
  return parse_iso_date(std::string_view(*text).substr(0, 10));
}

std::string symbol_of(const json& item) {
  const auto it = item.find("symbol");
  if (it == item.end() || !it->is_string()) return {};
  return normalize_symbol(it->get<std::string>());
}

// Python's type names, which the splits message has always used.
std::string kind_of(const json& v) {
  if (v.is_object()) return "dict";
  if (v.is_string()) return "str";
  if (v.is_boolean()) return "bool";
  if (v.is_number_integer()) return "int";
  if (v.is_number_float()) return "float";
  if (v.is_null()) return "NoneType";
  return "list";
}

date::year_month_day add_days(date::year_month_day d, int n) {
  return date::year_month_day{date::sys_days{d} + date::days{n}};
}

}  // namespace

std::string redact_fmp_key(std::string_view text) { return redact(text, fmp_api_key()); }

json fetch_fmp_json(Clock& clock, std::string_view endpoint, const FmpParams& params, double timeout_seconds) {
  const auto key = fmp_api_key();
  if (!key) throw Error("FMP_API_KEY is not set", "RuntimeError");
  // The shared request of the price history: its failure texts name the endpoint and the
  // kind of failure, never the address or the key.
  json reply = materials::fmp_get_json(endpoint, params, *key, timeout_seconds);
  clock.sleep(Seconds(FMP_REQUEST_PAUSE_SECONDS));
  return reply;
}

std::map<std::string, SplitRatio> fetch_fmp_splits_window(Clock& clock, date::year_month_day start,
                                                          date::year_month_day end, double timeout_seconds) {
  const json reply =
      fetch_fmp_json(clock, "splits-calendar", {{"from", iso_date(start)}, {"to", iso_date(end)}}, timeout_seconds);
  if (!reply.is_array()) {
    const std::string text = reply.is_string() ? reply.get<std::string>() : dump_json(reply, {.indent = -1});
    throw Error(redact_fmp_key(fmt::format("FMP splits-calendar returned a non-list payload ({}): {}", kind_of(reply),
                                           text.substr(0, 160))),
                "RuntimeError");
  }
  std::map<std::string, SplitRatio> out;
  for (const json& item : reply) {
    if (!item.is_object()) continue;
    const std::string symbol = symbol_of(item);
    const auto day = value_date(item, "date");
    const auto num_text = item.contains("numerator") ? value_text(item["numerator"]) : std::nullopt;
    const auto den_text = item.contains("denominator") ? value_text(item["denominator"]) : std::nullopt;
    const auto num = num_text ? Decimal::parse(*num_text) : std::nullopt;
    const auto den = den_text ? Decimal::parse(*den_text) : std::nullopt;
    if (symbol.empty() || !day || !num || !den) continue;
    if (!(*num > Decimal(0)) || !(*den > Decimal(0))) continue;
    out[symbol] = SplitRatio{*day, *num / *den};
  }
  return out;
}

std::pair<std::optional<date::year_month_day>, std::string> fetch_fmp_next_earnings_date(Clock& clock,
                                                                                         std::string_view symbol,
                                                                                         double timeout_seconds) {
  const std::string wanted = normalize_symbol(symbol);
  const json reply = fetch_fmp_json(clock, "earnings", {{"symbol", wanted}}, timeout_seconds);
  std::optional<date::year_month_day> best;
  if (!reply.is_array()) return {best, std::string(FMP_EARNINGS_SOURCE)};
  const date::year_month_day today = eastern_date(clock.utc_now());
  for (const json& item : reply) {
    if (!item.is_object() || symbol_of(item) != wanted) continue;
    const auto d = value_date(item, "date");
    if (!d || *d < today) continue;
    if (!best || *d < *best) best = d;
  }
  return {best, std::string(FMP_EARNINGS_SOURCE)};
}

json fetch_fmp_profile(Clock& clock, std::string_view symbol, double timeout_seconds) {
  const json reply = fetch_fmp_json(clock, "profile", {{"symbol", normalize_symbol(symbol)}}, timeout_seconds);
  if (reply.is_array() && !reply.empty() && reply.front().is_object()) return reply.front();
  if (reply.is_object()) return reply;
  return json::object();
}

namespace {

constexpr std::string_view FUND_MARKERS[] = {" etf",
                                             "exchange-traded fund",
                                             "index fund",
                                             "leveraged and inverse",
                                             "daily investment results",
                                             "seeks to provide investors",
                                             "seeks daily investment",
                                             "proshares",
                                             "direxion",
                                             "ishares",
                                             "spdr",
                                             "vanguard",
                                             "invesco",
                                             "roundhill"};

std::mutex cache_mutex;
std::map<std::string, std::string>& class_cache() {
  static std::map<std::string, std::string> cache;
  return cache;
}

}  // namespace

void reset_instrument_class_cache() {
  std::lock_guard lock(cache_mutex);
  class_cache().clear();
}

std::string classify_fmp_instrument(Clock& clock, std::string_view symbol) {
  const std::string ticker = normalize_symbol(symbol);
  {
    std::lock_guard lock(cache_mutex);
    const auto it = class_cache().find(ticker);
    if (it != class_cache().end()) return it->second;
  }
  json profile = json::object();
  try {
    profile = fetch_fmp_profile(clock, ticker);
  } catch (const std::exception&) {
    profile = json::object();  // an unreachable service leaves the class unknown
  }
  std::vector<std::string> parts;
  for (const char* key : {"companyName", "industry", "description", "website"}) {
    const auto it = profile.find(key);
    parts.push_back(it != profile.end() && it->is_string() ? it->get<std::string>() : std::string());
  }
  std::string text = fmt::format("{}", fmt::join(parts, " "));
  text = ascii_lower(text);
  std::string kind = profile.empty() ? "unknown" : "company";
  for (std::string_view marker : FUND_MARKERS) {
    if (text.find(marker) != std::string::npos) {
      kind = "fund";
      break;
    }
  }
  std::lock_guard lock(cache_mutex);
  class_cache()[ticker] = kind;
  return kind;
}

std::map<std::string, date::year_month_day> fetch_fmp_earnings_calendar_dates(Clock& clock,
                                                                              const std::vector<std::string>& symbols,
                                                                              int lookahead_days, const Status& status) {
  std::set<std::string> wanted;
  for (const std::string& s : symbols) wanted.insert(normalize_symbol(s));
  std::map<std::string, date::year_month_day> found;
  if (wanted.empty()) return found;
  const date::year_month_day start = eastern_date(clock.utc_now());
  const date::year_month_day end = add_days(start, lookahead_days);

  for (date::year_month_day chunk_start = start; chunk_start <= end && found.size() < wanted.size();) {
    const date::year_month_day chunk_end = std::min(end, add_days(chunk_start, 3));
    std::vector<json> items;
    try {
      const json reply =
          fetch_fmp_json(clock, "earnings-calendar", {{"from", iso_date(chunk_start)}, {"to", iso_date(chunk_end)}});
      if (reply.is_array() && reply.size() >= 3900 && chunk_end > chunk_start) {
        // A full reply may have been cut short by the service: read the chunk day by day.
        for (date::year_month_day d = chunk_start; d <= chunk_end; d = add_days(d, 1)) {
          const json day = fetch_fmp_json(clock, "earnings-calendar", {{"from", iso_date(d)}, {"to", iso_date(d)}});
          if (day.is_array()) items.insert(items.end(), day.begin(), day.end());
        }
      } else if (reply.is_array()) {
        items.assign(reply.begin(), reply.end());
      }
    } catch (const std::exception& e) {
      say(status, redact_fmp_key(fmt::format("WARNING: FMP earnings-calendar {}..{} failed: {}", iso_date(chunk_start),
                                             iso_date(chunk_end), e.what())));
      break;
    }
    for (const json& item : items) {
      if (!item.is_object()) continue;
      const std::string symbol = symbol_of(item);
      if (!wanted.contains(symbol)) continue;
      const auto d = value_date(item, "date");
      if (!d || *d < start) continue;
      const auto it = found.find(symbol);
      if (it == found.end() || *d < it->second) found[symbol] = *d;
    }
    chunk_start = add_days(chunk_end, 1);
  }
  return found;
}

}  // namespace orvik::live

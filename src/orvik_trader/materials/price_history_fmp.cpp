// The web leg of the price history: Financial Modeling Prep's end-of-day endpoint.
#include <cctype>

#include <fmt/format.h>

#include "orvik_trader/env.h"
#include "orvik_trader/error.h"
#include "orvik_trader/float_text.h"
#include "orvik_trader/materials/price_history_fallback.h"
#include "orvik_trader/net.h"
#include "orvik_trader/platform/platform.h"
#include "orvik_trader/text.h"

namespace orvik::materials {

namespace {

// A context without a state of its own falls back to the process-wide one, so such callers share
// one settings file path and one key notice flag.
PriceHistoryState& state_of(const PriceHistoryContext& c) {
  return c.state ? *c.state : process_price_history_state();
}

// application/x-www-form-urlencoded: letters, digits and "_.-~" stay, a blank is "+".
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& params) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  auto put = [&out](std::string_view text) {
    // The bytes are taken as unsigned because std::isalnum is undefined for negative values and
    // the shift must index 0 to 15. Text beyond ASCII is escaped byte by byte; "^" (0x5E) becomes
    // "%5E".
    for (unsigned char c : text) {
      if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 0x0F];
      }
    }
  };
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    put(name);
    out += '=';
    put(value);
  }
  return out;
}

// The settings file's key, as its first "FMP_API_KEY=" line gives it.
std::optional<std::string> key_from_settings_file(const fs::path& file, platform::SecretStore* secrets) {
  std::optional<std::vector<std::string>> lines;
  try {
    lines = read_env_lines(file);
  } catch (const std::exception&) {
    return std::nullopt;  // unreadable: no key
  }
  if (!lines) return std::nullopt;
  for (const std::string& raw : *lines) {
    const std::string_view line = trim_view(raw);
    // The name must be followed directly by "=", so a line with a blank before the sign is passed
    // over.
    if (!line.starts_with("FMP_API_KEY=")) continue;
    std::string_view value = trim_view(line.substr(line.find('=') + 1));
    // Double quotes come off before single ones and need not pair up: "'abc'" ends as abc.
    for (char quote : {'"', '\''}) {
      while (!value.empty() && value.front() == quote) value.remove_prefix(1);
      while (!value.empty() && value.back() == quote) value.remove_suffix(1);
    }
    // An empty first entry ends the search; later lines with the same name are not consulted.
    if (value.empty()) return std::nullopt;
    std::string key(value);
    // The settings writer stores this key protected for the user; its protected text is
    // no key, and one this user cannot unprotect counts as none.
    if (is_protected_value(key)) {
      try {
        key = unprotect_value(key, secrets ? *secrets : platform::user_secret_store());
      } catch (const std::exception&) {
        return std::nullopt;
      }
      if (trim_view(key).empty()) return std::nullopt;
    }
    return key;
  }
  return std::nullopt;
}

// A number of a day object: a JSON number, or a text that reads as one.
std::optional<double> number_of(const json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return parse_float(v.get_ref<const std::string&>());
  return std::nullopt;
}

// "YYYY-MM-DD", optionally followed by a time after " " or "T"; the day at midnight.
std::optional<DateTime> day_of(const json& v) {
  if (!v.is_string()) return std::nullopt;
  const std::string_view text = trim_view(v.get_ref<const std::string&>());
  if (text.size() < 10) return std::nullopt;
  // The eleventh character decides whether a time follows: "2024-03-05T16:00" gives 2024-03-05,
  // while "2024-03-0512" is refused. The time itself is neither read nor checked.
  if (text.size() > 10 && text[10] != ' ' && text[10] != 'T') return std::nullopt;
  const std::optional<date::year_month_day> ymd = parse_iso_date(text.substr(0, 10));
  if (!ymd) return std::nullopt;
  return DateTime{date::sys_days{*ymd}};
}

// Turns one day object into a bar, or into nothing when the date or close is absent or unreadable.
// The other fields may be absent, but one that is present and unreadable drops the whole day
// rather than getting a default.
std::optional<PriceBar> row_of(const json& day) {
  if (!day.is_object()) return std::nullopt;
  // A JSON null counts the same as an absent field.
  const auto field = [&day](const char* name) -> const json* {
    auto it = day.find(name);
    return it == day.end() || it->is_null() ? nullptr : &*it;
  };
  const std::optional<DateTime> date = field("date") ? day_of(*field("date")) : std::nullopt;
  if (!date) return std::nullopt;
  const json* close_field = field("close");
  if (!close_field) return std::nullopt;
  const std::optional<double> close = number_of(*close_field);
  if (!close) return std::nullopt;
  // The close stands in for absent prices and zero for an absent volume: a day with only a close
  // of 10 becomes 10, 10, 10, 10 with volume 0.
  PriceBar row{*date, *close, *close, *close, *close, 0.0};
  for (auto [name, target] : {std::pair{"open", &row.open}, std::pair{"high", &row.high}, std::pair{"low", &row.low},
                              std::pair{"volume", &row.volume}}) {
    const json* v = field(name);
    if (!v) continue;
    const std::optional<double> n = number_of(*v);
    if (!n) return std::nullopt;
    *target = *n;
  }
  return row;
}

}  // namespace

// Trailing slashes go because fmp_get_json puts its own "/" between root and endpoint.
std::string fmp_api_root() {
  return strip_trailing_slashes(env_get_trimmed(FMP_API_ROOT_SETTING).value_or(std::string(FMP_DEFAULT_API_ROOT)));
}

// The environment wins over the settings file, which is read again on each call that gets that
// far, so a key added later is picked up without a restart.
std::optional<std::string> fmp_api_key(const PriceHistoryContext& context) {
  if (std::optional<std::string> key = env_get_trimmed("FMP_API_KEY")) return key;
  PriceHistoryState& state = state_of(context);
  if (std::optional<std::string> key = key_from_settings_file(state.settings_file, context.secrets)) return key;
  // The exchange returns the old flag while setting it, so only the first keyless call on a state
  // prints the notice.
  if (!state.key_notice_printed.exchange(true)) {
    say(context.out, fmt::format("!!! PRICE GUARD: FMP_API_KEY not found (env or {}) - the FMP fallback leg is INERT.",
                                 state.settings_file.string()));
  }
  return std::nullopt;
}

// Sends one request and returns the parsed reply. Failures of the request, the encoding and the
// parsing are rethrown with texts built here, which name the endpoint but not the address.
json fmp_get_json(std::string_view endpoint, const std::vector<std::pair<std::string, std::string>>& params,
                  const std::string& api_key, double timeout_seconds) {
  std::vector<std::pair<std::string, std::string>> query = params;
  // The key travels in the query string, so from here on the URL is itself a secret and must stay
  // out of logs and error texts.
  query.emplace_back("apikey", api_key);
  HttpRequest request;
  request.url = fmt::format("{}/{}?{}", fmp_api_root(), endpoint, form_encode(query));
  request.headers = {{"User-Agent", "Mozilla/5.0"}, {"Accept", "application/json"}};
  HttpOptions options;
  options.timeout_s = timeout_seconds;

  // Texts of our own only: a library's text may carry the address, and a server's reply
  // may echo the key.
  HttpResponse response;
  try {
    response = urlopen(request, options);
  } catch (const HttpError& e) {
    throw HttpError(e.status(), fmt::format("FMP {} answered HTTP {}", endpoint, e.status()));
  } catch (const Error& e) {
    // The caught text is only tested for its opening words to choose between two fixed phrases; it
    // is not passed on.
    const bool timed_out = std::string_view(e.what()).starts_with("timed out");
    throw Error(fmt::format("FMP {} {}", endpoint,
                            timed_out ? "timed out" : "could not be reached (network or TLS failure)"),
                "URLError");
  }
  // Checked ahead of the parser so that a badly encoded body is reported as its own kind of error
  // instead of as broken JSON.
  if (!is_valid_utf8(response.body)) {
    throw Error(fmt::format("FMP {} sent a reply that is no UTF-8 text", endpoint), "UnicodeDecodeError");
  }
  try {
    return parse_json(response.body);
  } catch (const std::exception&) {
    throw Error(fmt::format("FMP {} sent a reply that is no JSON", endpoint), "JSONDecodeError");
  }
}

// A missing key, a failed request and a reply of unknown shape all give an empty result, so the
// caller cannot tell them apart from a window without prices.
std::vector<PriceBar> fetch_fmp_daily_frame(std::string_view symbol, DateTime start, DateTime end,
                                            const PriceHistoryContext& context) {
  const std::optional<std::string> key = fmp_api_key(context);
  if (!key) return {};
  json reply;
  try {
    reply = fmp_get_json(FMP_EOD_ENDPOINT, {{"symbol", std::string(symbol)}, {"from", date_text(start)}, {"to", date_text(end)}},
                         *key, context.fmp_timeout_seconds);
  } catch (const std::exception&) {
    return {};
  }
  // Points into the reply without copying it, so the reply must outlive the loop below. Two shapes
  // are accepted: a bare array of days, or an object holding that array under "historical".
  const json* days = nullptr;
  if (reply.is_array()) {
    days = &reply;
  } else if (reply.is_object()) {
    auto it = reply.find("historical");
    if (it != reply.end() && it->is_array()) days = &*it;
  }
  // Leaving here also skips the pause below, which follows only a reply that carried a list of
  // days.
  if (days == nullptr) return {};

  std::vector<PriceBar> rows;
  for (const json& day : *days) {
    // A day that does not convert is dropped on its own; the rest of the reply still counts.
    if (std::optional<PriceBar> row = row_of(day)) rows.push_back(*row);
  }
  (context.clock ? *context.clock : real_clock()).sleep(Seconds(REQUEST_PAUSE_SECONDS));
  return sort_price_rows(std::move(rows));
}

}  // namespace orvik::materials

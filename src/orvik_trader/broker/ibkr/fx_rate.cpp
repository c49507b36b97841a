// Base-currency units per US dollar, with its cache file and the central bank's service.
#include <cmath>

#include "orvik_trader/billing_ledger.h"
#include "orvik_trader/broker/ibkr/internal.h"
#include "orvik_trader/files.h"
#include "orvik_trader/json_io.h"
#include "orvik_trader/net.h"
#include "orvik_trader/paths.h"
#include "orvik_trader/text.h"

namespace orvik::broker {

namespace {

constexpr double FRESH_SECONDS = 3600.0;

struct CachedRate {
  Decimal rate;
  double age_seconds = 0;
};

double epoch_seconds(SysTime t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

std::optional<Decimal> positive(std::optional<Decimal> d) {
  if (d && d->is_finite() && *d > Decimal(0)) return d;
  return std::nullopt;
}

std::optional<CachedRate> read_cache(const std::string& pair, double now) {
  try {
    auto file = read_file(fx_rate_cache());
    if (file.outcome != ReadOutcome::Ok) return std::nullopt;
    json j = parse_json(file.text);
    if (!j.is_object() || !j.contains("pair") || j["pair"] != pair || !j.contains("rate") || !j.contains("ts")) {
      return std::nullopt;
    }
    std::optional<Decimal> rate;
    if (j["rate"].is_string()) {
      rate = decimal_or_none(j["rate"].get<std::string>());
    } else if (j["rate"].is_number()) {
      rate = decimal_from(j["rate"].get<double>());
    }
    if (!j["ts"].is_number()) return std::nullopt;
    double ts = j["ts"].get<double>();
    if (!std::isfinite(ts)) return std::nullopt;
    rate = positive(rate);
    if (!rate) return std::nullopt;
    return CachedRate{*rate, now - ts};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string age_text(double seconds) {
  long long s = static_cast<long long>(seconds < 0 ? 0 : seconds);
  if (s < 120) return std::to_string(s) + " s";
  if (s < 2 * 3600) return std::to_string(s / 60) + " min";
  if (s < 2 * 86400) return std::to_string(s / 3600) + " h";
  return std::to_string(s / 86400) + " days";
}

std::optional<Decimal> broker_rate(IBKRBroker& broker, const std::string& base) {
  try {
    IBKRBroker::HistoricalRequest r;
    r.symbol = "USD";
    r.asset_type = "cash";
    r.currency = base;
    r.exchange = "IDEALPRO";
    r.duration = "5 D";
    r.bar_size = "1 day";
    r.what_to_show = "MIDPOINT";
    r.use_regular_trading_hours = false;
    auto bars = broker.historical_bars(r);
    if (bars.empty()) return std::nullopt;
    return positive(bars.back().close);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<Decimal> central_bank_rate() {
  try {
    HttpRequest req;
    req.url = boc_base_url() + std::string(BOC_FXUSDCAD_PATH) + "?recent=5";
    req.headers = {{"User-Agent", "OrvikTrader/1"}, {"Accept", "application/json"}};
    HttpOptions opt;
    opt.timeout_s = 10.0;
    opt.max_bytes = 1 << 20;
    json j = parse_json(urlopen(req, opt).body);
    if (!j.is_object() || !j.contains("observations") || !j["observations"].is_array()) return std::nullopt;
    std::optional<Decimal> rate;
    for (const auto& o : j["observations"]) {
      if (!o.is_object() || !o.contains("FXUSDCAD") || !o["FXUSDCAD"].is_object()) continue;
      const auto& v = o["FXUSDCAD"];
      if (!v.contains("v") || !v["v"].is_string() || trim(v["v"].get<std::string>()).empty()) continue;
      rate = decimal_or_none(v["v"].get<std::string>());
    }
    return positive(rate);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<Decimal> fetch_usd_base_rate(const std::string& base_ccy, IBKRBroker* broker, const Status& status,
                                           Clock* clock) {
  try {
    Clock& c = clock ? *clock : (broker ? broker->clock() : real_clock());
    const std::string base = ascii_upper(trim(base_ccy));
    if (base == "USD") return Decimal(1);
    if (base.empty()) return std::nullopt;
    const std::string pair = "USD" + base + "=X";
    const double now = epoch_seconds(c.utc_now());
    if (auto cached = read_cache(pair, now); cached && cached->age_seconds >= 0 && cached->age_seconds < FRESH_SECONDS) {
      say(status, pair + " rate " + cached->rate.to_string() + " from the cache (" + age_text(cached->age_seconds) +
                      " old).");
      return cached->rate;
    }
    std::optional<Decimal> rate;
    if (broker) rate = broker_rate(*broker, base);
    if (!rate && base == "CAD") rate = central_bank_rate();
    if (rate) {
      try {
        json j;
        j["pair"] = pair;
        j["rate"] = rate->to_string();
        j["ts"] = now;
        write_file_atomic(fx_rate_cache(), dump_json(j, JsonStyle{.indent = -1}));
      } catch (const std::exception&) {
        // The rate stands without its cache.
      }
      return rate;
    }
    if (auto cached = read_cache(pair, now)) {
      say(status, "!!! " + pair + ": neither IBKR nor the Bank of Canada gave a rate; using the cached rate " +
                      cached->rate.to_string() + " from " + age_text(cached->age_seconds) + " ago.");
      return cached->rate;
    }
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace orvik::broker

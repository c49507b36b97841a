/*
 * Settles whether a session is an AVWAP load day and carries that rule into entry and exit
 * decisions. The day test splices cached QQQ bars with those of the regime CSV, demands that the
 * last one be the previous session, adds today's candle as the final bar and hands the series to
 * avwap_load_day_state. For entries, the plan sorts the watchlist into skips and ranks; the entry
 * builder then picks a reference zone, derives the hard stop from its low and sizes the order from
 * limit to stop. A separate step takes broad-market reasons out of approved SELL decisions.
 */
#include "orvik_trader/live/v1_4/risk/load_day.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "orvik_trader/csv.h"
#include "orvik_trader/error.h"
#include "orvik_trader/live/v1_4/book/watchlist_merge.h"
#include "orvik_trader/live/v1_4/risk/decisions.h"
#include "orvik_trader/live/v1_4/risk/stops.h"
#include "orvik_trader/materials/symbol_names.h"
#include "orvik_trader/live/v1_4_base/entry_zone.h"
#include "orvik_trader/live/v1_4_base/exit_rule.h"

namespace orvik::live {

namespace {

// The casts are needed because isspace is undefined for negative values, which non-ASCII bytes
// give where char is signed.
std::string trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The watchlist file's ticker in the investor's form; empty for a blank or "nan" cell.
std::string _normalise_watchlist_ticker(std::string_view value) {
  const std::string t = trimmed(value);
  if (t.empty() || upper(t) == "NAN") return {};
  return materials::user_ticker_form(t);
}

// A non-finite or negative volume counts as zero, so the resolver's later test for 0.0 treats a
// bad volume and a true zero alike.
double candle_volume(const DailyCandle& candle) {
  const double v = candle.volume.is_finite() ? candle.volume.to_double() : 0.0;
  return std::isfinite(v) && v >= 0.0 ? v : 0.0;
}

// An absent column, unparsable text and a non-finite number all come back as none, so callers have
// a single case to test.
std::optional<Decimal> cell_decimal(const ZoneTable& t, std::size_t row, std::optional<std::size_t> col) {
  if (!col) return std::nullopt;
  auto d = Decimal::parse(t.text(row, *col));
  if (!d || !d->is_finite()) return std::nullopt;
  return d;
}

// Prefers the zone's own cell text to the double, which keeps the decimal digits as written; the
// double serves only when no cell of that name parses to a finite number.
Decimal selected_decimal(const SelectedZone& zone, std::string_view column, double fallback) {
  for (const auto& [name, text] : zone.cells)
    if (name == column)
      if (auto d = Decimal::parse(text); d && d->is_finite()) return *d;
  return decimal_from(fallback);
}

}  // namespace

// Counting starts one day back, so the session itself is never returned. For a Monday after a
// normal Friday the third step gives the answer.
std::optional<Date> _previous_trading_session(const Date& session) {
  for (int back = 1; back <= 14; ++back) {
    const Date d{date::sys_days{session} - date::days{back}};
    if (is_trading_day(d)) return d;
  }
  return std::nullopt;
}

// Each early return puts its cause in note and leaves enabled true, which tells "no load day"
// apart from a rule that is switched off and returns a default state.
AvwapLoadState resolve_avwap_load_day(const V13Config& config, const std::string& active_date,
                                      const std::optional<DailyCandle>& qqq_candle, const Status& say) noexcept {
  const V13RiskRules& rules = config.risk_rules;
  if (!rules.avwap_load_enabled) return {};
  AvwapLoadState state;
  state.enabled = true;
  try {
    const std::string as_of = active_date.substr(0, 10);
    if (!qqq_candle) {
      state.note = "no QQQ 15:55 candle this cycle";
      return state;
    }
    if (iso_date(qqq_candle->session_date) != as_of) {
      state.note = "QQQ candle is for " + iso_date(qqq_candle->session_date) + ", not " + as_of;
      return state;
    }
    const auto session = parse_iso_date(as_of);
    if (!session) throw ValueError("session date is not YYYY-MM-DD: '" + as_of + "'");

    const fs::path cache = config.paths.data_dir / AVWAP_HISTORY_FILENAME;
    // With the error code, a failed existence check reads as "no cache" and the regime CSV takes
    // over, where the other overload would throw and end the resolution.
    std::error_code ec;
    const bool cache_exists = fs::exists(cache, ec);
    std::vector<materials::PriceBar> rows;
    std::string source;
    if (cache_exists) rows = load_qqq_avwap_rows(cache);
    // Read even when the cache has rows, because it serves twice below: to extend the cache and to
    // replace its last bar.
    const std::vector<materials::PriceBar> regime = _qqq_rows_from_regime_csv(config);
    std::optional<materials::DateTime> cache_last;
    if (!rows.empty()) {
      source = "cache";
      // Fixed before the loop, so appended rows do not move the cut-off. A cache ending Tuesday
      // and a regime file covering Monday to Thursday gain Wednesday and Thursday only. The cache
      // must be in ascending date order for back() to be its newest row.
      cache_last = rows.back().date;
      for (const auto& r : regime)
        if (r.date > *cache_last) {
          rows.push_back(r);
          source = "cache+regime_csv";
        }
    } else {
      rows = regime;
      source = "regime_csv";
    }
    // Keeps only days before the session. A row for today would otherwise stand beside the
    // candle's bar added below, and later rows would let the future into the verdict. Comparing
    // text works because YYYY-MM-DD sorts in date order.
    std::erase_if(rows, [&](const materials::PriceBar& r) { return !(materials::date_text(r.date) < as_of); });
    if (rows.empty()) {
      state.note = "no usable QQQ history (load rule needs the AVWAP cache or the regime CSV)";
      state.source = source;
      return state;
    }
    // Where both sources hold the last day but disagree, the regime CSV's bar wins. Differences on
    // older days are left as the cache has them.
    for (const auto& r : regime)
      if (r.date == rows.back().date && !(r == rows.back())) {
        rows.back() = r;
        if (source == "cache") source = "cache+regime_csv";
        break;
      }
    const std::string last_day = materials::date_text(rows.back().date);
    // The series must reach the previous session, or the lines would be drawn without its bar. For
    // a Tuesday session, a last row from Friday is stale if Monday traded. Only the last row is
    // tested, and the test is passed over when no earlier session is found.
    if (const auto previous = _previous_trading_session(*session); previous && last_day != iso_date(*previous)) {
      state.note = "QQQ history stale: last row " + last_day + ", previous session " + iso_date(*previous) +
                   "; not a load day";
      state.source = source;
      return state;
    }
    if (cache_exists && say) {
      // The file clock may have its own epoch and tick, so the time is moved to the system clock
      // before the Eastern date is taken. The message that follows is for information and changes
      // nothing in the verdict.
      const auto written = std::chrono::file_clock::to_sys(fs::last_write_time(cache));
      const std::string day = iso_date(eastern_date(std::chrono::time_point_cast<SysTime::duration>(written)));
      if (day != as_of)
        orvik::say(say, "AVWAP load: the QQQ cache was last refreshed " + day + "; sessions after " +
                            (cache_last ? materials::date_text(*cache_last) : std::string("(none)")) +
                            " come from the regime CSV.");
    }
    const double volume = candle_volume(*qqq_candle);
    // Today's candle must go in last: the series then ends on as_of, the day the verdict is asked
    // for, and the cut above ensures that this date occurs once.
    rows.push_back({materials::DateTime{date::sys_days{*session}}, 0.0, qqq_candle->high.to_double(),
                    qqq_candle->low.to_double(), qqq_candle->close.to_double(), volume});
    LoadDayOptions options;
    options.band = rules.avwap_load_band.to_double();
    options.lines = rules.avwap_load_lines;
    options.first_touch_only = rules.avwap_load_first_touch_only;
    options.drawdown_pct = rules.avwap_drawdown_pct.to_double();
    options.seasoning = static_cast<long>(rules.avwap_seasoning);
    AvwapLoadState verdict = avwap_load_day_state(rows, as_of, options);
    // The verdict stands as computed; the remark about volume is added only where it would not
    // overwrite a note already set.
    if (volume == 0.0 && verdict.note.empty())
      verdict.note = "QQQ 15:55 candle carried no volume; today's bar did not move the line";
    verdict.source = source;
    return verdict;
  } catch (const std::exception& e) {
    orvik::say(say, "AVWAP load: resolution failed (" + error_kind(e) + ": " + e.what() + "); not a load day.");
    AvwapLoadState failed;
    failed.enabled = true;
    failed.note = "resolution failed (" + error_kind(e) + ")";
    return failed;
  } catch (...) {
    // The function is noexcept, so an exception of a type outside std::exception would end the
    // program if it were not caught here.
    AvwapLoadState failed;
    failed.enabled = true;
    failed.note = "resolution failed (unknown)";
    return failed;
  }
}

std::map<std::string, std::string> load_watchlist_exchanges(const fs::path& week_dir) {
  std::map<std::string, std::string> out;
  try {
    const auto path = _latest_active_watchlist_csv(week_dir);
    if (!path) return out;
    std::ifstream in(*path, std::ios::binary);
    if (!in) return out;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const CsvTable table = parse_csv(text);
    const auto ticker_col = table.column("ticker");
    const auto exchange_col = table.column("exchange");
    if (!ticker_col || !exchange_col) return out;
    for (const auto& row : table.rows) {
      // Rows may be shorter than the header, so the index is checked first; a missing ticker cell
      // is treated like a blank one.
      const std::string ticker = *ticker_col < row.size() ? _normalise_watchlist_ticker(row[*ticker_col]) : "";
      // The first row for a ticker wins, even when its exchange cell is blank; a later row does
      // not fill the gap.
      if (ticker.empty() || out.count(ticker)) continue;
      std::string exchange = *exchange_col < row.size() ? upper(trimmed(row[*exchange_col])) : "";
      if (exchange == "NAN") exchange.clear();
      out.emplace(ticker, exchange);
    }
  } catch (...) {
    // A failure halfway drops the rows already read. The plan then finds no exchange for any
    // symbol and ranks none, instead of ranking from part of a file.
    out.clear();
  }
  return out;
}

// Tests run in a fixed order: held, no candle, wrong exchange. Ranks follow watchlist order and
// count eligible names only: with A held, B on NYSE, and C and D on NASDAQ with candles, C gets 1
// and D gets 2.
AvwapLoadPlan plan_avwap_load_candidates(const std::vector<std::string>& watchlist, const ManagedBook& open_positions,
                                         const std::map<std::string, DailyCandle>& candles,
                                         const std::map<std::string, std::string>& exchanges) {
  AvwapLoadPlan plan;
  std::int64_t next_rank = 1;
  for (const std::string& symbol : watchlist) {
    const auto candle = candles.find(symbol);
    const bool has_candle = candle != candles.end();
    // A held symbol never gets a rank. Its skip is recorded only when there is a candle to quote
    // the close from.
    if (open_positions.count(symbol)) {
      if (has_candle)
        plan.skips.emplace_back(symbol, "SKIP", false, "already have managed position", 0, candle->second.close);
      continue;
    }
    if (!has_candle) {
      plan.skips.emplace_back(symbol, "SKIP", false, "no intraday candle (data load skipped this symbol)");
      continue;
    }
    // The map's keys were normalised when it was loaded, so the symbol has to pass through the
    // same function or the lookup would miss.
    const auto found = exchanges.find(_normalise_watchlist_ticker(symbol));
    const std::string exchange = found == exchanges.end() ? std::string() : found->second;
    // An unknown or blank exchange fails this test too, so a name is loaded only on positive
    // evidence of its listing.
    if (exchange != "NASDAQ") {
      plan.skips.emplace_back(symbol, "SKIP", false,
                              "AVWAP max-load: not Nasdaq-listed (exchange=" +
                                  (exchange.empty() ? std::string("unknown") : exchange) +
                                  ", source=" + (exchange.empty() ? "missing" : "row") + ")",
                              0, candle->second.close);
      continue;
    }
    plan.ranks.emplace(symbol, next_rank++);
  }
  return plan;
}

// Works on the reason text: it is split at "; " and a part is dropped only when it equals a regime
// reason in full. The number returned is a flag, so two dropped reasons still give 1.
std::pair<SignalDecision, int> strip_regime_exit_reasons(const SignalDecision& decision) {
  if (decision.action != "SELL" || !decision.approved) return {decision, 0};
  std::vector<std::string> kept;
  bool dropped = false;
  std::string_view rest = decision.reason;
  while (true) {
    const std::size_t at = rest.find("; ");
    const std::string part(rest.substr(0, at));
    bool regime = false;
    for (std::string_view r : REGIME_EXIT_REASONS)
      if (part == r) regime = true;
    if (regime) dropped = true;
    else kept.push_back(part);
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 2);
  }
  if (!dropped) return {decision, 0};
  // An empty list also passes all_of, so a SELL that rested on regime reasons alone becomes a
  // HOLD. Data warnings left over are no ground to sell by themselves and give the same result.
  const bool only_warnings = std::all_of(kept.begin(), kept.end(), [](const std::string& p) {
    return p.rfind("DATA WARNING: ", 0) == 0;
  });
  if (only_warnings)
    return {SignalDecision(decision.symbol, "HOLD", false, "no exit condition (regime exits off)", 0,
                           decision.reference_price),
            1};
  // Copying first keeps quantity and prices; only the reason is rebuilt, from the kept parts in
  // their old order.
  SignalDecision sell = decision;
  sell.reason.clear();
  for (const auto& p : kept) sell.reason += (sell.reason.empty() ? "" : "; ") + p;
  return {sell, 1};
}

// Tries four sources in turn: a touched zone, the zone around the close, the nearest zone below,
// then the 20-day low. With a close of 100, no touch, and zones 95-101, 98-102 and 90-94, it takes
// 98-102; with 90-94 alone, it takes that one.
std::optional<AvwapReferenceZone> select_avwap_load_reference_zone(const DailyCandle& candle, const ZoneTable& snapshot,
                                                                   const DailyPriceTable& history, const Date& day,
                                                                   const std::optional<Decimal>& min_stop_pct) {
  const Decimal close = candle.close;
  if (!snapshot.empty()) {
    if (auto touched = select_entry_zone(candle, snapshot, 0.0))
      return AvwapReferenceZone{selected_decimal(*touched, "low", touched->low),
                                selected_decimal(*touched, "high", touched->high),
                                selected_decimal(*touched, "center", touched->center), touched->zone_id, "touched"};
    const ZoneTable eligible = eligible_zones(snapshot);
    if (!eligible.empty()) {
      const auto low_c = eligible.column("low"), high_c = eligible.column("high"), center_c = eligible.column("center"),
                 id_c = eligible.column("zone_id");
      auto zone_at = [&](std::size_t i, const char* label) {
        // The dereferences rely on the loop below, which hands over only rows whose low and high
        // both parsed. A missing center becomes the midpoint.
        const Decimal low = *cell_decimal(eligible, i, low_c), high = *cell_decimal(eligible, i, high_c);
        const auto center = cell_decimal(eligible, i, center_c);
        return AvwapReferenceZone{low, high, center ? *center : (low + high) / Decimal(2),
                                  id_c ? eligible.text(i, *id_c) : std::string(), label};
      };
      std::optional<std::size_t> containing, below;
      for (std::size_t i = 0; i < eligible.size(); ++i) {
        const auto low = cell_decimal(eligible, i, low_c), high = cell_decimal(eligible, i, high_c);
        if (!low || !high) continue;
        // Of several zones around the close the one with the highest low wins, which gives the
        // nearest reference for the stop. The strict comparison keeps the earlier row on a tie.
        if (*low <= close && close <= *high &&
            (!containing || *low > *cell_decimal(eligible, *containing, low_c)))
          containing = i;
        if (*high <= close && (!below || *high > *cell_decimal(eligible, *below, high_c))) below = i;
      }
      if (containing) return zone_at(*containing, "containing");
      if (below) return zone_at(*below, "nearest_below");
    }
  }
  std::optional<Decimal> ref = trailing_low(history, day, 20);
  if (!ref || !ref->is_finite() || !(*ref > Decimal(0))) return std::nullopt;
  // Keeps the reference at least min_stop_pct below the close. With a close of 50 and 0.04 the
  // floor is 48: a 20-day low of 49 is lowered to 48, while one of 46 stays.
  if (min_stop_pct) {
    const Decimal floor_ref = money(close * (Decimal(1) - *min_stop_pct));
    if (floor_ref < *ref) ref = floor_ref;
  }
  // A close under the 20-day low would put the zone's low above its high, so the low is brought
  // down to the close.
  if (close < *ref) ref = close;
  return AvwapReferenceZone{money(*ref), close, money((*ref + close) / Decimal(2)), "avwap_maxload_20dlow", "20dlow"};
}

// Runs the cheap gates first, then zone, limit, stop and size; the first failure returns its
// reason as a SKIP. Zone and stop come from the signal candle, while limit and size come from the
// fill candle when one is given.
SignalDecision build_avwap_load_entry_decision_v1_4(
    const std::string& symbol, const DailyCandle& candle, const ZoneTable& snapshot,
    [[maybe_unused]] const MarketRegimeSnapshot& market_regime, const ManagedBook& open_positions,
    std::int64_t entries_approved_so_far, const V13Config& config, const V13RiskAssessment& risk_assessment,
    const DailyPriceTable& history, const std::optional<Decimal>& buying_power, const Date& day,
    std::optional<std::int64_t> rank, std::optional<std::int64_t> watchlist_size,
    const std::optional<Decimal>& exposure_room_override, SizingTrace* sizing_trace, const AvwapLoadEntryExtras& extras) {
  // Cleared before the gates, so an early skip cannot leave an earlier symbol's rule in a trace
  // the caller reuses.
  if (sizing_trace) sizing_trace->risk_rule.reset();
  const DailyCandle& fill = extras.fill_candle ? *extras.fill_candle : candle;
  auto skip = [&](std::string reason) { return SignalDecision(symbol, "SKIP", false, std::move(reason), 0, candle.close); };
  const V1Limits& limits = config.limits;

  if (!candle.data_warning.empty()) return skip("stale/delayed intraday data - entry BLOCKED: " + candle.data_warning);
  // Built without the skip helper, which would quote the very close that has just been found
  // unusable.
  if (!has_usable_close(candle)) return SignalDecision(symbol, "SKIP", false, unusable_price_reason(candle));
  if (!has_usable_close(fill)) return skip(unusable_price_reason(fill));
  if (open_positions.count(symbol)) return skip("already have managed position");
  if (!risk_assessment.allow_new_entries) return skip(joined_reasons(risk_assessment));
  if (static_cast<std::int64_t>(open_positions.size()) >= limits.max_open_positions)
    return skip("max open positions reached");
  // The position cap and the governor's entry limit both still apply here; the limit compares
  // against the count the caller passes in, so that count must be kept up to date between symbols.
  if (entries_approved_so_far >= risk_assessment.max_new_entries)
    return skip("V1.4 max new entries reached after risk governor");

  const auto zone =
      select_avwap_load_reference_zone(candle, enforce_zone_separation(snapshot), history, day, extras.min_stop_pct);
  if (!zone) return skip("AVWAP max-load: no stop reference (no zone, no 20-day low)");
  if (extras.zone_source_out) *extras.zone_source_out = zone->source;
  // The buy limit lies above the fill close by the offset: a close of 50 with an offset of 0.01
  // gives 50.50. Sizing measures risk from this limit, not from the close.
  const Decimal limit = money(fill.close * (Decimal(1) + limits.buy_limit_offset_pct));
  const Decimal hard_stop = structural_stop_price(candle, zone->low, history, config);

  const SizedEntry sized = size_entry_under_risk_rule(fill, limit, hard_stop, config, open_positions, risk_assessment,
                                                      buying_power, rank, watchlist_size, exposure_room_override,
                                                      sizing_trace);
  // A size of zero or less is a refusal, and the sizer's own reason is passed on. The zone source
  // has been reported by then, so it can be set even for a SKIP.
  if (sized.quantity <= 0) return skip(sized.skip_reason);
  return SignalDecision(symbol, "BUY", true,
                        "V1.4 entry risk-sized from limit " + limit.to_string() + " to hard stop " +
                            hard_stop.to_string() + "; risk_mode=" + risk_assessment.mode,
                        sized.quantity, fill.close, limit, zone->zone_id, zone->low, zone->high, zone->center);
}

// The wording follows the flags and numbers in the rules; when the rule is off, the remaining
// settings are not reported.
std::string describe_avwap_load_rule(const V13RiskRules& rules) {
  if (!rules.avwap_load_enabled) return "OFF (ordinary admission every day)";
  return fmt::format(
      "ON: on {} QQQ closes within {:g} sigma of the {} anchored-VWAP line(s), load the Nasdaq-listed watchlist names "
      "in rank order (regime and zone tests off, 4/day cap and open-risk cap lifted); load positions {}",
      rules.avwap_load_first_touch_only ? "the first day of a cluster" : "EVERY touch day",
      rules.avwap_load_band.to_double(), rules.avwap_load_lines,
      rules.avwap_load_exempt_regime_exits ? "exempt from broad-market exits" : "NOT exempt from broad-market exits");
}

}  // namespace orvik::live

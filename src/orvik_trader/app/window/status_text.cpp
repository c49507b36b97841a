/*
 * Turns event-log lines, settings and clock times into the texts and colours of the status views.
 * Events come from the tails of up to three log files, are merged by timestamp and cut to a limit.
 * The resulting oldest-first order matters, because the action, account and regime functions take
 * the last matching entry as the newest. Account values travel on as a map of strings that becomes
 * the tile texts, while tile colours are picked from the raw values. Times are handled as ET
 * wall-clock seconds, and text that is not HH:MM gives an empty result or comes back unchanged
 * instead of raising an error.
 */
#include "orvik_trader/app/window/status_text.h"

#include "orvik_trader/live/market_calendar.h"

#include <algorithm>
#include <cmath>
#include <fstream>

#include <fmt/core.h>

#include "orvik_trader/app/window/theme.h"
#include "orvik_trader/app/window/theme_text.h"
#include "orvik_trader/files.h"
#include "orvik_trader/float_text.h"
#include "orvik_trader/live/v1_4/sessions/after_close_maintenance.h"
#include "orvik_trader/live/v1_4/state/config.h"
#include "orvik_trader/live/v1_4_base/price_files.h"
#include "orvik_trader/live/v1_4_base/regime.h"
#include "orvik_trader/text.h"

namespace orvik::app::window {

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The array length is deduced, so the phrase lists of the header can be passed without a count.
// Matching is case-sensitive: the phrases are lower case, so the text must be lowered first.
template <std::size_t N>
bool contains_any(std::string_view text, const std::string_view (&parts)[N]) {
  return std::any_of(std::begin(parts), std::end(parts), [&](std::string_view p) { return contains(text, p); });
}

// The search resumes behind the inserted text, so a replacement that itself contains `from` is not
// replaced again. `from` must not be empty, because an empty pattern matches at every position.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The last `limit` lines of a file, read from its end so a long log costs only its tail.
std::optional<std::vector<std::string>> last_lines(const fs::path& path, std::size_t limit) {
  // Binary mode keeps byte offsets equal to file positions, which the seeks below depend on.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  // tellg gives -1 when the seek failed.
  if (size < 0) return std::nullopt;
  std::string tail;
  std::streamoff at = size;
  constexpr std::streamoff CHUNK = 64 * 1024;
  // Reads backwards in chunks until the tail holds more than `limit` newlines. The extra one pays
  // for the partial first line dropped below: with a limit of 2, "x\na\nb\n" has three newlines,
  // and after dropping "x" and the empty end, "a" and "b" remain.
  while (at > 0 && static_cast<std::size_t>(std::count(tail.begin(), tail.end(), '\n')) <= limit) {
    std::streamoff step = std::min(CHUNK, at);
    at -= step;
    std::string piece(static_cast<std::size_t>(step), '\0');
    in.seekg(at);
    // A short read, for instance when the file shrank meanwhile, gives up on the whole file rather
    // than returning lines with a gap.
    if (!in.read(piece.data(), step)) return std::nullopt;
    tail.insert(0, piece);
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  // With `<=` a tail ending in a newline yields one last empty piece, which the trimming of blank
  // lines below removes; `start` then passes the size and the loop ends.
  while (start <= tail.size()) {
    std::size_t end = tail.find('\n', start);
    if (end == std::string::npos) end = tail.size();
    lines.push_back(tail.substr(start, end - start));
    start = end + 1;
  }
  // A file that did not start at offset 0 begins with a partial line.
  if (at > 0 && !lines.empty()) lines.erase(lines.begin());
  while (!lines.empty() && trim_view(lines.back()).empty()) lines.pop_back();
  // A chunk usually holds far more lines than were asked for, so the surplus is cut from the
  // front, where the oldest lines are.
  if (lines.size() > limit) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(limit));
  return lines;
}

// The amount is taken as US dollars: 1000 with a rate of 1.35 is shown as 1350 CAD, and without a
// rate as 1000 USD. Text that is no finite number gives a dash.
std::string money_text(const std::string& amount, std::optional<double> rate) {
  auto value = parse_float(trim_view(amount));
  if (!value || !std::isfinite(*value)) return "—";
  return "$" + grouped_price(*value * rate.value_or(1.0), 0) + " " + (rate ? "CAD" : "USD");
}

// Any character that is not an ASCII letter starts a new word, so digits do too: "exits 2x"
// becomes "Exits 2X".
std::string capitalised_words(std::string text) {
  bool start = true;
  for (char& c : text) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) c = start ? ascii_upper(c) : ascii_lower(c);
    start = !letter;
  }
  return text;
}

// A file whose time cannot be read gets the epoch, so it ranks behind files with a real time.
// Times are cut to whole seconds, so two files written within one second compare equal.
date::sys_seconds file_time_key(const fs::path& path) {
  std::error_code ec;
  auto t = fs::last_write_time(path, ec);
  if (ec) return {};
  return std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::file_clock::to_sys(t));
}

}  // namespace

// A number does not count as text here; callers that also accept numeric fields, such as
// account_values, have to test for them separately.
std::string event_text(const json& event, std::string_view key) {
  if (!event.is_object()) return "";
  auto it = event.find(std::string(key));
  if (it == event.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// The result lists the newest log first and an added active log last, so callers that need time
// order must sort the events themselves.
std::vector<fs::path> event_log_files(const fs::path& weeks, const fs::path& active_log) {
  const std::string& sub = live::v13_state_subdir();
  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  std::error_code ec;
  // Given an error code, the iterator of a folder that cannot be opened is already at its end, so
  // a missing `weeks` folder simply finds no logs.
  for (const auto& entry : fs::directory_iterator(weeks, ec)) {
    fs::path log = entry.path() / sub / "logs" / "gui_events.jsonl";
    std::error_code fec;
    if (!fs::is_regular_file(log, fec)) continue;
    auto t = fs::last_write_time(log, fec);
    if (!fec) found.emplace_back(t, log);
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<fs::path> out;
  for (std::size_t i = 0; i < found.size() && i < 2; ++i) out.push_back(found[i].second);
  std::error_code aec;
  if (!active_log.empty() && fs::is_regular_file(active_log, aec)) {
    bool listed = std::any_of(out.begin(), out.end(), [&](const fs::path& p) {
      std::error_code eq;
      // Compares the files themselves, not the spelling of their paths. Otherwise the active log
      // reached by another path would be read twice and its events would appear double.
      return fs::equivalent(p, active_log, eq);
    });
    if (!listed) out.push_back(active_log);
  }
  return out;
}

// The limit applies to each file and again after merging: with three logs and a limit of 250, up
// to 750 lines are parsed and the newest 250 events stay. Reading fewer per file could lose events
// when one log holds all the recent ones.
std::vector<json> _latest_events(const fs::path& weeks, const fs::path& active_log, std::size_t limit) {
  std::vector<json> events;
  for (const fs::path& file : event_log_files(weeks, active_log)) {
    auto lines = last_lines(file, limit);
    if (!lines) continue;
    for (const std::string& line : *lines) {
      // A line that does not parse, such as one still being written, costs only itself and not the
      // rest of the log.
      try {
        json event = parse_json(line);
        if (event.is_object()) events.push_back(std::move(event));
      } catch (...) {
      }
    }
  }
  // Timestamps are compared as text, which follows time as long as they share one ISO layout. The
  // sort is stable, so events with equal stamps keep their order within a log. Events without a
  // stamp sort first and are therefore the first to be cut.
  std::stable_sort(events.begin(), events.end(),
                   [](const json& a, const json& b) { return event_text(a, "timestamp") < event_text(b, "timestamp"); });
  if (events.size() > limit) events.erase(events.begin(), events.end() - static_cast<std::ptrdiff_t>(limit));
  return events;
}

std::vector<std::pair<std::string, std::string>> _actions_today(const std::vector<json>& events,
                                                                std::string_view today_iso) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const json& event : events) {
    const std::string ts = event_text(event, "timestamp");
    // rfind with position 0 tests for a prefix: "2026-03-02T15:55:07" belongs to the day
    // "2026-03-02".
    if (ts.rfind(today_iso, 0) != 0) continue;
    const std::string message = trim(event_text(event, "message"));
    const std::string type = event_text(event, "event_type");
    if (message.empty() ||
        std::find(std::begin(_ACTION_SKIP_TYPES), std::end(_ACTION_SKIP_TYPES), type) != std::end(_ACTION_SKIP_TYPES))
      continue;
    const std::string low = ascii_lower(message);
    if (type == "startup_step" && contains_any(low, _ACTION_DENY_STARTUP)) continue;
    if (type == "reconcile" && contains_any(low, _ACTION_TRIVIAL_RECONCILE)) continue;
    // A stop check is listed only when its message speaks of a repair, an unprotected or orphan
    // item, or a failure; routine passes would crowd out the other actions.
    if (type == "stop_check" && !(contains(low, "repair") || contains(low, "unprotected") || contains(low, "orphan") ||
                                  contains(low, "fail")))
      continue;
    // Characters 11 to 15 of "2026-03-02T15:55:07" are "15:55". A shorter stamp leaves the time
    // empty but still shows the message.
    out.emplace_back(ts.size() >= 16 ? ts.substr(11, 5) : std::string(), message);
  }
  // The events arrive oldest first, so cutting the front keeps the latest twelve.
  if (out.size() > 12) out.erase(out.begin(), out.end() - 12);
  return out;
}

namespace {

// Minutes since midnight: "9:30" and "09:30" both give 570. The hour may have one or two digits
// and the minute needs exactly two, so "9:5" is refused, as are "24:00" and text with anything
// behind the minutes.
std::optional<std::chrono::minutes> read_hhmm(std::string_view hhmm) {
  auto colon = hhmm.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 2 || hhmm.size() - colon - 1 != 2) return std::nullopt;
  int h = 0, m = 0;
  for (char c : hhmm.substr(0, colon)) {
    if (c < '0' || c > '9') return std::nullopt;
    h = h * 10 + (c - '0');
  }
  for (char c : hhmm.substr(colon + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    m = m * 10 + (c - '0');
  }
  if (h > 23 || m > 59) return std::nullopt;
  return std::chrono::hours(h) + std::chrono::minutes(m);
}

// The wall-clock time with fractions of a second dropped. Countdown targets are built from the
// same kind of value, so they can be subtracted directly.
date::local_seconds local_seconds_of(const EasternTime& now) {
  return std::chrono::floor<std::chrono::seconds>(now.get_local_time());
}

}  // namespace

// Text that cannot be read comes back unchanged; otherwise the result is padded to two digits.
std::string _shift(std::string_view hhmm, std::chrono::minutes delta) {
  auto at = read_hhmm(hhmm);
  if (!at) return std::string(hhmm);
  long total = static_cast<long>((*at - delta).count());
  // In C++ the remainder of a negative number is negative, so a day is added before the second
  // remainder: 00:30 moved by 60 minutes gives -30, then 1410, which is 23:30.
  total = ((total % 1440) + 1440) % 1440;
  return fmt::format("{:02}:{:02}", total / 60, total % 60);
}

// Cutting to ten characters lets a plain date and a full timestamp go through the same parser.
std::optional<date::year_month_day> _parse_date(std::string_view text) {
  if (text.size() < 10) return std::nullopt;
  return parse_iso_date(text.substr(0, 10));
}

std::optional<std::string> _countdown_to(std::string_view hhmm, const EasternTime& now) {
  auto at = read_hhmm(hhmm);
  if (!at) return std::nullopt;
  const date::local_seconds current = local_seconds_of(now);
  date::local_seconds target = date::floor<date::days>(current) + *at;
  // A target equal to the current second counts as past and moves to the next day, so the
  // countdown does not show zero.
  if (target <= current) target += date::days(1);
  // Moves a weekend target on to Monday: on Friday at 16:00, "09:30" first becomes Saturday and
  // ends on Monday, shown as "2d 17h 30m".
  while (true) {
    date::weekday wd{date::floor<date::days>(target)};
    if (wd != date::Saturday && wd != date::Sunday) break;
    target += date::days(1);
  }
  long long s = (target - current).count();
  long long d = s / 86400, h = (s % 86400) / 3600, m = (s % 3600) / 60, sec = s % 60;
  if (s >= 86400) return fmt::format("{}d {}h {:02}m", d, h, m);
  if (s >= 3600) return fmt::format("{}h {:02}m {:02}s", h, m, sec);
  return fmt::format("{:02}m {:02}s", m, sec);
}

// Minutes are not folded into hours, so a time two hours ahead reads "(T-120:00)". The text is
// empty from the target second on.
std::string t_minus_text(std::string_view hhmm, const EasternTime& now) {
  auto at = read_hhmm(hhmm);
  if (!at) return "";
  const date::local_seconds current = local_seconds_of(now);
  const date::local_seconds target = date::floor<date::days>(current) + *at;
  if (target <= current) return "";
  long long s = (target - current).count();
  return fmt::format("  (T-{:02}:{:02})", s / 60, s % 60);
}

namespace {
// Seconds are left out once the span reaches a day: 93784 s reads "1d 2h 03m", while 3900 s reads
// "1h 05m 00s". Expects a span that is not negative.
std::string span_text(long long s) {
  const long long d = s / 86400, h = (s % 86400) / 3600, m = (s % 3600) / 60, sec = s % 60;
  if (s >= 86400) return fmt::format("{}d {}h {:02}m", d, h, m);
  if (s >= 3600) return fmt::format("{}h {:02}m {:02}s", h, m, sec);
  return fmt::format("{:02}m {:02}s", m, sec);
}
}  // namespace

std::optional<date::local_seconds> plan_due_at(const live::WakeupPlan& plan, const EasternTime& now) {
  auto at = read_hhmm(plan.wait_until);
  if (!at) return std::nullopt;
  const date::local_seconds current = local_seconds_of(now);
  const date::local_days today = date::floor<date::days>(current);
  const live::Date today_date{today};
  date::local_days day = today;
  // This phase is tested first because its time of day may already have passed today, which would
  // otherwise send it to the next trading day. On Friday at 17:00 a wait until 08:00 must mean
  // Saturday, not Monday.
  if (plan.phase == "friday_after_close_before_build") {
    day = today + date::days(1);
  } else if (plan.phase == "after_day_done" || plan.phase == "holiday" || today + *at <= current) {
    // Also reached when today's time is the current second or earlier, so the due time lies ahead
    // of `now`.
    day = date::local_days{live::next_trading_day(today_date)};
  }
  return day + *at;
}

std::string plan_due_text(const live::WakeupPlan& plan, const EasternTime& now) {
  const auto due = plan_due_at(plan, now);
  if (!due) return "";
  const long long s = (*due - local_seconds_of(now)).count();
  // The day number is written separately because %d pads it: this gives "Mar 2" instead of "Mar
  // 02". header_clock_text does the same.
  const date::year_month_day ymd{date::floor<date::days>(*due)};
  return date::format(" at %a %b ", *due) + std::to_string(static_cast<unsigned>(ymd.day())) +
         date::format(" %H:%M ET", *due) + " (in " + span_text(s) + ")";
}

// The due time is worked out again from `now` on each call, so the countdown keeps running while
// the plan itself stays the same between refreshes.
std::string heartbeat_line(const EasternTime& now, const std::optional<live::WakeupPlan>& plan, bool runner_alive) {
  std::vector<std::string> parts{date::format("Heartbeat %H:%M:%S ET", local_seconds_of(now))};
  if (plan) {
    if (auto due = plan_due_at(*plan, now))
      parts.push_back("next: " + plan->next_action + " in " + span_text((*due - local_seconds_of(now)).count()));
  }
  parts.emplace_back(runner_alive ? "runner running" : "runner idle");
  std::string out;
  // An empty `out` marks the first part, so the separator stands only between parts.
  for (const auto& p : parts) out += (out.empty() ? "" : "   |   ") + p;
  return out;
}

std::string action_date_line(const EasternTime& now) {
  return date::format("%A, %B %d, %Y    %I:%M:%S %p ET", local_seconds_of(now));
}

std::string header_clock_text(const EasternTime& now) {
  const date::local_seconds t = local_seconds_of(now);
  const date::year_month_day ymd{date::floor<date::days>(t)};
  return date::format("%a %b ", t) + std::to_string(static_cast<unsigned>(ymd.day())) + date::format("   %H:%M:%S ET", t);
}

// This form has only a time of day to go by and counts through _countdown_to, so it passes over
// weekends but not holidays. The overload taking a plan uses the trading calendar.
std::string heartbeat_line(const EasternTime& now, const std::string& next_action, const std::string& wait_until,
                           bool runner_alive) {
  std::vector<std::string> parts{date::format("Heartbeat %H:%M:%S ET", local_seconds_of(now))};
  if (!wait_until.empty()) {
    if (auto countdown = _countdown_to(wait_until, now)) parts.push_back("next: " + next_action + " in " + *countdown);
  }
  parts.emplace_back(runner_alive ? "runner running" : "runner idle");
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "   |   ") + p;
  return out;
}

// Expects events oldest first: later values overwrite earlier ones, and an empty value leaves the
// earlier one in place.
std::map<std::string, std::string> account_values(const std::vector<json>& events) {
  // usd_to_cad is not preset, so it is missing from the map until an event carries it; readers
  // must look keys up without assuming they exist.
  std::map<std::string, std::string> values{{"regime", ""},         {"available_funds", ""}, {"net_liquidation", ""},
                                            {"excess_liquidity", ""}, {"excess_liquidity_ratio", ""},
                                            {"el_mode", ""},        {"ts", ""}};
  for (const json& event : events) {
    const std::string type = event_text(event, "event_type");
    if (type != "account_status" && type != "margin_status") continue;
    for (const char* key : {"regime", "available_funds", "net_liquidation", "excess_liquidity",
                            "excess_liquidity_ratio", "el_mode", "usd_to_cad"}) {
      std::string v = event_text(event, key);
      // contains comes first because the const operator[] of the JSON library must not be used
      // with a key that is absent.
      if (v.empty() && event.contains(key) && event[key].is_number()) v = event[key].dump();
      if (!v.empty()) values[key] = v;
    }
    // The stamp follows the latest matching event even if that event set few keys, so some values
    // may be older than `ts`: a margin_status with only el_mode renews the stamp but not the
    // regime.
    values["ts"] = event_text(event, "timestamp");
  }
  return values;
}

std::map<std::string, std::string> fundamentals_texts(const std::map<std::string, std::string>& values,
                                                      std::size_t open_count, std::int64_t max_open_positions) {
  auto get = [&](const char* key) -> std::string {
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  };
  std::optional<double> rate;
  // A rate of zero or one that is not finite counts as no rate. Amounts then stay in US dollars
  // instead of turning into zero Canadian ones.
  if (auto r = parse_float(trim_view(get("usd_to_cad"))); r && std::isfinite(*r) && *r != 0.0) rate = r;

  std::map<std::string, std::string> out;
  out["available"] = money_text(get("available_funds"), rate);
  {
    // Built apart from money_text because it shows both currencies: 10000 at a rate of 1.4 gives
    // 14000 CAD with the 10000 US dollars beside it.
    auto v = parse_float(trim_view(get("net_liquidation")));
    if (!v || !std::isfinite(*v)) out["netliq"] = "—";
    else if (rate) out["netliq"] = "$" + grouped_price(*v * *rate, 0) + " CAD  (~US$" + grouped_price(*v, 0) + ")";
    else out["netliq"] = "US$" + grouped_price(*v, 0);
  }
  {
    std::string excess = money_text(get("excess_liquidity"), rate);
    const std::string ratio_text = get("excess_liquidity_ratio");
    if (!ratio_text.empty()) {
      auto ratio = parse_float(trim_view(ratio_text));
      // The ratio is a fraction, so 0.25 is shown as 25%. An unreadable ratio leaves the amount
      // without a percentage.
      if (ratio && std::isfinite(*ratio)) excess += "  (" + grouped_price(*ratio * 100.0, 0) + "%)";
    }
    out["excess"] = excess;
  }
  // A limit of zero or less means there is none to show, so the count stands alone.
  out["positions"] = max_open_positions > 0 ? fmt::format("{} / {}", open_count, max_open_positions)
                                            : std::to_string(open_count);
  const std::string ts = get("ts");
  out["updated"] = ts.size() >= 19 ? ts.substr(11, 8) : (ts.empty() ? "—" : ts);
  const std::string regime = get("regime");
  // "_risk_" has to be replaced first, since the second pass removes the underscores it is
  // recognised by. "neutral_risk_off" becomes "neutral risk off" with a no-break space before
  // "off", which keeps those two words on one line.
  out["regime"] = regime.empty() ? "—" : replace_all(replace_all(regime, "_risk_", " risk\u00a0"), "_", " ");
  out["regime_src"] = get("regime_src").empty() ? "—" : get("regime_src");
  const std::string mode = get("el_mode");
  out["el_mode"] = mode.empty() ? "—" : capitalised_words(replace_all(mode, "_", " "));
  return out;
}

// Takes the raw value and not the tile text, in which underscores are already spaces and "risk_on"
// would no longer be found. Unknown values get the plain tile colour.
std::string _colour_fund(std::string_view key, std::string_view value) {
  const std::string v = ascii_lower(value);
  if (v.empty()) return TILE_COLOUR;
  // The gravest words are tested first, so a mode that contains words of two levels gets the more
  // serious colour.
  if (key == "el_mode") {
    if (contains(v, "emergency") || contains(v, "derisk")) return TILE_BAD;
    if (contains(v, "block") || contains(v, "exits")) return TILE_BLOCKED;
    if (contains(v, "caution")) return TILE_CAUTION;
    if (contains(v, "normal")) return TILE_GOOD;
  } else if (key == "regime") {
    // Unfavourable words go before favourable ones: a label with both "risk_on" and "downtrend" is
    // shown as bad.
    for (const char* w : {"off", "exit", "bear", "defensive", "downtrend"})
      if (contains(v, w)) return TILE_BAD;
    for (const char* w : {"risk-on", "risk_on", "bull", "uptrend", "expansion"})
      if (contains(v, w)) return TILE_GOOD;
  }
  return TILE_COLOUR;
}

// `events` must be oldest first. Whatever fails while one source is read only moves the choice to
// the next, so the tile gets a dash at worst.
std::pair<std::string, std::string> _resolve_regime(const std::vector<json>& events, const live::V13Config& config,
                                                    const date::year_month_day& today) {
  std::string official_label;
  std::optional<date::year_month_day> official_date;
  try {
    const fs::path dir = config.paths.week_dir / live::v13_state_subdir() / std::string(live::MAINTENANCE_DIR);
    fs::path newest;
    date::sys_seconds newest_time{};
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("official_market_regime_v1_4_", 0) != 0 || entry.path().extension() != ".json") continue;
      auto t = file_time_key(entry.path());
      // The first match is taken whatever its time, since an unreadable time gives the epoch and
      // would not beat the starting value. On equal times the file met first stays.
      if (newest.empty() || t > newest_time) {
        newest = entry.path();
        newest_time = t;
      }
    }
    if (!newest.empty()) {
      json file = parse_json(read_file_or_throw(newest));
      official_label = event_text(file, "composite_regime_label");
      official_date = _parse_date(event_text(file, "session_date"));
    }
  } catch (...) {
    // Both are cleared because the failure may come after the label was set, which would leave a
    // label without its date.
    official_label.clear();
    official_date.reset();
  }

  std::string proxy_label;
  std::optional<date::year_month_day> proxy_date;
  // Walks back from the newest event and stops at the first account_status with a label.
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (event_text(*it, "event_type") != "account_status") continue;
    std::string label = event_text(*it, "regime");
    if (label.empty()) continue;
    proxy_label = label;
    // The session the cycle decided for: a dry run for an earlier session is written later
    // than that session, and must not pass for a newer reading than the official close.
    proxy_date = _parse_date(event_text(*it, "session_date"));
    if (!proxy_date) proxy_date = _parse_date(event_text(*it, "timestamp"));
    break;
  }
  // The proxy must be strictly newer: dated 2026-03-02 it beats an official file of 2026-02-27,
  // but yields once the file for 2026-03-02 exists. It also wins when the official date is
  // unknown, and loses to a dated file when it has no date itself.
  if (!proxy_label.empty() && (!official_date || (proxy_date && *proxy_date > *official_date)))
    return {proxy_label, (proxy_date ? iso_date(*proxy_date) : std::string("today")) + " · 3:55 proxy"};
  if (!official_label.empty())
    return {official_label, (official_date ? iso_date(*official_date) : std::string("?")) + " · daily close"};
  // The last resort computes the regime from price history; files that cannot be loaded end in the
  // dash below.
  try {
    auto spy = live::load_daily_price_csv(live::historical_daily_path(config.paths.data_dir, "SPY"), "SPY");
    auto qqq = live::load_daily_price_csv(live::historical_daily_path(config.paths.data_dir, "QQQ"), "QQQ");
    auto snapshot = live::build_market_regime(spy, qqq, today);
    if (!snapshot.composite_regime_label.empty()) {
      // The session date may be invalid, so it is checked before being formatted and shown as "?"
      // otherwise.
      const bool dated = snapshot.session_date.ok();
      return {snapshot.composite_regime_label,
              (dated ? iso_date(snapshot.session_date) : std::string("?")) + " · daily close"};
    }
  } catch (...) {
  }
  return {"", "—"};
}

// The limits are tested in rising order. A lag of 12 minutes is "live" when delayed data is
// allowed for paper and "stale" when not; 25 minutes is "stale" either way, and from 30 on the
// state is "unknown".
StatusLine data_status_for_lag(double lag_minutes, bool paper_delayed_allowed) {
  const std::string lag = grouped_price(lag_minutes, 0);
  if (lag_minutes < 3) return {"live", "Market data LIVE  (bar " + lag + "m old)"};
  if (lag_minutes < 21 && paper_delayed_allowed)
    return {"live", "Market data DELAYED ~" + lag + " min — fine for paper trading"};
  if (lag_minutes < 30) return {"stale", "Market data DELAYED ~" + lag + " min — entries blocked"};
  return {"unknown", "Market data: last bar " + lag + "m old"};
}

// States without a branch, such as "closed", get the quiet colour.
std::string data_state_colour(std::string_view state) {
  if (state == "live") return STATUS_GOOD;
  if (state == "stale") return STATUS_BAD;
  if (state == "unknown") return STATUS_WARN;
  return STATUS_QUIET;
}

// Differs from data_state_colour in that a stale feed is a warning here and not an error.
std::string eth_state_colour(std::string_view state) {
  if (state == "live") return STATUS_GOOD;
  if (state == "stale" || state == "unknown") return STATUS_WARN;
  return STATUS_QUIET;
}

// `where` already carries the closing bracket; each text opens it.
std::pair<std::string, std::string> broker_line(bool ok, const std::string& host, int port) {
  const std::string where = host + ":" + std::to_string(port) + ")";
  if (ok) return {"● IBKR reachable  (" + where, STATUS_GOOD};
  return {"● IBKR NOT reachable — start TWS/Gateway  (" + where, STATUS_BAD};
}

// The order of the tests is the rule: a running bot that differs from the tick box comes first,
// then a blocked live account, a live one, a paper one, and last the preview.
BannerLook mode_banner_look(bool send_ticked, bool live, std::optional<bool> running_send, bool orders_blocked) {
  // None means no known running bot, so nothing can differ. When the flags differ, the running one
  // alone tells the case: a running sender means the box is not ticked, so the next start is a
  // preview.
  if (running_send && *running_send != send_ticked) {
    if (*running_send)
      return {"NEXT START: WHAT-IF preview.  The bot running NOW was started in SEND mode and keeps placing orders "
              "until you stop it.",
              BANNER_NEXT_START.background, BANNER_NEXT_START.text};
    return {"NEXT START: SEND mode.  The bot running NOW is a WHAT-IF preview and places no orders.",
            BANNER_NEXT_START.background, BANNER_NEXT_START.text};
  }
  if (send_ticked && live && orders_blocked)
    return {"■ LIVE ACCOUNT — orders are BLOCKED: live trading is not allowed in the settings (ALLOW_LIVE_TRADING is "
            "off), so the bot places NO orders.",
            BANNER_LIVE_BLOCKED.background, BANNER_LIVE_BLOCKED.text};
  if (send_ticked && live)
    return {"🔴 SEND MODE — LIVE ACCOUNT: orders WILL be placed with REAL MONEY", BANNER_SEND_LIVE.background,
            BANNER_SEND_LIVE.text};
  if (send_ticked)
    return {"▶ SEND MODE — orders WILL be placed on the connected IBKR (paper) account", BANNER_SEND_PAPER.background,
            BANNER_SEND_PAPER.text};
  return {"WHAT-IF — preview only, no orders sent", BANNER_WHATIF.background, BANNER_WHATIF.text};
}

// Shows what runs now and falls back to the tick box only when that is unknown. With a sending bot
// on a live login and the box cleared, the chip says "LIVE" while the banner announces a preview
// for the next start.
ChipLook mode_chip_look(bool send_ticked, bool live, std::optional<bool> running_send) {
  const bool sending = running_send.value_or(send_ticked);
  if (!sending) return {"WHAT-IF PREVIEW", "whatif"};
  if (live) return {"LIVE  -  REAL MONEY", "live"};
  return {"PAPER ACCOUNT", "paper"};
}

}  // namespace orvik::app::window

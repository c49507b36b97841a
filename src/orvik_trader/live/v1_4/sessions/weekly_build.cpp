#include "orvik_trader/live/v1_4/sessions/weekly_build.h"

#include <algorithm>
#include <deque>
#include <set>

#include <fmt/format.h>

#include "orvik_trader/env.h"
#include "orvik_trader/error.h"
#include "orvik_trader/files.h"
#include "orvik_trader/float_text.h"
#include "orvik_trader/json_io.h"
#include "orvik_trader/live/v1_4/sessions/child_lines.h"
#include "orvik_trader/live/v1_4/sessions/wakeup_plan.h"
#include "orvik_trader/live/v1_4/state/config.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "orvik_trader/live/v1_4_v2/earnings_calendar.h"
#include "orvik_trader/materials/hub_client.h"
#include "orvik_trader/materials/week_layout.h"
#include "orvik_trader/paths.h"
#include "orvik_trader/platform/platform.h"
#include "orvik_trader/symbols.h"
#include "orvik_trader/text.h"

namespace orvik::live {

namespace {

constexpr std::size_t LOCAL_LINES_KEPT = 40;
constexpr std::size_t LOCAL_LINES_IN_FAILURE = 12;
constexpr std::size_t ZONE_FAILURE_TAIL_CHARS = 600;
constexpr std::size_t ZONE_LINES_RELAYED = 6;

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(pos, end - pos));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    pos = end + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

std::string tail_chars(const std::string& text, std::size_t n) {
  return text.size() > n ? text.substr(text.size() - n) : text;
}

// The caller's wait; else ORVIK_MATERIALS_WAIT_MINUTES (blank: no wait); else the default.
// A value that is no number waits the default time rather than refusing the build.
double resolve_wait_minutes(std::optional<double> wait_minutes) {
  if (wait_minutes) return std::max(0.0, *wait_minutes);
  const auto env = env_get("ORVIK_MATERIALS_WAIT_MINUTES");
  if (!env) return DEFAULT_HUB_WAIT_MINUTES;
  const std::string text = trim(*env);
  if (text.empty()) return 0.0;
  const auto value = parse_float(text);
  if (!value || !(*value >= 0.0)) return DEFAULT_HUB_WAIT_MINUTES;
  return *value;
}

std::optional<fs::path> active_week_now() noexcept {
  try {
    return read_active_week_dir(default_active_week_state());
  } catch (...) {
    return std::nullopt;
  }
}

Clock& clock_of(const WeeklyBuildOptions& options) { return options.clock ? *options.clock : real_clock(); }

fs::path local_weekly_build(const WeeklyBuildOptions& options, const fs::path& builder, const Status& say) {
  Clock& clock = clock_of(options);
  const fs::path pointer = default_active_week_state();
  std::vector<std::string> argv = {builder.string(), "--active-week-state", pointer.string(), "--watchlist-method",
                                   "rs_filtered"};
  if (options.universe) argv.insert(argv.end(), {"--universe", options.universe->string()});
  if (options.user_watchlist) argv.insert(argv.end(), {"--user-watchlist", options.user_watchlist->string()});
  if (options.as_of) argv.insert(argv.end(), {"--as-of-date", iso_date(*options.as_of)});
  argv.push_back("--refresh-scanner");

  orvik::say(say,
             "Launching V1.3 weekly builder — this takes several minutes: scanner -> fundamentals -> watchlist -> "
             "1d zones. Live progress below:");
  platform::ChildOptions child;
  child.working_dir = options.working_dir ? *options.working_dir : install_root();
  std::deque<std::string> kept;
  RelayedChildResult result;
  try {
    result = run_child_relaying_lines(argv, child, options.local_build_timeout, [&](const std::string& raw) {
      const std::string line = trim(raw);
      if (line.empty()) return;
      orvik::say(say, "  build| " + line);
      kept.push_back(line);
      if (kept.size() > LOCAL_LINES_KEPT) kept.pop_front();
    });
  } catch (const std::exception& e) {
    throw WeeklyBuildUnavailable("V1.3 weekly builder could not be started: " + describe(e));
  }
  if (result.exit_code != 0) {
    const std::size_t from = kept.size() > LOCAL_LINES_IN_FAILURE ? kept.size() - LOCAL_LINES_IN_FAILURE : 0;
    const std::vector<std::string> last(kept.begin() + static_cast<std::ptrdiff_t>(from), kept.end());
    throw WeeklyBuildUnavailable(
        fmt::format("V1.3 weekly builder failed with exit code {}: {}", result.exit_code, join(last, " | ")));
  }
  const auto active = active_week_now();
  if (!active) throw WeeklyBuildUnavailable("V1.3 weekly builder completed but did not update active-week state.");
  try {
    const SysTime now = clock.utc_now();
    json meta = json::object();
    meta["built_at_et"] = iso_eastern(now, true);
    meta["as_of"] = iso_date(options.as_of ? *options.as_of : eastern_date(now));
    write_file_atomic(*active / materials::WEEKLY_BUILD_META_FILE, dump_json(meta, JsonStyle{.indent = -1}));
  } catch (const std::exception& e) {
    orvik::say(say, std::string("WARNING: could not write weekly_build_meta.json: ") + e.what());
  }
  return *active;
}

}  // namespace

fs::path default_weekly_builder() { return install_root() / "server" / "build_weekly_materials"; }

std::vector<std::string> read_week_tickers(const fs::path& week_dir) {
  const fs::path file = week_dir / materials::TICKERS_FILE;
  std::error_code ec;
  if (!fs::exists(file, ec)) return {};
  std::vector<std::string> out;
  for (const std::string& line : split_lines(read_file_or_throw(file))) {
    std::string ticker = normalize_symbol(line);
    if (!ticker.empty()) out.push_back(std::move(ticker));
  }
  return out;
}

fs::path _hub_fetch_install_and_zone(const std::optional<Date>& as_of, const Status& say,
                                     std::optional<double> wait_minutes, const WeeklyBuildOptions& options) {
  Clock& clock = clock_of(options);
  const Date friday = as_of ? *as_of : watchlist_source_friday(clock.eastern_now());
  const Date monday{date::sys_days(friday) + date::days(3)};
  const double wait = resolve_wait_minutes(wait_minutes);
  std::string base;
  try {
    base = materials::materials_url();
  } catch (...) {
  }
  if (base.empty()) {
    throw WeeklyBuildUnavailable(
        is_frozen() ? "weekly materials cannot be fetched: this build carries no materials address (contact support)"
                    : "weekly materials cannot be fetched: no materials address is set -- set ORVIK_MATERIALS_URL "
                      "in the settings file " + env_file().string());
  }
  orvik::say(say, fmt::format("Fetching weekly materials for week {} (source Fri {}) from {} (poll up to {} min) ...",
                              iso_date(monday), iso_date(friday), base, wait));
  materials::FetchOptions fetch;
  fetch.wait_minutes = wait;
  fetch.poll_seconds = options.poll_seconds;
  fetch.install.status = say;
  fetch.install.clock = &clock;
  materials::InstalledBundle installed;
  try {
    installed = materials::fetch_and_install(monday, fetch);
  } catch (const materials::HubMaterialsError& e) {
    throw WeeklyBuildUnavailable(std::string("weekly materials unavailable from the Orvik hub: ") + e.what());
  }

  const std::vector<std::string> args = {"--week-dir", installed.week_dir.string(), "--end-date", iso_date(friday),
                                         "--offline"};
  std::vector<std::string> argv;
  if (options.zone_builder_program) {
    argv = *options.zone_builder_program;
    argv.insert(argv.end(), args.begin(), args.end());
  } else {
    argv = zone_builder_command(args, true);
  }
  orvik::say(say, "Building this week's zones locally ...");
  platform::ChildOptions child;
  child.working_dir = options.working_dir ? *options.working_dir : install_root();
  child.timeout = options.zone_build_timeout;
  platform::ChildResult r;
  try {
    r = platform::run_child(argv, child);
  } catch (const std::exception& e) {
    throw WeeklyBuildUnavailable("local zone build could not be started: " + describe(e));
  }
  if (r.timed_out) throw WeeklyBuildUnavailable("local zone build timed out (45 min)");
  if (r.exit_code != 0) {
    const std::string& text = trim_view(r.stderr_text).empty() ? r.stdout_text : r.stderr_text;
    throw WeeklyBuildUnavailable(fmt::format("local zone build failed (exit {}): {}", r.exit_code,
                                             tail_chars(text, ZONE_FAILURE_TAIL_CHARS)));
  }
  std::vector<std::string> lines = split_lines(trim(r.stdout_text));
  const std::size_t from = lines.size() > ZONE_LINES_RELAYED ? lines.size() - ZONE_LINES_RELAYED : 0;
  for (std::size_t i = from; i < lines.size(); ++i) orvik::say(say, "  zones| " + lines[i]);
  return installed.week_dir;
}

fs::path _finish_weekly_build(const fs::path& active, const std::vector<std::string>& prev_tickers,
                              const Status& say, const V13Config* config, Clock& clock) {
  orvik::say(say, "V1.4 weekly materials ready: " + active.string());
  if (!config) return active;
  try {
    const std::vector<std::string> now_list = read_week_tickers(active);
    const std::set<std::string> prev_set(prev_tickers.begin(), prev_tickers.end());
    const std::set<std::string> new_set(now_list.begin(), now_list.end());
    std::vector<std::string> added, dropped;
    std::size_t kept = 0;
    for (const std::string& t : now_list) {
      if (prev_set.count(t)) ++kept;
      else added.push_back(t);
    }
    for (const std::string& t : prev_tickers) {
      if (!new_set.count(t)) dropped.push_back(t);
    }
    const std::string name = active.filename().string();
    std::string message;
    if (!prev_tickers.empty()) {
      message = fmt::format(
          "Next week watchlist BUILT ({}): {} kept, {} added, {} dropped. ADDED: {} | DROPPED: {} | Full list (ranked): {}",
          name, kept, added.size(), dropped.size(), added.empty() ? "(none)" : join(added, " "),
          dropped.empty() ? "(none)" : join(dropped, " "), join(now_list, " "));
    } else {
      message = fmt::format("Next week watchlist BUILT ({}): {} (no previous week to diff)", name, join(now_list, " "));
    }
    json payload = json::object();
    payload["alert_level"] = "detail";
    payload["added"] = join(added, " ");
    payload["dropped"] = join(dropped, " ");
    payload["week_dir"] = name;
    emit_event(*config, clock, "weekly_build", message, payload);
  } catch (const std::exception& e) {
    orvik::say(say, std::string("WARNING: watchlist-built alert failed: ") + e.what());
  }
  return active;
}

fs::path run_weekly_build_v1_4(const WeeklyBuildOptions& options) {
  const Status say = [&options](std::string_view line) { orvik::say(options.status, line); };
  Clock& clock = clock_of(options);
  const bool service_mode = materials::materials_source() == materials::HUB_SOURCE;
  const fs::path builder = options.local_builder ? *options.local_builder : default_weekly_builder();
  if (!service_mode) {
    std::error_code ec;
    if (!fs::is_regular_file(builder, ec)) {
      throw WeeklyBuildUnavailable("V1.3 weekly builder not found at " + builder.string());
    }
  }
  std::vector<std::string> prev_tickers;
  try {
    if (const auto prev = active_week_now()) prev_tickers = read_week_tickers(*prev);
  } catch (...) {
    prev_tickers.clear();
  }
  const fs::path active = service_mode ? _hub_fetch_install_and_zone(options.as_of, say, options.hub_wait_minutes, options)
                                       : local_weekly_build(options, builder, say);
  return _finish_weekly_build(active, prev_tickers, say, options.config, clock);
}

std::map<std::string, Date> upcoming_earnings_by_symbol(const fs::path& week_dir,
                                                        const std::vector<std::string>& symbols, Clock& clock,
                                                        int horizon_days) noexcept {
  std::map<std::string, Date> out;
  try {
    const EarningsCalendar calendar = load_earnings_calendar(week_dir);
    const date::sys_days today(eastern_date(clock.utc_now()));
    const date::sys_days last = today + date::days(horizon_days);
    for (const std::string& raw : symbols) {
      const std::string symbol = normalize_symbol(raw);
      const auto it = calendar.find(symbol);
      if (it == calendar.end()) continue;
      const std::string text = trim(it->second.next_earnings_date);
      if (text.size() != 10) continue;
      const auto day = parse_iso_date(text);
      if (!day) continue;
      const date::sys_days d(*day);
      if (d >= today && d <= last) out[symbol] = *day;
    }
  } catch (...) {
    out.clear();
  }
  return out;
}

}  // namespace orvik::live

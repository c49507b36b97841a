/*
 * Two paths meet the investor here: a start announcement, sent once a process-wide set of dates
 * accepts today's Eastern date, and a start-up check that walks the trading calendar for days
 * without a finished decision. The check takes its starting day from the runtime facts or, failing
 * that, from the names of order logs on disk, and walks to the last day whose close has passed. A
 * mark in the runtime facts remembers how far days have been dealt with; the check reads it before
 * reporting and raises it after the event is emitted, and the end of a freeze raises it without a
 * notice. Failures inside these noexcept functions become a status line or a partial result.
 */
#include "orvik_trader/app/runner/operator_notices.h"

#include <time.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "orvik_trader/app/runner/config_builders.h"
#include "orvik_trader/app/runner/kill_switch.h"
#include "orvik_trader/config.h"
#include "orvik_trader/json_io.h"
#include "orvik_trader/live/alerts/remote_control.h"
#include "orvik_trader/live/alerts/settings.h"
#include "orvik_trader/live/v1_4/cycle/decision_files.h"
#include "orvik_trader/live/v1_4/cycle/submission.h"
#include "orvik_trader/live/v1_4/state/events.h"

namespace orvik::app::runner {

namespace {

namespace fs = std::filesystem;

// Guards the set below. Neither accessor locks by itself, so a caller must hold this mutex for as
// long as it uses the set.
std::mutex& announcements_mutex() {
  static std::mutex m;
  return m;
}
std::set<std::string>& announcements() {
  static std::set<std::string> dates;
  return dates;
}

// A non-object, a missing key and a value that is not a string all give "". Callers rely on that:
// an empty text sorts before every ISO date, so a mark that was never stored holds nothing back.
std::string text_at(const json& object, std::string_view key) {
  if (!object.is_object()) return "";
  const auto it = object.find(std::string(key));
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string day_label(const live::Date& d) { return live::weekday_abbrev(d) + " " + iso_date(d); }

// Days past the limit are dropped without a trace in the text; the caller adds the "and N more"
// itself.
std::string join_days(const std::vector<live::Date>& days, std::size_t limit) {
  std::string out;
  for (std::size_t i = 0; i < days.size() && i < limit; ++i) out += (i ? ", " : "") + day_label(days[i]);
  return out;
}

// Raises the mark to `day` unless it already stands there or later; under the runtime
// file's lock, so another process's later mark is never pulled back.
void raise_mark(const std::string& day) {
  // ISO dates have fixed width, so comparing them as text is comparing them in time: with the mark
  // at 2026-07-10, a call with 2026-07-09 changes nothing.
  live::_update_runtime([&](json& facts) {
    if (day > text_at(facts, MISSED_DECISION_NOTIFIED_THROUGH)) facts[std::string(MISSED_DECISION_NOTIFIED_THROUGH)] = day;
  });
}

// Today's 15:55 Eastern on the investor's own clock, and the name of that clock's zone.
std::pair<std::string, std::string> local_decision_time(Clock& clock, const date::time_zone* zone) {
  const live::Date today = eastern_date(clock.utc_now());
  // Converts through an instant instead of adding a fixed offset, because the two zones may change
  // to summer time on different dates. For Berlin the result is usually 21:55, but 20:55 in the
  // March weeks when only the US has changed.
  const SysTime at = from_eastern(date::local_days{today} + std::chrono::hours(15) + std::chrono::minutes(55));
  if (!zone) {
    // Looking up the PC's zone can throw. A null zone then selects the C library's local time
    // below, which still gives the hour but no zone name to show.
    try {
      zone = date::current_zone();
    } catch (...) {
      zone = nullptr;
    }
  }
  if (zone) {
    const auto local = date::floor<std::chrono::minutes>(date::make_zoned(zone, at).get_local_time());
    return {date::format("%H:%M", local), zone->name()};
  }
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  localtime_r(&t, &tm);
  return {fmt::format("{:02d}:{:02d}", tm.tm_hour, tm.tm_min), "this PC's time zone"};
}

}  // namespace

bool _claim_start_announcement(std::string_view iso_date) {
  std::lock_guard lock(announcements_mutex());
  // The second member of emplace's result is true just for the insertion that added the date, so
  // test and entry are one step under the lock and two threads cannot both claim a day.
  return announcements().emplace(iso_date).second;
}

void _reset_start_announcements_for_tests() {
  std::lock_guard lock(announcements_mutex());
  announcements().clear();
}

void _announce_bot_started(const RunnerOptions& options, const Status& status, std::string_view context,
                           Clock& clock) noexcept {
  try {
    // The date is claimed before the event is built. If a later step throws, the day stays claimed
    // and this process does not try the announcement again until the next Eastern date.
    if (!_claim_start_announcement(iso_date(eastern_date(clock.utc_now())))) return;
    const live::V13Config config = make_config(options);
    std::string kind = "paper";
    // The account settings are read just when IBKR is in use. The kind reaches the text only
    // together with options.send, for example "IBKR / SEND orders on the paper account"; without
    // it the mode reads "IBKR / what-if".
    if (options.use_ibkr && Settings::from_env(options.env_file).is_live()) kind = "LIVE (REAL MONEY)";
    const std::string mode = fmt::format("{} / {}", options.use_ibkr ? "IBKR" : "no-IBKR",
                                         options.send ? "SEND orders on the " + kind + " account" : "what-if");
    if (_freeze_today(clock) == FreezeToday::full) {
      std::string account = live::frozen_account();
      // Without a stored account the START instruction still shows its form, with a placeholder in
      // the account's position.
      if (account.empty()) account = "YOUR-ACCOUNT";
      live::emit_event(config, clock, "startup_step",
                       fmt::format("Bot started, but trading is DEACTIVATED \u2014 a super-user STOP is in force. The "
                                   "bot will NOT trade and will NOT manage positions; it only watches the inbox for "
                                   "the administrator's START. Each position keeps its resting GTC stop AT THE BROKER. "
                                   "Mode would be {} once re-enabled \u2014 send 'START {}' to {}.",
                                   mode, account, live::command_mailbox_address()),
                       json{{"alert_level", "important"}});
    } else {
      live::emit_event(config, clock, "startup_step",
                       fmt::format("Bot started \u2014 mode {}. {} Routine monitoring runs silently \u2014 you'll "
                                   "only be e-mailed when something needs your attention, plus the ~{} daily summary.",
                                   mode, context, options.daily_summary_time),
                       json{{"alert_level", "detail"}});
    }
  } catch (const std::exception& e) {
    say(status, fmt::format("V1.4 start announcement skipped ({}).", e.what()));
  } catch (...) {
    say(status, "V1.4 start announcement skipped (unknown failure).");
  }
}

live::Date _last_decided_trading_day(const EasternTime& now) {
  const auto local = now.get_local_time();
  const auto midnight = date::floor<date::days>(local);
  const live::Date today{midnight};
  if (live::is_trading_day(today)) {
    // The close comes from the calendar for that date, so a day with its own closing time is
    // judged by it. With a 16:00 close, 15:59 gives the trading day before and 16:00 gives today.
    // A trading day without a known close counts as not yet decided.
    const std::optional<live::TimeOfDay> close = live::market_close_time(today);
    if (close && local - midnight >= *close) return today;
  }
  return live::previous_trading_day(today);
}

std::vector<live::Date> _decision_log_dates(const live::V13Config& config) noexcept {
  std::set<live::Date> found;
  try {
    const fs::path& week = config.paths.week_dir;
    // Works on the path text alone. With week "w/A" and logs "w/A/logs" this gives "logs", which
    // is then appended to every folder beside A. An empty result or a leading ".." means the logs
    // do not lie under the week.
    const fs::path rel = config.paths.log_dir.lexically_relative(week);
    std::vector<fs::path> folders;
    if (rel.empty() || *rel.begin() == "..") {
      // A logs folder outside the week (--logs) has no place in the other weeks.
      folders.push_back(config.paths.log_dir);
    } else {
      for (const fs::directory_entry& e : fs::directory_iterator(week.parent_path()))
        if (e.is_directory()) folders.push_back(e.path() / rel);
    }
    const std::string_view prefix = live::ORDER_LOG_PREFIX;
    for (const fs::path& folder : folders) {
      // The error code form lets a week without a logs folder be skipped; the iterators here throw
      // instead, which ends the scan in the catch below.
      std::error_code ec;
      if (!fs::is_directory(folder, ec)) continue;
      for (const fs::directory_entry& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        // An accepted name is the prefix, ten date characters, an underscore and a tail ending in
        // ".json". Demanding more than prefix + 11 characters first keeps the index and the substr
        // below inside the name.
        if (name.size() <= prefix.size() + 11 || name.compare(0, prefix.size(), prefix) != 0) continue;
        if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
        if (name[prefix.size() + 10] != '_') continue;
        // Several logs of one day collapse into one entry, and the set's order puts the newest
        // date last, where the missed-day check takes it.
        if (const auto d = parse_iso_date(std::string_view(name).substr(prefix.size(), 10))) found.insert(*d);
      }
    }
  } catch (...) {
  }
  return {found.begin(), found.end()};
}

void _mark_decision_days_accounted(const Status& status, Clock& clock) noexcept {
  try {
    // Uses the same end day as the missed-day check, so a check made afterwards finds the days up
    // to here covered by the mark.
    raise_mark(iso_date(_last_decided_trading_day(to_eastern(clock.utc_now()))));
  } catch (const std::exception& e) {
    say(status, fmt::format("V1.4 could not mark the frozen days as accounted for ({}).", e.what()));
  } catch (...) {
    say(status, "V1.4 could not mark the frozen days as accounted for (unknown failure).");
  }
}

void _notify_missed_decision_days(const RunnerOptions& options, const Status& status, Clock& clock,
                                  const date::time_zone* local_zone) noexcept {
  try {
    // Returning here leaves the mark alone, so days passed without sending can still be reported
    // by a later start that does send.
    if (!options.send || _freeze_today(clock) == FreezeToday::full) return;
    const json facts = live::read_runtime();
    std::optional<live::Date> last = parse_iso_date(text_at(facts, live::LAST_DECISION_CYCLE_DATE));
    std::optional<live::V13Config> config;
    // The logs are searched only when the facts hold no valid date. The configuration built for
    // that is kept for the event further down.
    if (!last) {
      config = make_config(options);
      const std::vector<live::Date> logged = _decision_log_dates(*config);
      if (!logged.empty()) last = logged.back();
    }
    // With neither a stored date nor a log there is no day to count from, so a first run reports
    // nothing.
    if (!last) return;
    const live::Date end = _last_decided_trading_day(to_eastern(clock.utc_now()));
    const std::string through = text_at(facts, MISSED_DECISION_NOTIFIED_THROUGH);
    const std::string submitted = text_at(facts, live::LAST_DECISION_SUBMIT_DATE);
    std::vector<live::Date> not_run, interrupted;
    std::string last_new;
    std::size_t walked = 0;
    // Example: last 2026-07-06, mark 2026-07-07, end 2026-07-09, submit date 2026-07-08. The walk
    // passes over the 7th, puts the 8th under interrupted and the 9th under not run, and last_new
    // ends as the 9th. The scan limit counts every day walked, including those the mark covers.
    for (live::Date d = live::next_trading_day(*last);
         date::sys_days(d) <= date::sys_days(end) && walked < MISSED_DAY_SCAN_LIMIT; d = live::next_trading_day(d)) {
      ++walked;
      const std::string iso = iso_date(d);
      if (iso <= through) continue;
      last_new = iso;
      (iso == submitted ? interrupted : not_run).push_back(d);
    }
    if (last_new.empty()) return;

    std::vector<std::string> parts, short_lines;
    if (!not_run.empty()) {
      // Twelve missed days are shown as ten dates followed by " and 2 more"; the count in the
      // sentence remains twelve.
      const std::string more = not_run.size() > MISSED_DAY_LIST_MAX
                                   ? fmt::format(" and {} more", not_run.size() - MISSED_DAY_LIST_MAX)
                                   : std::string();
      const std::string named = join_days(not_run, MISSED_DAY_LIST_MAX);
      parts.push_back(fmt::format(
          "No decision cycle ran on {} trading day(s): {}{}. Usually the bot or this PC was off at 15:55 ET, or the "
          "bot ran without sending orders (a cycle that failed that day is listed too). On those days no new positions "
          "were opened and no decision exits were made; your stop orders at the broker stayed in place.",
          not_run.size(), named, more));
      short_lines.push_back("missed " + named + more);
    }
    if (!interrupted.empty()) {
      // At most one day can be here, since it must equal the single stored submit date, so no
      // limit is needed.
      const std::string named = join_days(interrupted, interrupted.size());
      parts.push_back(fmt::format(
          "The decision cycle of {} was INTERRUPTED after it had started sending orders (the bot or this PC stopped "
          "before the cycle finished). Orders may have been placed or filled, and a new position may not have its "
          "protective stop yet: CHECK YOUR POSITIONS AND STOP ORDERS IN TWS now. The bot verifies and repairs stops "
          "at its next pre-market routine.",
          named));
      short_lines.push_back("interrupted " + named);
    }
    const auto [local_time, zone_name] = local_decision_time(clock, local_zone);
    parts.push_back(fmt::format("The daily decision runs at 15:55-15:59 ET, which is {} on this PC's clock ({}): keep "
                                "this PC on and the bot running through it on every trading day.",
                                local_time, zone_name));
    std::string message;
    for (const std::string& p : parts) message += (message.empty() ? "" : " ") + p;
    std::string summary;
    for (const std::string& l : short_lines) summary += (summary.empty() ? "" : "; ") + l;
    say(status, "V1.4 DECISION DAYS NOT COMPLETED: " + summary + ".");

    if (!config) config = make_config(options);
    json missed = json::array(), cut = json::array();
    for (const live::Date& d : not_run) missed.push_back(iso_date(d));
    for (const live::Date& d : interrupted) cut.push_back(iso_date(d));
    // The day lists in the event are complete even where the text was shortened. When both kinds
    // occur, the interrupted subject wins, because that case asks the investor to check positions.
    live::emit_event(*config, clock, "risk_alert", message,
                     json{{"alert_level", "important"},
                          {"alert_subject", interrupted.empty() ? "Decision cycle missed" : "Decision cycle interrupted"},
                          {"missed_days", missed},
                          {"interrupted_days", cut}});
    // Raised last on purpose: an exception in any step before leaves the mark where it was, and
    // the next start reports the same days again.
    raise_mark(last_new);
  } catch (const std::exception& e) {
    say(status, fmt::format("V1.4 missed-day check skipped ({}).", e.what()));
  } catch (...) {
    say(status, "V1.4 missed-day check skipped (unknown failure).");
  }
}

}  // namespace orvik::app::runner

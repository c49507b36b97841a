#pragma once
// The texts and colours of the window's status views, worked out from what the runner left
// in the data folder: today's actions from the event logs, the Fundamentals tiles, the
// regime tile, the countdowns, the mode banner and chip, and the lines of the broker and
// data checks. None of these touches a widget or keeps state, so each can be tested alone.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvik_trader/clock.h"
#include "orvik_trader/live/v1_4/sessions/wakeup_plan.h"
#include "orvik_trader/json_io.h"
#include "orvik_trader/live/v1_4/state/records.h"

namespace orvik::app::window {

namespace fs = std::filesystem;

// Event types never listed as actions.
inline constexpr std::string_view _ACTION_SKIP_TYPES[] = {"decision", "heartbeat", "eth_monitor",   "wakeup_plan",
                                                          "code_version", "broker_status", "margin_status", "traffic_light"};
// Phrases that hide a start-up step or a reconcile event.
inline constexpr std::string_view _ACTION_DENY_STARTUP[] = {"early-close", "early close", "session started", "mode:",
                                                            "data availability"};
inline constexpr std::string_view _ACTION_TRIVIAL_RECONCILE[] = {"matches", "no difference", "in agreement",
                                                                 "no change", "no diff"};

// ---- event logs

// The event logs the views read: of every week folder's event log under `weeks`, the two
// most recently modified, plus `active_log` when it exists and is not among them.
std::vector<fs::path> event_log_files(const fs::path& weeks, const fs::path& active_log);
// The last `limit` events of those logs, oldest first by their timestamp text. A file that
// cannot be read and a line that is no JSON object are skipped.
std::vector<json> _latest_events(const fs::path& weeks, const fs::path& active_log, std::size_t limit = 30);

// (HH:MM, message) of today's events worth showing, the last 12.
std::vector<std::pair<std::string, std::string>> _actions_today(const std::vector<json>& events,
                                                                std::string_view today_iso);

// A text field of an event; "" when absent or not text.
std::string event_text(const json& event, std::string_view key);

// ---- times

// HH:MM moved earlier by `delta` (within one day).
std::string _shift(std::string_view hhmm, std::chrono::minutes delta);
// The date of the first 10 characters, or none.
std::optional<date::year_month_day> _parse_date(std::string_view text);
// Time to the next weekday at HH:MM (holidays not skipped); none for a time that cannot be read.
std::optional<std::string> _countdown_to(std::string_view hhmm, const EasternTime& now);
// "  (T-MM:SS)" while HH:MM today is still ahead, else "".
std::string t_minus_text(std::string_view hhmm, const EasternTime& now);
// When the plan's next step is due, from the NYSE calendar: its time today while that is
// still ahead (a step of a trading day is always later today), else the next trading day at
// that time; a step that waits for the next trading day (after the day is done, a holiday)
// always counts to that day, the Friday wait for the materials window to Saturday. None for
// a time that cannot be read. The Action Panel and the heartbeat both count to it.
std::optional<date::local_seconds> plan_due_at(const live::WakeupPlan& plan, const EasternTime& now);
// " at Mon Mar 2 09:30 ET (in 1h 05m 00s)" for the plan's next step, "" when it has no time.
std::string plan_due_text(const live::WakeupPlan& plan, const EasternTime& now);
// "Monday, March 02, 2026    03:55:00 PM ET"
std::string action_date_line(const EasternTime& now);
// "Mon Mar 2   15:55:07 ET"
std::string header_clock_text(const EasternTime& now);
// The heartbeat line: the ET time, the next step with its countdown when there is one,
// and whether the runner runs.
std::string heartbeat_line(const EasternTime& now, const std::string& next_action, const std::string& wait_until,
                           bool runner_alive);
// The same, counting to the plan's next step as plan_due_at finds it.
std::string heartbeat_line(const EasternTime& now, const std::optional<live::WakeupPlan>& plan, bool runner_alive);

// ---- Fundamentals

// The newest non-empty value of each account key (regime, available_funds,
// net_liquidation, excess_liquidity, excess_liquidity_ratio, el_mode, usd_to_cad) of the
// account_status and margin_status events, and `ts`, the newest such event's timestamp.
std::map<std::string, std::string> account_values(const std::vector<json>& events);
// Tile key to text: regime, regime_src, el_mode, available, netliq, excess, positions,
// updated. `values` as account_values gives them plus `regime_src`.
std::map<std::string, std::string> fundamentals_texts(const std::map<std::string, std::string>& values,
                                                      std::size_t open_count, std::int64_t max_open_positions);
// The colour of the el_mode or regime tile for its raw value.
std::string _colour_fund(std::string_view key, std::string_view value);

// (label, source text) of the regime tile: an account_status proxy newer than the official
// after-close file wins, else the official file, else the regime computed from the week's
// SPY and QQQ history, else ("", "—").
std::pair<std::string, std::string> _resolve_regime(const std::vector<json>& events, const live::V13Config& config,
                                                    const date::year_month_day& today);

// ---- the Controls panel's lines

struct StatusLine {
  std::string state;  // live, stale, closed, unknown, off
  std::string text;   // without the leading dot
  bool operator==(const StatusLine&) const = default;
};
// The market-data line for a last bar `lag_minutes` old.
StatusLine data_status_for_lag(double lag_minutes, bool paper_delayed_allowed);
std::string data_state_colour(std::string_view state);
std::string eth_state_colour(std::string_view state);
// The broker line and its colour.
std::pair<std::string, std::string> broker_line(bool ok, const std::string& host, int port);

// ---- mode banner and chip

struct BannerLook {
  std::string text, background, colour;
  bool operator==(const BannerLook&) const = default;
};
// `running_send`: the running child's send flag, none when no child runs or it is unknown.
// `live`: the settings name a live login; `orders_blocked`: that login's live trading is not
// allowed, so a sending bot transmits nothing.
BannerLook mode_banner_look(bool send_ticked, bool live, std::optional<bool> running_send,
                            bool orders_blocked = false);
struct ChipLook {
  std::string text, kind;
  bool operator==(const ChipLook&) const = default;
};
ChipLook mode_chip_look(bool send_ticked, bool live, std::optional<bool> running_send);

}  // namespace orvik::app::window

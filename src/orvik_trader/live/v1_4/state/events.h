#pragma once
// The engine's event log: every notable step is one JSON line appended to the week's
// gui_events.jsonl and handed to the alert dispatcher. Neither the log nor the dispatch
// ever stops the caller.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "orvik_trader/clock.h"
#include "orvik_trader/decimal.h"
#include "orvik_trader/json_io.h"
#include "orvik_trader/live/v1_4/state/records.h"

namespace orvik::live {

// Every event type the system records.
inline constexpr std::string_view EVENT_TYPES[] = {
    "account_status", "app_update",   "broker_status", "decision",     "eth_monitor",    "heartbeat",
    "maintenance",    "margin_caution", "margin_fallback", "margin_status", "partial_fill", "position_closed",
    "position_opened", "price_update", "reconcile",    "risk_alert",   "startup_step",   "stop_check",
    "traffic_light",  "user_watchlist", "wakeup_plan",  "weekly_build"};

// Where events go after the log: by default the operator services' dispatch_event (event
// type, message, a map of `timestamp` followed by the payload); tests put their own in.
// An empty dispatcher only logs.
using EventDispatcher =
    std::function<void(std::string_view event_type, std::string_view message, const json& payload)>;
void set_event_dispatcher(EventDispatcher dispatcher);
// Hands an event to the installed dispatcher; a failing dispatcher is ignored.
void dispatch_engine_event(std::string_view event_type, std::string_view message, const json& payload) noexcept;

// Payload values without a JSON form are written as their text.
inline json event_value(const Decimal& d) { return json(d.to_string()); }
inline json event_value(const std::filesystem::path& p) { return json(p.string()); }

// Appends {"timestamp", "event_type", "message", payload...} as one line (one write, the
// file is never read) and dispatches it. `payload` is an object or null. Never throws; a
// failed append is reported on standard error and the event is still dispatched.
void emit_event_to(const std::filesystem::path& log_path, Clock& clock, std::string_view event_type,
                   std::string_view message, const json& payload = nullptr) noexcept;
void emit_event(const V13Config& config, Clock& clock, std::string_view event_type, std::string_view message,
                const json& payload = nullptr) noexcept;

// An alert the investor must see: a "risk_alert" at level "important".
void emit_important_alert(const V13Config& config, Clock& clock, std::string_view message,
                          std::string_view subject = {}) noexcept;

// How a state-file reader raises an alert about what it found (set aside, reset).
using StateAlert = std::function<void(const std::string& message)>;
// The alert through the configuration's event log and the dispatcher.
StateAlert state_alert_for(const V13Config& config, Clock& clock);
// Without a configuration: the dispatcher alone (no log line).
void dispatch_important_alert(std::string_view message) noexcept;

}  // namespace orvik::live

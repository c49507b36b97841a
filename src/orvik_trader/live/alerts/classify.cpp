#include <array>

#include "orvik_trader/live/alerts/events.h"
#include "orvik_trader/live/alerts/text_util.h"
#include "orvik_trader/text.h"

namespace orvik::live {


namespace {

constexpr std::array<std::string_view, 6> kNeverEmail{
    "decision", "heartbeat", "app_update", "code_version", "price_update", "traffic_light"};
constexpr std::array<std::string_view, 2> kImportantTypes{"risk_alert", "partial_fill"};
constexpr std::array<std::string_view, 6> kSkipTypes{"stop_check",    "eth_monitor",
                                                     "wakeup_plan",   "startup_step",
                                                     "broker_status", "margin_status"};
constexpr std::array<std::string_view, 5> kDetailTypes{
    "reconcile", "user_watchlist", "position_closed", "position_opened", "decision_summary"};

constexpr std::array<std::string_view, 37> kHardImportant{
    "unprotected",          "no protective stop",      "without a stop",
    "missing stop",         "failed to place",         "could not place stop",
    "stop placement failed", "stop verify failed",     "stop not confirmed",
    "stop could not be confirmed", "order rejected",   "rejected by",
    "failed to submit",     "order failed",            "margin call",
    "el breach",            "excess liquidity breach", "exits_only",
    "exits only",           "hard_derisk",             "hard de-risk",
    "emergency de-risk",    "emergency derisk",        "orphan stop",
    "discrepancy",          "mismatch",                "connection lost",
    "broker connection lost", "unreachable",           "could not connect",
    "cannot connect",       "lost connection",         "bot crashed",
    "loop crashed",         "ibkr connection failed",  "connection failed during",
    "tws/ibkr connection lost"};

constexpr std::array<std::string_view, 11> kBenignDowngrade{
    "order window closed", "will retry",     "retrying",        "retry at the next",
    "retry next",          "still protect",  "remain protected", "auto-rebuild",
    "auto-rebuilding",     "no action needed", "verified at the broker"};

template <std::size_t N>
bool member(const std::array<std::string_view, N>& table, std::string_view value) {
  for (auto v : table) {
    if (v == value) return true;
  }
  return false;
}

template <std::size_t N>
bool any_phrase(const std::array<std::string_view, N>& table, std::string_view text) {
  for (auto phrase : table) {
    if (text.find(phrase) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> classify_event(std::string_view event_type, std::string_view message,
                                          const json& payload) {
  if (payload.is_object()) {
    auto it = payload.find("alert_level");
    if (it != payload.end() && !it->is_null()) {
      std::string forced =
          ascii_lower(trim(it->is_string() ? it->get<std::string>() : dump_json(*it, {.indent = -1})));
      if (forced == "important" || forced == "detail") return forced;
      if (forced == "skip") return std::nullopt;
    }
  }
  std::string type = ascii_lower(trim(event_type));
  std::string text = ascii_lower(message);
  if (member(kNeverEmail, type)) return std::nullopt;
  if (any_phrase(kHardImportant, text)) return "important";
  if (member(kImportantTypes, type)) {
    return any_phrase(kBenignDowngrade, text) ? "detail" : "important";
  }
  if (member(kDetailTypes, type)) return "detail";
  if (member(kSkipTypes, type)) return std::nullopt;
  return "detail";
}

}  // namespace orvik::live

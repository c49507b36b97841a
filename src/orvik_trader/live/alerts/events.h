#pragma once
// Whether an engine event is mailed and at which level, the alert's subject and bodies,
// the direct notification path, the alert error log and the alert-suppression switch.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "orvik_trader/json_io.h"

namespace orvik::live {

// "important", "detail", or none (not mailed). `payload` may be null.
std::optional<std::string> classify_event(std::string_view event_type, std::string_view message,
                                          const json& payload = nullptr);

// Classifies the event and queues its mail. `payload` holds `timestamp` and the event's own
// fields; it is not changed. Never throws.
bool dispatch_event(std::string_view event_type, std::string_view message,
                    const json& payload = nullptr);

struct NotificationOptions {
  std::optional<std::string> account;         // empty or none: the configured account
  std::string fallback_email;                 // recipient when no alert address is saved
  bool important = true;
  std::string event_type = "risk_alert";
  std::optional<std::string> subject_content;  // replaces the message as subject content
};
// The direct path: bypasses classification and the investor's level. Never throws.
bool send_notification(std::string_view message, const NotificationOptions& options = {});

std::string format_subject(std::string_view level, std::string_view account,
                           std::string_view content);
std::string _truncate(std::string_view text, std::size_t limit = 160);
std::string format_body_html(std::string_view level, std::string_view account,
                             std::string_view event_type, std::string_view message,
                             const json& payload, std::string_view timestamp);
// The plain-text body of an alert of this level.
std::string format_body_text(std::string_view level, std::string_view message);

// Appends one line to the alert error log. Never throws.
void _log_error(std::string_view message);

// Alert e-mail is suppressed for this process (BOT_DISABLE_ALERT_EMAIL=1, or a program
// whose file name begins with "test_").
bool _running_under_test();
std::string _suppression_reason();
// Tests of the sending path set this to run senders inside a test program.
void _override_running_under_test(std::optional<bool> value);

// Asks the broker gateway whether the start-up grace is active (connection failures are
// then held back). The broker layer hands it; without one there is no grace.
void set_startup_grace_probe(std::function<bool()> probe);
// What the programs install at their start: the gateway's own grace, counted from now (the
// process's start) until TWS first answers.
void use_gateway_startup_grace();

// One address without CR, LF, comma, blanks or angle brackets, with one "@" between a
// non-empty local part and domain.
bool is_single_address(std::string_view address);

}  // namespace orvik::live

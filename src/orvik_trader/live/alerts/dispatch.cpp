#include <array>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

#include "orvik_trader/broker/ibkr.h"
#include "orvik_trader/env.h"
#include "orvik_trader/error.h"
#include "orvik_trader/live/alerts/events.h"
#include "orvik_trader/live/alerts/senders.h"
#include "orvik_trader/live/alerts/settings.h"
#include "orvik_trader/live/alerts/text_util.h"
#include "orvik_trader/text.h"
#include "orvik_trader/live/service_clock.h"
#include "orvik_trader/paths.h"
#include "orvik_trader/platform/platform.h"

namespace orvik::live {

using alerts_text::one_line;

namespace {

constexpr std::array<std::string_view, 6> kConnectionFailurePhrases{
    "ibkr connection failed",
    "connection lost",
    "could not reach tws",
    "did not answer the api handshake",
    "closed the api connection",
    "did not finish starting the api session"};

struct Hooks {
  std::mutex mutex;
  std::function<bool()> grace_probe;
  std::optional<bool> under_test_override;
};
Hooks& hooks() {
  static auto* h = new Hooks;
  return *h;
}

bool startup_grace_active() {
  std::function<bool()> probe;
  {
    auto& h = hooks();
    std::lock_guard lock(h.mutex);
    probe = h.grace_probe;
  }
  if (!probe) return false;
  try {
    return probe();
  } catch (...) {
    return false;
  }
}

bool is_true(const json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get<std::string>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return false;
}

// Takes a key out of the object; null when absent.
json take(json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return nullptr;
  json value = *it;
  object.erase(it);
  return value;
}

std::string failure_text(const std::exception& e) { return error_kind(e) + ": " + one_line(e.what()); }

}  // namespace

void set_startup_grace_probe(std::function<bool()> probe) {
  auto& h = hooks();
  std::lock_guard lock(h.mutex);
  h.grace_probe = std::move(probe);
}

void use_gateway_startup_grace() {
  (void)broker::process_started_mono();
  set_startup_grace_probe([] { return broker::tws_startup_grace_active(); });
}

void _override_running_under_test(std::optional<bool> value) {
  auto& h = hooks();
  std::lock_guard lock(h.mutex);
  h.under_test_override = value;
}

std::string _suppression_reason() {
  if (env_get("BOT_DISABLE_ALERT_EMAIL").value_or("") == "1") return "BOT_DISABLE_ALERT_EMAIL=1";
  std::string name;
  try {
    name = platform::own_executable().filename().string();
  } catch (...) {
  }
  return "argv0='" + name + "'";
}

bool _running_under_test() {
  {
    auto& h = hooks();
    std::lock_guard lock(h.mutex);
    if (h.under_test_override) return *h.under_test_override;
  }
  if (env_get("BOT_DISABLE_ALERT_EMAIL").value_or("") == "1") return true;
  try {
    return ascii_lower(platform::own_executable().filename().string()).rfind("test_", 0) == 0;
  } catch (...) {
    return false;
  }
}

bool is_single_address(std::string_view address) {
  if (address.empty() || address.size() > 320) return false;
  std::size_t at = std::string_view::npos;
  for (std::size_t i = 0; i < address.size(); ++i) {
    auto c = static_cast<unsigned char>(address[i]);
    if (c <= 0x20 || c == 0x7F || c == ',' || c == ';' || c == '<' || c == '>' || c == '"' ||
        c == '(' || c == ')' || c == '\\') {
      return false;
    }
    if (c == '@') {
      if (at != std::string_view::npos) return false;
      at = i;
    }
  }
  return at != std::string_view::npos && at > 0 && at + 1 < address.size();
}

void _log_error(std::string_view message) {
  try {
    ensure_dirs();
    fs::path path = alert_errors_log();
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    // One write per line with O_APPEND: lines of concurrent writers never interleave.
    std::string line = et_now_iso() + "  " + std::string(message) + "\n";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t n = ::write(fd, line.data(), line.size());
    (void)n;
    ::close(fd);
  } catch (...) {
  }
}

bool dispatch_event(std::string_view event_type, std::string_view message, const json& payload) {
  try {
    json fields = payload.is_object() ? payload : json::object();
    auto level = classify_event(event_type, message, fields);
    if (!level) return false;
    std::string text = ascii_lower(message);
    for (auto phrase : kConnectionFailurePhrases) {
      if (text.find(phrase) != std::string::npos) {
        if (startup_grace_active()) return false;
        break;
      }
    }
    // A damaged settings file is not the investor's "off": its alerts are lost, and they must know.
    (void)warn_if_alert_settings_damaged();
    AlertConfig cfg = load_alert_config();
    if (!cfg.enabled()) return false;
    json always = take(fields, "alert_always");
    if (cfg.level == LEVEL_IMPORTANT && *level != "important" && !is_true(always)) return false;
    if (!is_single_address(cfg.email) || (!cfg.self_copy.empty() && !is_single_address(cfg.self_copy))) {
      _log_error("dispatch failed: InvalidAddress: the alert address or the self copy is not one e-mail address");
      return false;
    }
    json stamp = take(fields, "timestamp");
    std::string timestamp = stamp.is_string() ? stamp.get<std::string>() : std::string();
    if (timestamp.empty()) timestamp = et_now_iso_seconds();
    json subject_field = take(fields, "alert_subject");
    std::string content =
        subject_field.is_string() ? trim(subject_field.get<std::string>()) : std::string();
    if (content.empty()) content = std::string(message);
    std::string subject = format_subject(*level, cfg.account, content);
    std::string html = format_body_html(*level, cfg.account, event_type, message, fields, timestamp);
    std::string body = format_body_text(*level, message);
    _send_async(cfg, subject, html, body);
    return true;
  } catch (const std::exception& e) {
    _log_error("dispatch failed: " + failure_text(e));
  } catch (...) {
    _log_error("dispatch failed: UnknownError: a non-standard failure");
  }
  return false;
}

bool send_notification(std::string_view message, const NotificationOptions& options) {
  try {
    AlertConfig cfg = load_alert_config();
    if (!cfg.transport_ready()) return false;
    std::string recipient = trim(cfg.email);
    if (recipient.empty()) recipient = trim(options.fallback_email);
    if (recipient.empty() && cfg.self_copy.empty()) return false;
    if ((!recipient.empty() && !is_single_address(recipient)) ||
        (!cfg.self_copy.empty() && !is_single_address(cfg.self_copy))) {
      _log_error("notification failed: InvalidAddress: the recipient or the self copy is not one e-mail address");
      return false;
    }
    cfg.email = recipient;
    std::string account = options.account ? trim(*options.account) : std::string();
    if (!account.empty()) cfg.account = account;
    std::string level = options.important ? "important" : "detail";
    std::string timestamp = et_now_iso_seconds();
    std::string content = options.subject_content && !options.subject_content->empty()
                              ? *options.subject_content
                              : std::string(message);
    std::string subject = format_subject(level, cfg.account, content);
    std::string html =
        format_body_html(level, cfg.account, options.event_type, message, json::object(), timestamp);
    std::string body = format_body_text(level, message);
    _send_async(cfg, subject, html, body);
    return true;
  } catch (const std::exception& e) {
    _log_error("notification failed: " + failure_text(e));
  } catch (...) {
    _log_error("notification failed: UnknownError: a non-standard failure");
  }
  return false;
}

}  // namespace orvik::live

#pragma once
// One background sender per queued mail with a fixed retry schedule; the outcome of each
// message in the runtime facts; a bounded wait for pending sends when the process ends;
// the test e-mail and the health line of the window's alert panel.
//
// Sender threads are joinable and stay in a registry that is never destroyed. At exit the
// drain gives them up to 45 s; a sender still inside its network call after that is marked
// abandoned and touches nothing of the process again.
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "orvik_trader/live/alerts/settings.h"

namespace orvik::live {

inline constexpr std::array<double, 3> SEND_RETRY_DELAYS_S{30.0, 120.0, 300.0};
inline constexpr double EXIT_FLUSH_TIMEOUT_S = 45.0;

// One queued message as the registry sees it.
class Sender {
 public:
  virtual ~Sender() = default;
  virtual bool started() const = 0;
  virtual bool finished() const = 0;
  // True once an attempt handed the mail over; the last failure's text otherwise.
  virtual bool delivered() const = 0;
  virtual std::string failure() const = 0;
  // True when the settings of this run hold every alert mail back (the test guard): no
  // mail was wanted, so none is owed.
  virtual bool held_back() const = 0;
};
using SenderHandle = std::shared_ptr<const Sender>;

// Waits on the service clock until the sender ended (its retries included) or the deadline
// passed; true when it ended. A mail held back by the test guard never starts: no wait.
bool wait_sender(const SenderHandle& sender, double timeout_s);
// The longest a sender takes: every retry delay plus a network time-out per attempt.
inline constexpr double SENDER_WAIT_S = 900.0;

SenderHandle _send_async(const AlertConfig& cfg, std::string_view subject,
                         std::string_view html_body, std::string_view text_body);

// Waits for the live senders within one deadline; returns how many are still sending.
std::size_t flush_pending(double timeout_s = 45.0);

// The exit drain (runs once; registered with the process's exit when the first mail is
// queued). Programs call it from main before returning, so it runs while every part of the
// process is still alive.
void flush_pending_at_exit() noexcept;

// Outcome of one message in the runtime facts. Never throws.
void _record_send_result(bool ok, std::string_view error = "");

std::pair<bool, std::string> email_health();
std::pair<bool, std::string> send_test_email();

// What sends one attempt (send_email by default); tests hand a stand-in. nullptr restores it.
using MailSendFn = std::function<void(const AlertConfig& cfg, const std::string& subject,
                                      const std::string& html, const std::string& text,
                                      const std::string& idem_key, bool preminimalized)>;
void set_mail_send_function(MailSendFn fn);

// Tests: whether the exit drain ran, and a way to start over after it.
bool sending_stopped_for_exit();
void _reset_after_exit_for_tests();

}  // namespace orvik::live

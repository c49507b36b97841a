/*
 * Sends alert e-mails on background threads, so the caller gets a handle back at once, and keeps
 * the result of the last send in the runtime facts. A mail passes from _send_async to its own
 * thread, which tries up to four times, records the outcome and marks itself finished. The
 * registry's one lock guards the list of senders and their exit flags, and its condition variable
 * wakes whoever waits for a sender. Ended threads are joined lazily, at the next send, flush or
 * exit drain. At process exit the drain stops new sends and retries, waits a bounded time and then
 * cuts off what is left.
 */
#include "orvik_trader/live/alerts/senders.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "orvik_trader/env.h"
#include "orvik_trader/error.h"
#include "orvik_trader/files.h"
#include "orvik_trader/live/alerts/events.h"
#include "orvik_trader/live/alerts/mail.h"
#include "orvik_trader/live/alerts/text_util.h"
#include "orvik_trader/live/service_clock.h"
#include "orvik_trader/live/thread_guard.h"
#include "orvik_trader/paths.h"
#include "orvik_trader/text.h"

namespace orvik::live {

using alerts_text::one_line;

namespace {

// The handle a caller keeps, and the registry's own record of one sending thread. The atomics let
// a caller poll progress without the registry's lock; the failure text is a string, so it has a
// small mutex of its own.
class SenderState final : public Sender {
 public:
  bool started() const override { return started_.load(); }
  bool finished() const override { return finished_.load(); }
  bool delivered() const override { return delivered_.load(); }
  bool held_back() const override { return held_back_; }
  std::string failure() const override {
    std::lock_guard lock(failure_lock_);
    return failure_;
  }
  void set_failure(std::string text) {
    std::lock_guard lock(failure_lock_);
    failure_ = std::move(text);
  }

  std::atomic<bool> started_{false};
  // Set under the registry's lock as the thread's last use of that lock. Whoever holds the lock
  // and sees it true can therefore join the thread without a deadlock.
  std::atomic<bool> finished_{false};
  std::atomic<bool> delivered_{false};
  bool held_back_ = false;  // set before the handle is shared
  mutable std::mutex failure_lock_;
  std::string failure_;
  // Guarded by the registry's lock.
  bool waited_on = false;
  // Once true, bookkeep refuses to run anything more for this sender, and its retry loop ends
  // there.
  bool abandoned = false;
  bool bookkeeping = false;
  std::thread thread;
};

// Never destroyed: a sender cut off by the exit drain still owns its entry here, and the
// drain itself may run from the process's exit handlers.
struct Registry {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::shared_ptr<SenderState>> senders;
  // Ends the pause between attempts and forbids further ones. The neighbouring exit_drained
  // refuses new sends and makes the drain run once.
  std::atomic<bool> exiting{false};
  std::atomic<bool> exit_drained{false};
  bool suppression_logged = false;
  bool exit_hook_registered = false;
  MailSendFn send_fn;
};

// Allocated on first use and deliberately not freed. Destroying the list with a thread still
// running would destroy a joinable std::thread, which ends the process through std::terminate.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

// Joins and drops the senders that ended. Caller holds the lock.
void drop_finished_locked(Registry& r) {
  auto it = std::remove_if(r.senders.begin(), r.senders.end(), [](const auto& s) {
    if (!s->finished()) return false;
    if (s->thread.joinable()) s->thread.join();
    return true;
  });
  r.senders.erase(it, r.senders.end());
}

// Runs fn unless the exit drain gave up on this sender; the drain waits for a sender that
// is inside such a step.
template <typename Fn>
bool bookkeep(SenderState& s, Fn&& fn) {
  // The abandoned check and the bookkeeping mark share one locked section, so the drain sees
  // either a sender it can still stop or one it has to wait for. The step itself runs without the
  // lock, since it may write files or logs. An exception from it is swallowed so that the mark is
  // cleared and the drain does not wait in vain.
  auto& r = registry();
  {
    std::lock_guard lock(r.lock);
    if (s.abandoned) return false;
    s.bookkeeping = true;
  }
  try {
    fn();
  } catch (...) {
  }
  {
    std::lock_guard lock(r.lock);
    s.bookkeeping = false;
  }
  r.changed.notify_all();
  return true;
}

// Clocks keep microseconds: a rest below that is no time left (and sleeping it would not
// move a simulated clock).
constexpr double kClockResolutionS = 1e-6;

// Waits `seconds` on the service clock; true when the process began to exit meanwhile.
bool wait_or_exit(double seconds) {
  auto& r = registry();
  Clock& clock = service_clock();
  double deadline = clock.monotonic() + seconds;
  while (!r.exiting.load()) {
    double left = deadline - clock.monotonic();
    if (left < kClockResolutionS) return false;
    // Sleeping in slices of at most 0.2 s lets an exit be noticed soon: a wait of 0.5 s becomes
    // 0.2, 0.2 and 0.1, with the exit flag read before each slice.
    clock.sleep(Seconds(std::min(left, 0.2)));
  }
  return true;
}

// Waits until the sender ends or the deadline (service clock) passes. The short real wait
// lets a sender end before a simulated clock races past the deadline.
bool wait_finished(const SenderState& s, double deadline) {
  // The caller must not hold the registry's lock, which is taken here for the short wait. A
  // deadline already reached still gives the sender one real wait of up to 2 ms before false is
  // returned.
  auto& r = registry();
  Clock& clock = service_clock();
  while (!s.finished()) {
    {
      std::unique_lock lock(r.lock);
      r.changed.wait_for(lock, std::chrono::milliseconds(2), [&] { return s.finished(); });
    }
    if (s.finished()) break;
    double left = deadline - clock.monotonic();
    if (left < kClockResolutionS) return false;
    clock.sleep(Seconds(std::min(left, 0.05)));
  }
  return true;
}

void default_send(const AlertConfig& cfg, const std::string& subject, const std::string& html,
                  const std::string& text, const std::string& key, bool preminimalized) {
  send_email(cfg, subject, html, text, "alert", key, preminimalized);
}

void sender_body(SenderState& self, const AlertConfig& cfg, const std::string& subject,
                 const std::string& html, const std::string& text, const std::string& key,
                 bool preminimalized) {
  auto& r = registry();
  MailSendFn send;
  {
    // The function is copied once per mail, so a replacement set during the retries takes effect
    // for later mails and not for this one.
    std::lock_guard lock(r.lock);
    send = r.send_fn;
  }
  if (!send) send = default_send;
  // Attempts 2, 3 and 4 first wait for delays 0, 1 and 2 of SEND_RETRY_DELAYS_S, hence the index
  // attempt - 2. An exit during such a wait ends the mail as failed and replaces the earlier error
  // text.
  for (int attempt = 1; attempt <= 4; ++attempt) {
    // The first attempt always goes: a mail queued just before the exit gets the exit wait.
    if (attempt > 1 && (r.exiting.load() || wait_or_exit(SEND_RETRY_DELAYS_S[attempt - 2]))) {
      self.set_failure("not retried: process exiting");
      bookkeep(self, [&] {
        _log_error("send not retried: process exiting | subject=" + python_repr(subject));
        _record_send_result(false, "not retried: process exiting");
      });
      return;
    }
    std::string error;
    std::string kind;
    try {
      send(cfg, subject, html, text, key, preminimalized);
    } catch (const std::exception& e) {
      kind = error_kind(e);
      error = kind + ": " + one_line(e.what());
    } catch (...) {
      kind = "UnknownError";
      error = "UnknownError: a non-standard failure";
    }
    // An empty kind is the mark of success, which is why both handlers above fill it in. The
    // delivered flag is set outside bookkeep, so the handle tells the truth even when the drain
    // has already given up on this sender.
    if (kind.empty()) {
      self.delivered_ = true;
      bookkeep(self, [&] { _record_send_result(true); });
      return;
    }
    self.set_failure(error);
    // Each failed attempt is logged, but a result is recorded just for the one that ends the mail.
    // Four failures of one mail therefore raise the count of consecutive failures by 1, not by 4.
    bool last = is_terminal_send_failure(kind) || attempt == 4;
    bool alive = bookkeep(self, [&] {
      _log_error(fmt::format("send failed (attempt {}): {} | subject={}", attempt, error, python_repr(subject)));
      if (last) _record_send_result(false, error);
    });
    if (!alive || last) return;
  }
}

// Makes the statics the drain uses before it is registered, so they outlive it.
void register_exit_hook_locked(Registry& r) {
  if (r.exit_hook_registered) return;
  r.exit_hook_registered = true;
  (void)service_clock().monotonic();
  (void)real_clock().monotonic();
  (void)et_stamp();
  (void)env_get("ORVIK_TRADER_DATA");
  std::atexit([] { flush_pending_at_exit(); });
}

}  // namespace

// An empty function brings back default_send, as the sender tests for it before its first attempt.
void set_mail_send_function(MailSendFn fn) {
  auto& r = registry();
  std::lock_guard lock(r.lock);
  r.send_fn = std::move(fn);
}

// Success clears the error and sets the failure count to 0; a failure adds one, so 2 becomes 3. A
// count that is missing or not an integer is taken as 0.
void _record_send_result(bool ok, std::string_view error) {
  std::string err = ok ? std::string() : alerts_text::utf8_prefix(error, 300);
  std::string at = et_stamp();
  _update_runtime([&](json& facts) {
    long long failures = 0;
    auto it = facts.find("consecutive_send_failures");
    if (it != facts.end() && it->is_number_integer()) failures = it->get<long long>();
    facts["last_send_ok"] = ok;
    facts["last_send_at"] = at;
    facts["last_send_error"] = err;
    facts["consecutive_send_failures"] = ok ? 0 : failures + 1;
  });
}

SenderHandle _send_async(const AlertConfig& cfg, std::string_view subject,
                         std::string_view html_body, std::string_view text_body) {
  auto& r = registry();
  auto state = std::make_shared<SenderState>();
  std::string subj(subject), html(html_body), text(text_body);
  bool preminimalized = false;
  if (email_detail_mode() != "full") {
    MailContent notice = _minimalize(subject, html_body, text_body);
    subj = notice.subject;
    html = notice.html;
    text = notice.text;
    preminimalized = true;
  }
  // Made once here, outside the retry loop, so that all attempts of one mail carry the same key.
  std::string key = random_hex8() + random_hex8() + random_hex8() + random_hex8();

  if (_running_under_test()) {
    // A mail held back by the test guard gets a handle that was never started, so wait_sender
    // returns at once for it. The notice is logged for the first such mail and not repeated.
    state->held_back_ = true;
    bool first = false;
    {
      std::lock_guard lock(r.lock);
      first = !r.suppression_logged;
      r.suppression_logged = true;
    }
    if (first) {
      _log_error("ALERT E-MAILS SUPPRESSED this run (test-guard: " + _suppression_reason() +
                 ") \u2014 no alert will be sent. If this is a live launch, unset BOT_DISABLE_ALERT_EMAIL.");
    }
    return state;
  }
  if (r.exit_drained.load()) {
    _log_error("send not started: process exiting | subject=" + python_repr(subj));
    return state;
  }

  // Held until the sender is in the list. The new thread needs this lock before it can send or
  // mark itself finished, so it cannot end unseen by a flush or the drain.
  std::lock_guard lock(r.lock);
  register_exit_hook_locked(r);
  drop_finished_locked(r);
  // A plain pointer is enough: the registry's entry keeps the state alive until the thread has
  // been joined. The texts and settings are captured by value because the caller's may be gone
  // before the thread reads them.
  SenderState* self = state.get();
  state->started_ = true;
  state->thread = std::thread([self, cfg, subj, html, text, key, preminimalized] {
    name_this_thread("alert-email");
    run_guarded("alert-email", [&] { sender_body(*self, cfg, subj, html, text, key, preminimalized); });
    auto& reg = registry();
    {
      std::lock_guard done_lock(reg.lock);
      self->finished_ = true;
    }
    reg.changed.notify_all();
  });
  r.senders.push_back(state);
  return state;
}

// True means that nothing is left to wait for, not that the mail was delivered: a null handle and
// one that was never started give true as well. A negative timeout counts as 0.
bool wait_sender(const SenderHandle& sender, double timeout_s) {
  if (!sender || !sender->started()) return true;
  const auto* state = dynamic_cast<const SenderState*>(sender.get());
  if (!state) return sender->finished();
  try {
    return wait_finished(*state, service_clock().monotonic() + std::max(0.0, timeout_s));
  } catch (...) {
    return sender->finished();
  }
}

std::size_t flush_pending(double timeout_s) {
  try {
    auto& r = registry();
    // One deadline serves all senders: with 10 s and three slow mails the whole flush takes about
    // 10 s, not 30. Once it passes for one sender the loop stops, as no time is left for the
    // others.
    double deadline = service_clock().monotonic() + std::max(0.0, timeout_s);
    std::vector<std::shared_ptr<SenderState>> live;
    {
      std::lock_guard lock(r.lock);
      for (const auto& s : r.senders) {
        if (!s->finished()) live.push_back(s);
      }
    }
    for (const auto& s : live) {
      if (!wait_finished(*s, deadline)) break;
    }
    std::lock_guard lock(r.lock);
    drop_finished_locked(r);
    // Only a flush that gave the senders time spares them the exit wait; a count with no
    // time (flush_pending(0)) must not make the exit give up on them.
    if (timeout_s > 0) {
      for (const auto& s : r.senders) s->waited_on = true;
    }
    // Counts the senders still running, including those started while the flush was waiting. A
    // failure inside the flush also gives 0.
    return r.senders.size();
  } catch (...) {
    return 0;
  }
}

void flush_pending_at_exit() noexcept {
  auto& r = registry();
  // The drain runs once, whether called directly or by the exit hook; later calls return here.
  // From this moment _send_async starts no new mail.
  if (r.exit_drained.exchange(true)) return;
  r.exiting = true;
  try {
    double deadline = service_clock().monotonic() + EXIT_FLUSH_TIMEOUT_S;
    std::vector<std::shared_ptr<SenderState>> fresh, waited;
    {
      std::lock_guard lock(r.lock);
      for (const auto& s : r.senders) {
        if (s->finished()) continue;
        (s->waited_on ? waited : fresh).push_back(s);
      }
    }
    for (const auto& s : fresh) {
      if (!wait_finished(*s, deadline)) break;
    }
    std::size_t left = 0;
    // Senders that an earlier flush already waited for get no further wait but are still counted:
    // one unfinished fresh sender and one unfinished waited one give 2. However many are left, one
    // failure is recorded.
    for (const auto& s : fresh) left += s->finished() ? 0 : 1;
    for (const auto& s : waited) left += s->finished() ? 0 : 1;
    if (left > 0) {
      _log_error(fmt::format(
          "{} alert e-mail(s) were still sending when the process exited (exit wait {:.0f} s); "
          "they may not have been delivered.",
          left, EXIT_FLUSH_TIMEOUT_S));
      _record_send_result(false, "process exited while the e-mail was still sending");
    }
  } catch (...) {
    try {
      std::size_t count = 0;
      {
        std::lock_guard lock(r.lock);
        for (const auto& s : r.senders) count += s->finished() ? 0 : 1;
      }
      if (count > 0) {
        _log_error(fmt::format("exit wait interrupted; {} alert e-mail(s) may not have been delivered.", count));
      }
    } catch (...) {
    }
  }
  // Senders still in their network call are cut off: they must not log or record once the
  // process has begun tearing down. One already in such a step is let finish it.
  try {
    std::unique_lock lock(r.lock);
    for (const auto& s : r.senders) {
      // Set under the lock that bookkeep takes, so no new log or record step can start after this
      // loop. The wait below is for steps already begun, and for at most 5 s.
      if (!s->finished()) s->abandoned = true;
    }
    r.changed.wait_for(lock, std::chrono::seconds(5), [&] {
      return std::none_of(r.senders.begin(), r.senders.end(),
                          [](const auto& s) { return s->bookkeeping; });
    });
    drop_finished_locked(r);
  } catch (...) {
  }
}

// True from the start of the drain, not from its end.
bool sending_stopped_for_exit() { return registry().exit_drained.load(); }

// The exit hook stays registered, so a later send does not add a second one. Senders still running
// stay in the list, and the send function is kept.
void _reset_after_exit_for_tests() {
  auto& r = registry();
  std::lock_guard lock(r.lock);
  drop_finished_locked(r);
  r.exiting = false;
  r.exit_drained = false;
  r.suppression_logged = false;
}

// The checks go from the most basic to the latest result: transport, last send failed, nothing
// sent yet, fine. A missing or non-boolean last_send_ok does not count as a failure, and an
// exception gives the unknown status.
std::pair<bool, std::string> email_health() {
  try {
    AlertConfig cfg = load_alert_config();
    if (!cfg.transport_ready()) {
      return {false,
              "E-mail alerts are NOT configured: no mail transport (neither the service mail relay "
              "nor SMTP settings) \u2014 you will receive NO e-mails from the bot."};
    }
    json facts = read_runtime();
    auto text_of = [&](const char* key) -> std::optional<std::string> {
      auto it = facts.find(key);
      if (it == facts.end() || it->is_null()) return std::nullopt;
      return it->is_string() ? it->get<std::string>() : dump_json(*it, {.indent = -1});
    };
    auto ok = facts.find("last_send_ok");
    if (ok != facts.end() && ok->is_boolean() && !ok->get<bool>()) {
      return {false, "E-mail alerts are NOT working \u2014 the last send failed at " +
                         text_of("last_send_at").value_or("?") + " (" +
                         text_of("last_send_error").value_or("") +
                         "). Use 'Send Test Email' to re-check."};
    }
    auto at = text_of("last_send_at");
    if (!at) {
      return {true,
              "E-mail alerts configured (no e-mail sent yet \u2014 use 'Send Test Email' to confirm)."};
    }
    return {true, "E-mail alerts OK (last sent " + *at + ")."};
  } catch (...) {
    return {false, "E-mail alert status unknown."};
  }
}

// Sends on the caller's thread with a single attempt, so the caller gets the outcome directly. The
// result goes into the same facts as an alert's, so a successful test clears the failure that
// email_health reports.
std::pair<bool, std::string> send_test_email() {
  AlertConfig cfg = load_alert_config();
  if (cfg.email.empty()) {
    return {false, "No recipient e-mail saved yet \u2014 enter your e-mail and Save first."};
  }
  if (!cfg.transport_ready()) {
    // The window offers no field for either, so the text says where each one is set.
    return {false,
            "No e-mail transport: this installation is not signed in to the service mail relay "
            "(ORVIK_ACTIVATION_ID and ORVIK_SESSION_TOKEN, set by the installer) and has no SMTP "
            "settings. For SMTP add SMTP_HOST, SMTP_USER and SMTP_PASSWORD (and SMTP_PORT when it "
            "is not 587) to the settings file " + env_file().string() + ", then send the test again."};
  }
  // Shows at most the last four characters: 12345678 becomes ...5678, while a shorter account such
  // as 123 is shown whole.
  std::string masked = cfg.account.size() >= 4 ? "..." + cfg.account.substr(cfg.account.size() - 4)
                       : !cfg.account.empty() ? cfg.account
                                              : std::string("unconfigured");
  std::string subject =
      format_subject("detail", masked, "Email alerts are configured correctly (test message)");
  json payload = json::object();
  payload["recipient"] = cfg.email;
  payload["level"] = cfg.level;
  std::string html = format_body_html(
      "detail", masked, "startup_step",
      "This is a test alert from your Orvik Trader bot. If you can read it, e-mail alerts are working.",
      payload, et_now_iso_seconds());
  std::string text = "Test alert from Orvik Trader. E-mail alerts are working.";
  try {
    send_email(cfg, subject, html, text, "test");
  } catch (const std::exception& e) {
    std::string error = error_kind(e) + ": " + one_line(e.what());
    _log_error("test send failed: " + error);
    _record_send_result(false, error);
    return {false, "Send failed: " + error};
  }
  _record_send_result(true);
  return {true, "Test e-mail sent to " + cfg.email + "."};
}

}  // namespace orvik::live

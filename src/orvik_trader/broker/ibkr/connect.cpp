// Opening a session and the checks that decide whether it may be used.
#include <cmath>
#include <mutex>

#include "orvik_trader/broker/ibkr/internal.h"
#include "orvik_trader/env.h"
#include "orvik_trader/float_text.h"
#include "orvik_trader/live_acknowledgment.h"
#include "orvik_trader/symbols.h"
#include "orvik_trader/text.h"

namespace orvik::broker {

// ---- process-wide stamps ----

namespace {

// An account id as messages show it: its last four characters ("...4567"), as elsewhere on
// the console and in support files.
std::string shown_account(std::string_view account) { return "..." + account_last4(account); }

struct Stamps {
  std::mutex mutex;
  std::optional<double> tws_answer, successful_connect, connect_failure;
};

Stamps& stamps() {
  static Stamps s;
  return s;
}

void stamp(std::optional<double> Stamps::*which, double at) {
  auto& s = stamps();
  std::lock_guard lock(s.mutex);
  s.*which = at;
}

std::optional<double> read_stamp(std::optional<double> Stamps::*which) {
  auto& s = stamps();
  std::lock_guard lock(s.mutex);
  return s.*which;
}

bool is_loopback_host(const std::string& host) {
  std::string h = ascii_lower(trim(host));
  return h == "localhost" || h == "::1" || h == "[::1]" || h.rfind("127.", 0) == 0;
}

}  // namespace

double process_started_mono() {
  static const double started = real_clock().monotonic();
  return started;
}

std::optional<double> last_tws_answer() { return read_stamp(&Stamps::tws_answer); }
std::optional<double> last_successful_connect() { return read_stamp(&Stamps::successful_connect); }
std::optional<double> last_connect_failure() { return read_stamp(&Stamps::connect_failure); }
bool has_connected() { return last_tws_answer() || last_successful_connect(); }

double tws_startup_grace_seconds() {
  auto raw = env_get_trimmed("TWS_STARTUP_GRACE_SECONDS");
  if (!raw) return DEFAULT_TWS_STARTUP_GRACE_SECONDS;
  auto v = parse_float(*raw);
  if (!v || std::isnan(*v)) return DEFAULT_TWS_STARTUP_GRACE_SECONDS;
  return *v < 0 ? 0.0 : *v;
}

bool tws_startup_grace_active(std::optional<double> now_mono) {
  if (has_connected()) return false;
  double now = now_mono ? *now_mono : real_clock().monotonic();
  // Compared as instants: a difference of two large monotonic readings can round below
  // the grace even when exactly the grace has passed.
  return now < process_started_mono() + tws_startup_grace_seconds();
}

void reset_connect_stamps_for_tests() {
  auto& s = stamps();
  std::lock_guard lock(s.mutex);
  s.tws_answer.reset();
  s.successful_connect.reset();
  s.connect_failure.reset();
}

std::optional<ErrorRow> fatal_connect_error(const std::vector<ErrorRow>& errors) {
  for (const auto& e : errors) {
    if (CONNECT_FATAL_CODES.count(e.code)) return e;
  }
  return std::nullopt;
}

std::string describe_connect_failure(const std::string& where, const std::string& reason,
                                     const std::vector<ErrorRow>& errors, double timeout_seconds, int client_id,
                                     int server_version) {
  auto fatal = fatal_connect_error(errors);
  std::string secs = std::to_string(static_cast<long long>(timeout_seconds)) + "s";
  if (fatal && fatal->code == 326) {
    return "TWS at " + where + " refused client id " + std::to_string(client_id) +
           ": another program is already connected with that id (IBKR error 326). Close the other connection, "
           "or use a different client id.";
  }
  if (reason == "handshake_timeout") {
    return "TWS at " + where + " accepted the connection but did not answer the API handshake within " + secs +
           ". Check TWS for an 'Accept incoming API connection?' dialog, and that API access is enabled "
           "(Configure > API > Settings).";
  }
  if (reason == "connect_timeout") {
    return "Could not reach TWS or IB Gateway at " + where + ": the connection attempt got no answer within " +
           secs +
           ". Check the host address, that TWS/Gateway is running with API access enabled, and that no firewall "
           "is dropping the connection.";
  }
  if (reason == "refused") {
    std::string port = where.substr(where.rfind(':') == std::string::npos ? 0 : where.rfind(':') + 1);
    return "Could not reach TWS or IB Gateway at " + where + ": nothing accepted the connection" +
           (fatal && fatal->code == 502 ? " (IBKR error 502)" : "") +
           ". Make sure TWS/Gateway is running and logged in, that 'Enable ActiveX and Socket Clients' is ticked "
           "(Configure > API > Settings), and that its Socket Port is " +
           port + ".";
  }
  if (reason == "unsupported_version") {
    const int lo = tws::MIN_CLIENT_VERSION, hi = tws::MAX_CLIENT_VERSION;
    return "TWS at " + where + " answered with API server version " + std::to_string(server_version) +
           ", outside the versions this program supports (" + std::to_string(lo) + " to " + std::to_string(hi) +
           ")." + (server_version < lo ? " Update TWS / IB Gateway to a newer release." : "");
  }
  if (reason == "closed" || reason == "fatal_error") {
    std::string detail;
    if (fatal && fatal->code != 502) {
      detail = " (IBKR error " + std::to_string(fatal->code) + ": " + fatal->message + ")";
    }
    return "TWS at " + where + " closed the API connection before it was ready" + detail +
           ". Check that API access is enabled in TWS/Gateway and that TWS is fully logged in.";
  }
  return "Connected to TWS at " + where + ", but it did not finish starting the API session within " + secs +
         " (no nextValidId). TWS may still be starting up; check that API access is enabled in TWS/Gateway.";
}

// ---- connect ----

namespace {

const char* reason_of(tws::ConnectFailure failure) {
  switch (failure) {
    case tws::ConnectFailure::Refused: return "refused";
    case tws::ConnectFailure::ConnectTimeout: return "connect_timeout";
    case tws::ConnectFailure::HandshakeTimeout: return "handshake_timeout";
    case tws::ConnectFailure::Closed: return "closed";
    case tws::ConnectFailure::UnsupportedVersion: return "unsupported_version";
  }
  return "closed";
}

}  // namespace

void IBKRBroker::connect(double timeout_seconds) {
  try {
    const double limit = timeout_seconds > 0 ? timeout_seconds : 0.0;
    const std::string where = settings_.host + ":" + std::to_string(settings_.port);
    if (!is_loopback_host(settings_.host)) {
      say_log("WARNING: IBKR_HOST=" + settings_.host +
              " is not this computer. The TWS API connection is not encrypted; use it only over a network you "
              "trust (TWS must also list this PC under Trusted IPs).");
    }
    IBKRApp& app = *app_;
    std::size_t mark;
    {
      std::lock_guard lock(app.mutex_);
      mark = app.errors_.size();
      app.next_order_id_ready_.raised = false;
      app.managed_account_.clear();
      app.managed_accounts_.clear();
      app.connection_closed_ = false;
    }
    auto attempt_errors = [&] {
      std::lock_guard lock(app.mutex_);
      return std::vector<ErrorRow>(app.errors_.begin() + static_cast<std::ptrdiff_t>(mark), app.errors_.end());
    };
    auto fail = [&](const std::string& reason) {
      app.disconnect();
      throw IBKRConnectionError(
          describe_connect_failure(where, reason, attempt_errors(), timeout_seconds, settings_.client_id));
    };

    tws::ConnectOptions opts;
    opts.host = settings_.host;
    opts.port = settings_.port;
    opts.client_id = settings_.client_id;
    opts.connect_timeout_s = limit;
    opts.handshake_timeout_s = limit;
    try {
      // A fresh connection: the protocol layer drops the previous one's queue and decoder.
      app.client().connect(opts);
    } catch (const tws::ConnectError& e) {
      std::string reason = reason_of(e.failure());
      std::throw_with_nested(IBKRConnectionError(describe_connect_failure(
          where, reason, attempt_errors(), timeout_seconds, settings_.client_id, e.server_version())));
    }

    // The session starts when TWS grants the next order id.
    {
      std::unique_lock lock(app.mutex_);
      auto deadline = detail::deadline_after(limit);
      for (;;) {
        if (app.next_order_id_ready_.raised) break;
        std::vector<ErrorRow> since(app.errors_.begin() + static_cast<std::ptrdiff_t>(mark), app.errors_.end());
        std::string reason;
        if (fatal_connect_error(since)) {
          reason = "fatal_error";
        } else if (app.connection_closed_ || !app.client_.isConnected()) {
          reason = "closed";
        } else if (std::chrono::steady_clock::now() >= deadline) {
          reason = "no_next_valid_id";
        }
        if (!reason.empty()) {
          lock.unlock();
          fail(reason);
        }
        app.cv_.wait_for(lock, std::chrono::milliseconds(100));
      }
    }
    stamp(&Stamps::tws_answer, clock_->monotonic());

    {
      std::unique_lock lock(app.mutex_);
      bool got = app.wait_locked(lock, options_.account_report_timeout_seconds,
                                 [&] { return !app.managed_account_.empty(); });
      if (!got) {
        lock.unlock();
        app.disconnect();
        throw IBKRConnectionError("Connected, but IBKR did not report a managed account id within " +
                                  std::to_string(static_cast<long long>(options_.account_report_timeout_seconds)) +
                                  "s — cannot verify paper vs live. Refusing to proceed.");
      }
    }

    std::vector<std::string> reported;
    for (const auto& a : app.managed_accounts()) {
      std::string id = normalize_account(a);
      if (!id.empty()) reported.push_back(id);
    }
    const std::string pinned = settings_.account ? normalize_account(*settings_.account) : "";
    auto refuse = [&](SessionRefusal why, const std::string& text) {
      app.disconnect();
      throw IBKRSessionRefused(why, text);
    };
    // The pin comes first: paper/live and the acknowledgment are judged on the account
    // this gateway will trade, not on whichever account TWS happened to list first.
    if (!pinned.empty() && !reported.empty() &&
        std::find(reported.begin(), reported.end(), pinned) == reported.end()) {
      std::string list;
      for (const auto& a : reported) list += (list.empty() ? "" : ", ") + shown_account(a);
      refuse(SessionRefusal::AccountPinMismatch, "ACCOUNT PIN MISMATCH: .env IBKR_ACCOUNT=" + shown_account(pinned) +
                                                     " is not among this login's accounts (" + list +
                                                     "). Refusing to proceed.");
    }
    const std::string account = !pinned.empty() ? pinned : normalize_account(app.managed_account());
    const bool paper = account.rfind("DU", 0) == 0 || account.rfind("DF", 0) == 0;
    is_paper_account_ = paper;
    paper_trial_delayed_active_ = settings_.paper_trial_delayed && paper;
    if (paper_trial_delayed_active_) {
      try {
        app.client().reqMarketDataType(3);
      } catch (...) {
      }
    }
    const std::string profile(to_string(settings_.profile));
    const std::string port = std::to_string(settings_.port);
    if (settings_.is_live() && !paper) {
      auto [valid, why] = record_valid_for_account(account);
      if (!valid) {
        refuse(SessionRefusal::LiveAcknowledgmentMissing,
               "LIVE TRADING BLOCKED - risk acknowledgment required: " + why +
                   ". Run OrvikTraderRun.exe --acknowledge-live-risk, read every item, and confirm the account id " +
                   shown_account(account) + ". Paper trading is unaffected.");
      }
    }
    if (settings_.is_live() && paper) {
      refuse(SessionRefusal::ProfileAccountMismatch,
             "PROFILE/ACCOUNT MISMATCH: IBKR_PROFILE=" + profile +
                 " is LIVE but the connected TWS session is logged into PAPER account " + shown_account(account) + " (port " + port +
                 "). Log TWS into the live account (API port 7496) or fix IBKR_PROFILE/IBKR_PORT in .env.");
    }
    if (!settings_.is_live() && !paper) {
      refuse(SessionRefusal::ProfileAccountMismatch,
             "PROFILE/ACCOUNT MISMATCH: IBKR_PROFILE=" + profile +
                 " is PAPER but the connected TWS session is logged into LIVE account " + shown_account(account) + " (port " + port +
                 "). REFUSING to trade real money under a paper profile — set IBKR_PROFILE=tws-live (and "
                 "ALLOW_LIVE_TRADING=true) in .env if live trading is intended.");
    }
    stamp(&Stamps::successful_connect, clock_->monotonic());
  } catch (...) {
    stamp(&Stamps::connect_failure, clock_->monotonic());
    throw;
  }
}

}  // namespace orvik::broker

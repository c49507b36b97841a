/*
 * Polls a mailbox for STOP and START commands from the administrator and keeps the resulting
 * freeze state in a JSON control file. check_email_commands reads the unseen mails, has
 * sender_refusal judge each sender, compares the mail's times with those of the last applied
 * command and passes what is left to apply_command. That writes the control file through
 * set_control before it sends any mail, and only then is the command marked seen. The freeze
 * queries read the control file afresh on each call, while the administrator's address and the
 * file's path are cached behind one mutex.
 */
#include "orvik_trader/live/alerts/remote_control.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <mutex>
#include <regex>
#include <vector>

#include "orvik_trader/env.h"
#include "orvik_trader/error.h"
#include "orvik_trader/files.h"
#include "orvik_trader/live/alerts/events.h"
#include "orvik_trader/live/alerts/imap.h"
#include "orvik_trader/live/alerts/mail.h"
#include "orvik_trader/live/alerts/mail_headers.h"
#include "orvik_trader/live/alerts/settings.h"
#include "orvik_trader/live/alerts/text_util.h"
#include "orvik_trader/live/json_state_file.h"
#include "orvik_trader/live/service_clock.h"
#include "orvik_trader/paths.h"
#include "orvik_trader/platform/platform.h"
#include "orvik_trader/text.h"
#include "orvik_trader/status.h"

namespace orvik::live {

namespace fs = std::filesystem;
using alerts_text::one_line;
using alerts_text::utf8_prefix;

namespace {

// sender_refusal needs FROM and AUTHENTICATION-RESULTS, the staleness checks need DATE, and
// parse_command needs SUBJECT. A check that reads a further field needs it listed here too.
constexpr std::string_view kHeaderFields = "FROM DATE SUBJECT AUTHENTICATION-RESULTS";

// What the process reads once, and the one-time notice.
struct OnceState {
  std::mutex mutex;
  // Unset means not read yet; an empty string means it was read and nothing is configured.
  std::optional<std::string> admin;
  std::optional<fs::path> control_path;
  bool reported_no_admin = false;
  // Takes the place of IMAP_PORT while it is set.
  std::optional<int> imap_port;
};
OnceState& once() {
  // Allocated once and not freed, so it stays valid for code that still runs during static
  // destruction at exit.
  static auto* s = new OnceState;
  return *s;
}

// A missing key and a value of another type both give "", so callers cannot tell them from a
// stored empty string.
std::string text_of(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// A missing, non-numeric or non-finite value gives 0.0, which the staleness checks take as "no
// command recorded".
double number_of(const json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return 0.0;
  double v = it->get<double>();
  return std::isfinite(v) ? v : 0.0;
}

// Python's truth of a JSON value: the writers store booleans, but a hand-edited file's
// "frozen": 1 still freezes.
bool truthy(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  // A non-empty string is true whatever it says, so "frozen": "false" freezes; null reaches the
  // last return and is false.
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return false;
}

double now_epoch() {
  auto t = service_clock().utc_now();
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

std::string shown_account(std::string_view account) {
  std::string a = trim(account);
  return a.empty() ? std::string("unknown") : a;
}

// Without a status callback the line goes to notice instead of being lost.
void report(const Status& status, std::string_view line) {
  if (status) {
    say(status, line);
    return;
  }
  notice(line);
}

// A variable holding only blanks counts as unset, so the callers' fallbacks apply to it as well.
std::optional<std::string> env_trimmed(const char* key) {
  std::string v = trim(env_get(key).value_or(""));
  if (v.empty()) return std::nullopt;
  return v;
}

struct MailboxLogin {
  std::string user;
  std::string password;
};
std::optional<MailboxLogin> mailbox_login() {
  auto user = env_trimmed("SMTP_USER");
  auto password = env_trimmed("SMTP_PASSWORD");
  // _load_env runs only when one of the two is missing. Both are then read again, so that user and
  // password come from the same state of the environment.
  if (!user || !password) {
    _load_env();
    user = env_trimmed("SMTP_USER");
    password = env_trimmed("SMTP_PASSWORD");
  }
  if (!user || !password) return std::nullopt;
  return MailboxLogin{*user, *password};
}

// The message's time: the server's arrival time, else its Date field; never later than now,
// so that a clock ahead (or a forged date) cannot make every later command look stale.
std::optional<double> message_epoch(const FetchedHeaders& m, const std::vector<mail_headers::HeaderField>& fields) {
  std::optional<std::int64_t> t;
  if (m.internaldate) t = mail_headers::parse_imap_internaldate(*m.internaldate);
  if (!t) {
    auto dates = mail_headers::field_values(fields, "Date");
    // The first Date is enough for this fallback; signed_date is the one that refuses a mail with
    // several.
    if (!dates.empty()) t = mail_headers::parse_rfc5322_date(dates.front());
  }
  if (!t) return std::nullopt;
  // Rounded down to match the whole seconds of mail times: with the clock at 1000.7, a mail
  // stamped 1005 counts as 1000 and one stamped 990 stays 990.
  return std::min(static_cast<double>(*t), std::floor(now_epoch()));
}

// The mail's own Date, the time its sender wrote into it (and signed): a mail re-sent later
// keeps it while the server's arrival time is new. None, with the reason, when it has no
// Date or more than one (a Date put above a signed mail would be the one read, the signed
// one below it the one the signature covers).
struct SignedDate {
  // Exactly one of the two members is filled: a time with an empty refusal, or no time with its
  // reason.
  std::optional<double> epoch;
  std::string refusal;
};
SignedDate signed_date(const std::vector<mail_headers::HeaderField>& fields) {
  auto dates = mail_headers::field_values(fields, "Date");
  if (dates.empty()) return {std::nullopt, "it has no Date field"};
  if (dates.size() > 1) return {std::nullopt, "it has more than one Date field"};
  auto t = mail_headers::parse_rfc5322_date(dates.front());
  if (!t) return {std::nullopt, "its Date field does not parse"};
  return {static_cast<double>(*t), {}};
}

// The authserv-id of the receiving server's Authentication-Results: IMAP_AUTHSERV_ID, else
// the mailbox host.
std::string receiving_authserv_id(std::string_view mailbox_host) {
  if (auto id = env_trimmed("IMAP_AUTHSERV_ID")) return *id;
  return std::string(mailbox_host);
}

std::string repr_bool(bool b) { return b ? "True" : "False"; }

// Sends a confirmation to the administrator over the alert mail settings. A failure is reported
// and not thrown, because the command it confirms has already been written to the control file.
void send_super_user_email(std::string_view admin, const std::string& subject, const std::string& body,
                           const Status& status) {
  try {
    if (_running_under_test()) return;
    AlertConfig cfg = load_alert_config();
    // Only this local copy gets the administrator as recipient and the important level; the other
    // settings are used as loaded.
    cfg.email = std::string(admin);
    cfg.level = std::string(LEVEL_IMPORTANT);
    std::string html = format_body_html(LEVEL_IMPORTANT, cfg.account, "broker_status", body, nullptr, et_now_iso_seconds());
    send_email(cfg, subject, html, body);
  } catch (const std::exception& e) {
    report(status, "remote-control: could not send confirmation '" + subject + "' (" + one_line(e.what()) + ").");
  }
}

// Applies one command and returns its action line. A failed freeze-file write throws.
std::string apply_command(const RemoteCommand& cmd, std::string_view account, std::string_view admin,
                          std::optional<double> epoch, double date_epoch, bool session_open,
                          std::string_view session_date, const Status& status) {
  std::string acct = shown_account(account);
  std::string mailbox = command_mailbox_address();
  if (cmd.keyword == "STOP") {
    std::optional<std::string> entries_only;
    if (session_open && !session_date.empty()) {
      // A full freeze already in force (an earlier night's STOP, the update policy) stays full.
      bool already_full = is_frozen() && !stop_limited_to_entries(session_date);
      // If the file already limits the freeze to this same session, a second STOP keeps that
      // limit. If it is frozen without the limit, or with another date's, entries_only stays empty
      // and the freeze is written as a full one.
      if (!already_full) entries_only = std::string(session_date);
    }
    // Comes before any mail is sent: if the write throws, nobody is told of a stop that was not
    // saved, and the command mail stays unseen for the next check.
    set_control(true, acct, "STOP e-mail from " + std::string(admin), epoch, entries_only, date_epoch);
    send_super_user_email(admin, "Trading bot " + acct + " STOPPED",
                          acct + " is stopped and will not start again unless you send an email with subject \"START " +
                              acct + "\" to " + mailbox,
                          status);
    try {
      NotificationOptions options;
      options.account = acct;
      options.fallback_email = std::string(admin);
      if (session_open) {
        options.important = false;
        bool queued = send_notification(entries_blocked_alert_text(acct), options);
        // Stamped only when the alert was queued, so that entries_blocked_today does not report an
        // alert that never went out.
        if (!session_date.empty() && queued) stamp_entries_blocked(session_date);
      } else {
        options.important = true;
        send_notification(unmanaged_alert_text(acct), options);
        stamp_frozen_alert();
      }
    } catch (const std::exception& e) {
      // The freeze is already on disk here, so a failed alert is only reported and the STOP still
      // returns its action line.
      report(status, "remote-control: could not send the user deactivation alert (" + one_line(e.what()) + ").");
    }
    if (session_open) {
      return "STOP " + acct + " -> NEW ENTRIES BLOCKED for the rest of today (full freeze at the nightly check)";
    }
    return "STOP " + acct + " -> trading DEACTIVATED (no trading AND no position management)";
  }
  // Passing no session also removes an entries-only limit left by an earlier STOP.
  set_control(false, acct, "START e-mail from " + std::string(admin), epoch, std::nullopt, date_epoch);
  // Zero reads back the same as "no alert yet", so a later freeze does not inherit the alert time
  // of this one.
  stamp_frozen_alert(0.0);
  send_super_user_email(admin, "Trading bot " + acct + " STARTED",
                        acct + " trading has been re-enabled by the administrator.", status);
  return "START " + acct + " -> trading re-enabled";
}

}  // namespace

// The mutex is released while _load_env runs. Two threads may therefore both read the environment,
// and the second check keeps whichever value was stored first, so all callers get the same
// address.
std::string SUPER_USER_EMAIL() {
  auto& s = once();
  {
    std::lock_guard lock(s.mutex);
    if (s.admin) return *s.admin;
  }
  _load_env();
  std::string admin = trim(env_get("ORVIK_SUPER_USER_EMAIL").value_or(""));
  std::lock_guard lock(s.mutex);
  if (!s.admin) s.admin = admin;
  return *s.admin;
}

// Gives the address that the alert texts tell people to write to. SMTP_USER serves only when it is
// a single address, since a login can be a plain name; the last fallback is a phrase that still
// reads well after "to".
std::string command_mailbox_address() {
  if (auto a = env_trimmed("ORVIK_COMMAND_EMAIL")) return *a;
  if (auto u = env_trimmed("SMTP_USER"); u && is_single_address(*u)) return *u;
  return "the bot's command mailbox";
}

// The path is settled on the first call and kept, so a later change of the environment does not
// move the file under a running process.
fs::path bot_control_path() {
  auto& s = once();
  std::lock_guard lock(s.mutex);
  if (!s.control_path) {
    std::string custom = trim(env_get("SIVRA_BOT_CONTROL").value_or(""));
    s.control_path = custom.empty() ? bot_control_file() : fs::path(custom);
  }
  return *s.control_path;
}

// An exception becomes an empty object, which the queries below see as not frozen and without
// command times. set_control and end_entries_only_session read the file themselves because they
// must tell a bad read from an absent file.
json read_control() {
  try {
    return read_json_object_file(bot_control_path()).object;
  } catch (...) {
    return json::object();
  }
}

bool is_frozen() {
  json c = read_control();
  auto it = c.find("frozen");
  return it != c.end() && truthy(*it);
}

std::string frozen_account() { return text_of(read_control(), "account"); }

double last_command_epoch() { return number_of(read_control(), "last_command_epoch"); }

double last_command_date_epoch() {
  const json c = read_control();
  // A file written before the Date was kept: the last command's arrival is the best bound.
  if (c.contains(std::string(LAST_COMMAND_DATE_KEY))) return number_of(c, LAST_COMMAND_DATE_KEY);
  // With only last_command_epoch 1000 in the file this gives 1000, so a command dated 990 counts
  // as stale.
  return number_of(c, "last_command_epoch");
}

// Updates the control file by reading it, changing the keys given here and writing it back, so
// other keys survive. Any standard exception is rethrown as an Error that names the intended
// state; a normal return therefore means the state was written.
void set_control(bool frozen, std::string_view account, std::string_view reason, std::optional<double> command_epoch,
                 std::optional<std::string> entries_only_session, std::optional<double> command_date_epoch) {
  try {
    fs::path path = bot_control_path();
    make_folders_for(path);
    // Held from the read to the write, so that another holder of this lock cannot change the file
    // in between and have its change overwritten.
    platform::FileLock lock(platform::lock_path_for(path));
    JsonObjectFile current = read_json_object_file(path);
    // A file that is there but cannot be read holds the last applied command's time; it is
    // not replaced blind.
    if (current.state == JsonFileState::Unreadable) throw Error("the current file cannot be read", "OSError");
    json object = current.object;
    object["frozen"] = frozen;
    object["account"] = std::string(account);
    object["reason"] = std::string(reason);
    object["updated_at"] = et_now_iso();
    // A caller without a command time leaves the stored one alone, so the bound against older
    // commands is not lost.
    if (command_epoch) object["last_command_epoch"] = *command_epoch;
    if (command_date_epoch) object[std::string(LAST_COMMAND_DATE_KEY)] = *command_date_epoch;
    if (frozen && entries_only_session && !entries_only_session->empty()) {
      object[std::string(ENTRIES_ONLY_SESSION_KEY)] = *entries_only_session;
    } else {
      // A full freeze and an unfreeze both drop the limit. Left behind by a STOP and START earlier
      // the same day, it would make a later full freeze look limited to entries.
      object.erase(std::string(ENTRIES_ONLY_SESSION_KEY));
    }
    _atomic_json_write(path, object);
  } catch (const std::exception& e) {
    throw Error("bot_control.json was NOT persisted (frozen=" + repr_bool(frozen) + ", account=" +
                    std::string(account) + "): " + one_line(e.what()),
                "OSError");
  }
}

// The limit holds only for the date it names: with "2026-10-08" stored, that date gives true and
// "2026-10-09" gives false. A freeze therefore counts as full on the next session date even if
// end_entries_only_session did not run.
bool stop_limited_to_entries(std::string_view session_date) {
  try {
    if (session_date.empty()) return false;
    json c = read_control();
    auto it = c.find("frozen");
    if (it == c.end() || !truthy(*it)) return false;
    // data() is read as a C string, so the key constant has to be null-terminated, as a view of a
    // whole string literal is.
    return text_of(c, ENTRIES_ONLY_SESSION_KEY.data()) == session_date;
  } catch (...) {
    return false;
  }
}

// An empty session date matches no limit, so any freeze then counts as full.
bool is_fully_frozen(std::string_view session_date) {
  try {
    return is_frozen() && !stop_limited_to_entries(session_date);
  } catch (...) {
    return false;
  }
}

// Turns a STOP that blocked only entries into a full freeze by removing its session key while
// "frozen" stays set. Calling it again for the same session changes nothing, because the key is
// gone by then.
void end_entries_only_session(std::string_view session_date) {
  fs::path path = bot_control_path();
  try {
    if (session_date.empty()) return;
    platform::FileLock lock(platform::lock_path_for(path));
    JsonObjectFile current = read_json_object_file(path);
    // Unlike set_control, this has nothing to add to an absent or unreadable file, so it returns
    // without writing.
    if (current.state != JsonFileState::Ok) return;
    json object = current.object;
    auto frozen = object.find("frozen");
    // The state is checked again under the lock: a START applied in the meantime has unfrozen the
    // file, and a different session's limit is not this call's to end.
    if (frozen == object.end() || !truthy(*frozen)) return;
    if (text_of(object, ENTRIES_ONLY_SESSION_KEY.data()) != session_date) return;
    object.erase(std::string(ENTRIES_ONLY_SESSION_KEY));
    object["updated_at"] = et_now_iso();
    _atomic_json_write(path, object);
  } catch (const std::exception& e) {
    throw Error("bot_control.json was NOT persisted (the full freeze after the session of " +
                    std::string(session_date) + "): " + one_line(e.what()),
                "OSError");
  }
}

// The text for a full freeze; `reminder` changes only the opening words. The numbered points state
// which work stops during a freeze, so they have to change together with that behaviour.
std::string unmanaged_alert_text(std::string_view account, bool reminder) {
  std::string acct = shown_account(account);
  std::string head = reminder ? std::string("REMINDER — the trading bot is still FROZEN") : std::string(DEACTIVATED_MESSAGE);
  return head + " (account " + acct +
         "). The bot is NOT trading and is NOT managing your positions. It stays frozen even if it is closed and "
         "reopened.\n\n"
         "WHAT IS STILL IN PLACE: your positions are exactly as you left them, and each one still has its resting GTC "
         "stop order sitting AT THE BROKER. Those stop orders are held by IBKR, not by this bot, so they are still "
         "there and will still fire on an ordinary move during regular market hours (09:30-16:00 ET).\n\n"
         "WHAT IS NO LONGER HAPPENING — nobody is watching the book:\n"
         "  1. Stop verify/repair is OFF. A stop that has gone missing, was rejected by the broker, or covers the "
         "wrong number of shares will NOT be noticed and will NOT be fixed.\n"
         "  2. The regular-hours backstop is OFF. If a broker stop fails to fire when price trades through it, "
         "nothing will catch that and close the position.\n"
         "  3. Extended-hours cover is OFF COMPLETELY. GTC stops do not fire before 09:30 or after 16:00 ET, and the "
         "extended-hours monitor is not running, so a large pre-market or after-hours move is not covered at all.\n"
         "  4. Split screening is OFF. If a stock splits, the resting stop's price and share count are silently wrong "
         "until someone corrects them by hand.\n"
         "  5. Every exit is OFF: zone-break exits, regime exits, the time stop, and excess-liquidity de-risk trims "
         "will not happen.\n\n"
         "In one line: you are still stopped at the broker, but nobody is watching the positions. Please contact the "
         "administrator. The bot will only resume when the administrator e-mails the subject \"START " +
         acct + "\" to " + command_mailbox_address() + ".";
}

// The text for a STOP during an open session, when only new entries are blocked. It explains how
// it relates to unmanaged_alert_text because the reader may get both for one STOP, and the two
// describe different states.
std::string entries_blocked_alert_text(std::string_view account) {
  std::string acct = shown_account(account);
  return "A STOP command was received DURING today's trading session (account " + acct +
         ").\n\n"
         "NO NEW POSITIONS will be opened today. The 3:55 PM decision cycle still runs, but it is allowed zero new "
         "entries, so nothing new can be bought for the rest of the day.\n\n"
         "YOUR EXISTING POSITIONS ARE STILL BEING FULLY MANAGED for the rest of today. Stop verify/repair, the "
         "regular-hours stop backstop, split screening, excess-liquidity de-risk trims and every exit (zone-break, "
         "regime and the time stop) all keep running normally. The book is NOT abandoned mid-day.\n\n"
         "IF YOU ALSO RECEIVED A 'frozen and unmanaged' ALERT FOR THIS SAME STOP (for example from another copy of "
         "the app), THIS MESSAGE SUPERSEDES IT. That alert is the correct description of a FULL freeze and it "
         "becomes true tonight, but it does NOT describe the rest of today: today the exits, the stop repair and the "
         "failsafe listed there are all still running.\n\n"
         "AT THE NIGHTLY ~21:00 ET SUPER-USER E-MAIL CHECK THIS BECOMES A FULL FREEZE: from then on the bot neither "
         "trades nor manages, exactly as that other alert describes. The bot will only resume when the administrator "
         "e-mails the subject \"START " +
         acct + "\" to " + command_mailbox_address() + ".";
}

void stamp_frozen_alert(std::optional<double> epoch) {
  try {
    // The test is whether a value was passed, not whether it is zero: START's 0.0 is stored as
    // 0.0, and only a call without an argument stores the current time. A failed write is dropped
    // so that it cannot fail the command being applied.
    _write_runtime(json{{std::string(FROZEN_ALERT_EPOCH_KEY), epoch ? *epoch : now_epoch()}});
  } catch (...) {
  }
}

// 0.0 stands for no alert so far and also for a runtime state that could not be read.
double last_frozen_alert_epoch() {
  try {
    return number_of(read_runtime(), FROZEN_ALERT_EPOCH_KEY);
  } catch (...) {
    return 0.0;
  }
}

void stamp_entries_blocked(std::string_view session_date) {
  try {
    _write_runtime(json{{std::string(ENTRIES_BLOCKED_DATE_KEY), std::string(session_date)}});
  } catch (...) {
  }
}

// Compares dates as text, so the caller must use the same format that was passed to
// stamp_entries_blocked. The stamp needs no clearing, since it stops matching when the date
// changes.
bool entries_blocked_today(std::string_view today_iso) {
  try {
    if (today_iso.empty()) return false;
    return text_of(read_runtime(), ENTRIES_BLOCKED_DATE_KEY.data()) == today_iso;
  } catch (...) {
    return false;
  }
}

// The whole subject has to be the command: `stop "U123"` gives STOP and U123, while "Re: STOP
// U123" and "STOP U123 now" give nothing. Quotes around the account are optional and are not
// checked for being a pair.
std::optional<RemoteCommand> parse_command(std::string_view subject) {
  static const std::regex re(R"(^\s*(STOP|START)\s+['"]?([A-Za-z0-9._-]+)['"]?\s*$)",
                             std::regex::icase | std::regex::ECMAScript);
  std::string s(subject);
  std::smatch m;
  if (!std::regex_match(s, m, re)) return std::nullopt;
  // The keyword is upper-cased because apply_command compares it with "STOP" exactly; the account
  // keeps its spelling and is compared without regard to case later.
  return RemoteCommand{ascii_upper(m[1].str()), m[2].str()};
}

// Returns the first reason not to obey the mail, or nothing when it passes. The reasons are
// written to follow "did not obey it: " in the caller's report.
std::optional<std::string> sender_refusal(std::string_view header_block, std::string_view admin,
                                          std::string_view authserv_id) {
  auto fields = mail_headers::parse_header_block(header_block);
  auto froms = mail_headers::field_values(fields, "From");
  if (froms.empty()) return "it has no From field";
  // With two From fields, the one compared here might not be the one the server's verdict is
  // about.
  if (froms.size() > 1) return "it has more than one From field";
  auto addresses = mail_headers::parse_address_list(froms.front());
  if (!addresses || addresses->size() != 1) return "its From field does not hold exactly one address";
  const std::string& from = addresses->front();
  if (ascii_lower(from) != ascii_lower(trim(admin))) {
    return "it is from " + utf8_prefix(one_line(from), 120) + ", not from the administrator";
  }
  // Only the receiving server's own verdict counts: a field under any other authserv-id
  // (one the mail brought along, "attacker.invalid; dmarc=pass") says nothing. The server
  // puts its verdict above whatever came with the mail, so its topmost field is the one.
  const std::string server = ascii_lower(trim(authserv_id));
  std::optional<mail_headers::AuthenticationResults> verdict;
  bool unparsable = false;
  for (const std::string& value : mail_headers::field_values(fields, "Authentication-Results")) {
    auto parsed = mail_headers::parse_authentication_results(value);
    if (!parsed) {
      // A field that does not parse may be the server's own; which one cannot be told.
      unparsable = true;
      break;
    }
    // A field under another id is passed over and the search goes on below it; the first one under
    // the server's id ends the search.
    if (ascii_lower(parsed->authserv_id) == server) {
      verdict = std::move(parsed);
      break;
    }
  }
  if (!verdict && unparsable) return "the receiving server's Authentication-Results does not parse";
  if (!verdict) {
    return "the receiving server (" + utf8_prefix(one_line(server), 120) + ") added no Authentication-Results";
  }
  std::string domain = ascii_lower(from.substr(from.rfind('@') + 1));
  if (!mail_headers::from_domain_authenticated(*verdict, domain)) {
    return "the receiving server's Authentication-Results shows neither DMARC nor a DKIM signature of " + domain +
           " passing";
  }
  return std::nullopt;
}

// Runs one inbox check and returns a line of text for it: the actions applied, joined by "; ", or
// why there were none. The settings are checked before a connection is opened, and standard
// exceptions from the mailbox work are turned into that line as well.
std::string check_email_commands(std::string_view account, const Status& status, bool session_open,
                                 std::string_view session_date) {
  std::string acct = trim(account);
  if (acct.empty() || ascii_lower(acct) == "unknown") return "remote-control: account unknown; skipped inbox check.";
  std::string admin;
  try {
    admin = SUPER_USER_EMAIL();
  } catch (...) {
  }
  if (admin.empty()) {
    bool first = false;
    {
      auto& s = once();
      std::lock_guard lock(s.mutex);
      // The flag is read and set under the lock, so only one caller reports the missing setting.
      // The report itself comes after the lock is released, because the callback is outside code.
      first = !s.reported_no_admin;
      s.reported_no_admin = true;
    }
    if (first) {
      report(status, "remote-control: ORVIK_SUPER_USER_EMAIL is not set; super-user STOP/START commands are disabled "
                     "for this process.");
    }
    return "remote-control: super-user e-mail not configured; skipped inbox check.";
  }
  std::optional<MailboxLogin> login;
  try {
    login = mailbox_login();
  } catch (...) {
  }
  if (!login) return "remote-control: SMTP/IMAP credentials missing; skipped.";
  std::string host = trim(env_get("IMAP_HOST").value_or(""));
  if (host.empty()) return "remote-control: IMAP_HOST is not set; skipped inbox check.";

  std::vector<std::string> actions;
  try {
    int port = IMAP_PORT;
    {
      auto& s = once();
      std::lock_guard lock(s.mutex);
      if (s.imap_port) port = *s.imap_port;
    }
    ImapMailbox box({.host = host, .port = port, .user = login->user, .password = login->password});
    // The server narrows by sender; the exact sender and its authentication are checked here.
    std::vector<std::uint64_t> uids = box.uid_search("UNSEEN FROM " + imap_quoted(admin));
    // Drops entries from the front and keeps the last MAX_COMMANDS_PER_CHECK. The dropped mails
    // are not marked seen, so they remain unseen in the mailbox.
    if (uids.size() > MAX_COMMANDS_PER_CHECK) uids.erase(uids.begin(), uids.end() - MAX_COMMANDS_PER_CHECK);
    const std::string authserv_id = receiving_authserv_id(host);
    // Local copies that move forward with each applied command, so later mails of the same batch
    // are compared with the newest one and not with the state at the start.
    double last = last_command_epoch();
    double last_date = last_command_date_epoch();
    for (std::uint64_t uid : uids) {
      std::optional<FetchedHeaders> m = box.fetch_headers(uid, kHeaderFields);
      if (!m || trim(m->header_block).empty()) continue;
      auto fields = mail_headers::parse_header_block(m->header_block);
      std::optional<double> epoch = message_epoch(*m, fields);
      auto subjects = mail_headers::field_values(fields, "Subject");
      std::string subject = subjects.empty() ? std::string() : trim(mail_headers::decode_encoded_words(subjects.front()));
      std::optional<std::string> refusal = sender_refusal(m->header_block, admin, authserv_id);
      const SignedDate date = signed_date(fields);
      // A sender refusal takes precedence as the reason. Past this line, no refusal means that
      // date.epoch holds a value, which the dereferences below depend on.
      if (!refusal && !date.epoch) refusal = date.refusal;
      std::optional<RemoteCommand> cmd = parse_command(subject);
      if (!cmd) {
        // An ordinary mail from the verified administrator is marked seen so that the next UNSEEN
        // search skips it; one that was refused is left untouched.
        if (!refusal) box.mark_seen(uid);
        continue;
      }
      // Another installation reading the same mailbox owns it.
      if (ascii_lower(cmd->account) != ascii_lower(acct)) continue;
      // Comes before the staleness checks because those mark the mail seen, and a refused command
      // has to stay unseen.
      if (refusal) {
        report(status, "remote-control: left a " + cmd->keyword + " " + cmd->account + " unseen and did not obey it: " +
                           *refusal + ".");
        continue;
      }
      // Equal times count as stale: with 1000 stored, a mail at 1000 is ignored, so a command that
      // was applied but not marked seen does not run twice. A mail without a usable time skips
      // this test and is judged by its Date alone, and a stored 0.0 means there is nothing to
      // compare with.
      if (epoch && last != 0.0 && *epoch <= last) {
        box.mark_seen(uid);
        report(status, "remote-control: ignored a stale " + cmd->keyword + " " + cmd->account +
                           " (older than the last applied command).");
        continue;
      }
      // The arrival time is the server's and renews when a mail is sent again; the Date is
      // the administrator's own, so a genuine command re-sent after a newer one stays old.
      if (last_date != 0.0 && *date.epoch <= last_date) {
        box.mark_seen(uid);
        report(status, "remote-control: ignored a stale " + cmd->keyword + " " + cmd->account +
                           " (its Date is not later than the last applied command's).");
        continue;
      }
      // Applied first and marked seen last: if the control file cannot be written, the exception
      // ends the check with the mail still unseen, and the next check can try it again.
      actions.push_back(apply_command(*cmd, acct, admin, epoch, *date.epoch, session_open, session_date, status));
      // A command without a message time leaves the earlier bound standing, as set_control does in
      // the file.
      if (epoch) last = *epoch;
      last_date = *date.epoch;
      box.mark_seen(uid);
    }
  } catch (const std::exception& e) {
    return "remote-control: inbox check failed (" + one_line(describe(e)) + ").";
  }
  if (actions.empty()) return "remote-control: no new super-user commands.";
  std::string joined;
  for (const auto& a : actions) {
    report(status, "remote-control: " + a + ".");
    if (!joined.empty()) joined += "; ";
    joined += a;
  }
  return joined;
}

// Passing no value brings back IMAP_PORT for the checks that follow.
void _set_imap_port(std::optional<int> port) {
  auto& s = once();
  std::lock_guard lock(s.mutex);
  s.imap_port = port;
}

// Clears what was cached, so the next calls read the environment again and the
// missing-administrator notice can appear once more.
void _reset_remote_control_for_tests() {
  auto& s = once();
  std::lock_guard lock(s.mutex);
  s.admin.reset();
  s.control_path.reset();
  s.reported_no_admin = false;
  s.imap_port.reset();
}

}  // namespace orvik::live

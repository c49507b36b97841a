#pragma once
// The administrator's remote STOP and START by e-mail: the bot's own mailbox is read over
// IMAP, a command ("STOP <account>" or "START <account>") is obeyed only when the mail is
// provably from the administrator, and the freeze is kept in bot_control.json (which the
// update policy also uses). Also the two runtime facts behind the freeze alerts.
//
// A mail is provably from the administrator when its one From address equals the
// administrator's address and the receiving server's Authentication-Results field (the
// topmost under that server's authserv-id) shows DMARC, or a DKIM signature of the From
// domain, passing. Anything else is left unseen and reported. A command is obeyed only when
// both its arrival time and its own Date are later than the last applied command's.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "orvik_trader/json_io.h"
#include "orvik_trader/status.h"

namespace orvik::live {

inline constexpr std::string_view DEACTIVATED_MESSAGE =
    "Trading Bot Has Been Deactivated, Please Contact Administrator";
inline constexpr std::string_view FROZEN_ALERT_EPOCH_KEY = "frozen_alert_last_epoch";
inline constexpr std::string_view ENTRIES_BLOCKED_DATE_KEY = "entries_blocked_session_date";
// Key of bot_control.json: the session date of a STOP that arrived while that session was
// open. Until that session ends only new entries are blocked; a runner restarted in that
// session learns it here, since the freeze flag alone reads as a full freeze.
inline constexpr std::string_view ENTRIES_ONLY_SESSION_KEY = "entries_only_session_date";
// Key of bot_control.json: the Date field (seconds since 1970) of the last applied command,
// as its sender wrote it; a command is obeyed only when its Date is later.
inline constexpr std::string_view LAST_COMMAND_DATE_KEY = "last_command_date_epoch";
inline constexpr int IMAP_PORT = 993;
inline constexpr std::size_t MAX_COMMANDS_PER_CHECK = 50;

// The administrator's address (ORVIK_SUPER_USER_EMAIL, trimmed), read once per process;
// empty turns remote commands off.
std::string SUPER_USER_EMAIL();
// The address the administrator sends commands to, as the texts name it:
// ORVIK_COMMAND_EMAIL, else the mailbox login SMTP_USER, else a description.
std::string command_mailbox_address();

// The freeze file (SIVRA_BOT_CONTROL when set, else the state folder's), resolved once.
std::filesystem::path bot_control_path();
// The file's object; empty when it is missing, unreadable or not an object.
json read_control();
bool is_frozen();
std::string frozen_account();
double last_command_epoch();
// The Date of the last applied command (last_command_date_epoch); for a file written before
// that was kept, the last command's arrival time; 0 when neither is there.
double last_command_date_epoch();
// Merges frozen, account, reason, updated_at and (when given) last_command_epoch and
// last_command_date_epoch into the file, other keys kept. `entries_only_session` is stored
// for a freeze that holds only new entries back for the rest of that session; every other
// change removes it. Throws orvik::Error "bot_control.json was NOT persisted (frozen=...,
// account=...): ...".
void set_control(bool frozen, std::string_view account, std::string_view reason,
                 std::optional<double> command_epoch = std::nullopt,
                 std::optional<std::string> entries_only_session = std::nullopt,
                 std::optional<double> command_date_epoch = std::nullopt);
// A freeze is in force but, for the session of `session_date` (ISO), it only blocks new
// entries: the STOP arrived while that session was open. False on any failure.
bool stop_limited_to_entries(std::string_view session_date);
// The freeze as it holds on `session_date` (the Eastern date, ISO): a freeze in force that
// is not limited to new entries on that date. Every reader that decides whether positions
// are managed asks this rather than is_frozen, so a runner started later on a STOP's day
// keeps managing them. False on any failure, as is_frozen.
bool is_fully_frozen(std::string_view session_date);
// The runner is done with the session of `session_date`: a STOP of that session that held
// only new entries back becomes the full freeze (the file no longer names the session), so
// every later reader, a restarted runner included, finds it full. Nothing changes for any
// other freeze. Throws as set_control does.
void end_entries_only_session(std::string_view session_date);

std::string unmanaged_alert_text(std::string_view account, bool reminder = false);
std::string entries_blocked_alert_text(std::string_view account);

// Runtime facts. Writers never throw.
void stamp_frozen_alert(std::optional<double> epoch = std::nullopt);
double last_frozen_alert_epoch();
void stamp_entries_blocked(std::string_view session_date);
bool entries_blocked_today(std::string_view today_iso);

// Reads the administrator's unseen commands for `account` and applies them; returns the
// summary line. `status` empty prints to the console. Never throws.
std::string check_email_commands(std::string_view account, const Status& status = {}, bool session_open = false,
                                 std::string_view session_date = "");

// Why a received mail is not provably from `admin` (none when it is), from its header
// block (From and Authentication-Results fields). Only the verdict of the receiving server,
// the Authentication-Results field under `authserv_id` (IMAP_AUTHSERV_ID, else the mailbox
// host), counts.
std::optional<std::string> sender_refusal(std::string_view header_block, std::string_view admin,
                                          std::string_view authserv_id);

struct RemoteCommand {
  std::string keyword;  // "STOP" or "START"
  std::string account;  // as written
};
// The whole decoded subject as a command, or none.
std::optional<RemoteCommand> parse_command(std::string_view subject);

// Tests: the mailbox port (993 otherwise) and a fresh start of what is read once.
void _set_imap_port(std::optional<int> port);
void _reset_remote_control_for_tests();

}  // namespace orvik::live

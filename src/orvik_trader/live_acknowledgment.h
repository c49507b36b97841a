#pragma once
// The live-trading risk acknowledgment: nine statements the investor accepts one by one
// on the console, and a small record in the config folder that binds the acceptance to
// the exact wording (a text hash) and, through a salted one-way hash, to one broker
// account without storing the account id.
#include <array>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "orvik_trader/clock.h"
#include "orvik_trader/json_io.h"
#include "orvik_trader/status.h"

namespace orvik {

namespace fs = std::filesystem;

inline constexpr std::string_view ACK_VERSION = "2026-09-09.1";

struct AckItem {
  std::string_view key;
  std::string_view text;
};
extern const std::array<AckItem, 9> ACK_ITEMS;

// config/live_risk_acknowledgment.json under the data root.
fs::path ack_path();

// First 16 hex digits of SHA-256 over the version and every key and text.
std::string ack_text_hash();
// First 32 hex digits of SHA-256 over the salt and the trimmed, upper-cased account id.
std::string ack_account_hash(std::string_view salt, std::string_view account);
// The last four characters of the trimmed, upper-cased id (the whole id when shorter).
std::string account_last4(std::string_view account);
// One "*" per character beyond the last four, then the last four.
std::string mask_account(std::string_view account);

enum class AckReadOutcome { Ok, Missing, Unreadable, NotARecord };
struct AckRead {
  AckReadOutcome outcome = AckReadOutcome::Missing;
  std::optional<json> record;  // a JSON object when Ok
  std::string problem;         // why a present file is no record
};
// What the record file holds, telling a missing file from an unusable one.
AckRead read_ack_record();
// The record object; none when the file is missing, unreadable, no JSON or no object.
std::optional<json> load_record();

// (valid, reason); the reason is empty when valid.
std::pair<bool, std::string> record_valid_for_account(std::string_view account);

// The record for an account, a salt of 32 hex digits and the UTC time of acceptance.
json build_ack_record(std::string_view account, std::string_view salt_hex, SysTime now);

// Writes the record for `account` (a fresh salt, now from `clock`) to ack_path() in one
// atomic replace and returns the path. The caller has had every statement accepted. A
// failure to write reaches the caller.
fs::path record_acknowledgment(std::string_view account, Clock& clock);

// The console flow. Every line goes through `status` (printed to `out` when none is
// given) except the two prompts, which go straight to `out` before a line is read from
// `in`. Returns 0 when the record was written, 1 on every abort (nothing written then).
// A failure to write the record reaches the caller.
int run_interactive_acknowledgment(const std::optional<std::string>& account, Clock& clock,
                                   const Status& status, std::istream& in, std::ostream& out);
// The same on the process's console.
int run_interactive_acknowledgment(const std::optional<std::string>& account, Clock& clock,
                                   const Status& status = {});

}  // namespace orvik

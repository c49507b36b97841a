#pragma once
// The field layer of the broker's socket protocol: messages are NUL-terminated text
// fields inside 4-byte big-endian length frames. Numbers the broker leaves unset travel
// as empty fields; its "unset" sentinels (max int, max long, max double, the largest
// 128-bit decimal) read back as missing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvik_trader/decimal.h"
#include "orvik_trader/error.h"

namespace orvik::broker::tws {

// The server versions this client offers. The bottom is the version of the oldest TWS /
// IB Gateway still in service, so every older gate is always open. The top is the highest
// version whose layouts another client has been checked against (193); the layouts of the
// later versions up to HIGHEST_LAYOUT_VERSION stay in the codec but are never negotiated,
// since this system uses none of their fields.
inline constexpr int MIN_CLIENT_VERSION = 176;
inline constexpr int MAX_CLIENT_VERSION = 193;
// The highest version whose layouts the codec knows; it stays below the first version that
// switches messages to protobuf (201).
inline constexpr int HIGHEST_LAYOUT_VERSION = 200;

// Server versions at which fields appear or vanish inside the negotiated range.
namespace sv {
inline constexpr int FA_PROFILE_DESUPPORT = 177;
inline constexpr int PENDING_PRICE_REVISION = 178;
inline constexpr int CUSTOMER_ACCOUNT = 183;
inline constexpr int PROFESSIONAL_CUSTOMER = 184;
inline constexpr int BOND_ACCRUED_INTEREST = 185;
inline constexpr int RFQ_FIELDS = 187;
inline constexpr int INCLUDE_OVERNIGHT = 189;
inline constexpr int UNDO_RFQ_FIELDS = 190;
inline constexpr int CME_TAGGING_FIELDS = 192;
inline constexpr int CME_TAGGING_FIELDS_IN_OPEN_ORDER = 193;
inline constexpr int ERROR_TIME = 194;
inline constexpr int FULL_ORDER_PREVIEW_FIELDS = 195;
inline constexpr int HISTORICAL_DATA_END = 196;
inline constexpr int SUBMITTER = 198;
inline constexpr int IMBALANCE_ONLY = 199;
inline constexpr int PARAMETRIZED_DAYS_OF_EXECUTIONS = 200;
inline constexpr int PROTOBUF = 201;
}  // namespace sv

inline constexpr std::int32_t UNSET_INT = 2147483647;
inline constexpr std::int64_t UNSET_LONG = 9223372036854775807LL;
// The broker's unset int as its client writes it into the few fields it always fills with
// the number (a cancel's manual-order indicator); elsewhere an unset number goes out empty.
inline constexpr std::string_view UNSET_INT_TEXT = "2147483647";
// The broker's largest frame; a longer length prefix means the stream is corrupt.
inline constexpr std::uint32_t MAX_FRAME_LENGTH = 0xFFFFFF;

// Client error codes of the broker's SDK that this layer reports itself.
namespace client_error {
inline constexpr int NOT_CONNECTED = 504;
inline constexpr int UNSUPPORTED_VERSION = 506;
inline constexpr int BAD_LENGTH = 507;
inline constexpr int BAD_MESSAGE = 508;
inline constexpr int SOCKET_EXCEPTION = 509;
}  // namespace client_error

// A message whose fields do not fit its layout.
class DecodeError : public Error {
 public:
  explicit DecodeError(const std::string& message) : Error(message, "TwsDecodeError") {}
};

// Builds one message: each field is its text followed by NUL.
class FieldWriter {
 public:
  FieldWriter& str(std::string_view text);
  FieldWriter& integer(long long value);
  FieldWriter& opt_int(std::optional<long long> value);  // empty when missing
  FieldWriter& boolean(bool value);                      // "1" / "0"
  FieldWriter& opt_bool(std::optional<bool> value);      // empty when missing
  FieldWriter& decimal(const std::optional<Decimal>& value);  // fixed-point text, empty when missing
  FieldWriter& empty() { return str({}); }
  FieldWriter& empties(int count);
  const std::string& payload() const noexcept { return buf_; }
  std::string take() { return std::move(buf_); }

 private:
  std::string buf_;
};

// Reads one message's fields in order. A field that is missing or does not read as its
// type throws DecodeError; fields left over at the end are ignored (newer servers add).
class FieldReader {
 public:
  explicit FieldReader(std::string_view payload);
  bool at_end() const noexcept { return pos_ >= fields_.size(); }
  std::size_t remaining() const noexcept { return fields_.size() - pos_; }
  std::string_view next();
  std::string str() { return std::string(next()); }
  void skip(std::size_t count = 1);
  long long integer();                    // empty reads as 0, as the broker's SDK does
  int int32();
  std::optional<long long> opt_int();     // empty or the max-int / max-long sentinel: missing
  std::optional<int> opt_int32();
  bool boolean();                         // "1", "0", "true", "false"; empty reads as false
  std::optional<bool> opt_bool();
  std::optional<Decimal> decimal();       // empty, max double or the decimal sentinel: missing
  // The count of a list whose items take at least fields_each fields apiece. A negative
  // count, or one that the fields left in the message cannot hold, throws DecodeError, so a
  // corrupt count never reaches a multiplication or an allocation.
  int count(std::size_t fields_each, std::string_view what);

 private:
  std::vector<std::string_view> fields_;
  std::size_t pos_ = 0;
};

// The wire frame of a payload: its length as 4 big-endian bytes, then the payload.
std::string frame(std::string_view payload);
// The fields of a payload, for logs and tests.
std::vector<std::string> split_fields(std::string_view payload);
// A payload from fields (each NUL-terminated).
std::string join_fields(const std::vector<std::string>& fields);

}  // namespace orvik::broker::tws

#pragma once
// The messages of the broker's socket protocol that this system speaks, both directions,
// for any server version in [MIN_CLIENT_VERSION, HIGHEST_LAYOUT_VERSION]. The client encodes
// requests and decodes server messages; the simulator does the opposite with the same code.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvik_trader/broker/tws/types.h"
#include "orvik_trader/broker/tws/wire.h"

namespace orvik::broker::tws {

// Outgoing (client to server) message ids.
namespace out {
inline constexpr int REQ_MKT_DATA = 1, CANCEL_MKT_DATA = 2, PLACE_ORDER = 3, CANCEL_ORDER = 4;
inline constexpr int REQ_OPEN_ORDERS = 5, REQ_EXECUTIONS = 7, REQ_IDS = 8, REQ_ALL_OPEN_ORDERS = 16;
inline constexpr int REQ_HISTORICAL_DATA = 20, CANCEL_HISTORICAL_DATA = 25, REQ_MARKET_DATA_TYPE = 59;
inline constexpr int REQ_POSITIONS = 61, REQ_ACCOUNT_SUMMARY = 62, CANCEL_ACCOUNT_SUMMARY = 63;
inline constexpr int CANCEL_POSITIONS = 64, START_API = 71;
}  // namespace out

// Incoming (server to client) message ids.
namespace in {
inline constexpr int TICK_PRICE = 1, TICK_SIZE = 2, ORDER_STATUS = 3, ERR_MSG = 4, OPEN_ORDER = 5;
inline constexpr int TICK_STRING = 46;
inline constexpr int NEXT_VALID_ID = 9, EXECUTION_DATA = 11, MANAGED_ACCTS = 15, HISTORICAL_DATA = 17;
inline constexpr int OPEN_ORDER_END = 53, EXECUTION_DATA_END = 55, TICK_SNAPSHOT_END = 57;
inline constexpr int MARKET_DATA_TYPE = 58, COMMISSION_REPORT = 59, POSITION_DATA = 61;
inline constexpr int POSITION_END = 62, ACCOUNT_SUMMARY = 63, ACCOUNT_SUMMARY_END = 64;
inline constexpr int HISTORICAL_DATA_END = 108;
}  // namespace in

// ---- client requests -------------------------------------------------------------

struct StartApi {
  int client_id = 0;
  std::string optional_capabilities;
  bool operator==(const StartApi&) const = default;
};
struct ReqMktData {
  long long req_id = 0;
  Contract contract;
  std::string generic_tick_list;
  bool snapshot = false;
  bool regulatory_snapshot = false;
  bool operator==(const ReqMktData&) const = default;
};
struct CancelMktData {
  long long req_id = 0;
  bool operator==(const CancelMktData&) const = default;
};
struct PlaceOrder {
  long long order_id = 0;
  Contract contract;
  Order order;
  bool operator==(const PlaceOrder&) const = default;
};
struct CancelOrder {
  long long order_id = 0;
  OrderCancel cancel;
  bool operator==(const CancelOrder&) const = default;
};
struct ReqOpenOrders {
  bool operator==(const ReqOpenOrders&) const = default;
};
struct ReqAllOpenOrders {
  bool operator==(const ReqAllOpenOrders&) const = default;
};
struct ReqExecutions {
  long long req_id = 0;
  ExecutionFilter filter;
  bool operator==(const ReqExecutions&) const = default;
};
struct ReqIds {
  int num_ids = 1;
  bool operator==(const ReqIds&) const = default;
};
struct ReqHistoricalData {
  long long req_id = 0;
  Contract contract;
  std::string end_date_time;
  std::string bar_size;
  std::string duration;
  int use_rth = 1;
  std::string what_to_show;
  int format_date = 2;
  bool keep_up_to_date = false;
  bool operator==(const ReqHistoricalData&) const = default;
};
struct CancelHistoricalData {
  long long req_id = 0;
  bool operator==(const CancelHistoricalData&) const = default;
};
struct ReqMarketDataType {
  int market_data_type = 1;
  bool operator==(const ReqMarketDataType&) const = default;
};
struct ReqPositions {
  bool operator==(const ReqPositions&) const = default;
};
struct CancelPositions {
  bool operator==(const CancelPositions&) const = default;
};
struct ReqAccountSummary {
  long long req_id = 0;
  std::string group = "All";
  std::string tags;
  bool operator==(const ReqAccountSummary&) const = default;
};
struct CancelAccountSummary {
  long long req_id = 0;
  bool operator==(const CancelAccountSummary&) const = default;
};

using ClientMessage =
    std::variant<StartApi, ReqMktData, CancelMktData, PlaceOrder, CancelOrder, ReqOpenOrders,
                 ReqAllOpenOrders, ReqExecutions, ReqIds, ReqHistoricalData, CancelHistoricalData,
                 ReqMarketDataType, ReqPositions, CancelPositions, ReqAccountSummary,
                 CancelAccountSummary>;

// ---- server messages -------------------------------------------------------------

struct TickPrice {
  long long req_id = 0;
  int tick_type = 0;
  OptDecimal price;  // the broker's -1 ("no price") reads as -1; callers judge
  OptDecimal size;
  TickAttrib attrib;
  bool operator==(const TickPrice&) const = default;
};
struct TickSize {
  long long req_id = 0;
  int tick_type = 0;
  OptDecimal size;
  bool operator==(const TickSize&) const = default;
};
// A text tick; the one read is the time of the last trade (unix seconds as text).
struct TickString {
  long long req_id = 0;
  int tick_type = 0;
  std::string value;
  bool operator==(const TickString&) const = default;
};
struct OrderStatus {
  long long order_id = 0;
  std::string status;
  OptDecimal filled;
  OptDecimal remaining;
  OptDecimal avg_fill_price;
  long long perm_id = 0;
  long long parent_id = 0;
  OptDecimal last_fill_price;
  int client_id = 0;
  std::string why_held;
  OptDecimal mkt_cap_price;
  bool operator==(const OrderStatus&) const = default;
};
struct ErrorMessage {
  long long id = -1;
  int code = 0;
  std::string message;
  std::string advanced_order_reject_json;
  long long error_time = 0;  // epoch milliseconds, from the error-time version on; 0 before
  bool operator==(const ErrorMessage&) const = default;
};
struct OpenOrder {
  Contract contract;
  Order order;  // order.order_id is the message's order id
  OrderState state;
  bool operator==(const OpenOrder&) const = default;
};
struct NextValidId {
  long long order_id = 0;
  bool operator==(const NextValidId&) const = default;
};
struct ExecDetails {
  long long req_id = -1;
  Contract contract;
  Execution execution;
  bool operator==(const ExecDetails&) const = default;
};
struct ManagedAccounts {
  std::string accounts;  // comma-separated, as the broker sends it
  bool operator==(const ManagedAccounts&) const = default;
};
// Bars of a historical request. Below the historical-data-end version the end marker
// rides in this message (start and end set); from it on it comes as HistoricalDataEnd.
struct HistoricalData {
  long long req_id = 0;
  std::string start;
  std::string end;
  std::vector<Bar> bars;
  bool with_end = false;  // set on decoding below the historical-data-end version
  bool operator==(const HistoricalData&) const = default;
};
struct HistoricalDataEnd {
  long long req_id = 0;
  std::string start;
  std::string end;
  bool operator==(const HistoricalDataEnd&) const = default;
};
struct OpenOrderEnd {
  bool operator==(const OpenOrderEnd&) const = default;
};
struct ExecDetailsEnd {
  long long req_id = 0;
  bool operator==(const ExecDetailsEnd&) const = default;
};
struct TickSnapshotEnd {
  long long req_id = 0;
  bool operator==(const TickSnapshotEnd&) const = default;
};
struct MarketDataType {
  long long req_id = 0;
  int market_data_type = 0;
  bool operator==(const MarketDataType&) const = default;
};
struct CommissionReportMessage {
  CommissionReport report;
  bool operator==(const CommissionReportMessage&) const = default;
};
struct Position {
  std::string account;
  Contract contract;
  OptDecimal position;
  OptDecimal avg_cost;
  bool operator==(const Position&) const = default;
};
struct PositionEnd {
  bool operator==(const PositionEnd&) const = default;
};
struct AccountSummary {
  long long req_id = 0;
  std::string account;
  std::string tag;
  std::string value;
  std::string currency;
  bool operator==(const AccountSummary&) const = default;
};
struct AccountSummaryEnd {
  long long req_id = 0;
  bool operator==(const AccountSummaryEnd&) const = default;
};

using ServerMessage =
    std::variant<TickPrice, TickSize, OrderStatus, ErrorMessage, OpenOrder, NextValidId,
                 ExecDetails, ManagedAccounts, HistoricalData, HistoricalDataEnd, OpenOrderEnd,
                 ExecDetailsEnd, TickSnapshotEnd, MarketDataType, CommissionReportMessage,
                 Position, PositionEnd, AccountSummary, AccountSummaryEnd, TickString>;

// The payload (without its length frame) of a message at a server version.
std::string encode(const ClientMessage& message, int server_version);
std::string encode(const ServerMessage& message, int server_version);

// A payload read back. Unknown message ids give no value; a payload that does not fit
// its layout throws DecodeError.
std::optional<ClientMessage> decode_client(std::string_view payload, int server_version);
std::optional<ServerMessage> decode_server(std::string_view payload, int server_version);

// The head of an open-order payload that does not decode in full: its order id, contract,
// action, size, type, prices, time in force, account, reference, client id and perm id
// (the fields up to the perm id), the rest left unset. None when the payload is no open
// order or even its head does not read, or names no symbol or action.
std::optional<OpenOrder> decode_open_order_head(std::string_view payload, int server_version);

// The SDK's name of a message ("placeOrder", "orderStatus", ...), for logs.
const char* message_name(const ClientMessage& message);
const char* message_name(const ServerMessage& message);

// The message id at the front of a payload, when it reads as one.
std::optional<int> message_id(std::string_view payload);

// ---- handshake ---------------------------------------------------------------------

// "API\0" followed by the framed version range ("v176..193", plus options when given).
std::string client_greeting(int min_version = MIN_CLIENT_VERSION, int max_version = MAX_CLIENT_VERSION,
                            std::string_view connect_options = {});
// The version range of a greeting's framed payload ("v176..200" or "v176").
struct VersionRange {
  int min = 0;
  int max = 0;
  std::string options;
};
std::optional<VersionRange> parse_version_range(std::string_view payload);
// The server's first reply: its version and connection time.
std::string server_hello(int server_version, std::string_view connection_time);
struct ServerHello {
  int server_version = 0;
  std::string connection_time;
};
ServerHello parse_server_hello(std::string_view payload);

}  // namespace orvik::broker::tws

#pragma once
// The request side of the broker's socket API, shaped like its SDK's EClient: connect
// (socket, greeting, version handshake, START_API), requests, and one reader thread per
// connection that decodes frames and calls the EWrapper. Requests may be sent from any
// thread; each goes out whole. The wrapper must outlive the client; its callbacks come from
// the reader thread, and error() also from a thread whose request could not be sent.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "orvik_trader/broker/tws/ewrapper.h"
#include "orvik_trader/broker/tws/messages.h"

namespace orvik::broker::tws {

// Why a connect failed, told apart from the socket itself.
enum class ConnectFailure {
  Refused,             // nothing accepted the connection
  ConnectTimeout,      // the connection attempt got no answer in time
  HandshakeTimeout,    // accepted, but no server version in time
  Closed,              // accepted and greeted, then the peer closed
  UnsupportedVersion,  // the server answered with a version outside our range
};

const char* to_string(ConnectFailure failure);

class ConnectError : public Error {
 public:
  ConnectError(ConnectFailure failure, bool tcp_connected, const std::string& message, int server_version = 0)
      : Error(message, "TwsConnectError"),
        failure_(failure),
        tcp_connected_(tcp_connected),
        server_version_(server_version) {}
  ConnectFailure failure() const noexcept { return failure_; }
  // Whether the TCP connection had a peer (the greeting was sent).
  bool tcp_connected() const noexcept { return tcp_connected_; }
  // The version the server answered with (UnsupportedVersion only; 0 otherwise).
  int server_version() const noexcept { return server_version_; }

 private:
  ConnectFailure failure_;
  bool tcp_connected_;
  int server_version_;
};

struct ConnectOptions {
  std::string host = "127.0.0.1";
  int port = 7497;
  int client_id = 0;
  double connect_timeout_s = 15.0;
  double handshake_timeout_s = 15.0;
  std::string optional_capabilities;
  // The version range offered; tests narrow it to exercise older layouts.
  int min_version = MIN_CLIENT_VERSION;
  int max_version = MAX_CLIENT_VERSION;
};

class EClient {
 public:
  explicit EClient(EWrapper& wrapper);
  EClient(const EClient&) = delete;
  EClient& operator=(const EClient&) = delete;
  // Disconnects and waits for the reader thread.
  ~EClient();

  // Opens a session: throws ConnectError when the socket or the handshake fails. On
  // return START_API has been sent and the reader thread runs. A live connection is
  // closed first.
  void connect(const ConnectOptions& options);
  // Closes the connection and waits for the reader thread (unless called from it). Safe
  // from any thread, any number of times.
  void disconnect();
  bool isConnected() const;
  // The negotiated server version (0 when not connected) and the server's connection time.
  int serverVersion() const;
  std::string connectionTime() const;

  void reqIds(int numIds = 1);
  void placeOrder(long long orderId, const Contract& contract, const Order& order);
  void cancelOrder(long long orderId, const OrderCancel& cancel = {});
  void reqOpenOrders();
  void reqAllOpenOrders();
  void reqExecutions(long long reqId, const ExecutionFilter& filter);
  void reqMktData(long long reqId, const Contract& contract, const std::string& genericTickList, bool snapshot,
                  bool regulatorySnapshot);
  void cancelMktData(long long reqId);
  void reqMarketDataType(int marketDataType);
  void reqHistoricalData(long long reqId, const Contract& contract, const std::string& endDateTime,
                         const std::string& durationStr, const std::string& barSizeSetting,
                         const std::string& whatToShow, int useRTH, int formatDate, bool keepUpToDate);
  void cancelHistoricalData(long long reqId);
  void reqAccountSummary(long long reqId, const std::string& groupName, const std::string& tags);
  void cancelAccountSummary(long long reqId);
  void reqPositions();
  void cancelPositions();

  // Any request, already built (tests, the simulator's peers).
  void send(const ClientMessage& message, long long id_for_errors = -1);

  // One connection's state, shared with its reader thread (opaque).
  struct Connection;

 private:
  std::shared_ptr<Connection> current() const;

  EWrapper& wrapper_;
  mutable std::mutex mutex_;  // guards conn_ and reader_
  std::shared_ptr<Connection> conn_;
  std::thread reader_;
  // A reader that disconnect() was called from: joined later from another thread.
  std::thread finished_reader_;
};

}  // namespace orvik::broker::tws

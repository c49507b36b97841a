/*
 * Runs the client side of one broker session at a time. connect opens the socket, settles the
 * version, sends StartApi and only then publishes the Connection and starts the reader thread.
 * Request methods build a message that send encodes for the negotiated version and writes under a
 * lock, while the reader pulls frames and hands them to dispatch_payload until the stream ends.
 * Both sides hold the Connection by shared_ptr, so disconnect can let go of it while another
 * thread is still using it.
 */
#include "orvik_trader/broker/tws/eclient.h"

#include "orvik_trader/broker/tws/dispatch.h"
#include "orvik_trader/broker/tws/frames.h"
#include "orvik_trader/broker/tws/socket.h"

namespace orvik::broker::tws {

const char* to_string(ConnectFailure failure) {
  switch (failure) {
    case ConnectFailure::Refused: return "refused";
    case ConnectFailure::ConnectTimeout: return "connect_timeout";
    case ConnectFailure::HandshakeTimeout: return "handshake_timeout";
    case ConnectFailure::Closed: return "closed";
    case ConnectFailure::UnsupportedVersion: return "unsupported_version";
  }
  return "closed";
}

// One connection's socket and state, shared by the client and its reader thread so that
// the reader never outlives what it reads from.
struct EClient::Connection {
  Socket socket;
  // Keeps a reference to the socket member above, so connect assigns the opened socket into that
  // member and the struct must stay at one address.
  FrameReader frames{socket};
  // Set by connect before the Connection is published and not changed afterwards, which is why
  // other threads read it, and connection_time, without a lock.
  int version = 0;
  std::string connection_time;
  std::mutex send_mutex;
  std::atomic<bool> open{true};      // false once the reader saw the end of the stream
  std::atomic<bool> closing{false};  // a local disconnect is under way
};

namespace {

void reader_main(std::shared_ptr<EClient::Connection>, EWrapper&);

}  // namespace

EClient::EClient(EWrapper& wrapper) : wrapper_(wrapper) {}

// If this runs inside a callback, disconnect has parked the reader in finished_reader_, since a
// thread cannot join itself. Destroying a std::thread that is still joinable would terminate the
// process, hence the detach.
EClient::~EClient() {
  disconnect();
  std::lock_guard lock(mutex_);
  if (finished_reader_.joinable()) finished_reader_.detach();  // destroyed from its own callback
}

// The returned copy keeps the Connection alive for the caller even if disconnect clears conn_
// right after, so mutex_ need not be held during socket work.
std::shared_ptr<EClient::Connection> EClient::current() const {
  std::lock_guard lock(mutex_);
  return conn_;
}

void EClient::connect(const ConnectOptions& options) {
  disconnect();
  // Stays local until the handshake is done: a throw on the way destroys it and leaves the client
  // disconnected, with no reader thread.
  auto conn = std::make_shared<Connection>();
  try {
    conn->socket = Socket::connect_to(options.host, options.port, options.connect_timeout_s);
  } catch (const SocketError& e) {
    // Every socket failure other than a time-out is filed under Refused. This is the one throw in
    // connect that passes tcp_connected as false.
    ConnectFailure failure =
        e.failure() == SocketFailure::TimedOut ? ConnectFailure::ConnectTimeout : ConnectFailure::Refused;
    throw ConnectError(failure, false, e.what());
  }
  const std::string where = options.host + ":" + std::to_string(options.port);
  std::optional<std::string> hello;
  try {
    conn->socket.send_all(client_greeting(options.min_version, options.max_version));
    // Read through the connection's own FrameReader, because bytes that arrive behind the hello
    // stay in its buffer for the reader thread.
    hello = conn->frames.next(options.handshake_timeout_s);
  } catch (const SocketError& e) {
    if (e.failure() == SocketFailure::TimedOut) {
      throw ConnectError(ConnectFailure::HandshakeTimeout, true,
                         where + " accepted the connection but sent no server version in time");
    }
    throw ConnectError(ConnectFailure::Closed, true, where + " closed the connection during the handshake: " + e.what());
  } catch (const FrameError& e) {
    throw ConnectError(ConnectFailure::Closed, true, where + " sent a broken handshake: " + e.what());
  }
  if (!hello) {
    throw ConnectError(ConnectFailure::Closed, true, where + " closed the connection during the handshake");
  }
  ServerHello parsed;
  try {
    parsed = parse_server_hello(*hello);
  } catch (const DecodeError& e) {
    throw ConnectError(ConnectFailure::Closed, true, where + " sent a broken handshake: " + e.what());
  }
  // Both ends are in range: with 100..200 offered, 100 and 200 pass while 99 and 201 fail.
  if (parsed.server_version < options.min_version || parsed.server_version > options.max_version) {
    throw ConnectError(ConnectFailure::UnsupportedVersion, true,
                       where + " answered with server version " + std::to_string(parsed.server_version) +
                           ", outside " + std::to_string(options.min_version) + ".." +
                           std::to_string(options.max_version),
                       parsed.server_version);
  }
  // Must be set before StartApi is encoded and before the reader starts, as field layouts are
  // chosen by it.
  conn->version = parsed.server_version;
  conn->connection_time = parsed.connection_time;
  try {
    // Written without send_mutex: no other thread can reach this Connection yet.
    conn->socket.send_all(frame(encode(StartApi{options.client_id, options.optional_capabilities}, conn->version)));
  } catch (const SocketError& e) {
    throw ConnectError(ConnectFailure::Closed, true, where + " closed the connection before the API started: " + e.what());
  }
  // conn_ and reader_ change under one lock, so disconnect takes both or neither. Callbacks may
  // begin before connect returns.
  std::lock_guard lock(mutex_);
  conn_ = conn;
  reader_ = std::thread(reader_main, conn, std::ref(wrapper_));
}

void EClient::disconnect() {
  std::shared_ptr<Connection> conn;
  std::thread reader;
  std::thread finished;
  const auto self = std::this_thread::get_id();
  {
    // The members are moved out under the lock and joined after it is released. A reader inside a
    // callback may be calling send or isConnected, which take the same mutex, so joining under it
    // would deadlock. A repeated call finds nothing left to close.
    std::lock_guard lock(mutex_);
    conn = std::move(conn_);
    conn_.reset();
    reader = std::move(reader_);
    if (finished_reader_.joinable() && finished_reader_.get_id() != self) finished = std::move(finished_reader_);
  }
  if (conn) {
    // Set before the shutdown, so that when the reader's wait ends it sees a local disconnect and
    // does not call connectionClosed.
    conn->closing = true;
    conn->socket.shutdown();
  }
  if (reader.joinable()) {
    if (reader.get_id() == self) {
      // Called from a callback: the reader stops once the callback returns and calls no
      // other; whoever disconnects or connects next (or the destructor) joins it.
      std::lock_guard lock(mutex_);
      finished_reader_ = std::move(reader);
    } else {
      reader.join();
    }
  }
  if (finished.joinable()) finished.join();
  // The socket closes when the last holder of the connection lets go of it.
}

bool EClient::isConnected() const {
  auto conn = current();
  return conn && conn->open && !conn->closing;
}

// conn_ stays set after the peer closes, so the negotiated version is still returned until
// disconnect, even though isConnected is already false.
int EClient::serverVersion() const {
  auto conn = current();
  return conn ? conn->version : 0;
}

std::string EClient::connectionTime() const {
  auto conn = current();
  return conn ? conn->connection_time : std::string();
}

void EClient::send(const ClientMessage& message, long long id_for_errors) {
  auto conn = current();
  // Only a snapshot: if the connection goes down after this check, the write fails and the catch
  // below reports it.
  if (!conn || !conn->open || conn->closing) {
    wrapper_.error(id_for_errors, 0, client_error::NOT_CONNECTED, "Not connected", "");
    return;
  }
  // Encoded outside the lock, which then covers just the write. An exception from encode is not
  // caught here and reaches the caller.
  std::string bytes = frame(encode(message, conn->version));
  try {
    // The guard ends with the try block, so the error callback in the handler runs unlocked and
    // may itself send.
    std::lock_guard lock(conn->send_mutex);
    conn->socket.send_all(bytes);
  } catch (const SocketError& e) {
    wrapper_.error(id_for_errors, 0, client_error::SOCKET_EXCEPTION,
                   std::string("Exception caught while sending: ") + e.what(), "");
  }
}

void EClient::reqIds(int numIds) { send(ReqIds{numIds}); }

void EClient::placeOrder(long long orderId, const Contract& contract, const Order& order) {
  // The order id doubles as the error id, which ties a failed send to its order; requests without
  // an id report -1.
  send(PlaceOrder{orderId, contract, order}, orderId);
}

void EClient::cancelOrder(long long orderId, const OrderCancel& cancel) { send(CancelOrder{orderId, cancel}, orderId); }

void EClient::reqOpenOrders() { send(ReqOpenOrders{}); }

void EClient::reqAllOpenOrders() { send(ReqAllOpenOrders{}); }

void EClient::reqExecutions(long long reqId, const ExecutionFilter& filter) {
  send(ReqExecutions{reqId, filter}, reqId);
}

void EClient::reqMktData(long long reqId, const Contract& contract, const std::string& genericTickList,
                         bool snapshot, bool regulatorySnapshot) {
  send(ReqMktData{reqId, contract, genericTickList, snapshot, regulatorySnapshot}, reqId);
}

void EClient::cancelMktData(long long reqId) { send(CancelMktData{reqId}, reqId); }

void EClient::reqMarketDataType(int marketDataType) { send(ReqMarketDataType{marketDataType}); }

void EClient::reqHistoricalData(long long reqId, const Contract& contract, const std::string& endDateTime,
                                const std::string& durationStr, const std::string& barSizeSetting,
                                const std::string& whatToShow, int useRTH, int formatDate, bool keepUpToDate) {
  // The message takes bar size before duration, the reverse of the parameters. Both are strings,
  // so a swap would still compile.
  send(ReqHistoricalData{reqId, contract, endDateTime, barSizeSetting, durationStr, useRTH, whatToShow, formatDate,
                         keepUpToDate},
       reqId);
}

void EClient::cancelHistoricalData(long long reqId) { send(CancelHistoricalData{reqId}, reqId); }

void EClient::reqAccountSummary(long long reqId, const std::string& groupName, const std::string& tags) {
  send(ReqAccountSummary{reqId, groupName, tags}, reqId);
}

void EClient::cancelAccountSummary(long long reqId) { send(CancelAccountSummary{reqId}, reqId); }

void EClient::reqPositions() { send(ReqPositions{}); }

void EClient::cancelPositions() { send(CancelPositions{}); }

namespace {

void reader_main(std::shared_ptr<EClient::Connection> conn, EWrapper& wrapper) {
  try {
    for (;;) {
      std::optional<std::string> payload;
      try {
        payload = conn->frames.next();
      } catch (const FrameError& e) {
        // After a bad length the start of the next frame is unknown, so reading stops instead of
        // skipping ahead.
        if (!conn->closing) wrapper.error(-1, 0, client_error::BAD_LENGTH, std::string("Bad message length: ") + e.what(), "");
        break;
      } catch (const SocketError&) {
        break;
      }
      if (!payload || conn->closing) break;
      dispatch_payload(*payload, conn->version, wrapper);
      if (conn->closing) break;  // disconnected from the callback: no further callbacks
    }
  } catch (...) {
    // The reader thread ends quietly; the connection is reported closed below.
  }
  // Cleared before connectionClosed, so isConnected already answers false inside that callback.
  conn->open = false;
  conn->socket.shutdown();
  if (!conn->closing) {
    // An exception leaving a thread's function would terminate the process.
    try {
      wrapper.connectionClosed();
    } catch (...) {
    }
  }
}

}  // namespace

}  // namespace orvik::broker::tws

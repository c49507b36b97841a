#pragma once
// The raw TCP sockets of the protocol layer (POSIX), in one place: a client connect with
// a time-out that tells a refusal from silence, blocking reads with optional deadlines,
// whole writes, and a loopback listener for the simulator.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "orvik_trader/error.h"

namespace orvik::broker::tws {

enum class SocketFailure {
  Refused,   // nothing accepted the connection (refused, unreachable, unknown host)
  TimedOut,  // no answer within the time-out
  Closed,    // the peer closed or reset the connection
  Other,
};

class SocketError : public Error {
 public:
  SocketError(SocketFailure failure, const std::string& message)
      : Error(message, "TwsSocketError"), failure_(failure) {}
  SocketFailure failure() const noexcept { return failure_; }

 private:
  SocketFailure failure_;
};

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  ~Socket();

  // Connects to host:port within timeout_s seconds; throws SocketError.
  static Socket connect_to(const std::string& host, int port, double timeout_s);

  bool is_open() const noexcept { return fd_ >= 0; }
  // Writes all bytes; throws SocketError.
  void send_all(std::string_view bytes);
  // Reads up to `size` bytes, waiting at most timeout_s (negative: no limit). Returns the
  // count; 0 means the peer closed. Throws SocketError (TimedOut on the deadline).
  std::size_t recv_some(char* buffer, std::size_t size, double timeout_s = -1.0);
  // True when the peer has closed its end (or reset it): the next read would return 0.
  // Looks without taking any byte, so a reader in another thread loses nothing.
  bool peer_closed() const noexcept;
  // Ends both directions so that a blocked read in another thread returns; the
  // descriptor stays valid until close().
  void shutdown() noexcept;
  void close() noexcept;

 private:
  int fd_ = -1;
};

// A listening socket on 127.0.0.1.
class Listener {
 public:
  Listener() = default;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();
  // Binds 127.0.0.1:port (0: any free port) and listens; throws SocketError.
  void open(int port, int backlog = 16);
  int port() const noexcept { return port_; }
  // Waits up to timeout_s for a connection; an empty Socket when none came in time or the
  // listener was shut down.
  Socket accept(double timeout_s);
  void shutdown() noexcept;
  void close() noexcept;

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace orvik::broker::tws

#pragma once
// Length-framed payloads over a socket.
#include <optional>
#include <string>

#include "orvik_trader/broker/tws/socket.h"

namespace orvik::broker::tws {

// A frame length above the broker's limit: the stream cannot be trusted any further.
class FrameError : public Error {
 public:
  explicit FrameError(const std::string& message) : Error(message, "TwsFrameError") {}
};

class FrameReader {
 public:
  explicit FrameReader(Socket& socket) : socket_(socket) {}
  // The next payload; none when the peer closed. timeout_s (negative: none) bounds the
  // whole frame; a time-out throws SocketError(TimedOut). A bad length throws FrameError.
  std::optional<std::string> next(double timeout_s = -1.0);
  // Exactly `count` raw bytes (the greeting's "API\0"); none when the peer closed first.
  std::optional<std::string> raw(std::size_t count, double timeout_s = -1.0);

 private:
  bool fill(std::size_t want, double timeout_s);
  Socket& socket_;
  std::string buffer_;
};

}  // namespace orvik::broker::tws

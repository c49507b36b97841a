/*
 * Cuts a socket's byte stream into payloads, each led by a four-byte length. fill gathers bytes in
 * buffer_, and next and raw remove them only once the whole piece is there, leaving any surplus
 * for the following call.
 */
#include "orvik_trader/broker/tws/frames.h"

#include <chrono>

#include "orvik_trader/broker/tws/wire.h"

namespace orvik::broker::tws {

bool FrameReader::fill(std::size_t want, double timeout_s) {
  using clock = std::chrono::steady_clock;
  // One deadline covers all reads of the loop, so a slow trickle of bytes cannot extend it.
  auto deadline = clock::now() + std::chrono::duration<double>(timeout_s < 0 ? 0 : timeout_s);
  char chunk[16384];
  while (buffer_.size() < want) {
    double left = -1.0;
    if (timeout_s >= 0) {
      left = std::chrono::duration<double>(deadline - clock::now()).count();
      if (left < 0) left = 0;
    }
    std::size_t n = socket_.recv_some(chunk, sizeof chunk, left);
    if (n == 0) return false;
    buffer_.append(chunk, n);
  }
  return true;
}

std::optional<std::string> FrameReader::raw(std::size_t count, double timeout_s) {
  if (!fill(count, timeout_s)) return std::nullopt;
  std::string out = buffer_.substr(0, count);
  buffer_.erase(0, count);
  return out;
}

std::optional<std::string> FrameReader::next(double timeout_s) {
  using clock = std::chrono::steady_clock;
  auto start = clock::now();
  if (!fill(4, timeout_s)) return std::nullopt;
  auto b = [this](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(buffer_[i])); };
  // Most significant byte first: 0, 0, 1, 2 gives 258.
  std::uint32_t length = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
  // Checked before the body is awaited or buffered.
  if (length > MAX_FRAME_LENGTH) {
    throw FrameError("bad message length " + std::to_string(length));
  }
  double left = timeout_s;
  if (timeout_s >= 0) {
    // With 15 seconds allowed and 4 spent on the length, 11 remain for the body.
    left = timeout_s - std::chrono::duration<double>(clock::now() - start).count();
    if (left < 0) left = 0;
  }
  if (!fill(4 + length, left)) return std::nullopt;
  std::string payload = buffer_.substr(4, length);
  buffer_.erase(0, 4 + length);
  return payload;
}

}  // namespace orvik::broker::tws

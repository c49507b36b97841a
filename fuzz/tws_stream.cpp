// The broker's byte stream as the client's reader takes it off the socket: length frames,
// the server's hello, then messages decoded and handed to the callbacks. The first input
// byte picks the negotiated server version; the rest is the stream. The same payloads go
// through the simulator's decoders of client and start-up messages, which read what a
// client sends.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "orvik_trader/broker/tws/dispatch.h"
#include "orvik_trader/broker/tws/frames.h"
#include "orvik_trader/broker/tws/messages.h"
#include "orvik_trader/broker/tws/startup_messages.h"
#include "support.h"

namespace tws = orvik::broker::tws;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The writer sends the whole stream before the reader starts, so it must fit the socket's buffer.
  if (size == 0 || size > 65536) return 0;
  const int span = tws::HIGHEST_LAYOUT_VERSION - tws::MIN_CLIENT_VERSION + 1;
  const int version = tws::MIN_CLIENT_VERSION + data[0] % span;
  const std::string_view stream = orvik::fuzz::as_text(data + 1, size - 1);

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  tws::Socket reading(fds[0]);
  {
    tws::Socket writing(fds[1]);
    writing.send_all(stream);
  }

  tws::FrameReader frames(reading);
  tws::EWrapper wrapper;
  bool hello = true;
  for (;;) {
    std::optional<std::string> payload;
    try {
      payload = frames.next();  // the writing end is closed: the end of the stream reads as none
    } catch (const tws::FrameError&) {
      break;
    } catch (const tws::SocketError&) {
      break;
    }
    if (!payload) break;
    if (hello) {
      orvik::fuzz::answers([&] { (void)tws::parse_server_hello(*payload); });
      (void)tws::parse_version_range(*payload);
      hello = false;
      continue;
    }
    tws::dispatch_payload(*payload, version, wrapper);  // never throws
    orvik::fuzz::answers([&] { (void)tws::decode_client(*payload, version); });
    orvik::fuzz::answers([&] { (void)tws::decode_startup_request(*payload, version); });
    orvik::fuzz::answers([&] { (void)tws::decode_startup_reply(*payload, version); });
  }
  return 0;
}

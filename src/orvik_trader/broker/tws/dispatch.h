#pragma once
// Decoded server messages to EWrapper callbacks, as the broker's SDK delivers them.
#include <string_view>

#include "orvik_trader/broker/tws/ewrapper.h"
#include "orvik_trader/broker/tws/messages.h"

namespace orvik::broker::tws {

void dispatch(const ServerMessage& message, EWrapper& wrapper);

// Decodes one payload and dispatches it. An unknown message id is skipped; a payload that
// does not decode, or a callback that throws, is reported through wrapper.error (id -1,
// code BAD_MESSAGE) and dropped; a payload that does not decode is then also told to
// wrapper.messageDropped. Never throws.
void dispatch_payload(std::string_view payload, int server_version, EWrapper& wrapper);

}  // namespace orvik::broker::tws

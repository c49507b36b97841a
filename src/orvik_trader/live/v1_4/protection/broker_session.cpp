/*
 * Owns one broker connection and ends it at most once: destruction, move assignment and an
 * explicit call all run through close(), where an empty pointer means nothing is left to end.
 */
#include "orvik_trader/live/v1_4/protection/broker_session.h"

#include <utility>

namespace orvik::live {

BrokerSession::BrokerSession(std::unique_ptr<broker::IBKRBroker> broker, Status say, std::string closing_line)
    : broker_(std::move(broker)), say_(std::move(say)), closing_line_(std::move(closing_line)) {}

BrokerSession::~BrokerSession() { close(); }

BrokerSession::BrokerSession(BrokerSession&& other) noexcept
    : broker_(std::move(other.broker_)),
      say_(std::move(other.say_)),
      closing_line_(std::move(other.closing_line_)) {}

BrokerSession& BrokerSession::operator=(BrokerSession&& other) noexcept {
  if (this != &other) {
    // Ends the connection already held first, so its closing line is still said.
    close();
    broker_ = std::move(other.broker_);
    say_ = std::move(other.say_);
    closing_line_ = std::move(other.closing_line_);
  }
  return *this;
}

void BrokerSession::close() noexcept {
  if (!broker_) return;
  if (!closing_line_.empty()) orvik::say(say_, closing_line_);
  try {
    broker_->disconnect();
  } catch (...) {
  }
  // Dropped even after a failed disconnect, so a second close() returns at once.
  broker_.reset();
}

}  // namespace orvik::live

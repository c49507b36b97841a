#pragma once
// A pass's own gateway: whoever opened a broker session for a pass holds it here, and the
// session is disconnected when the holder goes, on every way out of the pass (failures
// included), or when it is closed. A pass handed a caller's gateway holds nothing and leaves
// that gateway connected.
#include <memory>
#include <string>

#include "orvik_trader/broker/ibkr.h"
#include "orvik_trader/status.h"

namespace orvik::live {

class BrokerSession {
 public:
  BrokerSession() = default;
  // `closing_line` (when not empty) is said to `say` just before the disconnect.
  BrokerSession(std::unique_ptr<broker::IBKRBroker> broker, Status say = {}, std::string closing_line = {});
  ~BrokerSession();
  BrokerSession(BrokerSession&& other) noexcept;
  BrokerSession& operator=(BrokerSession&& other) noexcept;
  BrokerSession(const BrokerSession&) = delete;
  BrokerSession& operator=(const BrokerSession&) = delete;

  broker::IBKRBroker* get() const { return broker_.get(); }
  explicit operator bool() const { return broker_ != nullptr; }
  // Disconnects now (once); never throws.
  void close() noexcept;

 private:
  std::unique_ptr<broker::IBKRBroker> broker_;
  Status say_;
  std::string closing_line_;
};

}  // namespace orvik::live

#pragma once
// A simulated clock whose monotonic scale is the gateway's: zero is the moment the process
// started, so the TWS start-up grace and the connect stamps read as they would in the runner.
#include "orvik_trader/broker/ibkr.h"
#include "orvik_trader/clock.h"

namespace orvik::test {

class ProcessClock final : public Clock {
 public:
  explicit ProcessClock(SysTime start) : inner_(start) {}
  SysTime utc_now() override { return inner_.utc_now(); }
  double monotonic() override { return broker::process_started_mono() + inner_.monotonic(); }
  void sleep(Seconds d) override { inner_.sleep(d); }
  void advance(double seconds) { inner_.advance(Seconds(seconds)); }
  // Seconds since the process started.
  double age() { return inner_.monotonic(); }

 private:
  SimulatedClock inner_;
};

}  // namespace orvik::test

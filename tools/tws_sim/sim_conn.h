#pragma once
// What the simulator's sources share among themselves: one client connection and the
// platform's time zone.
#include <date/tz.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvik_trader/broker/tws/frames.h"
#include "tws_sim/sim.h"

namespace orvik::tws_sim {

namespace tws = broker::tws;

// The simulated platform's own time zone: market hours, execution times, bar periods.
inline const date::time_zone* eastern_zone() {
  static const date::time_zone* zone = date::locate_zone("America/New_York");
  return zone;
}

struct Simulator::Conn {
  tws::Socket socket;
  tws::FrameReader frames{socket};
  int version = 0;
  int client_id = -1;
  bool started = false;
  int market_data_type = 1;
  std::vector<std::string> stalled;  // frames held back, in order
  // While `deferring`, replies wait in `deferred` and go out `defer_gap` of real time after
  // the message is handled (the platform's pace after an order warning).
  bool deferring = false;
  std::vector<std::string> deferred;
  std::chrono::milliseconds defer_gap{0};
  std::mutex send_mutex;
  std::thread thread;
  std::atomic<bool> closed{false};
};

}  // namespace orvik::tws_sim

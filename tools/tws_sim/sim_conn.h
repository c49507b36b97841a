#pragma once
// One client connection of the simulator (private to its sources).
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvik_trader/broker/tws/frames.h"
#include "tws_sim/sim.h"

namespace orvik::tws_sim {

namespace tws = broker::tws;

struct Simulator::Conn {
  tws::Socket socket;
  tws::FrameReader frames{socket};
  int version = 0;
  int client_id = -1;
  bool started = false;
  int market_data_type = 1;
  std::vector<std::string> stalled;  // frames held back, in order
  std::mutex send_mutex;
  std::thread thread;
  std::atomic<bool> closed{false};
};

}  // namespace orvik::tws_sim

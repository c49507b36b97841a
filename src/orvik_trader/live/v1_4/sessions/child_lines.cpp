#include "orvik_trader/live/v1_4/sessions/child_lines.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace orvik::live {

namespace {

struct LineQueue {
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<std::string> lines;

  void push(const std::string& line) {
    {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    }
    arrived.notify_one();
  }
  std::deque<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(lines, {});
  }
};

}  // namespace

RelayedChildResult run_child_relaying_lines(const std::vector<std::string>& argv,
                                            const platform::ChildOptions& options,
                                            std::chrono::milliseconds limit,
                                            const std::function<void(const std::string& line)>& on_line) {
  using steady = std::chrono::steady_clock;
  LineQueue queue;
  auto relay = [&] {
    for (const std::string& line : queue.take()) {
      if (on_line) on_line(line);
    }
  };
  RelayedChildResult result;
  const auto deadline = steady::now() + limit;
  auto child = std::make_unique<platform::ChildProcess>(
      argv, options, [&queue](const std::string& line, bool) { queue.push(line); });
  for (;;) {
    relay();
    if (auto code = child->wait_for(std::chrono::milliseconds(0))) {
      result.exit_code = *code;
      break;
    }
    if (steady::now() >= deadline) {
      child->kill();
      result.timed_out = true;
      result.exit_code = child->wait_for(std::chrono::seconds(2)).value_or(-9);
      break;
    }
    // Lines wake the relay at once; otherwise look at the child again shortly.
    std::unique_lock lock(queue.mutex);
    queue.arrived.wait_until(lock, std::min(deadline, steady::now() + std::chrono::milliseconds(50)),
                             [&] { return !queue.lines.empty(); });
  }
  // The reader has delivered what the pipes still held once the child is gone.
  child.reset();
  relay();
  return result;
}

}  // namespace orvik::live

#pragma once
// The zone builder's workers: tickers are built side by side, in the order they are
// handed in, within a bound on the threads and one on the memory the running builds take
// together (a symbol's zone history is megabytes, and fifteen of them at once beside TWS
// would be most of a gigabyte).
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace orvik::materials {

// Runs `build` for each handed-in ticker on up to `workers` threads, in hand-in order,
// while the memory the running builds take stays within `budget`: the next ticker waits
// until enough earlier ones are done, and starts alone when it would overrun the budget
// by itself. With no thread to be had, a ticker is built at hand-in.
class BuildPool {
 public:
  BuildPool(std::size_t workers, std::size_t budget, std::function<void(std::size_t)> build)
      : build_(std::move(build)), budget_(budget) {
    try {
      for (std::size_t w = 0; w < workers; ++w) threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // Fewer workers than asked for.
    }
  }
  BuildPool(const BuildPool&) = delete;
  BuildPool& operator=(const BuildPool&) = delete;
  ~BuildPool() { close(); }

  // `bytes`: what building the ticker takes at its peak.
  void submit(std::size_t ticker, std::size_t bytes) {
    if (threads_.empty()) {
      build_(ticker);
      return;
    }
    {
      std::lock_guard lock(mutex_);
      queue_.push_back({ticker, bytes});
    }
    ready_.notify_one();
  }
  // Returns once every handed-in ticker is built.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  struct Job {
    std::size_t ticker = 0;
    std::size_t bytes = 0;
  };

  bool fits(const Job& job) const { return running_bytes_ == 0 || running_bytes_ + job.bytes <= budget_; }

  void work() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return queue_.empty() ? closed_ : fits(queue_.front()); });
        if (queue_.empty()) return;
        job = queue_.front();
        queue_.pop_front();
        running_bytes_ += job.bytes;
      }
      build_(job.ticker);  // catches everything itself
      {
        std::lock_guard lock(mutex_);
        running_bytes_ -= job.bytes;
      }
      ready_.notify_all();
    }
  }

  std::function<void(std::size_t)> build_;
  const std::size_t budget_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> queue_;
  std::size_t running_bytes_ = 0;
  bool closed_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace orvik::materials

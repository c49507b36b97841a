#pragma once
// The hand-off queue from worker threads to the window thread. Only the window thread may
// touch widgets, so a worker (runner output reader, broker checks, update check, probes)
// hands in a function without arguments and the window thread runs it on its own timer.
//
// Producers never block and nothing is ever refused: call() appends and returns. The
// window thread drains the whole queue every 80 ms, one function at a time in the order
// handed in; a function that throws is skipped and the rest of the batch still runs. Once
// the pump is closed (close(), or its window destroyed) nothing more runs, and later
// calls are accepted and dropped.
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include <QPointer>
#include <QWidget>

namespace orvik::app::window {

class UiPump : public std::enable_shared_from_this<UiPump> {
 public:
  // Milliseconds from the end of one drain to the next.
  static constexpr int _INTERVAL_MS = 80;

  // Creates the pump on `root`'s timer and runs the first drain at once, so it must be
  // called on the window thread. Workers keep the shared pointer: a call after the window
  // is gone is then still safe (and dropped).
  static std::shared_ptr<UiPump> create(QWidget* root);

  UiPump(const UiPump&) = delete;
  UiPump& operator=(const UiPump&) = delete;

  // Any thread; never throws and never waits for `fn` to run.
  void call(std::function<void()> fn) noexcept;
  // Closed for good: queued and later functions never run.
  void close() noexcept;
  bool closed() const noexcept { return closed_.load(); }

  // The drain; run only by the window's timer (public for the first drain and tests).
  void _tick();

 private:
  explicit UiPump(QWidget* root);

  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  QPointer<QWidget> root_;
  std::atomic<bool> closed_{false};
};

}  // namespace orvik::app::window

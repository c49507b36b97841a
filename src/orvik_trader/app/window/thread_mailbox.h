#pragma once
// A worker thread's way back to a window object: post() queues a function to run on the
// object's thread; once close() has been called (the object is going), posts are dropped.
// Posting and closing share one lock, so nothing is queued for an object that is being
// destroyed, and Qt discards what was queued before.
#include <QObject>

#include <functional>
#include <mutex>
#include <utility>

namespace orvik::app::window {

class ThreadMailbox {
 public:
  explicit ThreadMailbox(QObject* target) : target_(target) {}
  ThreadMailbox(const ThreadMailbox&) = delete;
  ThreadMailbox& operator=(const ThreadMailbox&) = delete;

  void post(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    if (target_ != nullptr) QMetaObject::invokeMethod(target_, std::move(fn), Qt::QueuedConnection);
  }
  void close() {
    std::lock_guard lock(mutex_);
    target_ = nullptr;
  }

 private:
  std::mutex mutex_;
  QObject* target_;
};

}  // namespace orvik::app::window

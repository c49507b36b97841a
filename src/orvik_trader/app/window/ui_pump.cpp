#include "orvik_trader/app/window/ui_pump.h"

#include <QObject>
#include <QTimer>

namespace orvik::app::window {

std::shared_ptr<UiPump> UiPump::create(QWidget* root) {
  std::shared_ptr<UiPump> pump(new UiPump(root));
  if (root != nullptr) {
    // A destroyed window closes the pump; its pending timer dies with it.
    std::weak_ptr<UiPump> weak = pump;
    QObject::connect(root, &QObject::destroyed, [weak] {
      if (auto alive = weak.lock()) alive->close();
    });
  }
  pump->_tick();
  return pump;
}

UiPump::UiPump(QWidget* root) : root_(root) {}

void UiPump::call(std::function<void()> fn) noexcept {
  try {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
  } catch (...) {
    // Out of memory while enqueueing: the function is dropped, the caller goes on.
  }
}

void UiPump::close() noexcept { closed_.store(true); }

void UiPump::_tick() {
  if (closed_.load()) return;
  for (;;) {
    if (closed_.load()) return;
    std::function<void()> fn;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) break;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      if (fn) fn();
    } catch (...) {
      // Each handed-in function reports its own failures; the batch goes on.
    }
  }
  QWidget* root = root_.data();
  if (root == nullptr) {
    closed_.store(true);
    return;
  }
  std::weak_ptr<UiPump> weak = weak_from_this();
  QTimer::singleShot(_INTERVAL_MS, root, [weak] {
    if (auto alive = weak.lock()) alive->_tick();
  });
}

}  // namespace orvik::app::window

/*
 * Checks that functions handed to a UiPump run later on the window's thread, in the order they
 * were handed in. call() only queues; the event loop or a direct _tick() drains the queue. close()
 * or the window's destruction ends that for good.
 */
#include "orvik_trader/app/window/ui_pump.h"

#include <QApplication>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace orvik::app::window {
namespace {

TEST(UiPump, FunctionsFromAWorkerRunInOrderOnTheWindowThread) {
  QWidget root;
  auto pump = UiPump::create(&root);
  std::mutex mutex;
  std::vector<int> order;
  std::vector<QThread*> threads;
  std::thread worker([&] {
    for (int i = 1; i <= 3; ++i) {
      pump->call([&, i] {
        std::lock_guard lock(mutex);
        order.push_back(i);
        threads.push_back(QThread::currentThread());
      });
    }
  });
  // The window thread is blocked in this join, so none of the three functions can run there until
  // qWaitFor processes events.
  worker.join();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        std::lock_guard lock(mutex);
        return order.size() == 3;
      },
      2000));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  for (QThread* t : threads) EXPECT_EQ(t, QApplication::instance()->thread());
}

// One drain runs past a failing function and also runs what a function of the batch hands in.
TEST(UiPump, ADrainSurvivesAFailureAndRunsWhatTheBatchHandsIn) {
  QWidget root;
  auto pump = UiPump::create(&root);
  std::vector<std::string> ran;
  pump->call([] { throw std::runtime_error("a view that fails"); });
  pump->call([&] {
    ran.emplace_back("second");
    pump->call([&] { ran.emplace_back("handed in by second"); });
  });
  pump->call([&] { ran.emplace_back("third"); });
  // One tick is enough. "third" was queued before "second" ran, so it comes ahead of the function
  // that "second" adds.
  pump->_tick();
  EXPECT_EQ(ran, (std::vector<std::string>{"second", "third", "handed in by second"}));
}

TEST(UiPump, AfterCloseCallsAreAcceptedAndNeverRun) {
  QWidget root;
  auto pump = UiPump::create(&root);
  bool queued_ran = false;
  bool later_ran = false;
  pump->call([&] { queued_ran = true; });
  pump->close();
  pump->call([&] { later_ran = true; });
  // The tick is forced, because without a drain the flags would be false even if the pump still
  // ran its queue.
  pump->_tick();
  EXPECT_TRUE(pump->closed());
  EXPECT_FALSE(queued_ran);
  EXPECT_FALSE(later_ran);
}

TEST(UiPump, ADestroyedWindowClosesThePumpForGood) {
  auto* root = new QWidget;
  auto pump = UiPump::create(root);
  // The test never calls close(); deleting the window has to do it.
  delete root;
  EXPECT_TRUE(pump->closed());
  bool ran = false;
  pump->call([&] { ran = true; });
  pump->_tick();
  EXPECT_FALSE(ran);
  EXPECT_TRUE(pump->closed());
}

}  // namespace
}  // namespace orvik::app::window

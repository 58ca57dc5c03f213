// The service lock tells a stuck holder from holders that come and go.
#include "service_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace android::vesk::binder {
namespace {

using std::chrono::milliseconds;

TEST(ServiceLock, AWaiterBehindHoldersThatComeAndGoGetsItPastTheLimit) {
  ServiceLock lock;
  std::atomic<bool> waiter_started{false};
  std::thread holders([&] {
    // Fifteen holdings of 100 ms, back to back: 1.5 s in all against a 1 s
    // limit that no single one comes near.
    for (int i = 0; i < 15; ++i) {
      std::lock_guard<ServiceLock> held(lock);
      while (i == 0 && !waiter_started) std::this_thread::yield();
      std::this_thread::sleep_for(milliseconds(100));
    }
  });
  while (lock.try_lock()) {  // until the holders have it
    lock.unlock();
    std::this_thread::yield();
  }
  waiter_started = true;
  const auto start = std::chrono::steady_clock::now();
  const bool taken = lock.LockUnlessHeldPast(std::chrono::seconds(1));
  if (taken) lock.unlock();
  holders.join();
  EXPECT_TRUE(taken);
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(100));
}

TEST(ServiceLock, OneHoldingPastTheLimitIsStuck) {
  ServiceLock lock;
  std::promise<void> release;
  std::promise<void> held;
  std::thread holder([&] {
    std::lock_guard<ServiceLock> guard(lock);
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(lock.LockUnlessHeldPast(milliseconds(200)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(100));
  release.set_value();
  holder.join();
  // Free again: taken at once.
  EXPECT_TRUE(lock.LockUnlessHeldPast(milliseconds(200)));
  lock.unlock();
}

}  // namespace
}  // namespace android::vesk::binder

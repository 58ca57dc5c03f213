// The service lock: a timed mutex that knows how long its current holder has
// held it, so that a waiter can tell a stuck holder from a queue of healthy
// ones that come and go.
//
//   ServiceLock lock;
//   if (!lock.LockUnlessHeldPast(std::chrono::seconds(10))) {
//     // one holder has held it for over ten seconds: stuck
//   }
//   ...
//   lock.unlock();
//   std::unique_lock<ServiceLock> bounded(lock, std::chrono::seconds(1));  // a plain timed wait
//
// Meets the standard's timed-lockable requirements; every member is
// thread-safe.
#pragma once

#include <android-base/thread_annotations.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace android::vesk::binder {

// A capability for clang's thread-safety analysis.
class CAPABILITY("mutex") ServiceLock {
 public:
  using Clock = std::chrono::steady_clock;

  ServiceLock() = default;
  ServiceLock(const ServiceLock&) = delete;
  ServiceLock& operator=(const ServiceLock&) = delete;

  void lock() ACQUIRE();
  bool try_lock() TRY_ACQUIRE(true);
  template <typename Rep, typename Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& wait) TRY_ACQUIRE(true);
  bool try_lock_until(Clock::time_point deadline) TRY_ACQUIRE(true);
  void unlock() RELEASE();

  // Waits for the lock however long holders that come and go take; false,
  // without the lock, once a single holding has lasted longer than `limit`.
  bool LockUnlessHeldPast(Clock::duration limit) TRY_ACQUIRE(true);

 private:
  void Took();

  std::timed_mutex mutex_;
  // Holdings so far, and when the current one began (0 while free): written
  // by the holder, read by waiters without the mutex.
  std::atomic<uint64_t> holdings_{0};
  std::atomic<Clock::rep> held_since_{0};
};

template <typename Rep, typename Period>
bool ServiceLock::try_lock_for(const std::chrono::duration<Rep, Period>& wait) {
  return try_lock_until(Clock::now() + wait);
}

}  // namespace android::vesk::binder

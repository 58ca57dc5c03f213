// The service lock: a fair lock that knows when its current holding began,
// so that a waiter can tell a stuck holder from a queue of healthy ones that
// come and go.
//
//   ServiceLock lock;
//   if (!lock.LockUnlessHeldPast(std::chrono::seconds(10))) {
//     // one holding went on ten seconds past this waiter's arrival: stuck
//   }
//   ...
//   lock.unlock();
//   std::unique_lock<ServiceLock> bounded(lock, std::chrono::seconds(1));  // a plain timed wait
//
// Waiters take the lock in the order they came: unlock hands it to the first
// waiter in line, so nobody who comes later can take it first. try_lock
// succeeds only when the lock is free, and then nobody waits; a timed wait
// that gives up leaves the line at once. Meets the standard's timed-lockable
// requirements; every member is thread-safe.
#pragma once

#include <android-base/thread_annotations.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>

#include "annotated_mutex.h"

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

  // Waits in line however long the holdings ahead take; false, without the
  // lock and out of the line, once one holding has gone on for `limit` past
  // the later of this call and that holding's start.
  bool LockUnlessHeldPast(Clock::duration limit) TRY_ACQUIRE(true);

  // How many wait in line now.
  size_t WaiterCount() EXCLUDES(mutex_);

 private:
  // One waiter in line, on its own stack: the lock is handed to it by
  // setting `granted` and waking its own condition variable, so unlock
  // wakes the first in line alone. Its fields are guarded by mutex_, which
  // the analysis cannot name from a nested type.
  struct Waiter {
    std::condition_variable wake;
    bool granted = false;
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
  };

  // Takes the free lock, or queues `waiter` at the back of the line.
  bool TakeOrQueue(Waiter* waiter) REQUIRES(mutex_);
  void Leave(Waiter* waiter) REQUIRES(mutex_);

  Mutex mutex_;
  bool held_ GUARDED_BY(mutex_) = false;
  Clock::time_point held_since_ GUARDED_BY(mutex_);
  // The line, first to last; empty while the lock is free.
  Waiter* first_ GUARDED_BY(mutex_) = nullptr;
  Waiter* last_ GUARDED_BY(mutex_) = nullptr;
  size_t waiters_ GUARDED_BY(mutex_) = 0;
};

template <typename Rep, typename Period>
bool ServiceLock::try_lock_for(const std::chrono::duration<Rep, Period>& wait) {
  return try_lock_until(Clock::now() + wait);
}

}  // namespace android::vesk::binder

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

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace android::vesk::binder {

class ServiceLock {
 public:
  using Clock = std::chrono::steady_clock;

  ServiceLock() = default;
  ServiceLock(const ServiceLock&) = delete;
  ServiceLock& operator=(const ServiceLock&) = delete;

  void lock();
  bool try_lock();
  template <typename Rep, typename Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& wait) {
    return try_lock_until(Clock::now() + wait);
  }
  bool try_lock_until(Clock::time_point deadline);
  void unlock();

  // Waits in line however long the holdings ahead take; false, without the
  // lock and out of the line, once one holding has gone on for `limit` past
  // the later of this call and that holding's start.
  bool LockUnlessHeldPast(Clock::duration limit);

  // How many wait in line now.
  size_t WaiterCount();

 private:
  // One waiter in line, on its own stack: the lock is handed to it by
  // setting `granted` and waking its own condition variable, so unlock
  // wakes the first in line alone.
  struct Waiter {
    std::condition_variable wake;
    bool granted = false;
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
  };

  // Takes the free lock, or queues `waiter` at the back of the line.
  bool TakeOrQueue(Waiter* waiter);
  void Leave(Waiter* waiter);

  std::mutex mutex_;
  // All below guarded by mutex_.
  bool held_ = false;
  Clock::time_point held_since_;
  // The line, first to last; empty while the lock is free.
  Waiter* first_ = nullptr;
  Waiter* last_ = nullptr;
  size_t waiters_ = 0;
};

}  // namespace android::vesk::binder

#include "service_lock.h"

#include <algorithm>

namespace android::vesk::binder {

void ServiceLock::lock() {
  UniqueLock guard(mutex_);
  Waiter me;
  if (TakeOrQueue(&me)) return;
  me.wake.wait(guard.native(), [&me] { return me.granted; });
}

// Free means nobody waits either: unlock hands the lock on without freeing
// it while anyone is in line.
bool ServiceLock::try_lock() {
  MutexLock guard(mutex_);
  if (held_) return false;
  held_ = true;
  held_since_ = Clock::now();
  return true;
}

bool ServiceLock::try_lock_until(Clock::time_point deadline) {
  UniqueLock guard(mutex_);
  Waiter me;
  if (TakeOrQueue(&me)) return true;
  if (me.wake.wait_until(guard.native(), deadline, [&me] { return me.granted; })) return true;
  Leave(&me);
  return false;
}

void ServiceLock::unlock() {
  MutexLock guard(mutex_);
  Waiter* next = first_;
  if (next == nullptr) {
    held_ = false;
    return;
  }
  Leave(next);
  next->granted = true;
  held_since_ = Clock::now();
  // Under mutex_: the waiter cannot see `granted`, return and take its
  // condition variable off the stack before this notify is done.
  next->wake.notify_one();
}

bool ServiceLock::LockUnlessHeldPast(Clock::duration limit) {
  UniqueLock guard(mutex_);
  const Clock::time_point arrival = Clock::now();
  Waiter me;
  if (TakeOrQueue(&me)) return true;
  for (;;) {
    // Judged against the holding of the moment: a wait that times out
    // after the lock has changed hands judges the new holding afresh.
    const Clock::time_point deadline = std::max(arrival, held_since_) + limit;
    if (me.wake.wait_until(guard.native(), deadline, [&me] { return me.granted; })) return true;
    if (Clock::now() >= std::max(arrival, held_since_) + limit) {
      Leave(&me);
      return false;
    }
  }
}

size_t ServiceLock::WaiterCount() {
  MutexLock guard(mutex_);
  return waiters_;
}

bool ServiceLock::TakeOrQueue(Waiter* waiter) {
  if (!held_) {
    held_ = true;
    held_since_ = Clock::now();
    return true;
  }
  waiter->prev = last_;
  if (last_ != nullptr) {
    last_->next = waiter;
  } else {
    first_ = waiter;
  }
  last_ = waiter;
  ++waiters_;
  return false;
}

void ServiceLock::Leave(Waiter* waiter) {
  if (waiter->prev != nullptr) {
    waiter->prev->next = waiter->next;
  } else {
    first_ = waiter->next;
  }
  if (waiter->next != nullptr) {
    waiter->next->prev = waiter->prev;
  } else {
    last_ = waiter->prev;
  }
  waiter->prev = waiter->next = nullptr;
  --waiters_;
}

}  // namespace android::vesk::binder

#include "service_lock.h"

namespace android::vesk::binder {

void ServiceLock::lock() {
  mutex_.lock();
  Took();
}

bool ServiceLock::try_lock() {
  if (!mutex_.try_lock()) return false;
  Took();
  return true;
}

bool ServiceLock::try_lock_until(Clock::time_point deadline) {
  if (!mutex_.try_lock_until(deadline)) return false;
  Took();
  return true;
}

void ServiceLock::unlock() {
  held_since_.store(0);
  mutex_.unlock();
}

// The start first: a waiter that sees the new count reads this holding's
// start, never the one before.
void ServiceLock::Took() {
  held_since_.store(Clock::now().time_since_epoch().count());
  holdings_.fetch_add(1);
}

bool ServiceLock::LockUnlessHeldPast(Clock::duration limit) {
  for (;;) {
    const uint64_t holding = holdings_.load();
    const Clock::rep since = held_since_.load();
    const Clock::time_point began =
        since != 0 ? Clock::time_point(Clock::duration(since)) : Clock::now();
    if (try_lock_until(began + limit)) return true;
    // The same holding all along, and past the limit: the holder is stuck.
    // (A timed wait may also end early, or the lock change hands meanwhile.)
    if (since != 0 && holdings_.load() == holding && held_since_.load() == since &&
        Clock::now() >= began + limit) {
      return false;
    }
  }
}

}  // namespace android::vesk::binder

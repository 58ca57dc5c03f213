// The daemon's mutex and its scoped locks, in the form clang's thread-safety
// analysis understands (the standard library's carry no annotations), with
// the platform's annotation macros.
//
//   mutable Mutex mutex_;
//   std::deque<Item> items_ GUARDED_BY(mutex_);
//   void PushLocked(Item item) REQUIRES(mutex_);
//   void Push(Item item) EXCLUDES(mutex_) { MutexLock lock(mutex_); PushLocked(item); }
//
//   UniqueLock lock(mutex_);
//   while (items_.empty()) changed_.wait(lock.native());  // a condition variable
//
//   UniqueLock only(mutex_, std::defer_lock);
//   if (!only.TryLock()) return;                          // tried, never waited for
//
//   TimedLock<ServiceLock> lck(service_lock_, std::defer_lock);
//   if (!lck.TryLockFor(std::chrono::seconds(1))) return;  // a bounded wait
//
// A condition variable's wait runs in a loop written out in the locked scope,
// not as a predicate: a lambda is analysed on its own, without the lock.
// The types only forward to the standard ones; they are neither copied nor
// moved, so the analysis can follow each from its scope.
#pragma once

#include <android-base/thread_annotations.h>

#include <chrono>
#include <mutex>

namespace android::vesk::binder {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  // For UniqueLock, whose std::unique_lock a condition variable waits with.
  std::mutex& native() { return mutex_; }

 private:
  std::mutex mutex_;
};

// std::lock_guard.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex.lock(); }
  ~MutexLock() RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

// std::unique_lock: taken at once, or deferred and then tried.
class SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.native()) {}
  UniqueLock(Mutex& mutex, std::defer_lock_t) EXCLUDES(mutex)
      : lock_(mutex.native(), std::defer_lock) {}
  ~UniqueLock() RELEASE() {}
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  bool TryLock() TRY_ACQUIRE(true) { return lock_.try_lock(); }
  bool owns_lock() const { return lock_.owns_lock(); }
  // For a condition variable's wait, which gives the lock up and takes it
  // again before it returns.
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

// std::unique_lock of an annotated timed lockable, deferred and then waited
// for at most a given time.
template <typename TimedLockable>
class SCOPED_CAPABILITY TimedLock {
 public:
  TimedLock(TimedLockable& lockable, std::defer_lock_t) EXCLUDES(lockable)
      : lock_(lockable, std::defer_lock) {}
  ~TimedLock() RELEASE() {}
  TimedLock(const TimedLock&) = delete;
  TimedLock& operator=(const TimedLock&) = delete;

  template <typename Rep, typename Period>
  bool TryLockFor(const std::chrono::duration<Rep, Period>& wait) TRY_ACQUIRE(true);
  bool owns_lock() const { return lock_.owns_lock(); }

 private:
  std::unique_lock<TimedLockable> lock_;
};

template <typename TimedLockable>
template <typename Rep, typename Period>
bool TimedLock<TimedLockable>::TryLockFor(const std::chrono::duration<Rep, Period>& wait) {
  return lock_.try_lock_for(wait);
}

}  // namespace android::vesk::binder

// A mutex and its locks that clang's thread-safety analysis understands
// (libstdc++'s own carry no annotations), and the annotation macros, empty
// for other compilers so that their builds stay free of warnings.
//
//   mutable Mutex mutex_;
//   size_t queued_ GUARDED_BY(mutex_) = 0;
//   void FlushLocked() REQUIRES(mutex_);
//   void Flush() EXCLUDES(mutex_) { MutexLock lock(mutex_); FlushLocked(); }
//   UniqueLock lock(mutex_);  changed_.wait(lock.native());  // for condition variables
//
// The clang-tsa build preset turns the analysis on, as errors.
#pragma once

#include <mutex>

#if defined(__clang__)
#define VESK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VESK_THREAD_ANNOTATION(x)
#endif

#ifndef CAPABILITY
#define CAPABILITY(x) VESK_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VESK_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VESK_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VESK_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) VESK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) VESK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VESK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VESK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) VESK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS VESK_THREAD_ANNOTATION(no_thread_safety_analysis)
#endif

namespace vesk::binder {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  // For std::unique_lock (UniqueLock) and condition variables.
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

// std::unique_lock, taken at once; it may be given up and taken again.
class SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.native()) {}
  ~UniqueLock() RELEASE() {}
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;
  void lock() ACQUIRE() { lock_.lock(); }
  void unlock() RELEASE() { lock_.unlock(); }
  bool owns_lock() const { return lock_.owns_lock(); }
  // For a condition variable's wait, which gives the lock up and takes it again.
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace vesk::binder

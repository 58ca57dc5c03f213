// ThreadSanitizer builds only: GCC 12's runtime does not intercept
// pthread_mutex_clocklock, which libstdc++'s timed_mutex::try_lock_for uses.
// Without this, every unlock of a timed mutex taken that way is reported as
// the unlock of an unlocked mutex, and the ordering the lock gives is lost.
// Linked into every binary of the TSan build, so the code under test keeps
// using the standard timed mutex unchanged.
#include <dlfcn.h>
#include <pthread.h>
#include <sanitizer/tsan_interface.h>
#include <time.h>

extern "C" int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock,
                                       const struct timespec* deadline) {
  using ClockLock = int (*)(pthread_mutex_t*, clockid_t, const struct timespec*);
  static const ClockLock real_clocklock =
      reinterpret_cast<ClockLock>(dlsym(RTLD_NEXT, "pthread_mutex_clocklock"));
  __tsan_mutex_pre_lock(mutex, __tsan_mutex_try_lock);
  const int result = real_clocklock(mutex, clock, deadline);
  __tsan_mutex_post_lock(mutex, result == 0 ? __tsan_mutex_try_lock : __tsan_mutex_try_lock_failed,
                         0);
  return result;
}

// ABinderProcess_*: the thread pool.
#include <android/binder_process.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {

std::atomic<bool> g_started{false};
std::atomic<uint32_t> g_max_threads{15};

}  // namespace

void ABinderProcess_startThreadPool() { g_started.store(true); }

bool ABinderProcess_setThreadPoolMaxThreadCount(uint32_t num_threads) {
  if (g_started.load()) return false;
  g_max_threads.store(num_threads);
  return true;
}

bool ABinderProcess_isThreadPoolStarted() { return g_started.load(); }

void ABinderProcess_joinThreadPool() {
  // Nothing arrives from other processes yet: serve nothing, forever.
  static std::mutex mutex;
  static std::condition_variable never;
  std::unique_lock<std::mutex> lock(mutex);
  never.wait(lock, [] { return false; });
}

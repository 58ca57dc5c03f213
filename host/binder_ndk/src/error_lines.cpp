#include "error_lines.h"

#define LOG_TAG "binder_ndk"

#include <log/log.h>

#include <mutex>

namespace vesk::binder {
namespace {

using Clock = std::chrono::steady_clock;

std::mutex g_mutex;
Clock::time_point g_period_start;  // guarded by g_mutex
size_t g_logged = 0;               // in this period; guarded by g_mutex
size_t g_counted = 0;              // not logged in this period; guarded by g_mutex

// Under g_mutex: ends a period that is over, reporting what it counted.
void RollLocked(Clock::time_point now) {
  if (now - g_period_start < kConnectionErrorPeriod) return;
  if (g_counted > 0) {
    ALOGE("%zu more binder connections closed for errors in the last %lld s", g_counted,
          static_cast<long long>(kConnectionErrorPeriod.count()));
  }
  g_period_start = now;
  g_logged = 0;
  g_counted = 0;
}

}  // namespace

bool LogConnectionError(pid_t peer_pid, const char* reason) {
  std::lock_guard<std::mutex> lock(g_mutex);
  RollLocked(Clock::now());
  if (g_logged < kConnectionErrorLinesPerPeriod) {
    ++g_logged;
    ALOGE("Closing binder connection with pid %d: %s", static_cast<int>(peer_pid), reason);
    if (g_logged == kConnectionErrorLinesPerPeriod) {
      ALOGE("Too many binder connection errors: counting further ones for %lld s",
            static_cast<long long>(kConnectionErrorPeriod.count()));
    }
    return false;
  }
  ++g_counted;
  return true;
}

bool FlushConnectionErrors() {
  std::lock_guard<std::mutex> lock(g_mutex);
  RollLocked(Clock::now());
  return g_counted > 0;
}

}  // namespace vesk::binder

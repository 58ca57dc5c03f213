// ABinderProcess_*: the thread pool's C API.
#include <android/binder_process.h>

#include "thread_pool.h"

using vesk::binder::Process;

// The functions here keep no state: each one forwards to Process::Get(), through which
// Registry::Add also hands over its listening sockets.
void ABinderProcess_startThreadPool() { Process::Get().StartThreadPool(); }

bool ABinderProcess_setThreadPoolMaxThreadCount(uint32_t num_threads) {
  return Process::Get().SetMaxThreadCount(num_threads);
}

bool ABinderProcess_isThreadPoolStarted() { return Process::Get().started(); }

void ABinderProcess_joinThreadPool() { Process::Get().JoinThreadPool(); }

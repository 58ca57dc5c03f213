// The process's binder thread pool, which serves incoming calls.
//
//   ABinderProcess_startThreadPool();   // background pool threads
//   ABinderProcess_joinThreadPool();    // this thread serves too; never returns
//
// A process that only calls out needs no pool; one that receives callbacks
// starts it. Thread-safe.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Starts the pool once; later calls do nothing.
void ABinderProcess_startThreadPool(void);
// Threads the pool may start (15 by default; it starts one and adds one
// whenever all are busy), joined threads not counted. Only before the pool
// starts (false afterwards).
bool ABinderProcess_setThreadPoolMaxThreadCount(uint32_t numThreads);
bool ABinderProcess_isThreadPoolStarted(void);
// The calling thread serves incoming calls from now on.
void ABinderProcess_joinThreadPool(void);

#ifdef __cplusplus
}
#endif

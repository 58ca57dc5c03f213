// A sensor-switching command and the queue that carries it to a work loop.
//
//   queue.PushAndSignal(WorkItem{true, kModeAls, handle, 200});   // producer
//   // consumer (the work loop): wait on queue.cv under queue.mutex, pop front
//
// PushAndSignal is thread-safe; the consumer takes `mutex` itself to read
// `items`. A queue is never copied or moved.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

namespace android::vesk::binder {

struct WorkItem {
  bool enable;     // true: enable command, false: disable command
  int32_t mode;    // SensorMode of the client
  int32_t handle;  // client handle, or the display monitor's internal handle
  int32_t period;  // requested sampling period in ms; 0 in disable commands
};

struct WorkQueue {
  WorkQueue() = default;
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Appends a copy of `item` and wakes the consumer. Never blocks beyond the
  // lock.
  void PushAndSignal(const WorkItem& item);

  std::deque<WorkItem> items;  // guarded by `mutex`, oldest first
  std::mutex mutex;
  std::condition_variable cv;  // signalled on every append
};

}  // namespace android::vesk::binder

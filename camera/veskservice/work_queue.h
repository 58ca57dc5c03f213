// A sensor-switching command and the queue that carries it to a work loop.
//
//   queue.PushAndSignal(WorkItem{true, kModeAls, handle, 200});   // producer
//   // consumer (the work loop): wait on queue.cv under queue.mutex, pop front
//
// A command whose handle's opposite command is still waiting cancels it:
// switching a sensor on and off again for nothing is left out, and no client
// can grow the queue, however fast it switches, opens and closes: it holds at
// most one command per handle, one disable-then-enable settlement per open
// handle and one enable-then-disable settlement per mode. PushAndSignal is
// thread-safe; the consumer takes `mutex` itself to read `items`. A queue is
// never copied or moved.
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
  // Two opposite commands of `handle` that cancelled each other: the work
  // loop counts both, as if both had run (`enable` tells which came first,
  // `period` is the enable's), and switches nothing.
  bool settlement = false;
};

struct WorkQueue {
  WorkQueue() = default;
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Appends a copy of `item` and wakes the consumer, or cancels the handle's
  // opposite command that still waits. Never blocks beyond the lock.
  void PushAndSignal(const WorkItem& item);

  std::deque<WorkItem> items;  // guarded by `mutex`, oldest first
  std::mutex mutex;
  std::condition_variable cv;  // signalled on every append

 private:
  // Requires `mutex`. True when `item` cancelled a waiting command.
  bool CancelOpposite(const WorkItem& item);
};

}  // namespace android::vesk::binder

#include "work_queue.h"

namespace android::vesk::binder {

void WorkQueue::PushAndSignal(const WorkItem& item) {
  std::lock_guard<std::mutex> lock(mutex);
  items.push_back(item);
  // Notified under the lock, so the consumer cannot test `items` and start to
  // wait between the append and the notify.
  cv.notify_all();
}

}  // namespace android::vesk::binder

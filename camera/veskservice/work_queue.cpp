#include "work_queue.h"

#include <algorithm>
#include <iterator>

namespace android::vesk::binder {
namespace {

// A closed handle's number may come back for another mode: both must match.
bool SameClient(const WorkItem& a, const WorkItem& b) {
  return a.handle == b.handle && a.mode == b.mode;
}

}  // namespace

void WorkQueue::PushAndSignal(const WorkItem& item) {
  std::lock_guard<std::mutex> lock(mutex);
  if (CancelOpposite(item)) return;
  items.push_back(item);
  // Notified under the lock, so the consumer cannot test `items` and start to
  // wait between the append and the notify.
  cv.notify_all();
}

bool WorkQueue::CancelOpposite(const WorkItem& item) {
  // A handle's commands alternate, so only its latest one can be opposite.
  const auto waiting = std::find_if(items.rbegin(), items.rend(), [&](const WorkItem& queued) {
    return SameClient(queued, item) && !queued.settlement;
  });
  if (waiting == items.rend() || waiting->enable == item.enable) return false;
  const WorkItem settlement{waiting->enable, item.mode, item.handle,
                            waiting->enable ? waiting->period : item.period, true};
  const auto place = items.erase(std::next(waiting).base());
  // An earlier settlement of the same order stands for this one too, with its
  // period: an enable and its disable leave nothing of their handle (so any
  // handle's will do), a handle's disable and enable leave its period.
  const auto earlier = std::find_if(items.begin(), items.end(), [&](const WorkItem& queued) {
    return queued.settlement && queued.mode == item.mode && queued.enable == settlement.enable &&
           (settlement.enable || queued.handle == item.handle);
  });
  if (earlier != items.end()) {
    earlier->period = settlement.period;
  } else {
    items.insert(place, settlement);
  }
  return true;
}

}  // namespace android::vesk::binder

#define LOG_TAG "veskservice"

#include "work_queue.h"

#include <log/log.h>

#include <algorithm>
#include <iterator>
#include <optional>

namespace android::vesk::binder {
namespace {

// Ceiling of the active period recomputed after a disable.
constexpr int32_t kIdleActivePeriodMs = 5000;

// A closed handle's number may come back for another mode: both must match.
bool SameClient(const WorkItem& a, const WorkItem& b) {
  return a.handle == b.handle && a.mode == b.mode;
}

// Whether `queued` is a command of the client of `item`, or folded one.
bool Involves(const WorkItem& queued, const WorkItem& item) {
  if (queued.settlement == nullptr) return SameClient(queued, item);
  return queued.settlement->clients.count({item.mode, item.handle}) > 0;
}

bool Touches(const WorkItem& item, int32_t mode) {
  if (item.settlement == nullptr) return item.mode == mode;
  return std::any_of(item.settlement->modes.begin(), item.settlement->modes.end(),
                     [mode](const Settlement::Mode& m) { return m.mode == mode; });
}

}  // namespace

int32_t ActivePeriodAfterCountingEnable(ModeCounts& counts, int32_t handle, int32_t period) {
  counts.enable_count += 1;
  counts.handle_periods[handle] = period;
  // No ceiling here: a lone client asking for 8000 ms gets 8000 ms.
  counts.active_period =
      counts.handle_periods.size() == 1 ? period : std::min(counts.active_period, period);
  return counts.active_period;
}

bool StaysOnAfterCountingDisable(ModeCounts& counts, int32_t handle) {
  counts.enable_count -= 1;
  counts.handle_periods.erase(handle);
  if (counts.enable_count < 1) return false;
  int32_t active = kIdleActivePeriodMs;
  for (const auto& [h, period] : counts.handle_periods) active = std::min(active, period);
  counts.active_period = active;
  return true;
}

void WorkQueue::PushAndSignal(const WorkItem& item) {
  bool first_fold = false;
  {
    MutexLock lock(mutex);
    if (!IsValidMode(item.mode)) {
      // The work loop refuses it; nothing to count or fold.
      items.push_back(item);
    } else {
      WorkItem queued = item;
      queued.settlement.reset();
      queued.mode_was_on = ahead_[item.mode - kModeAls].on;
      CountAhead(queued);
      const int start = FoldStart(queued);
      if (start < 0) {
        items.push_back(queued);
      } else {
        Fold(static_cast<size_t>(start), queued);
        first_fold = !folded_;
        folded_ = true;
      }
    }
    // Notified under the lock, so the consumer cannot test `items` and start
    // to wait between the push and the notify.
    cv.notify_all();
  }
  // Lines are left out from here on; a log reader must know.
  if (first_fold) {
    ALOGW(
        "%s: over %zu commands wait for the work loop of mode %d; commands past them that "
        "cancel out are folded, without their lines and sensor calls",
        "PushAndSignal", bound_, item.mode);
  }
}

void WorkQueue::CountAhead(const WorkItem& item) {
  ModeAhead& ahead = ahead_[item.mode - kModeAls];
  if (item.enable) {
    ActivePeriodAfterCountingEnable(ahead.counts, item.handle, item.period);
    ahead.on = true;
  } else {
    ahead.on = StaysOnAfterCountingDisable(ahead.counts, item.handle);
  }
}

int WorkQueue::FoldStart(const WorkItem& item) const {
  // The client's latest waiting command, on its own or folded, is the one
  // this command may cancel.
  const auto waiting = std::find_if(items.rbegin(), items.rend(),
                                    [&](const WorkItem& queued) { return Involves(queued, item); });
  if (waiting == items.rend()) return -1;
  const size_t at = static_cast<size_t>(std::distance(waiting, items.rend())) - 1;
  // Within the bound every command runs.
  if (at < bound_) return -1;
  // A repeat: producers never send one; it runs.
  if (waiting->settlement == nullptr && waiting->enable == item.enable) return -1;
  // The shortest run that cancels it and leaves the switching as it was.
  for (size_t start = at + 1; start-- > bound_;) {
    if (!LeavesSwitchingAsItWas(start, item)) continue;
    // Settlements right before it join it, so that none pile up.
    while (start > bound_ && items[start - 1].settlement != nullptr) --start;
    return static_cast<int>(start);
  }
  return -1;
}

bool WorkQueue::LeavesSwitchingAsItWas(size_t start, const WorkItem& item) const {
  for (int32_t mode = kModeAls; mode <= kModeRange; ++mode) {
    // The run's first command of the mode, `item` last, says how the mode
    // was before the run; a settlement leaves its modes as they were.
    const auto first = std::find_if(items.begin() + static_cast<std::ptrdiff_t>(start), items.end(),
                                    [mode](const WorkItem& queued) {
                                      return queued.settlement == nullptr && queued.mode == mode;
                                    });
    const WorkItem* command = first != items.end() ? &*first : item.mode == mode ? &item : nullptr;
    if (command != nullptr && command->mode_was_on != ahead_[mode - kModeAls].on) return false;
  }
  return true;
}

std::set<std::pair<int32_t, int32_t>> WorkQueue::ClientsToRemember(size_t start,
                                                                   const WorkItem& item) const {
  std::set<std::pair<int32_t, int32_t>> clients = {{item.mode, item.handle}};
  for (size_t i = start; i < items.size(); ++i) {
    if (items[i].settlement == nullptr) {
      clients.insert({items[i].mode, items[i].handle});
    } else {
      clients.insert(items[i].settlement->clients.begin(), items[i].settlement->clients.end());
    }
  }
  // Only those a later command must find here: the clients left enabled, and
  // those with a command still waiting before the run. So the set stays small
  // however many handles come and go behind a stuck work loop.
  for (auto client = clients.begin(); client != clients.end();) {
    const WorkItem probe{true, client->first, client->second, 0};
    const bool enabled =
        ahead_[client->first - kModeAls].counts.handle_periods.count(client->second) > 0;
    const bool waiting_before =
        std::any_of(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(start),
                    [&](const WorkItem& queued) { return Involves(queued, probe); });
    client = enabled || waiting_before ? std::next(client) : clients.erase(client);
  }
  return clients;
}

void WorkQueue::Fold(size_t start, const WorkItem& item) {
  auto settlement = std::make_shared<Settlement>();
  for (int32_t mode = kModeAls; mode <= kModeRange; ++mode) {
    const bool touched =
        item.mode == mode ||
        std::any_of(items.begin() + static_cast<std::ptrdiff_t>(start), items.end(),
                    [mode](const WorkItem& queued) { return Touches(queued, mode); });
    if (touched) settlement->modes.push_back({mode, ahead_[mode - kModeAls].counts});
  }
  settlement->clients = ClientsToRemember(start, item);
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(start), items.end());
  WorkItem folded = item;
  folded.settlement = std::move(settlement);
  items.push_back(std::move(folded));
}

}  // namespace android::vesk::binder

// A sensor-switching command, the counts a work loop keeps for a mode, and
// the queue that carries commands to a work loop.
//
//   queue.PushAndSignal(WorkItem{true, kModeAls, handle, 200});   // producer
//   // consumer (the work loop): wait on queue.cv under queue.mutex, pop front
//
// The work loop runs every command, one by one, while the queue holds no
// more than kWorkQueueBound of them: ten clients and the display's, each with
// a few commands waiting, never come near it. Only a toggling client pushes
// past it, and there commands that cancel out are folded, so that the queue
// stays short however fast the client switches: when a command past the
// bound meets its client's opposite command, also past the bound, the run
// from there on may become one settlement, which sets the counts that running
// the run would leave and switches nothing. A run is folded only when running
// it would leave every mode it touches switched on or off as it was before
// it, so a command that does run sees the counts, and makes the sensor calls
// and writes the line, it would have had all commands run in order; the
// folded commands' own lines and calls are left out (one WARN line per queue
// says so, at the first fold).
// PushAndSignal is thread-safe; the consumer takes `mutex` itself to read
// `items`. A queue is never copied or moved.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "annotated_mutex.h"
#include "service_mode_params.h"

namespace android::vesk::binder {

// Commands a queue holds before it may fold.
inline constexpr size_t kWorkQueueBound = 32;

// What a work loop counts for one mode.
struct ModeCounts {
  int32_t enable_count = 0;
  std::unordered_map<int32_t, int32_t> handle_periods;  // enabled handle -> period, ms
  int32_t active_period = kDefaultActivePeriodMs;
};

// The counting steps of an enable and a disable command. An enable takes the
// handle's period, and the active period becomes it for a lone handle, else
// the smaller of the two; the result is the new active period. A disable
// drops the handle and, while the mode stays on, recomputes the active period
// as the smallest period left, at most 5000 ms; the result is whether the
// mode stays on (enable count 1 or more).
int32_t ActivePeriodAfterCountingEnable(ModeCounts& counts, int32_t handle, int32_t period);
bool StaysOnAfterCountingDisable(ModeCounts& counts, int32_t handle);

// Commands that cancelled out in the queue: for each mode they touched, the
// counts they leave. The mode is on or off after them as before them.
struct Settlement {
  struct Mode {
    int32_t mode;
    ModeCounts counts;
  };
  std::vector<Mode> modes;
  // The clients (mode and handle) of the commands it folded.
  std::set<std::pair<int32_t, int32_t>> clients;
};

struct WorkItem {
  bool enable;     // true: enable command, false: disable command
  int32_t mode;    // SensorMode of the client
  int32_t handle;  // client handle, or the display monitor's internal handle
  int32_t period;  // requested sampling period in ms; 0 in disable commands
  // Set on a settlement, which stands in for the commands it folded; the
  // four fields above are then those of the command that folded them.
  std::shared_ptr<const Settlement> settlement = nullptr;
  // The queue's bookkeeping: whether the mode was on before this command.
  bool mode_was_on = false;
};

struct WorkQueue {
  WorkQueue() = default;
  // Tests fold from a smaller bound.
  explicit WorkQueue(size_t bound) : bound_(bound) {}
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Appends a copy of `item` and wakes the consumer, or, past the bound,
  // folds it with the waiting commands it cancels. Never blocks beyond the
  // lock.
  void PushAndSignal(const WorkItem& item) EXCLUDES(mutex);

  std::deque<WorkItem> items GUARDED_BY(mutex);  // oldest first
  Mutex mutex;
  std::condition_variable cv;  // signalled on every push

 private:
  // Each mode's counts and switching state once every command pushed so far
  // has run: the work loop's counting, done ahead.
  struct ModeAhead {
    ModeCounts counts;
    bool on = false;
  };

  void CountAhead(const WorkItem& item) REQUIRES(mutex);
  // Where the run that `item` folds begins, never before the bound, or -1
  // when it folds nothing.
  int FoldStart(const WorkItem& item) const REQUIRES(mutex);
  // Whether running items[start..] and then `item` leaves every mode as on
  // or off as it was before them.
  bool LeavesSwitchingAsItWas(size_t start, const WorkItem& item) const REQUIRES(mutex);
  void Fold(size_t start, const WorkItem& item) REQUIRES(mutex);
  // The clients of items[start..] and `item` that a settlement of them keeps.
  std::set<std::pair<int32_t, int32_t>> ClientsToRemember(size_t start, const WorkItem& item) const
      REQUIRES(mutex);

  const size_t bound_ = kWorkQueueBound;
  std::array<ModeAhead, 3> ahead_ GUARDED_BY(mutex);  // by mode, ALS first
  bool folded_ GUARDED_BY(mutex) = false;
};

}  // namespace android::vesk::binder

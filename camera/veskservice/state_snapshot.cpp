// The dump's snapshot of the service, taken with bounded waits.
#define LOG_TAG "veskservice"

#include <android-base/file.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "service.h"

namespace android::vesk::binder {
namespace {

// The dump waits this long for the service lock, then answers "busy": an
// operation may hold it for seconds (a long raw read).
constexpr std::chrono::seconds kDumpLockTimeout(1);
// With the service lock released, this long in all for the work loops, each
// of which may be joining a read in progress.
constexpr std::chrono::milliseconds kDumpWorkLockWait(1000);
constexpr std::chrono::milliseconds kDumpWorkLockPause(10);

int64_t AgeMs(Clock::time_point since, Clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
}

// The block's latest stored record of its mode; empty before the first store.
std::optional<DumpSample> LatestSample(ServiceModeParams& block, int32_t mode) {
  const Clock::time_point now = Clock::now();
  MutexLock lock(block.data_mutex);
  if (block.sample_time == Clock::time_point{}) return std::nullopt;
  DumpSample sample;
  sample.age_ms = AgeMs(block.sample_time, now);
  sample.read_at_ms = AgeMs(Clock::time_point{}, block.sample_time);
  if (mode == kModeAls) {
    sample.valid = block.als_result.valid;
    sample.timestamp = block.als_result.timestamp;
  } else if (mode == kModeFlicker) {
    sample.valid = block.flicker_result.valid;
    sample.timestamp = block.flicker_result.timestamp;
  } else {
    sample.valid = block.range_data.valid;
    sample.timestamp = block.range_data.timestamp;
  }
  return sample;
}


}  // namespace

// One dump at a time: each may wait up to two seconds on a pool thread, and
// a flood of them must not take the whole pool.
DumpState VESKService::Snapshot() {
  DumpState state;
  UniqueLock only(dump_mutex_, std::defer_lock);
  if (!only.TryLock()) {
    state.busy = kBusyDumping;
  } else if (!SnapshotService(&state)) {
    state.busy = kBusyService;
  } else {
    SnapshotModes(&state);
  }
  return state;
}

binder_status_t VESKService::dump(int fd, const char** args, uint32_t numArgs) {
  const DumpRequest request = ParseDumpArgs(args, numArgs);
  std::string text;
  if (request.help) {
    text = DumpUsage();
  } else {
    const DumpState state = Snapshot();
    text = request.json ? DumpJson(state) : DumpText(state);
  }
  if (!android::base::WriteFully(fd, text.data(), text.size())) return -errno;
  return STATUS_OK;
}

bool VESKService::SnapshotService(DumpState* state) {
  TimedLock<ServiceLock> lck(service_lock_, std::defer_lock);
  if (!lck.TryLockFor(kDumpLockTimeout)) return false;
  state->client_limit = kClientLimit;
  for (const auto& [handle, entry] : clients_) {
    state->handles.push_back(
        DumpHandle{handle, entry.mode, entry.period, entry.state == 1, entry.callback != nullptr,
                   static_cast<int32_t>(entry.opener_pid), static_cast<uint32_t>(entry.opener_uid),
                   entry.events_delivered.load(std::memory_order_relaxed)});
  }
  // Two dumps of one state read the same.
  std::sort(state->handles.begin(), state->handles.end(),
            [](const DumpHandle& a, const DumpHandle& b) { return a.handle < b.handle; });
  state->low_power = low_power_;
  state->torch_state = torch_state_;
  state->range_config = range_config_;
  return true;
}

// Without the service lock: a work loop stuck on a sensor holds up only the
// dump, never the clients.
void VESKService::SnapshotModes(DumpState* state) {
  state->display_on = display_on_;
  state->internal_handle = internal_handle_;
  state->properties = start_properties_;
  const Clock::time_point deadline = Clock::now() + kDumpWorkLockWait;
  for (size_t index : {kSpectralWorkLoop, kRangeWorkLoop}) {
    // Tried until it comes free before the deadline: the work lock has no
    // timed wait.
    UniqueLock work(work_locks_[index].mutex, std::defer_lock);
    bool locked = work.TryLock();
    while (!locked && Clock::now() < deadline) {
      std::this_thread::sleep_for(kDumpWorkLockPause);
      locked = work.TryLock();
    }
    // The modes this work loop switches, in mode order.
    for (int32_t mode : {kModeAls, kModeFlicker, kModeRange}) {
      if (&QueueFor(mode) == &work_queues_[index]) {
        state->modes.push_back(SnapshotMode(mode, locked));
      }
    }
  }
}

DumpMode VESKService::SnapshotMode(int32_t mode, bool work_locked) {
  DumpMode m;
  m.mode = mode;
  m.has_sensor = !SensorAbsent(mode);
  if (!m.has_sensor) return m;
  ServiceModeParams& block = Block(mode);
  m.work_loop_busy = !work_locked;
  if (work_locked) {
    // The work loop's own fields: it handles no command meanwhile.
    m.enable_count = block.enable_count;
    m.handle_periods.insert(block.handle_periods.begin(), block.handle_periods.end());
    m.sampling = block.process_thread.joinable();
  }
  m.active_period_ms = block.active_period.load(std::memory_order_relaxed);
  m.latest = LatestSample(block, mode);
  return m;
}

}  // namespace android::vesk::binder

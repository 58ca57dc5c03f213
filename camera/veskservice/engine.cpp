// The acquisition engine: the work loops that switch the sensors, the
// sampling threads, the delivery threads and PollInternal.
#define LOG_TAG "veskservice"

#include <log/log.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "event_conversion.h"
#include "service.h"

namespace android::vesk::binder {
namespace {

// Library constants of the sampling reads.
constexpr unsigned char kAlsIntegration = 30;
constexpr unsigned char kFlickerGain = 32;
constexpr unsigned char kFlickerCoreMode = 1;
constexpr int kRangeProcessMode = 3;
// Below this estimate of the light level (the one clients see as
// veskservice::DimLightEstimate) the flicker sensor captures longer.
using veskservice::kDimLightFactor;
using veskservice::kDimLightThreshold;
// A pause switches the ALS off only when longer than this; the margin is
// then waited for on its own, so that the next read comes on time.
constexpr int32_t kLowPowerMarginMs = 90;

int32_t ElapsedMs(Clock::time_point since) {
  return static_cast<int32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// The long capture suits dim light: the estimate is made in single precision,
// product first, and only from a valid ALS sample.
FlickerCapturePeriod CapturePeriodFor(const ALSResult& als) {
  if (!als.valid) return FlickerCapturePeriod::kShort;
  const float estimate = als.channel[1] / (als.factor_1 * als.factor_2) * kDimLightFactor;
  return estimate < kDimLightThreshold ? FlickerCapturePeriod::kLong : FlickerCapturePeriod::kShort;
}

// The block's counts, and back.
ModeCounts CountsOf(const ServiceModeParams& block) {
  return ModeCounts{block.enable_count, block.handle_periods,
                    block.active_period.load(std::memory_order_relaxed)};
}
void SetCounts(ServiceModeParams& block, const ModeCounts& counts) {
  block.enable_count = counts.enable_count;
  block.handle_periods = counts.handle_periods;
  block.active_period.store(counts.active_period, std::memory_order_relaxed);
}

// Marks `handle` as served and copies the block's latest sample out.
template <typename Record>
Record TakeStored(ServiceModeParams& block, int32_t handle, Record ServiceModeParams::*sample) {
  MutexLock lock(block.data_mutex);
  block.delivered_handles.insert(handle);
  return block.*sample;
}

// The newest stored sample as an Event, however old: its timestamp lets the
// client judge. The handle stays marked either way, so an invalid sample is
// reported once per handle.
template <typename Record>
bool ServeStored(ServiceModeParams& block, int32_t handle, Record ServiceModeParams::*sample,
                 Event* event) {
  const Record record = TakeStored(block, handle, sample);
  if (!record.valid) {
    ALOGW("%s, invalid data", "PollInternal");
    return false;
  }
  return ToEvent(record, event);
}

}  // namespace

bool VESKService::PollInternal(int32_t handle, int32_t mode, Event* event) {
  if (!IsValidMode(mode)) {
    ALOGE("%s, invalid mode", __func__);
    return false;
  }
  ServiceModeParams& block = Block(mode);
  {
    MutexLock lock(block.data_mutex);
    if (block.delivered_handles.count(handle) > 0) return false;
  }
  // A sample stored between the test above and the copy below is the one
  // served; the Event is built outside the lock.
  switch (mode) {
    case kModeAls:
      return ServeStored(block, handle, &ServiceModeParams::als_result, event);
    case kModeFlicker:
      return ServeStored(block, handle, &ServiceModeParams::flicker_result, event);
    default:
      return ServeStored(block, handle, &ServiceModeParams::range_data, event);
  }
}

void VESKService::WorkLoop(size_t index) {
  WorkQueue& queue = work_queues_[index];
  while (running_.load()) {
    WorkItem item{};
    {
      UniqueLock lock(queue.mutex);
      while (queue.items.empty() && running_.load()) queue.cv.wait(lock.native());
      // A command still queued at teardown is dropped.
      if (!running_.load()) return;
      item = queue.items.front();
      queue.items.pop_front();
    }
    // Producers never send one; refused before any block is touched.
    if (!IsValidMode(item.mode)) {
      ALOGE("%s invalid mode %d", __func__, item.mode);
      continue;
    }
    MutexLock work_lock(work_locks_[index].mutex);
    ServiceModeParams& block = Block(item.mode);
    if (item.settlement != nullptr) {
      Settle(*item.settlement, index);
    } else if (item.enable) {
      EnableWork(block, item, index);
    } else {
      DisableWork(block, item, index);
    }
  }
}

// Commands folded past the queue's bound: their counts, and no switching.
// Each fold cancels a client's command against its opposite, so a range
// settlement has folded an enable, and does what that would have done on a
// block left on without sampling (its Init failed): Init and Enable(true),
// once, and sampling if Init gives 0. Whether the block samples is known
// only now, not when the commands were pushed.
void VESKService::Settle(const Settlement& settlement, size_t index) {
  for (const Settlement::Mode& m : settlement.modes) {
    ServiceModeParams& block = Block(m.mode);
    block.mode.store(m.mode, std::memory_order_relaxed);
    SetCounts(block, m.counts);
    if (m.mode == kModeRange && block.enabled.load(std::memory_order_acquire) &&
        !block.process_thread.joinable() && PowerUp(block, m.mode)) {
      StartSampling(block, index);
    }
  }
}

void VESKService::StartSampling(ServiceModeParams& block, size_t /*index*/) {
  block.process_thread = Named(std::thread(&VESKService::ProcessLoop, this, &block), "vesk.sample");
}

void VESKService::EnableWork(ServiceModeParams& block, const WorkItem& item, size_t index) {
  block.mode.store(item.mode, std::memory_order_relaxed);
  ModeCounts counts = CountsOf(block);
  const int32_t active = ActivePeriodAfterCountingEnable(counts, item.handle, item.period);
  SetCounts(block, counts);
  ALOGI("%s mode %d, enable count %d, handle:%x sampling/active period %d/%d, sensor type:%d",
        __func__, item.mode, block.enable_count, static_cast<unsigned>(item.handle), item.period,
        active, static_cast<int>(index));
  const bool may_sample = PowerUp(block, item.mode);
  block.enabled.store(true, std::memory_order_release);
  // A running thread picks the new period up at its next cycle.
  if (may_sample && !block.process_thread.joinable()) StartSampling(block, index);
}

bool VESKService::PowerUp(const ServiceModeParams& block, int32_t mode) {
  switch (mode) {
    case kModeRange: {
      // Every enable, not only the first; Enable(true) whatever Init gave.
      const int init = range_sensor_ != nullptr ? range_sensor_->Init() : -ENODEV;
      if (range_sensor_ != nullptr) range_sensor_->Enable(true);
      return init == 0;
    }
    case kModeAls:
      if (block.enable_count == 1 && als_sensor_ != nullptr) als_sensor_->active = 1;
      return true;
    default:
      if (block.enable_count == 1 && flicker_sensor_ != nullptr) {
        flicker_sensor_->LoadLibs();
        flicker_sensor_->active = 1;
      }
      return true;
  }
}

void VESKService::DisableWork(ServiceModeParams& block, const WorkItem& item, size_t index) {
  ModeCounts counts = CountsOf(block);
  const bool stays_on = StaysOnAfterCountingDisable(counts, item.handle);
  SetCounts(block, counts);
  if (!stays_on) {
    if (block.enable_count < 0) {
      ALOGW("%s: mode %d enable count becomes negative (%d)", __func__, item.mode,
            block.enable_count);
    }
    {
      // Under the pause's mutex, so a sampling thread about to pause cannot
      // miss the notify below.
      MutexLock lock(block.wake_mutex);
      block.enabled.store(false, std::memory_order_release);
    }
    PowerDown(item.mode);
    block.wake_cv.notify_all();
    // Ends after its current library call, or at once when pausing.
    if (block.process_thread.joinable()) block.process_thread.join();
  }
  ALOGI("%s mode %d, enable count %d, handle:%x, active_period:%d, sensor type:%d", __func__,
        item.mode, block.enable_count, static_cast<unsigned>(item.handle),
        block.active_period.load(std::memory_order_relaxed), static_cast<int>(index));
  // Every disable, also while other range clients stay enabled.
  if (item.mode == kModeRange && range_sensor_ != nullptr) range_sensor_->Uninit();
}

void VESKService::PowerDown(int32_t mode) {
  switch (mode) {
    case kModeRange:
      if (range_sensor_ != nullptr) range_sensor_->Enable(false);
      break;
    case kModeAls:
      if (als_sensor_ != nullptr) als_sensor_->active = 0;
      break;
    default:
      if (flicker_sensor_ != nullptr) {
        flicker_sensor_->active = 0;
        flicker_sensor_->UnloadLibs();
      }
      break;
  }
}

void VESKService::ProcessLoop(ServiceModeParams* block) {
  // Handed to the library in every cycle.
  ALSResult als{};
  FlickerResult flicker{};
  hux::MultiRangingData range{};
  do {
    const Clock::time_point t0 = Clock::now();
    const int32_t period = block->active_period.load(std::memory_order_relaxed);
    const int32_t mode = block->mode.load(std::memory_order_relaxed);
    if (TakeSample(mode, &als, &flicker, &range)) {
      // Switched off during the read: the result is discarded.
      if (!block->enabled.load(std::memory_order_acquire)) return;
      MutexLock lock(block->data_mutex);
      if (mode == kModeAls) block->als_result = als;
      if (mode == kModeFlicker) block->flicker_result = flicker;
      if (mode == kModeRange) block->range_data = range;
      block->sample_time = t0;
      block->delivered_handles.clear();
    }
    // A steady cadence: the pause is what is left of the period, to the end
    // of the period itself rather than to whole milliseconds, which would
    // make every cycle up to 1 ms late.
    const Clock::time_point cycle_end = t0 + std::chrono::milliseconds(period);
    const int32_t remaining = period - ElapsedMs(t0);
    if (!PauseInLowPower(block, remaining, cycle_end) && remaining > 0) {
      WaitUntil(block, cycle_end);
    }
  } while (block->enabled.load(std::memory_order_acquire));
}

bool VESKService::TakeSample(int32_t mode, ALSResult* als, FlickerResult* flicker,
                             hux::MultiRangingData* range) {
  switch (mode) {
    case kModeAls:
      if (als_sensor_ == nullptr) return false;
      als_sensor_->ReadSingleShot(als, true, kAlsIntegration);
      return true;
    case kModeFlicker:
      if (flicker_sensor_ == nullptr) return false;
      flicker_sensor_->FlickerCoreWrapper(CapturePeriod(), flicker, kFlickerGain, kFlickerCoreMode);
      return true;
    case kModeRange:
      if (range_sensor_ == nullptr) return false;
      range_sensor_->Process(kRangeProcessMode, range);
      return true;
    default:
      return false;
  }
}

FlickerCapturePeriod VESKService::CapturePeriod() {
  ServiceModeParams& als_block = Block(kModeAls);
  ALSResult als{};
  {
    MutexLock lock(als_block.data_mutex);
    als = als_block.als_result;
  }
  return CapturePeriodFor(als);
}

// Switches the ALS off during a long pause when the one open client allows
// it; false when the rule does not apply.
bool VESKService::PauseInLowPower(ServiceModeParams* block, int32_t remaining_ms,
                                  Clock::time_point cycle_end) {
  if (block->mode.load(std::memory_order_relaxed) != kModeAls ||
      remaining_ms <= kLowPowerMarginMs || !low_power_.load(std::memory_order_relaxed) ||
      num_clients_.load(std::memory_order_relaxed) != 1 || als_sensor_ == nullptr) {
    return false;
  }
  const Clock::time_point t2 = Clock::now();
  // The next ReadSingleShot is the first call to touch the ALS again.
  als_sensor_->Disable();
  WaitFor(block, remaining_ms - kLowPowerMarginMs);
  const int32_t rest = remaining_ms - ElapsedMs(t2);
  if (rest > 0) WaitUntil(block, cycle_end);
  return true;
}

void VESKService::WaitFor(ServiceModeParams* block, int32_t ms) {
  WaitUntil(block, Clock::now() + std::chrono::milliseconds(ms));
}

void VESKService::WaitUntil(ServiceModeParams* block, Clock::time_point deadline) {
  UniqueLock lock(block->wake_mutex);
  while (block->enabled.load(std::memory_order_acquire) && Clock::now() < deadline) {
    block->wake_cv.wait_until(lock.native(), deadline);
  }
}

void VESKService::NotifyLoop(int32_t handle, ClientEntry* entry) {
  if (entry == nullptr) return;
  Event event{};
  while (entry->state == 1 && entry->callback != nullptr) {
    const bool fresh = PollInternal(handle, entry->mode, &event);
    if (entry->state == 0) return;
    if (fresh) {
      // A failing call (say, the client died) only goes uncounted; the death
      // link cleans up.
      if (entry->callback->OnEvent(event).isOk()) {
        entry->events_delivered.fetch_add(1, std::memory_order_relaxed);
      }
      if (entry->state == 0) return;
    }
    UniqueLock lock(*entry->notify_mutex);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(entry->period);
    entry->notify_cv->wait_until(lock.native(), deadline, [entry] { return entry->state == 0; });
  }
}

}  // namespace android::vesk::binder

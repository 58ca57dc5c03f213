// Sensor modes and the per-mode block of state that the work loop, the
// sampling thread and PollInternal share.
//
//   ServiceModeParams& block = mode_params_[mode_index_[kModeAls]];
//   {
//     MutexLock lock(block.data_mutex);
//     block.als_result = latest;
//     block.delivered_handles.clear();
//   }
//
// A plain record: each field documents who writes and reads it and under which
// lock. It is never copied or moved (it holds a thread and mutexes).
#pragma once

#include <sensors/light_sensors.h>
#include <sensors/range_sensor.h>
#include <veskservice/client_constants.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <set>
#include <thread>
#include <unordered_map>

#include "annotated_mutex.h"

namespace android::vesk::binder {

// SensorMode of a client handle, as clients name it; every other value is
// invalid.
inline constexpr int32_t kModeAls = static_cast<int32_t>(veskservice::SensorMode::kAls);
inline constexpr int32_t kModeFlicker = static_cast<int32_t>(veskservice::SensorMode::kFlicker);
inline constexpr int32_t kModeRange = static_cast<int32_t>(veskservice::SensorMode::kRange);

inline constexpr bool IsValidMode(int32_t mode) { return veskservice::IsSensorMode(mode); }

inline constexpr int32_t kDefaultActivePeriodMs = 1000;

// The fields "work loop only" are used under that work loop's lock (the
// dump's reads too); no annotation names it, as which work loop switches a
// block follows from its mode.
struct ServiceModeParams {
  ServiceModeParams() = default;
  ServiceModeParams(const ServiceModeParams&) = delete;
  ServiceModeParams& operator=(const ServiceModeParams&) = delete;

  // Set while the sampling thread is to run: release stores by the work loop,
  // acquire loads by the sampling thread. Cleared under `wake_mutex`.
  std::atomic<bool> enabled{false};
  // Work loop only: enabled client handle -> requested period in ms.
  std::unordered_map<int32_t, int32_t> handle_periods;
  // Sampling period in ms; written by the work loop, read once per cycle.
  std::atomic<int32_t> active_period{kDefaultActivePeriodMs};
  // SensorMode of the block; written by the work loop at each enable.
  std::atomic<int32_t> mode{0};
  // Work loop only: enables minus disables; may drop below zero.
  int32_t enable_count = 0;
  // Sampling thread; started and joined by the work loop only.
  std::thread process_thread;
  // The sampling thread pauses on `wake_cv`; the work loop wakes it at
  // switch-off. `wake_mutex` guards no field: `enabled` is cleared under it
  // so that a thread about to pause cannot miss the notify.
  std::condition_variable wake_cv;
  Mutex wake_mutex;
  // Latest samples and the handles already served the latest one; guarded by
  // `data_mutex`, which is held only to copy a record or change the set.
  // Value-initialised, so a copy taken before the first sample reads zeros.
  hux::MultiRangingData range_data GUARDED_BY(data_mutex){};
  ALSResult als_result GUARDED_BY(data_mutex){};
  FlickerResult flicker_result GUARDED_BY(data_mutex){};
  std::set<int32_t> delivered_handles GUARDED_BY(data_mutex);
  // When the read of the stored sample began (zero before the first store),
  // for the dump's age of the sample.
  std::chrono::steady_clock::time_point sample_time GUARDED_BY(data_mutex){};
  Mutex data_mutex;
};

}  // namespace android::vesk::binder

// Sensor modes and the per-mode block of state that the work loop, the
// sampling thread and PollInternal share.
//
//   ServiceModeParams& block = mode_params_[mode_index_[kModeAls]];
//   {
//     std::lock_guard<std::mutex> lock(block.data_mutex);
//     block.als_result = latest;
//     block.delivered_handles.clear();
//   }
//
// A plain record: each field documents who writes and reads it and under which
// lock. It is never copied or moved (it holds a thread and mutexes).
#pragma once

#include <sensors/light_sensors.h>
#include <sensors/range_sensor.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

namespace android::vesk::binder {

// SensorMode of a client handle; every other value is invalid.
inline constexpr int32_t kModeAls = 1;
inline constexpr int32_t kModeFlicker = 2;
inline constexpr int32_t kModeRange = 3;

inline constexpr bool IsValidMode(int32_t mode) { return mode >= kModeAls && mode <= kModeRange; }

inline constexpr int32_t kDefaultActivePeriodMs = 1000;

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
  // switch-off.
  std::condition_variable wake_cv;
  std::mutex wake_mutex;
  // Latest samples and the handles already served the latest one; guarded by
  // `data_mutex`, which is held only to copy a record or change the set.
  // Value-initialised, so a copy taken before the first sample reads zeros.
  hux::MultiRangingData range_data{};
  ALSResult als_result{};
  FlickerResult flicker_result{};
  std::set<int32_t> delivered_handles;
  // When the read of the stored sample began (zero before the first store),
  // for the dump's age of the sample. Guarded by `data_mutex`.
  std::chrono::steady_clock::time_point sample_time{};
  std::mutex data_mutex;
};

}  // namespace android::vesk::binder

// The service class VESKService, private to the daemon. Its methods live in
// files by responsibility:
//   veskservice.cpp        building, teardown, registration
//   client_operations.cpp  the interface operations, CloseInternal, DisableInternal
//   client_access.cpp      who may use a handle and when it is reclaimed: the
//                          uid check, the death links, the opener watch and
//                          the full table's fallback
//   engine.cpp             work loops, power up and down, sampling, delivery,
//                          PollInternal, settlements
//   display_monitor.cpp    MonitorDisplayStatus
//   state_snapshot.cpp     the dump's snapshot
// Threads and locks: docs/architecture.md, "The daemon".
#pragma once

#include <aidl/android/vesk/BnVESKService.h>
#include <aidl/android/vesk/IEventCallback.h>
#include <android-base/unique_fd.h>
#include <android/binder_ibinder.h>
#include <pthread.h>
#include <sensors/light_sensors.h>
#include <sensors/range_sensor.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "client_entry.h"
#include "opener_watch.h"
#include "service_lock.h"
#include "service_mode_params.h"
#include "state_dump.h"
#include "veskservice.h"
#include "work_queue.h"

namespace android::vesk::binder {

using aidl::android::vesk::BnVESKService;
using aidl::android::vesk::Event;
using aidl::android::vesk::IEventCallback;
using Clock = std::chrono::steady_clock;

inline constexpr int32_t kClientLimit = 10;
inline constexpr std::chrono::seconds kLockTimeout(10);
inline constexpr size_t kWorkLoopCount = 2;
inline constexpr size_t kSpectralWorkLoop = 0;
inline constexpr size_t kRangeWorkLoop = 1;

// The service's threads carry names ("vesk.<role>"), as tools list them.
inline std::thread Named(std::thread thread, const char* name) {
  pthread_setname_np(thread.native_handle(), name);
  return thread;
}

class VESKService : public BnVESKService {
 public:
  explicit VESKService(const ServiceOptions& options);
  ~VESKService() override;
  VESKService(const VESKService&) = delete;
  VESKService& operator=(const VESKService&) = delete;

  ndk::ScopedAStatus Open(int32_t mode, int32_t* result) override;
  ndk::ScopedAStatus Close(int32_t handle) override;
  ndk::ScopedAStatus Enable(int32_t handle, int32_t period, int32_t* result) override;
  ndk::ScopedAStatus Disable(int32_t handle) override;
  ndk::ScopedAStatus SetCallback(int32_t handle, const std::shared_ptr<IEventCallback>& callback,
                                 int32_t* result) override;
  ndk::ScopedAStatus EnableLowPower(int32_t handle, bool enable, int32_t* result) override;
  ndk::ScopedAStatus PollOnce(int32_t handle, Event* event, int32_t* result) override;
  ndk::ScopedAStatus GetFlickerRawData(int32_t handle, int32_t read_param,
                                       std::vector<int8_t>* data, int32_t* result) override;
  ndk::ScopedAStatus ConfigureParameters(int32_t handle, const std::vector<int32_t>& params,
                                         int32_t* result) override;
  ndk::ScopedAStatus SetTorchLightState(int32_t state) override;
  // The state for the platform's dump tool ("--json" for one JSON object).
  // Changes nothing, holds the service lock only to copy the client table
  // and waits a bounded time for each lock: a busy service reads "busy".
  binder_status_t dump(int fd, const char** args, uint32_t numArgs) override;

 private:
  using ClientMap = std::unordered_map<int32_t, ClientEntry>;
  using WorkThreadMap = std::unordered_map<size_t, std::thread>;

  // Takes `service_lock_` for one operation; ends the daemon when one holder
  // has held it longer than kLockTimeout.
  std::unique_lock<ServiceLock> LockService();
  void CreateSpectralSensors();
  void CreateRangeSensor();
  // The display monitor: while the panel is lit, the ALS samples for
  // `internal_handle_`. Runs on `display_monitor_thread_` until teardown.
  void StartDisplayMonitor();
  void MonitorDisplayStatus();
  // Blocks until the state file reports a change (true) or teardown wakes the
  // monitor; other wake-ups give false.
  bool WaitForDisplayStateChange(int state_fd);
  void ReadDisplayState(int state_fd);
  // Pushes the internal client's enable or disable when `on` differs from
  // the state last acted on.
  void SetDisplayOn(bool on);
  void WakeDisplayMonitor();
  void StartWorkLoop(size_t index);
  // Requires `service_lock_` (or construction). A handle not in `clients_`,
  // never -1 or `internal_handle_`.
  int32_t DrawHandle() const;
  bool SensorAbsent(int32_t mode) const;
  // Requires `service_lock_`. The entry of `handle`, or null; with `caller`,
  // also null when that uid did not open the handle.
  ClientEntry* FindClient(int32_t handle, std::optional<uid_t> caller);
  ClientEntry* FindCallersClient(int32_t handle) {
    return FindClient(handle, AIBinder_getCallingUid());
  }
  // Requires `service_lock_`. Disables and closes the handles whose opener
  // has exited.
  void ReclaimOrphans();
  bool OpenerGone(const ClientEntry& entry) const;
  // Requires `service_lock_`. As a client death: disabled, then closed; `by`
  // names the operation in the log line.
  void Reclaim(const char* by, int32_t handle);
  // The opener watch's thread, `opener_watch_thread_`: reclaims the handles
  // that exited openers left without a death link, until teardown.
  void WatchOpeners();
  void ReclaimExited(OpenerWatch::Id opener);
  // Require `service_lock_`. DisableInternal checks `caller` as FindClient.
  void CloseInternal(int32_t handle);
  void DisableInternal(int32_t handle, std::optional<uid_t> caller = std::nullopt);
  void LinkToDeath(ClientEntry* entry);
  // Death recipient handler: a binder thread, no lock held.
  static void OnClientDied(void* cookie);
  void RemoveDeadClient(uint64_t cookie);
  // Takes only the mode's `data_mutex`; any thread.
  bool PollInternal(int32_t handle, int32_t mode, Event* event);
  // The dump's snapshot: the service's own state under `service_lock_` (false
  // when it cannot be had in time), then each mode under its work loop's lock.
  DumpState Snapshot();
  bool SnapshotService(DumpState* state);
  void SnapshotModes(DumpState* state);
  DumpMode SnapshotMode(int32_t mode, bool work_locked);

  // The engine. WorkLoop runs on its own thread per queue; the others run
  // on it with `work_locks_[index]` held.
  void WorkLoop(size_t index);
  void Settle(const Settlement& settlement);
  void EnableWork(ServiceModeParams& block, const WorkItem& item, size_t index);
  void DisableWork(ServiceModeParams& block, const WorkItem& item, size_t index);
  // False when the sampling thread must not start (range Init failed).
  bool PowerUp(const ServiceModeParams& block, int32_t mode);
  void StartSampling(ServiceModeParams& block);
  void PowerDown(int32_t mode);
  // Sampling thread of a block and its pauses.
  void ProcessLoop(ServiceModeParams* block);
  bool TakeSample(int32_t mode, ALSResult* als, FlickerResult* flicker,
                  hux::MultiRangingData* range);
  FlickerCapturePeriod CapturePeriod();
  bool PauseInLowPower(ServiceModeParams* block, int32_t remaining_ms, Clock::time_point cycle_end);
  // Pause until `ms` have passed or the deadline; either ends early once the
  // block is switched off.
  void WaitFor(ServiceModeParams* block, int32_t ms);
  void WaitUntil(ServiceModeParams* block, Clock::time_point deadline);
  // Delivery thread of one enabled client with a callback.
  void NotifyLoop(int32_t handle, ClientEntry* entry);

  ServiceModeParams& Block(int32_t mode) { return mode_params_[mode_index_[mode - kModeAls]]; }
  WorkQueue& QueueFor(int32_t mode) {
    return work_queues_[mode == kModeRange ? kRangeWorkLoop : kSpectralWorkLoop];
  }

  // Set while the service is built, never changed after.
  AmbientLightSensor* als_sensor_ = nullptr;
  FlickerSensor* flicker_sensor_ = nullptr;
  hux::RangeSensor* range_sensor_ = nullptr;
  // Written under `service_lock_`; read by the ALS sampling thread.
  std::atomic<int32_t> num_clients_{0};
  // Block index of each SensorMode, ALS first.
  const std::array<int32_t, 3> mode_index_{0, 1, 2};
  std::array<ServiceModeParams, 3> mode_params_;
  // Serialises the interface operations and the client-death handler.
  ServiceLock service_lock_;
  // work_locks_[i] is held by work loop i while it handles one command.
  std::array<std::mutex, kWorkLoopCount> work_locks_;
  ClientMap clients_;  // guarded by `service_lock_`
  int32_t internal_handle_ = 0;
  // Written under `service_lock_`; read by the ALS sampling thread.
  std::atomic<bool> low_power_{false};
  const std::string display_state_file_;
  // Readable once teardown has begun: ends the monitor's wait, which has no
  // time limit.
  android::base::unique_fd display_monitor_wake_;
  std::thread display_monitor_thread_;
  // The display state the monitor last acted on; written by the monitor only.
  std::atomic<bool> display_on_{false};
  std::atomic<bool> running_{true};
  WorkThreadMap work_threads_;
  std::array<WorkQueue, kWorkLoopCount> work_queues_;
  // For the dump: what the last torch and range commands gave (guarded by
  // `service_lock_`) and the properties as read once at start, the values
  // acted on (set while the service is built).
  std::optional<int32_t> torch_state_;
  std::optional<std::vector<int32_t>> range_config_;
  std::vector<DumpProperty> start_properties_;
  std::mutex dump_mutex_;  // held by the one dump that runs
  // Every opener's pidfd (Add and Release under `service_lock_`), watched by
  // its own thread.
  OpenerWatch opener_watch_;
  std::thread opener_watch_thread_;
};

}  // namespace android::vesk::binder

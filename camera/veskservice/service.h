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
// Threads and locks: docs/architecture.md, "The daemon". The lock order is
// also declared below (ACQUIRED_BEFORE), for clang's thread-safety analysis.
#pragma once

#include <aidl/android/vesk/BnVESKService.h>
#include <aidl/android/vesk/IEventCallback.h>
#include <android-base/unique_fd.h>
#include <android/binder_ibinder.h>
#include <pthread.h>
#include <sensors/light_sensors.h>
#include <sensors/range_sensor.h>
#include <veskservice/client_constants.h>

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

#include "annotated_mutex.h"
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

inline constexpr int32_t kClientLimit = veskservice::kClientLimit;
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

  // Each takes `service_lock_` for its whole run.
  ndk::ScopedAStatus Open(int32_t mode, int32_t* result) override EXCLUDES(service_lock_);
  ndk::ScopedAStatus Close(int32_t handle) override EXCLUDES(service_lock_);
  ndk::ScopedAStatus Enable(int32_t handle, int32_t period, int32_t* result) override
      EXCLUDES(service_lock_);
  ndk::ScopedAStatus Disable(int32_t handle) override EXCLUDES(service_lock_);
  ndk::ScopedAStatus SetCallback(int32_t handle, const std::shared_ptr<IEventCallback>& callback,
                                 int32_t* result) override EXCLUDES(service_lock_);
  ndk::ScopedAStatus EnableLowPower(int32_t handle, bool enable, int32_t* result) override
      EXCLUDES(service_lock_);
  ndk::ScopedAStatus PollOnce(int32_t handle, Event* event, int32_t* result) override
      EXCLUDES(service_lock_);
  ndk::ScopedAStatus GetFlickerRawData(int32_t handle, int32_t read_param,
                                       std::vector<int8_t>* data, int32_t* result) override
      EXCLUDES(service_lock_);
  ndk::ScopedAStatus ConfigureParameters(int32_t handle, const std::vector<int32_t>& params,
                                         int32_t* result) override EXCLUDES(service_lock_);
  ndk::ScopedAStatus SetTorchLightState(int32_t state) override EXCLUDES(service_lock_);
  // The state for the platform's dump tool ("--json" for one JSON object).
  // Changes nothing, holds the service lock only to copy the client table
  // and waits a bounded time for each lock: a busy service reads "busy".
  binder_status_t dump(int fd, const char** args, uint32_t numArgs) override
      EXCLUDES(dump_mutex_, service_lock_);

 private:
  using ClientMap = std::unordered_map<int32_t, ClientEntry>;
  using WorkThreadMap = std::unordered_map<size_t, std::thread>;

  // Holds `service_lock_` for one operation, as LockService takes it, in a
  // scope the analysis follows:  OperationLock lck(*this);
  class SCOPED_CAPABILITY OperationLock {
   public:
    explicit OperationLock(VESKService& service) ACQUIRE(service.service_lock_)
        : lck_(service.LockService()) {}
    ~OperationLock() RELEASE() {}
    OperationLock(const OperationLock&) = delete;
    OperationLock& operator=(const OperationLock&) = delete;

   private:
    std::unique_lock<ServiceLock> lck_;
  };

  // One work loop's lock, held by the loop while it handles one command. A
  // struct so that the lock order can name the mutex: an array's elements
  // have no declaration of their own.
  struct WorkLock {
    Mutex mutex ACQUIRED_BEFORE(ServiceModeParams::data_mutex, ServiceModeParams::wake_mutex);
  };

  // Takes `service_lock_` for one operation, in the order callers came; ends
  // the daemon when the holding of the moment has gone on kLockTimeout past
  // the later of its start and this call. Only OperationLock calls it.
  // Unchecked: it hands the lock out held in a std::unique_lock, which the
  // analysis cannot follow out of a function; OperationLock declares it.
  std::unique_lock<ServiceLock> LockService() NO_THREAD_SAFETY_ANALYSIS;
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
  int32_t DrawHandle() const REQUIRES(service_lock_);
  bool SensorAbsent(int32_t mode) const;
  // Requires `service_lock_`. The entry of `handle`, or null; with `caller`,
  // also null when that uid did not open the handle.
  ClientEntry* FindClient(int32_t handle, std::optional<uid_t> caller) REQUIRES(service_lock_);
  ClientEntry* FindCallersClient(int32_t handle) REQUIRES(service_lock_) {
    return FindClient(handle, AIBinder_getCallingUid());
  }
  // Requires `service_lock_`. Disables and closes the handles whose opener
  // has exited.
  void ReclaimOrphans() REQUIRES(service_lock_);
  bool OpenerGone(const ClientEntry& entry) const;
  // Requires `service_lock_`. As a client death: disabled, then closed; `by`
  // names the operation in the log line.
  void Reclaim(const char* by, int32_t handle) REQUIRES(service_lock_);
  // The opener watch's thread, `opener_watch_thread_`: reclaims the handles
  // that exited openers left without a death link, until teardown.
  void WatchOpeners();
  void ReclaimExited(OpenerWatch::Id opener) EXCLUDES(service_lock_);
  // Require `service_lock_`. DisableInternal checks `caller` as FindClient.
  void CloseInternal(int32_t handle) REQUIRES(service_lock_);
  void DisableInternal(int32_t handle, std::optional<uid_t> caller = std::nullopt)
      REQUIRES(service_lock_);
  void LinkToDeath(ClientEntry* entry) REQUIRES(service_lock_);
  // Death recipient handler: a binder thread, no lock held.
  static void OnClientDied(void* cookie);
  void RemoveDeadClient(uint64_t cookie) EXCLUDES(service_lock_);
  // Takes only the mode's `data_mutex`; any thread.
  bool PollInternal(int32_t handle, int32_t mode, Event* event);
  // The dump's snapshot: the service's own state under `service_lock_` (false
  // when it cannot be had in time), then each mode under its work loop's lock.
  DumpState Snapshot() EXCLUDES(dump_mutex_, service_lock_);
  bool SnapshotService(DumpState* state) EXCLUDES(service_lock_);
  void SnapshotModes(DumpState* state);
  DumpMode SnapshotMode(int32_t mode, bool work_locked);

  // The engine. WorkLoop runs on its own thread per queue; the others run
  // on it with `work_locks_[index]` held.
  void WorkLoop(size_t index) EXCLUDES(work_locks_[index].mutex);
  void Settle(const Settlement& settlement, size_t index) REQUIRES(work_locks_[index].mutex);
  void EnableWork(ServiceModeParams& block, const WorkItem& item, size_t index)
      REQUIRES(work_locks_[index].mutex);
  void DisableWork(ServiceModeParams& block, const WorkItem& item, size_t index)
      REQUIRES(work_locks_[index].mutex);
  // False when the sampling thread must not start (range Init failed).
  bool PowerUp(const ServiceModeParams& block, int32_t mode);
  // `index` names the work loop whose lock is held, for the analysis.
  void StartSampling(ServiceModeParams& block, size_t index) REQUIRES(work_locks_[index].mutex);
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
  // Under it: pushes, a block's samples, a delivery thread's wake-up (and
  // the opener watch's and the death cookies' mutexes, leaves of their own).
  ServiceLock service_lock_ ACQUIRED_BEFORE(WorkLock::mutex, WorkQueue::mutex,
                                            ServiceModeParams::data_mutex,
                                            ClientEntry::notify_mutex);
  // work_locks_[i] is held by work loop i while it handles one command
  // (never with a queue's mutex), and by the dump.
  std::array<WorkLock, kWorkLoopCount> work_locks_;
  ClientMap clients_ GUARDED_BY(service_lock_);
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
  // For the dump: what the last torch and range commands gave and the
  // properties as read once at start, the values acted on (set while the
  // service is built).
  std::optional<int32_t> torch_state_ GUARDED_BY(service_lock_);
  std::optional<std::vector<int32_t>> range_config_ GUARDED_BY(service_lock_);
  std::vector<DumpProperty> start_properties_;
  // Held by the one dump that runs; tried, never waited for.
  Mutex dump_mutex_ ACQUIRED_BEFORE(service_lock_);
  // Every opener's pidfd (Add and Release under `service_lock_`), watched by
  // its own thread.
  OpenerWatch opener_watch_;
  std::thread opener_watch_thread_;
};

}  // namespace android::vesk::binder

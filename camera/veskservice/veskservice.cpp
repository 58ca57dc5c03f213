#define LOG_TAG "veskservice"

#include "veskservice.h"

#include <aidl/android/vesk/BnVESKService.h>
#include <aidl/android/vesk/IEventCallback.h>
#include <android-base/file.h>
#include <android-base/logging.h>
#include <android-base/unique_fd.h>
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <cutils/properties.h>
#include <fcntl.h>
#include <log/log.h>
#include <poll.h>
#include <pthread.h>
#include <sensors/light_sensors.h>
#include <sensors/range_sensor.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "event_conversion.h"
#include "opener_watch.h"
#include "service_lock.h"
#include "service_mode_params.h"
#include "state_dump.h"
#include "work_queue.h"

namespace android::vesk::binder {
namespace {

using aidl::android::vesk::BnVESKService;
using aidl::android::vesk::Event;
using aidl::android::vesk::IEventCallback;
using Clock = std::chrono::steady_clock;

constexpr int32_t kClientLimit = 10;
constexpr std::chrono::seconds kLockTimeout(10);
constexpr size_t kWorkLoopCount = 2;
constexpr size_t kSpectralWorkLoop = 0;
constexpr size_t kRangeWorkLoop = 1;
constexpr char kSpectralSupportedProperty[] = "persist.vendor.camera.vesk_supported";
constexpr char kRangeSupportedProperty[] = "persist.vendor.camera.vesk_range_supported";
// Delivery period of an Enable that asks for less than 1 ms.
constexpr int32_t kDefaultPeriodMs = 1000;
// Library constants of the sampling reads.
constexpr unsigned char kAlsIntegration = 30;
constexpr unsigned char kFlickerGain = 32;
constexpr unsigned char kFlickerCoreMode = 1;
constexpr int kRangeProcessMode = 3;
// Below this estimate of the light level the flicker sensor captures longer.
constexpr float kDimLightFactor = 67.27f;
constexpr float kDimLightThreshold = 6.0f;
// A pause switches the ALS off only when longer than this; the margin is
// then waited for on its own, so that the next read comes on time.
constexpr int32_t kLowPowerMarginMs = 90;
constexpr size_t kFlickerRawBytes = 96000000;
constexpr unsigned long kFlickerRawSamples = kFlickerRawBytes / sizeof(int32_t);
constexpr size_t kControlSettingsCount = 11;

class VESKService;

// What a death link's cookie stands for. The cookie itself is only a key into
// DeathCookies, never a pointer: a notification may still be on its way after
// Close has freed the entry (or the service has gone), and a key that is no
// longer registered is simply not found.
struct DeathCookie {
  AIBinder* binder = nullptr;
  std::weak_ptr<VESKService> service;
};

// Process-wide: a death notification carries no service of its own.
class DeathCookies {
 public:
  static uint64_t Add(DeathCookie cookie) {
    DeathCookies& self = Get();
    std::lock_guard<std::mutex> lock(self.mutex_);
    const uint64_t key = ++self.last_key_;
    self.cookies_.emplace(key, std::move(cookie));
    return key;
  }
  static std::optional<DeathCookie> Find(uint64_t key) {
    DeathCookies& self = Get();
    std::lock_guard<std::mutex> lock(self.mutex_);
    auto it = self.cookies_.find(key);
    if (it == self.cookies_.end()) return std::nullopt;
    return it->second;
  }
  static void Remove(uint64_t key) {
    DeathCookies& self = Get();
    std::lock_guard<std::mutex> lock(self.mutex_);
    self.cookies_.erase(key);
  }
  static void* AsCookie(uint64_t key) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(key));
  }
  static uint64_t FromCookie(void* cookie) { return reinterpret_cast<uintptr_t>(cookie); }

 private:
  static DeathCookies& Get() {
    // Never destroyed: a notification may arrive while the process exits.
    static DeathCookies* cookies = new DeathCookies;
    return *cookies;
  }
  std::mutex mutex_;
  uint64_t last_key_ = 0;                              // guarded by mutex_; keys are never reused
  std::unordered_map<uint64_t, DeathCookie> cookies_;  // guarded by mutex_
};

// One open client handle. Lives in `clients_`, which never moves it: its
// delivery thread holds a pointer to it. Fields are written under
// `service_lock_`; the delivery thread reads `mode`, `period`, `callback`,
// `state`, `notify_cv` and `notify_mutex` without it, which is safe because
// only Disable() changes them while the thread runs, and it joins the thread
// first.
struct ClientEntry {
  ClientEntry(int32_t client_mode, uid_t uid, pid_t pid)
      : mode(client_mode), opener_uid(uid), opener_pid(pid) {}
  // Undoes a death link that still exists while `callback` still holds the
  // binder, then stops the delivery thread.
  ~ClientEntry() {
    Unlink();
    Disable();
  }
  ClientEntry(const ClientEntry&) = delete;
  ClientEntry& operator=(const ClientEntry&) = delete;

  // Stops the entry locally: clears `state`, wakes and joins the delivery
  // thread and frees its wait objects. Never touches the work queues.
  void Disable();
  // Undoes the death link if it is still linked and forgets its cookie.
  void Unlink();

  int32_t mode;
  int32_t period = 0;
  std::shared_ptr<IEventCallback> callback;
  std::atomic<int32_t> state{0};  // 0 disabled, 1 enabled
  std::unique_ptr<std::thread> notify_thread;
  std::unique_ptr<std::condition_variable> notify_cv;
  std::unique_ptr<std::mutex> notify_mutex;
  AIBinder* binder = nullptr;  // the callback's; kept alive by `callback`
  ndk::ScopedAIBinder_DeathRecipient death_recipient;
  uint64_t death_cookie = 0;  // key in DeathCookies of the link's cookie
  // Set while the death link exists: not after its death was handled, so
  // that nothing unlinks it twice.
  bool linked = false;
  // The process that opened the handle: only its uid may use the handle, and
  // the handle is reclaimed once that process is gone.
  uid_t opener_uid;
  pid_t opener_pid;
  // Events handed to the client, by its callback or PollOnce; for the dump.
  std::atomic<uint64_t> events_delivered{0};
  // Its watch; none where pidfds are unavailable.
  std::optional<OpenerWatch::Id> opener_watch;
};

void ClientEntry::Disable() {
  if (notify_mutex != nullptr) {
    // Under the wait's mutex, so a delivery thread about to wait cannot miss
    // the notify below.
    std::lock_guard<std::mutex> lock(*notify_mutex);
    state = 0;
  } else {
    state = 0;
  }
  if (notify_cv != nullptr) notify_cv->notify_all();
  if (notify_thread != nullptr) {
    if (notify_thread->joinable()) notify_thread->join();
    notify_thread.reset();
  }
  notify_cv.reset();
  notify_mutex.reset();
}

void ClientEntry::Unlink() {
  if (linked) {
    AIBinder_unlinkToDeath(binder, death_recipient.get(), DeathCookies::AsCookie(death_cookie));
    linked = false;
  }
  if (death_cookie != 0) DeathCookies::Remove(death_cookie);
  death_cookie = 0;
}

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

// Values 4 to 6 are booleans that only 1 sets.
hux::ControlSettings ToControlSettings(const std::vector<int32_t>& v) {
  hux::ControlSettings s;
  s.dword_1 = v[0];
  s.dword_2 = v[1];
  s.dword_3 = v[2];
  s.dword_4 = v[3];
  s.flag_1 = v[4] == 1;
  s.flag_2 = v[5] == 1;
  s.flag_3 = v[6] == 1;
  s.dword_5 = v[7];
  s.dword_6 = v[8];
  s.dword_7 = v[9];
  s.dword_8 = v[10];
  return s;
}

// An operation's int32 result; its binder status is always OK.
ndk::ScopedAStatus Answer(int32_t* result, int32_t value) {
  *result = value;
  return ndk::ScopedAStatus::ok();
}

// A pid that no longer names a process. Only "no such process" counts: a
// process we may not signal still exists. (A zombie still counts as there.)
bool ProcessGone(pid_t pid) { return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH; }

// The service's threads carry names ("vesk.<role>"), as tools list them.
std::thread Named(std::thread thread, const char* name) {
  pthread_setname_np(thread.native_handle(), name);
  return thread;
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

VESKService::VESKService(const ServiceOptions& options)
    : display_state_file_(options.display_state_file),
      work_queues_{WorkQueue(options.fold_queued_commands),
                   WorkQueue(options.fold_queued_commands)} {
  clients_.max_load_factor(1.0f);
  work_threads_.max_load_factor(1.0f);
  internal_handle_ = DrawHandle();
  if (options.startup_delay.count() > 0) std::this_thread::sleep_for(options.startup_delay);
  work_threads_.reserve(kWorkLoopCount);
  CreateSpectralSensors();
  CreateRangeSensor();
  clients_.reserve(kClientLimit);
  if (opener_watch_.ok()) {
    opener_watch_thread_ = Named(std::thread(&VESKService::WatchOpeners, this), "vesk.openers");
  }
}

VESKService::~VESKService() {
  running_ = false;
  // First: it reclaims through the work queues.
  opener_watch_.Stop();
  if (opener_watch_thread_.joinable()) opener_watch_thread_.join();
  WakeDisplayMonitor();
  if (display_monitor_thread_.joinable()) display_monitor_thread_.join();
  for (auto& [index, thread] : work_threads_) {
    {
      std::lock_guard<std::mutex> lock(work_queues_[index].mutex);
      work_queues_[index].cv.notify_all();
    }
    if (thread.joinable()) thread.join();
  }
  // With the work loops gone nothing starts a sampling thread any more; stop
  // the running ones as a switch-off would, without powering down.
  for (ServiceModeParams& block : mode_params_) {
    {
      std::lock_guard<std::mutex> lock(block.wake_mutex);
      block.enabled.store(false, std::memory_order_release);
    }
    block.wake_cv.notify_all();
    if (block.process_thread.joinable()) block.process_thread.join();
  }
  // Stops every delivery thread and undoes every death link before the
  // sensors and the blocks go.
  clients_.clear();
  num_clients_ = 0;
  // Always all three, whether or not the sensor was created.
  AmbientLightSensor::Destroy();
  FlickerSensor::Destroy();
  hux::RangeSensor::Destroy();
}

void VESKService::CreateSpectralSensors() {
  const bool supported = property_get_bool(kSpectralSupportedProperty, false);
  start_properties_.push_back({kSpectralSupportedProperty, supported});
  if (supported) {
    als_sensor_ = AmbientLightSensor::Create();
    flicker_sensor_ = FlickerSensor::Create();
    // Whatever the two gave: without the ALS the monitor ends at once.
    StartDisplayMonitor();
    if (als_sensor_ != nullptr || flicker_sensor_ != nullptr) {
      StartWorkLoop(kSpectralWorkLoop);
      return;
    }
  }
  ALOGW("SpectralSensor::Create() returned NULL.");
}

void VESKService::CreateRangeSensor() {
  const bool supported = property_get_bool(kRangeSupportedProperty, true);
  start_properties_.push_back({kRangeSupportedProperty, supported});
  if (supported) {
    range_sensor_ = hux::RangeSensor::Create();
    if (range_sensor_ != nullptr) {
      StartWorkLoop(kRangeWorkLoop);
      return;
    }
  }
  ALOGW("hux::RangeSensor::Create() returned NULL.");
}

// Bytes read from the state file at once; the last one always ends the text.
constexpr size_t kDisplayStateReadSize = 50;
// Period the internal client asks for while the display is on.
constexpr int32_t kDisplayOnPeriodMs = 1000;

// Lit in its normal ("On") and high-brightness ("HBM") states.
bool DisplayStateIsOn(const char* state) {
  return strstr(state, "On") != nullptr || strstr(state, "HBM") != nullptr;
}

void VESKService::StartDisplayMonitor() {
  display_monitor_wake_.reset(eventfd(0, EFD_CLOEXEC));
  if (!display_monitor_wake_.ok()) ALOGE("%s: eventfd(): %s", __func__, strerror(errno));
  display_monitor_thread_ =
      Named(std::thread(&VESKService::MonitorDisplayStatus, this), "vesk.display");
}

void VESKService::MonitorDisplayStatus() {
  android::base::unique_fd state_fd(open(display_state_file_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!state_fd.ok()) {
    ALOGE("veskservice cannot open the display state file for reading.: %s", strerror(errno));
    return;
  }
  if (als_sensor_ == nullptr) {
    ALOGE("%s: ALS sensor unavailable", __func__);
    return;
  }
  // Logged at start; a wait that teardown cannot end would hang teardown.
  if (!display_monitor_wake_.ok()) return;
  while (running_) {
    if (WaitForDisplayStateChange(state_fd.get())) ReadDisplayState(state_fd.get());
  }
}

bool VESKService::WaitForDisplayStateChange(int state_fd) {
  pollfd fds[] = {{state_fd, POLLPRI, 0}, {display_monitor_wake_.get(), POLLIN, 0}};
  // A failed or interrupted wait leaves both `revents` zero: the loop waits
  // again.
  poll(fds, 2, -1);
  return (fds[0].revents & POLLPRI) != 0 && fds[1].revents == 0;
}

void VESKService::ReadDisplayState(int state_fd) {
  char state[kDisplayStateReadSize] = {};
  lseek(state_fd, 0, SEEK_SET);
  if (read(state_fd, state, sizeof(state)) < 0) {
    ALOGE("veskservice failed to read display state file: %s", strerror(errno));
    SetDisplayOn(false);
    return;
  }
  state[sizeof(state) - 1] = '\0';
  const bool on = DisplayStateIsOn(state);
  if (on && !display_on_) ALOGI("Enable sensor for display state: %s", state);
  if (!on && display_on_) ALOGI("Disable sensor for display state: %s", state);
  SetDisplayOn(on);
}

void VESKService::SetDisplayOn(bool on) {
  if (on == display_on_) return;
  const int32_t period = on ? kDisplayOnPeriodMs : 0;
  work_queues_[kSpectralWorkLoop].PushAndSignal(WorkItem{on, kModeAls, internal_handle_, period});
  display_on_ = on;
}

void VESKService::WakeDisplayMonitor() {
  if (!display_monitor_wake_.ok()) return;
  const uint64_t one = 1;
  if (write(display_monitor_wake_.get(), &one, sizeof(one)) != sizeof(one)) {
    ALOGW("%s: %s", __func__, strerror(errno));
  }
}

void VESKService::StartWorkLoop(size_t index) {
  work_threads_.emplace(index,
                        Named(std::thread(&VESKService::WorkLoop, this, index), "vesk.work"));
}

std::unique_lock<ServiceLock> VESKService::LockService() {
  std::unique_lock<ServiceLock> lck(service_lock_, std::defer_lock);
  // A stuck holding ends the daemon, not a wait behind holders that come and
  // go (ten clients each holding it for a second's sensor read).
  if (service_lock_.LockUnlessHeldPast(kLockTimeout)) {
    lck = std::unique_lock<ServiceLock>(service_lock_, std::adopt_lock);
  }
  CHECK(lck.owns_lock());
  return lck;
}

int32_t VESKService::DrawHandle() const {
  for (;;) {
    const int drawn = rand();
    // rand() + 1 would overflow.
    if (drawn == RAND_MAX) continue;
    const int32_t handle = drawn + 1;
    if (handle == -1 || handle == internal_handle_ || clients_.count(handle) > 0) continue;
    return handle;
  }
}

bool VESKService::SensorAbsent(int32_t mode) const {
  switch (mode) {
    case kModeAls:
      return als_sensor_ == nullptr;
    case kModeFlicker:
      return flicker_sensor_ == nullptr;
    default:
      return range_sensor_ == nullptr;
  }
}

ClientEntry* VESKService::FindClient(int32_t handle, std::optional<uid_t> caller) {
  auto it = clients_.find(handle);
  if (it == clients_.end()) return nullptr;
  // Handles follow a guessable sequence: another uid's handle is unknown.
  if (caller.has_value() && *caller != it->second.opener_uid) return nullptr;
  return &it->second;
}

ndk::ScopedAStatus VESKService::Open(int32_t mode, int32_t* result) {
  auto lck = LockService();
  if (!IsValidMode(mode)) {
    ALOGE("%s invalid sensor mode: %d", __func__, mode);
    return Answer(result, -EINVAL);
  }
  // Clients that died without a callback left no death link behind.
  if (num_clients_.load(std::memory_order_relaxed) >= kClientLimit) ReclaimOrphans();
  // Before the sensor test: a full table answers -1 whatever the mode.
  if (num_clients_.load(std::memory_order_relaxed) >= kClientLimit) {
    ALOGE("%s max client number reached", __func__);
    return Answer(result, -EPERM);
  }
  if (SensorAbsent(mode)) {
    if (mode == kModeAls) ALOGE("%s als sensor unavailable", __func__);
    if (mode == kModeFlicker) ALOGE("%s flicker sensor unavailable", __func__);
    if (mode == kModeRange) ALOGE("%s vesk range sensor unavailable", __func__);
    return Answer(result, -ENODEV);
  }
  const int32_t handle = DrawHandle();
  const pid_t opener = AIBinder_getCallingPid();
  ClientEntry& entry =
      clients_.try_emplace(handle, mode, AIBinder_getCallingUid(), opener).first->second;
  entry.opener_watch = opener_watch_.Add(opener);
  num_clients_.fetch_add(1, std::memory_order_relaxed);
  return Answer(result, handle);
}

void VESKService::ReclaimOrphans() {
  std::vector<int32_t> orphans;
  for (const auto& [handle, entry] : clients_) {
    if (OpenerGone(entry)) orphans.push_back(handle);
  }
  for (int32_t handle : orphans) Reclaim("Open", handle);
}

// Through its watch, which also tells a zombie or a reused pid apart.
bool VESKService::OpenerGone(const ClientEntry& entry) const {
  if (entry.opener_watch.has_value()) return opener_watch_.Exited(*entry.opener_watch);
  return ProcessGone(entry.opener_pid);
}

void VESKService::Reclaim(const char* by, int32_t handle) {
  const ClientEntry& entry = clients_.at(handle);
  ALOGI("%s reclaim handle %d mode %d: opener %d has exited", by, handle, entry.mode,
        static_cast<int>(entry.opener_pid));
  DisableInternal(handle);
  CloseInternal(handle);
}

void VESKService::WatchOpeners() {
  while (running_) {
    for (OpenerWatch::Id opener : opener_watch_.WaitForExits()) {
      if (running_) ReclaimExited(opener);
    }
  }
}

// Handles with a death link are left to its notification, which says that
// the client died; the limit reclaims them should it never come.
void VESKService::ReclaimExited(OpenerWatch::Id opener) {
  std::unique_lock<ServiceLock> lck(service_lock_, std::defer_lock);
  // A stuck sensor read may hold the lock: this thread waits on rather than
  // end the daemon as an operation would.
  while (!lck.try_lock_for(kLockTimeout)) {
    if (!running_) return;
  }
  std::vector<int32_t> orphans;
  for (const auto& [handle, entry] : clients_) {
    if (entry.opener_watch == opener && !entry.linked) orphans.push_back(handle);
  }
  for (int32_t handle : orphans) Reclaim("WatchOpeners", handle);
}

ndk::ScopedAStatus VESKService::Close(int32_t handle) {
  auto lck = LockService();
  if (FindCallersClient(handle) != nullptr) CloseInternal(handle);
  return ndk::ScopedAStatus::ok();
}

void VESKService::CloseInternal(int32_t handle) {
  ClientEntry* entry = FindClient(handle, std::nullopt);
  if (entry == nullptr) return;
  // Before anything stops: no death notification may reach the entry now.
  entry->Unlink();
  // Else the work loop never hears of it: the mode would stay switched on,
  // at the closed handle's period, for good.
  if (entry->state == 1) DisableInternal(handle);
  if (entry->opener_watch.has_value()) opener_watch_.Release(*entry->opener_watch);
  // Destroying the entry stops its delivery thread.
  clients_.erase(handle);
  num_clients_.fetch_sub(1, std::memory_order_relaxed);
  for (ServiceModeParams& block : mode_params_) {
    std::lock_guard<std::mutex> lock(block.data_mutex);
    block.delivered_handles.erase(handle);
  }
}

ndk::ScopedAStatus VESKService::PollOnce(int32_t handle, Event* event, int32_t* result) {
  auto lck = LockService();
  ClientEntry* entry = FindCallersClient(handle);
  if (entry == nullptr) {
    ALOGE("%s, invalid handle", __func__);
    return Answer(result, -EINVAL);
  }
  const bool served = PollInternal(handle, entry->mode, event);
  if (served) entry->events_delivered.fetch_add(1, std::memory_order_relaxed);
  return Answer(result, served ? 0 : -ENODATA);
}

// Marks `handle` as served and copies the block's latest sample out.
template <typename Record>
Record TakeStored(ServiceModeParams& block, int32_t handle, Record ServiceModeParams::*sample) {
  std::lock_guard<std::mutex> lock(block.data_mutex);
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

bool VESKService::PollInternal(int32_t handle, int32_t mode, Event* event) {
  if (!IsValidMode(mode)) {
    ALOGE("%s, invalid mode", __func__);
    return false;
  }
  ServiceModeParams& block = Block(mode);
  {
    std::lock_guard<std::mutex> lock(block.data_mutex);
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

ndk::ScopedAStatus VESKService::Enable(int32_t handle, int32_t period, int32_t* result) {
  auto lck = LockService();
  ClientEntry* entry = FindCallersClient(handle);
  if (entry == nullptr) {
    ALOGE("%s invalid handle %d", __func__, handle);
    return Answer(result, -ENOSYS);
  }
  // The earlier Enable's period stays in force.
  if (entry->state == 1) {
    return Answer(result, -EEXIST);
  }
  ALOGI("%s handle %d, mode %d", __func__, handle, entry->mode);
  const int32_t effective = period >= 1 ? period : kDefaultPeriodMs;
  entry->period = effective;
  entry->state = 1;
  entry->notify_cv = std::make_unique<std::condition_variable>();
  entry->notify_mutex = std::make_unique<std::mutex>();
  if (entry->callback != nullptr) {
    entry->notify_thread = std::make_unique<std::thread>(
        Named(std::thread(&VESKService::NotifyLoop, this, handle, entry), "vesk.notify"));
  }
  QueueFor(entry->mode).PushAndSignal(WorkItem{true, entry->mode, handle, effective});
  return Answer(result, 0);
}

ndk::ScopedAStatus VESKService::Disable(int32_t handle) {
  auto lck = LockService();
  DisableInternal(handle, AIBinder_getCallingUid());
  return ndk::ScopedAStatus::ok();
}

void VESKService::DisableInternal(int32_t handle, std::optional<uid_t> caller) {
  ClientEntry* entry = FindClient(handle, caller);
  if (entry == nullptr) {
    ALOGW("%s invalid handle %d", __func__, handle);
    return;
  }
  if (entry->state == 0) {
    ALOGD("%s already in disable state %d", __func__, handle);
    return;
  }
  ALOGI("%s handle %d, mode %d", __func__, handle, entry->mode);
  // Joined before the work loop hears of it: no event follows this call.
  entry->Disable();
  QueueFor(entry->mode).PushAndSignal(WorkItem{false, entry->mode, handle, 0});
}

ndk::ScopedAStatus VESKService::SetCallback(int32_t handle,
                                            const std::shared_ptr<IEventCallback>& callback,
                                            int32_t* result) {
  // As the generated stub refuses a null non-nullable interface.
  if (callback == nullptr) return ndk::ScopedAStatus::fromStatus(STATUS_UNEXPECTED_NULL);
  auto lck = LockService();
  ClientEntry* entry = FindCallersClient(handle);
  if (entry == nullptr) {
    ALOGW("%s invalid handle %d", __func__, handle);
    return Answer(result, -EINVAL);
  }
  // The delivery thread reads `callback` without the lock while enabled.
  if (entry->state == 1) {
    ALOGE("%s failed. callback can only be set at DISABLE state", __func__);
    return Answer(result, -EPERM);
  }
  // While the earlier callback still holds its binder.
  entry->Unlink();
  entry->callback = callback;
  entry->binder = callback->asBinder().get();  // `callback` keeps it alive
  LinkToDeath(entry);
  return Answer(result, 0);
}

void VESKService::LinkToDeath(ClientEntry* entry) {
  entry->death_cookie = DeathCookies::Add(DeathCookie{entry->binder, ref<VESKService>()});
  entry->death_recipient =
      ndk::ScopedAIBinder_DeathRecipient(AIBinder_DeathRecipient_new(&VESKService::OnClientDied));
  // A link that could not be made (a binder of this process) fires nothing
  // and needs no unlink.
  entry->linked = AIBinder_linkToDeath(entry->binder, entry->death_recipient.get(),
                                       DeathCookies::AsCookie(entry->death_cookie)) == STATUS_OK;
}

void VESKService::OnClientDied(void* cookie) {
  ALOGI("Receive binder death callback");
  const uint64_t key = DeathCookies::FromCookie(cookie);
  std::optional<DeathCookie> found = DeathCookies::Find(key);
  if (!found.has_value()) return;  // the entry was closed meanwhile
  // Held until the lock below is released: the service may not go while its
  // lock is held.
  std::shared_ptr<VESKService> service = found->service.lock();
  if (service != nullptr) service->RemoveDeadClient(key);
}

void VESKService::RemoveDeadClient(uint64_t cookie) {
  auto lck = LockService();
  auto it = std::find_if(clients_.begin(), clients_.end(),
                         [&](const auto& client) { return client.second.death_cookie == cookie; });
  if (it == clients_.end()) return;
  const int32_t handle = it->first;
  ClientEntry& entry = it->second;
  ALOGI("client %d mode %d died; disable sensor and remove client handle", handle, entry.mode);
  AIBinder_unlinkToDeath(entry.binder, entry.death_recipient.get(), DeathCookies::AsCookie(cookie));
  entry.linked = false;
  DisableInternal(handle);
  CloseInternal(handle);
}

ndk::ScopedAStatus VESKService::EnableLowPower(int32_t handle, bool enable, int32_t* result) {
  auto lck = LockService();
  ClientEntry* entry = FindCallersClient(handle);
  if (entry == nullptr) {
    ALOGE("%s invalid handle %d", __func__, handle);
    return Answer(result, -ENOSYS);
  }
  if (entry->mode == kModeRange) {
    return Answer(result, -EINVAL);
  }
  // Service-wide: any spectral handle sets it for every client.
  low_power_.store(enable, std::memory_order_relaxed);
  return Answer(result, 0);
}

ndk::ScopedAStatus VESKService::GetFlickerRawData(int32_t handle, int32_t read_param,
                                                  std::vector<int8_t>* data, int32_t* result) {
  auto lck = LockService();
  ClientEntry* entry = FindCallersClient(handle);
  if (entry == nullptr) {
    ALOGE("%s, invalid handle", __func__);
    return Answer(result, -EINVAL);
  }
  if (entry->mode != kModeFlicker) {
    ALOGE("%s, invalid mode", __func__);
    return Answer(result, -EINVAL);
  }
  // Zeroed: whatever the library does not write reads as zero.
  std::vector<int8_t> buffer(kFlickerRawBytes);
  SpectralSensorDevice::FlickerDataDescr descr{};
  flicker_sensor_->ReadFLKData(static_cast<unsigned int>(read_param),
                               reinterpret_cast<int*>(buffer.data()), kFlickerRawSamples, descr);
  *data = std::move(buffer);
  return Answer(result, 0);
}

ndk::ScopedAStatus VESKService::ConfigureParameters(int32_t handle,
                                                    const std::vector<int32_t>& params,
                                                    int32_t* result) {
  auto lck = LockService();
  ClientEntry* entry = FindCallersClient(handle);
  if (entry == nullptr) {
    ALOGE("%s invalid handle %d", __func__, handle);
    return Answer(result, -ENOSYS);
  }
  if (entry->mode != kModeRange) {
    ALOGE("%s, mode %d is not supported", __func__, entry->mode);
    return Answer(result, -EINVAL);
  }
  if (params.size() != kControlSettingsCount) {
    ALOGE("%s data size %zu is not equal to %zu", __func__, params.size(), kControlSettingsCount);
    return Answer(result, -EINVAL);
  }
  range_sensor_->ConfigureParameters(ToControlSettings(params));
  range_config_ = params;
  return Answer(result, 0);
}

ndk::ScopedAStatus VESKService::SetTorchLightState(int32_t state) {
  auto lck = LockService();
  if (als_sensor_ != nullptr) {
    als_sensor_->SetTorchLightState(static_cast<unsigned char>(state & 0xff));
    ALOGI("torch state changed to %d", state);
    torch_state_ = state;
  }
  return ndk::ScopedAStatus::ok();
}

void VESKService::WorkLoop(size_t index) {
  WorkQueue& queue = work_queues_[index];
  while (running_.load()) {
    WorkItem item{};
    {
      std::unique_lock<std::mutex> lock(queue.mutex);
      queue.cv.wait(lock, [&] { return !queue.items.empty() || !running_.load(); });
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
    std::lock_guard<std::mutex> work_lock(work_locks_[index]);
    ServiceModeParams& block = Block(item.mode);
    if (item.settlement != nullptr) {
      Settle(*item.settlement);
    } else if (item.enable) {
      EnableWork(block, item, index);
    } else {
      DisableWork(block, item, index);
    }
  }
}

// Commands that cancelled out: their counts, and no switching.
void VESKService::Settle(const Settlement& settlement) {
  for (const Settlement::Mode& m : settlement.modes) {
    ServiceModeParams& block = Block(m.mode);
    block.mode.store(m.mode, std::memory_order_relaxed);
    SetCounts(block, m.counts);
  }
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
  if (may_sample && !block.process_thread.joinable()) {
    block.process_thread =
        Named(std::thread(&VESKService::ProcessLoop, this, &block), "vesk.sample");
  }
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
      std::lock_guard<std::mutex> lock(block.wake_mutex);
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
      std::lock_guard<std::mutex> lock(block->data_mutex);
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
    std::lock_guard<std::mutex> lock(als_block.data_mutex);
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
  std::unique_lock<std::mutex> lock(block->wake_mutex);
  while (block->enabled.load(std::memory_order_acquire) && Clock::now() < deadline) {
    block->wake_cv.wait_until(lock, deadline);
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
    std::unique_lock<std::mutex> lock(*entry->notify_mutex);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(entry->period);
    entry->notify_cv->wait_until(lock, deadline, [entry] { return entry->state == 0; });
  }
}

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
  std::lock_guard<std::mutex> lock(block.data_mutex);
  if (block.sample_time == Clock::time_point{}) return std::nullopt;
  DumpSample sample;
  sample.age_ms = AgeMs(block.sample_time, now);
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

// The lock, when it comes free before the deadline.
std::unique_lock<std::mutex> TryLockUntil(std::mutex& mutex, Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex, std::try_to_lock);
  while (!lock.owns_lock() && Clock::now() < deadline) {
    std::this_thread::sleep_for(kDumpWorkLockPause);
    lock.try_lock();
  }
  return lock;
}

// One dump at a time: each may wait up to two seconds on a pool thread, and
// a flood of them must not take the whole pool.
DumpState VESKService::Snapshot() {
  DumpState state;
  std::unique_lock<std::mutex> only(dump_mutex_, std::try_to_lock);
  if (!only.owns_lock()) {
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
  std::unique_lock<ServiceLock> lck(service_lock_, kDumpLockTimeout);
  if (!lck.owns_lock()) return false;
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
    std::unique_lock<std::mutex> work = TryLockUntil(work_locks_[index], deadline);
    // The modes this work loop switches, in mode order.
    for (int32_t mode : {kModeAls, kModeFlicker, kModeRange}) {
      if (&QueueFor(mode) == &work_queues_[index]) {
        state->modes.push_back(SnapshotMode(mode, work.owns_lock()));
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

}  // namespace

std::shared_ptr<aidl::android::vesk::IVESKService> MakeService(const ServiceOptions& options) {
  return ndk::SharedRefBase::make<VESKService>(options);
}

namespace {

// Handles come from rand(): seeded once per start, so that no two starts hand
// out the same sequence.
void SeedHandleDraws() {
  unsigned seed = 0;
  if (getrandom(&seed, sizeof(seed), 0) != static_cast<ssize_t>(sizeof(seed))) {
    ALOGW("%s: getrandom(): %s", __func__, strerror(errno));
    return;
  }
  srand(seed);
}

}  // namespace

void CreateAndRegisterService() {
  SeedHandleDraws();
  std::shared_ptr<VESKService> service = ndk::SharedRefBase::make<VESKService>(ServiceOptions());
  ndk::SpAIBinder binder = service->asBinder();
  const binder_exception_t status = AServiceManager_addService(binder.get(), kServiceName);
  if (status != EX_NONE) ALOGE("Failed to add veskService with status: %d", status);
}

void JoinThreadPool() {
  ABinderProcess_startThreadPool();
  ABinderProcess_joinThreadPool();
}

}  // namespace android::vesk::binder

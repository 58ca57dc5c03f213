#define LOG_TAG "veskservice"

#include "veskservice.h"

#include <aidl/android/vesk/BnVESKService.h>
#include <aidl/android/vesk/IEventCallback.h>
#include <android-base/logging.h>
#include <android-base/unique_fd.h>
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <cutils/properties.h>
#include <fcntl.h>
#include <log/log.h>
#include <poll.h>
#include <sensors/light_sensors.h>
#include <sensors/range_sensor.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "event_conversion.h"
#include "service_mode_params.h"
#include "work_queue.h"

namespace android::vesk::binder {
namespace {

using aidl::android::vesk::BnVESKService;
using aidl::android::vesk::Event;
using aidl::android::vesk::IEventCallback;

constexpr int32_t kClientLimit = 10;
constexpr std::chrono::seconds kLockTimeout(10);
constexpr size_t kWorkLoopCount = 2;
constexpr char kSpectralSupportedProperty[] = "persist.vendor.camera.vesk_supported";
constexpr char kRangeSupportedProperty[] = "persist.vendor.camera.vesk_range_supported";

class VESKService;

// Lets the death handler, a plain function, reach the service and the entry.
struct DeathCookie {
  AIBinder* binder = nullptr;
  VESKService* service = nullptr;
};

// One open client handle. Lives in `clients_`, which never moves it: its
// delivery thread holds a pointer to it. Fields are written under
// `service_lock_`; the delivery thread reads `mode`, `period`, `callback`,
// `state`, `notify_cv` and `notify_mutex` without it, which is safe because
// only Disable() changes them while the thread runs, and it joins the thread
// first.
struct ClientEntry {
  explicit ClientEntry(int32_t client_mode) : mode(client_mode) {}
  ~ClientEntry() { Disable(); }
  ClientEntry(const ClientEntry&) = delete;
  ClientEntry& operator=(const ClientEntry&) = delete;

  // Stops the entry locally: clears `state`, wakes and joins the delivery
  // thread and frees its wait objects. Never touches the work queues.
  void Disable();

  int32_t mode;
  int32_t period = 0;
  std::shared_ptr<IEventCallback> callback;
  std::atomic<int32_t> state{0};  // 0 disabled, 1 enabled
  std::unique_ptr<std::thread> notify_thread;
  std::unique_ptr<std::condition_variable> notify_cv;
  std::unique_ptr<std::mutex> notify_mutex;
  AIBinder* binder = nullptr;  // the callback's; kept alive by `callback`
  ndk::ScopedAIBinder_DeathRecipient death_recipient;
  DeathCookie death_cookie;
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

 private:
  using ClientMap = std::unordered_map<int32_t, ClientEntry>;
  using WorkThreadMap = std::unordered_map<size_t, std::thread>;

  // Takes `service_lock_` for one operation; ends the daemon when it cannot
  // within kLockTimeout.
  std::unique_lock<std::timed_mutex> LockService();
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
  // Requires `service_lock_` (or construction). A handle not in `clients_`,
  // never -1 or `internal_handle_`.
  int32_t DrawHandle() const;
  bool SensorAbsent(int32_t mode) const;
  // Requires `service_lock_`.
  void CloseInternal(int32_t handle);
  // Takes only the mode's `data_mutex`; any thread.
  bool PollInternal(int32_t handle, int32_t mode, Event* event);
  ServiceModeParams& Block(int32_t mode) { return mode_params_[mode_index_[mode - kModeAls]]; }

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
  std::timed_mutex service_lock_;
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
};

VESKService::VESKService(const ServiceOptions& options)
    : display_state_file_(options.display_state_file) {
  clients_.max_load_factor(1.0f);
  work_threads_.max_load_factor(1.0f);
  internal_handle_ = DrawHandle();
  if (options.startup_delay.count() > 0) std::this_thread::sleep_for(options.startup_delay);
  work_threads_.reserve(kWorkLoopCount);
  CreateSpectralSensors();
  CreateRangeSensor();
  clients_.reserve(kClientLimit);
}

VESKService::~VESKService() {
  running_ = false;
  WakeDisplayMonitor();
  if (display_monitor_thread_.joinable()) display_monitor_thread_.join();
  for (auto& [index, thread] : work_threads_) {
    {
      std::lock_guard<std::mutex> lock(work_queues_[index].mutex);
      work_queues_[index].cv.notify_all();
    }
    if (thread.joinable()) thread.join();
  }
  // Always all three, whether or not the sensor was created.
  AmbientLightSensor::Destroy();
  FlickerSensor::Destroy();
  hux::RangeSensor::Destroy();
}

void VESKService::CreateSpectralSensors() {
  if (property_get_bool(kSpectralSupportedProperty, false)) {
    als_sensor_ = AmbientLightSensor::Create();
    flicker_sensor_ = FlickerSensor::Create();
    // Whatever the two gave: without the ALS the monitor ends at once.
    StartDisplayMonitor();
    // Work loop 0, when a sensor exists, starts here once the engine arrives.
    if (als_sensor_ != nullptr || flicker_sensor_ != nullptr) return;
  }
  ALOGW("SpectralSensor::Create() returned NULL.");
}

void VESKService::CreateRangeSensor() {
  if (property_get_bool(kRangeSupportedProperty, true)) {
    range_sensor_ = hux::RangeSensor::Create();
    // Work loop 1 starts here once the engine arrives.
    if (range_sensor_ != nullptr) return;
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
  display_monitor_thread_ = std::thread(&VESKService::MonitorDisplayStatus, this);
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
  work_queues_[0].PushAndSignal(WorkItem{on, kModeAls, internal_handle_, period});
  display_on_ = on;
}

void VESKService::WakeDisplayMonitor() {
  if (!display_monitor_wake_.ok()) return;
  const uint64_t one = 1;
  if (write(display_monitor_wake_.get(), &one, sizeof(one)) != sizeof(one)) {
    ALOGW("%s: %s", __func__, strerror(errno));
  }
}

std::unique_lock<std::timed_mutex> VESKService::LockService() {
  std::unique_lock<std::timed_mutex> lck(service_lock_, kLockTimeout);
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

ndk::ScopedAStatus VESKService::Open(int32_t mode, int32_t* result) {
  auto lck = LockService();
  if (!IsValidMode(mode)) {
    ALOGE("%s invalid sensor mode: %d", __func__, mode);
    *result = -EINVAL;
    return ndk::ScopedAStatus::ok();
  }
  // Before the sensor test: a full table answers -1 whatever the mode.
  if (num_clients_.load(std::memory_order_relaxed) >= kClientLimit) {
    ALOGE("%s max client number reached", __func__);
    *result = -EPERM;
    return ndk::ScopedAStatus::ok();
  }
  if (SensorAbsent(mode)) {
    if (mode == kModeAls) ALOGE("%s als sensor unavailable", __func__);
    if (mode == kModeFlicker) ALOGE("%s flicker sensor unavailable", __func__);
    if (mode == kModeRange) ALOGE("%s vesk range sensor unavailable", __func__);
    *result = -ENODEV;
    return ndk::ScopedAStatus::ok();
  }
  const int32_t handle = DrawHandle();
  clients_.try_emplace(handle, mode);
  num_clients_.fetch_add(1, std::memory_order_relaxed);
  *result = handle;
  return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus VESKService::Close(int32_t handle) {
  auto lck = LockService();
  CloseInternal(handle);
  return ndk::ScopedAStatus::ok();
}

void VESKService::CloseInternal(int32_t handle) {
  auto it = clients_.find(handle);
  if (it == clients_.end()) return;
  ClientEntry& entry = it->second;
  // No death notification may reach the entry once it is freed.
  if (entry.death_recipient.get() != nullptr && entry.binder != nullptr) {
    AIBinder_unlinkToDeath(entry.binder, entry.death_recipient.get(), &entry.death_cookie);
  }
  // Destroying the entry stops its delivery thread (ClientEntry::Disable).
  const size_t erased = clients_.erase(handle);
  num_clients_.fetch_sub(static_cast<int32_t>(erased), std::memory_order_relaxed);
}

ndk::ScopedAStatus VESKService::PollOnce(int32_t handle, Event* event, int32_t* result) {
  auto lck = LockService();
  auto it = clients_.find(handle);
  if (it == clients_.end()) {
    ALOGE("%s, invalid handle", __func__);
    *result = -EINVAL;
    return ndk::ScopedAStatus::ok();
  }
  *result = PollInternal(handle, it->second.mode, event) ? 0 : -ENODATA;
  return ndk::ScopedAStatus::ok();
}

// Marks `handle` as served and copies the block's latest sample out.
template <typename Record>
Record TakeSample(ServiceModeParams& block, int32_t handle, Record ServiceModeParams::*sample) {
  std::lock_guard<std::mutex> lock(block.data_mutex);
  block.delivered_handles.insert(handle);
  return block.*sample;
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
  bool converted = false;
  switch (mode) {
    case kModeAls:
      converted = ToEvent(TakeSample(block, handle, &ServiceModeParams::als_result), event);
      break;
    case kModeFlicker:
      converted = ToEvent(TakeSample(block, handle, &ServiceModeParams::flicker_result), event);
      break;
    default:
      converted = ToEvent(TakeSample(block, handle, &ServiceModeParams::range_data), event);
      break;
  }
  // The handle stays marked, so an invalid sample is reported once per handle.
  if (!converted) ALOGW("%s, invalid data", __func__);
  return converted;
}

ndk::ScopedAStatus VESKService::Enable(int32_t /*handle*/, int32_t /*period*/, int32_t* result) {
  auto lck = LockService();
  // Arrives with the engine.
  *result = -ENOSYS;
  return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus VESKService::Disable(int32_t /*handle*/) {
  auto lck = LockService();
  // Arrives with the engine.
  return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus VESKService::SetCallback(int32_t /*handle*/,
                                            const std::shared_ptr<IEventCallback>& /*callback*/,
                                            int32_t* result) {
  auto lck = LockService();
  // Arrives with the engine.
  *result = -ENOSYS;
  return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus VESKService::EnableLowPower(int32_t /*handle*/, bool /*enable*/,
                                               int32_t* result) {
  auto lck = LockService();
  // Arrives with the engine.
  *result = -ENOSYS;
  return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus VESKService::GetFlickerRawData(int32_t /*handle*/, int32_t /*read_param*/,
                                                  std::vector<int8_t>* /*data*/, int32_t* result) {
  auto lck = LockService();
  // Arrives with the engine.
  *result = -ENOSYS;
  return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus VESKService::ConfigureParameters(int32_t /*handle*/,
                                                    const std::vector<int32_t>& /*params*/,
                                                    int32_t* result) {
  auto lck = LockService();
  // Arrives with the engine.
  *result = -ENOSYS;
  return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus VESKService::SetTorchLightState(int32_t /*state*/) {
  auto lck = LockService();
  // Arrives with the engine.
  return ndk::ScopedAStatus::ok();
}

}  // namespace

std::shared_ptr<aidl::android::vesk::IVESKService> MakeService(const ServiceOptions& options) {
  return ndk::SharedRefBase::make<VESKService>(options);
}

void CreateAndRegisterService() {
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

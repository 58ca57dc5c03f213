// The interface operations, run on binder threads under `service_lock_`.
#define LOG_TAG "veskservice"

#include <android-base/logging.h>
#include <log/log.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "service.h"

namespace android::vesk::binder {
namespace {

// Delivery period of an Enable that asks for less than 1 ms.
constexpr int32_t kDefaultPeriodMs = 1000;
constexpr size_t kFlickerRawBytes = 96000000;
constexpr unsigned long kFlickerRawSamples = kFlickerRawBytes / sizeof(int32_t);
constexpr size_t kControlSettingsCount = 11;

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

}  // namespace

void ClientEntry::Disable() {
  if (notify_mutex != nullptr) {
    // Under the wait's mutex, so a delivery thread about to wait cannot miss
    // the notify below.
    MutexLock lock(*notify_mutex);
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

ndk::ScopedAStatus VESKService::Open(int32_t mode, int32_t* result) {
  OperationLock lck(*this);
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

ndk::ScopedAStatus VESKService::Close(int32_t handle) {
  OperationLock lck(*this);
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
    MutexLock lock(block.data_mutex);
    block.delivered_handles.erase(handle);
  }
}

ndk::ScopedAStatus VESKService::PollOnce(int32_t handle, Event* event, int32_t* result) {
  OperationLock lck(*this);
  ClientEntry* entry = FindCallersClient(handle);
  if (entry == nullptr) {
    ALOGE("%s, invalid handle", __func__);
    return Answer(result, -EINVAL);
  }
  const bool served = PollInternal(handle, entry->mode, event);
  if (served) entry->events_delivered.fetch_add(1, std::memory_order_relaxed);
  return Answer(result, served ? 0 : -ENODATA);
}

ndk::ScopedAStatus VESKService::Enable(int32_t handle, int32_t period, int32_t* result) {
  OperationLock lck(*this);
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
  entry->notify_mutex = std::make_unique<Mutex>();
  if (entry->callback != nullptr) {
    entry->notify_thread = std::make_unique<std::thread>(
        Named(std::thread(&VESKService::NotifyLoop, this, handle, entry), "vesk.notify"));
  }
  QueueFor(entry->mode).PushAndSignal(WorkItem{true, entry->mode, handle, effective});
  return Answer(result, 0);
}

ndk::ScopedAStatus VESKService::Disable(int32_t handle) {
  OperationLock lck(*this);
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
  OperationLock lck(*this);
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

ndk::ScopedAStatus VESKService::EnableLowPower(int32_t handle, bool enable, int32_t* result) {
  OperationLock lck(*this);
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
  OperationLock lck(*this);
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
  OperationLock lck(*this);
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
  OperationLock lck(*this);
  if (als_sensor_ != nullptr) {
    als_sensor_->SetTorchLightState(static_cast<unsigned char>(state & 0xff));
    ALOGI("torch state changed to %d", state);
    torch_state_ = state;
  }
  return ndk::ScopedAStatus::ok();
}

}  // namespace android::vesk::binder

#define LOG_TAG "veskservice"

#include "veskservice.h"

#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <cutils/properties.h>
#include <log/log.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "service.h"

namespace android::vesk::binder {

namespace {

constexpr char kSpectralSupportedProperty[] = "persist.vendor.camera.vesk_supported";
constexpr char kRangeSupportedProperty[] = "persist.vendor.camera.vesk_range_supported";

}  // namespace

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
      MutexLock lock(work_queues_[index].mutex);
      work_queues_[index].cv.notify_all();
    }
    if (thread.joinable()) thread.join();
  }
  // With the work loops gone nothing starts a sampling thread any more; stop
  // the running ones as a switch-off would, without powering down.
  for (ServiceModeParams& block : mode_params_) {
    {
      MutexLock lock(block.wake_mutex);
      block.enabled.store(false, std::memory_order_release);
    }
    block.wake_cv.notify_all();
    if (block.process_thread.joinable()) block.process_thread.join();
  }
  // Always all three, whether or not the sensor was created.
  AmbientLightSensor::Destroy();
  FlickerSensor::Destroy();
  hux::RangeSensor::Destroy();
  // The entries may outlive the sensors: a delivery thread reads only its
  // block's stored sample, never a sensor. Cleared here rather than with the
  // members, so that each delivery thread is stopped and each death link
  // undone while every member they could touch still exists.
  clients_.clear();
  num_clients_ = 0;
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

void VESKService::StartWorkLoop(size_t index) {
  work_threads_.emplace(index,
                        Named(std::thread(&VESKService::WorkLoop, this, index), "vesk.work"));
}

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

void CreateAndRegisterService() { CreateAndRegisterService(ServiceOptions()); }

void CreateAndRegisterService(const ServiceOptions& options) {
  SeedHandleDraws();
  std::shared_ptr<VESKService> service = ndk::SharedRefBase::make<VESKService>(options);
  ndk::SpAIBinder binder = service->asBinder();
  const binder_exception_t status = AServiceManager_addService(binder.get(), kServiceName);
  if (status != EX_NONE) ALOGE("Failed to add veskService with status: %d", status);
}

void JoinThreadPool() {
  ABinderProcess_startThreadPool();
  ABinderProcess_joinThreadPool();
}

}  // namespace android::vesk::binder

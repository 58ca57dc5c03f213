// A minimal client of the veskservice daemon: the road every camera-side
// client takes. It opens a handle for one sensor mode, registers a callback,
// enables the handle at 200 ms, prints three events, then disables and closes.
//
//   vesk_example_client [MODE]     MODE 1 (ambient light), 2 (flicker) or 3
//                                  (range, the default: present on every host)
#include <aidl/android/vesk/BnEventCallback.h>
#include <aidl/android/vesk/IVESKService.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

using aidl::android::vesk::BnEventCallback;
using aidl::android::vesk::Event;
using aidl::android::vesk::IVESKService;

namespace {

constexpr int kEventsWanted = 3;
constexpr int32_t kPeriodMs = 200;

// Events arrive on binder pool threads; main() waits for them here.
class Callback : public BnEventCallback {
 public:
  ndk::ScopedAStatus OnEvent(const Event& event) override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::printf("event: tag %u, timestamp %lld, %zu values\n", static_cast<unsigned>(event.tag),
                static_cast<long long>(event.timestamp), event.values.size());
    std::fflush(stdout);
    ++received_;
    changed_.notify_all();
    return ndk::ScopedAStatus::ok();
  }
  bool WaitFor(int count, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return received_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int received_ = 0;
};

int Refused(const char* operation, int32_t result) {
  std::fprintf(stderr, "%s refused: %d\n", operation, result);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int32_t mode = argc > 1 ? std::atoi(argv[1]) : 3;
  // The pool serves the daemon's calls to our callback.
  ABinderProcess_startThreadPool();
  std::shared_ptr<IVESKService> service =
      IVESKService::fromBinder(ndk::SpAIBinder(AServiceManager_waitForService("veskservice")));
  if (service == nullptr) return 1;

  int32_t handle = 0;
  if (!service->Open(mode, &handle).isOk() || handle <= 0) return Refused("Open", handle);
  auto callback = ndk::SharedRefBase::make<Callback>();
  int32_t result = 0;
  if (!service->SetCallback(handle, callback, &result).isOk() || result != 0) {
    service->Close(handle);
    return Refused("SetCallback", result);
  }
  if (!service->Enable(handle, kPeriodMs, &result).isOk() || result != 0) {
    service->Close(handle);
    return Refused("Enable", result);
  }
  const bool received = callback->WaitFor(kEventsWanted, std::chrono::seconds(20));
  // Disable before Close: Close alone would leave the sensor counted as in use.
  service->Disable(handle);
  service->Close(handle);
  if (!received) std::fprintf(stderr, "fewer than %d events within 20 s\n", kEventsWanted);
  return received ? 0 : 1;
}

// A client process of the end-to-end tests.
//   client_helper hold MODE COUNT PERIOD
// opens COUNT handles of MODE, sets one callback on each and enables them at
// PERIOD ms; prints "ready H1 H2 ..." (or "failed OPERATION RESULT") and
// then keeps them until it is killed.
#include <aidl/android/vesk/BnEventCallback.h>
#include <aidl/android/vesk/IVESKService.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

using aidl::android::vesk::BnEventCallback;
using aidl::android::vesk::Event;
using aidl::android::vesk::IVESKService;

namespace {

class Callback : public BnEventCallback {
 public:
  ndk::ScopedAStatus OnEvent(const Event&) override { return ndk::ScopedAStatus::ok(); }
};

int Failed(const char* operation, int32_t result) {
  std::printf("failed %s %d\n", operation, result);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || std::string(argv[1]) != "hold") return 2;
  const int32_t mode = std::atoi(argv[2]);
  const int count = std::atoi(argv[3]);
  const int32_t period = std::atoi(argv[4]);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ABinderProcess_startThreadPool();
  auto service =
      IVESKService::fromBinder(ndk::SpAIBinder(AServiceManager_waitForService("veskservice")));
  if (service == nullptr) return Failed("lookup", 0);
  auto callback = ndk::SharedRefBase::make<Callback>();
  std::string ready = "ready";
  for (int i = 0; i < count; ++i) {
    int32_t handle = 0;
    int32_t result = 0;
    if (!service->Open(mode, &handle).isOk() || handle <= 0) return Failed("Open", handle);
    if (!service->SetCallback(handle, callback, &result).isOk() || result != 0) {
      return Failed("SetCallback", result);
    }
    if (!service->Enable(handle, period, &result).isOk() || result != 0) {
      return Failed("Enable", result);
    }
    ready += " " + std::to_string(handle);
  }
  std::printf("%s\n", ready.c_str());
  for (;;) pause();
}

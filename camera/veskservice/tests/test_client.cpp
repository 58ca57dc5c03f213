// A client process of the service, for tests that kill it.
//   veskservice_test_client <mode> <count> <period> <callback 0|1>
// Opens <count> handles of <mode> on "veskservice", sets one callback object
// on all of them when asked, enables each at <period> when it is above 0,
// prints "handles h1 h2 ..." and serves its callback until killed.
#include <aidl/android/vesk/BnEventCallback.h>
#include <aidl/android/vesk/IVESKService.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

class Callback : public aidl::android::vesk::BnEventCallback {
 public:
  ndk::ScopedAStatus OnEvent(const aidl::android::vesk::Event&) override {
    return ndk::ScopedAStatus::ok();
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const int mode = std::atoi(argv[1]);
  const int count = std::atoi(argv[2]);
  const int period = std::atoi(argv[3]);
  const bool with_callback = std::string(argv[4]) == "1";
  ABinderProcess_startThreadPool();
  auto service = aidl::android::vesk::IVESKService::fromBinder(
      ndk::SpAIBinder(AServiceManager_waitForService("veskservice")));
  if (service == nullptr) return 1;
  auto callback = ndk::SharedRefBase::make<Callback>();
  std::string line = "handles";
  for (int i = 0; i < count; ++i) {
    int32_t handle = 0;
    int32_t result = 0;
    if (!service->Open(mode, &handle).isOk() || handle <= 0) return 1;
    if (with_callback && (!service->SetCallback(handle, callback, &result).isOk() || result != 0)) {
      return 1;
    }
    if (period > 0 && (!service->Enable(handle, period, &result).isOk() || result != 0)) return 1;
    line += " " + std::to_string(handle);
  }
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  ABinderProcess_joinThreadPool();
  return 0;
}

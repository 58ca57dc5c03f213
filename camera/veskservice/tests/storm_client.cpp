// A client process that calls every switching operation of "veskservice" in a
// random order until it is killed, for tests that kill it mid-call.
//   veskservice_storm_client <seed>
// Prints "started" once it holds the service, then never ends on its own.
#include <aidl/android/vesk/BnEventCallback.h>
#include <aidl/android/vesk/IVESKService.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

namespace {

using aidl::android::vesk::Event;
using aidl::android::vesk::IVESKService;

class Callback : public aidl::android::vesk::BnEventCallback {
 public:
  ndk::ScopedAStatus OnEvent(const Event&) override { return ndk::ScopedAStatus::ok(); }
};

// One round: a handle of a random mode, maybe with a callback, switched on and
// used; left open now and then, as a client killed at any point leaves it.
void Round(IVESKService& service, const std::shared_ptr<Callback>& callback, std::mt19937& random) {
  int32_t handle = 0;
  int32_t result = 0;
  if (!service.Open(1 + static_cast<int32_t>(random() % 3), &handle).isOk() || handle <= 0) return;
  if (random() % 2 == 0) service.SetCallback(handle, callback, &result);
  service.EnableLowPower(handle, random() % 2 == 0, &result);
  service.Enable(handle, 20 + static_cast<int32_t>(random() % 200), &result);
  Event event{};
  service.PollOnce(handle, &event, &result);
  if (random() % 4 != 0) service.Disable(handle);
  if (random() % 4 != 0) service.Close(handle);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::mt19937 random(static_cast<unsigned>(std::atoi(argv[1])));
  ABinderProcess_startThreadPool();
  auto service =
      IVESKService::fromBinder(ndk::SpAIBinder(AServiceManager_waitForService("veskservice")));
  if (service == nullptr) return 1;
  auto callback = ndk::SharedRefBase::make<Callback>();
  std::printf("started\n");
  std::fflush(stdout);
  for (;;) Round(*service, callback, random);
}

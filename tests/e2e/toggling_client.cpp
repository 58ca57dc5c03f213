// A client process that switches one handle on and off as fast as the daemon
// answers, until it is killed.
//   toggling_client MODE
// Prints "toggling HANDLE" once the first Enable has been answered, or
// "failed OPERATION RESULT".
#include <aidl/android/vesk/IVESKService.h>
#include <android/binder_manager.h>

#include <cstdio>
#include <cstdlib>
#include <string>

using aidl::android::vesk::IVESKService;

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  auto service =
      IVESKService::fromBinder(ndk::SpAIBinder(AServiceManager_waitForService("veskservice")));
  if (service == nullptr) return 1;
  int32_t handle = 0;
  if (!service->Open(std::atoi(argv[1]), &handle).isOk() || handle <= 0) {
    std::printf("failed Open %d\n", handle);
    return 1;
  }
  for (bool first = true;; first = false) {
    int32_t result = -1;
    if (!service->Enable(handle, 20, &result).isOk() || result != 0) {
      std::printf("failed Enable %d\n", result);
      return 1;
    }
    if (first) std::printf("toggling %d\n", handle);
    if (!service->Disable(handle).isOk()) {
      std::printf("failed Disable\n");
      return 1;
    }
  }
}

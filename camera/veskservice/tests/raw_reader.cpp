// A client process that reads the flicker sensor's raw data from
// "veskservice" a number of times on one FLICKER handle.
//   veskservice_raw_reader <reads>
// Exits 0 when every read was answered with result 0 and the whole buffer, 1
// otherwise (and says which read failed on stderr).
#include <aidl/android/vesk/IVESKService.h>
#include <android/binder_manager.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const int reads = std::atoi(argv[1]);
  auto service = aidl::android::vesk::IVESKService::fromBinder(
      ndk::SpAIBinder(AServiceManager_waitForService("veskservice")));
  if (service == nullptr) return 1;
  int32_t handle = 0;
  if (!service->Open(2, &handle).isOk() || handle <= 0) {
    std::fprintf(stderr, "raw reader: Open gave %d\n", handle);
    return 1;
  }
  for (int i = 0; i < reads; ++i) {
    std::vector<int8_t> data;
    int32_t result = -1;
    const bool ok = service->GetFlickerRawData(handle, 0, &data, &result).isOk();
    if (!ok || result != 0 || data.size() != 96000000u) {
      std::fprintf(stderr, "raw reader: read %d: status %s, result %d, %zu bytes\n", i,
                   ok ? "ok" : "failed", result, data.size());
      return 1;
    }
  }
  service->Close(handle);
  return 0;
}

// An operation that cannot take the service lock within ten seconds ends the
// daemon: here a raw flicker read that never returns holds the lock.
#include <cutils/property_file.h>
#include <gtest/gtest.h>
#include <sim_sensors/control.h>

#include <thread>

#include "veskservice.h"

namespace android::vesk::binder {
namespace {

namespace sim = ::vesk::host::sim;

void CallWhileTheLockIsHeld() {
  sim::Reset();
  ::vesk::host::ScopedPropertyFile props({{"persist.vendor.camera.vesk_supported", "true"}});
  ServiceOptions options;
  options.startup_delay = std::chrono::milliseconds(0);
  std::shared_ptr<aidl::android::vesk::IVESKService> service = MakeService(options);
  int32_t handle = 0;
  service->Open(2, &handle);
  sim::HoldReads(sim::Read::kFlickerRaw);
  std::thread([service, handle] {
    std::vector<int8_t> data;
    int32_t result = 0;
    service->GetFlickerRawData(handle, 0, &data, &result);
  }).detach();
  sim::WaitForHeldRead(sim::Read::kFlickerRaw);
  int32_t result = 0;
  service->Open(1, &result);
}

TEST(ServiceLockDeathTest, HeldBeyondTenSecondsEndsTheProcess) {
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_DEATH(CallWhileTheLockIsHeld(), "Check failed: lck.owns_lock\\(\\)");
}

}  // namespace
}  // namespace android::vesk::binder

// Handle drawing with a scripted rand(): this binary replaces the C library's
// rand() for the whole process, so the service's draws are known.
#include <cutils/property_file.h>
#include <gtest/gtest.h>
#include <sim_sensors/control.h>

#include <cstdlib>
#include <deque>
#include <initializer_list>
#include <mutex>

#include "veskservice.h"

namespace {

std::mutex rand_mutex;
std::deque<int> scripted;  // guarded by rand_mutex
int unscripted = 1000;     // guarded by rand_mutex

void Script(std::initializer_list<int> values) {
  std::lock_guard<std::mutex> lock(rand_mutex);
  scripted.assign(values);
}

size_t Unused() {
  std::lock_guard<std::mutex> lock(rand_mutex);
  return scripted.size();
}

}  // namespace

extern "C" int rand() {
  std::lock_guard<std::mutex> lock(rand_mutex);
  if (scripted.empty()) return unscripted++;
  const int value = scripted.front();
  scripted.pop_front();
  return value;
}

namespace android::vesk::binder {
namespace {

namespace sim = ::vesk::host::sim;

int32_t Open(const std::shared_ptr<aidl::android::vesk::IVESKService>& service, int32_t mode) {
  int32_t result = 0;
  EXPECT_TRUE(service->Open(mode, &result).isOk());
  return result;
}

TEST(DrawHandle, SkipsOverflowTheInternalHandleAndHandlesInUse) {
  sim::Reset();
  ::vesk::host::ScopedPropertyFile props({{"persist.vendor.camera.vesk_supported", "true"}});
  // The internal handle: RAND_MAX would overflow, so 6 + 1.
  Script({RAND_MAX, 6});
  ServiceOptions options;
  options.startup_delay = std::chrono::milliseconds(0);
  auto service = MakeService(options);
  EXPECT_EQ(0u, Unused());

  // 7 is the internal handle, RAND_MAX overflows: 10.
  Script({6, RAND_MAX, 9});
  EXPECT_EQ(10, Open(service, 1));
  EXPECT_EQ(0u, Unused());
  // 10 is in use: 42.
  Script({9, 41});
  EXPECT_EQ(42, Open(service, 2));
  EXPECT_EQ(0u, Unused());
  // A closed handle's number may come back.
  EXPECT_TRUE(service->Close(10).isOk());
  Script({9});
  EXPECT_EQ(10, Open(service, 3));
  // rand() returning 0 gives handle 1, never 0.
  Script({0});
  EXPECT_EQ(1, Open(service, 1));

  service.reset();
  sim::Reset();
}

}  // namespace
}  // namespace android::vesk::binder

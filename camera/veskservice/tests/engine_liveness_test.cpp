// The engine under clients that misbehave or wait long: a burst of switching
// commands starves nobody, long delivery periods do not hold up Disable or
// Close, and the low-power switch-offs end with the flag.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "service_fixture.h"

namespace android::vesk::binder {
namespace {

using namespace ::android::vesk::binder::test;  // NOLINT: the fixture's names
using std::chrono::milliseconds;
using std::chrono::steady_clock;

class EngineLivenessTest : public ServiceTest {
 protected:
  std::shared_ptr<RecordingCallback> Stream(int32_t handle, int32_t period) {
    auto callback = ndk::SharedRefBase::make<RecordingCallback>();
    EXPECT_EQ(0, SetCallback(handle, callback));
    EXPECT_EQ(0, Enable(handle, period));
    return callback;
  }
};

int64_t MsSince(steady_clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count();
}

// Each flicker switch-off waits for the running read, so the work loop handles
// a few dozen commands a second while a client can send thousands. (The burst
// is bounded to keep the log capture small: 10,000 toggles, handled one by
// one, would keep the work loop busy for minutes.)
TEST_F(EngineLivenessTest, ABurstOfTogglesStarvesNeitherAStreamingNorALateClient) {
  sim::SetReadLatency(sim::Read::kAls, milliseconds(30));
  sim::SetReadLatency(sim::Read::kFlicker, milliseconds(45));
  Start();
  const int32_t light = Open(kAls);
  auto streaming = Stream(light, 200);
  ASSERT_TRUE(streaming->WaitForEvents(1));

  const int32_t toggled = Open(kFlicker);
  int toggles = 0;
  const steady_clock::time_point burst_start = steady_clock::now();
  const size_t before_burst = streaming->Events().size();
  while (steady_clock::now() - burst_start < std::chrono::seconds(1) && toggles < 10000) {
    ASSERT_EQ(0, Enable(toggled, 100));
    Disable(toggled);
    ++toggles;
  }

  // The queue holds nothing of the burst for long: a client that enables
  // now is switched on at once and gets its events.
  const int32_t late = Open(kFlicker);
  const steady_clock::time_point asked = steady_clock::now();
  auto late_events = Stream(late, 200);
  EXPECT_TRUE(logs_.WaitFor(ANDROID_LOG_INFO, kTag, EnableLine(kFlicker, 1, late, 200, 200),
                            milliseconds(3000)))
      << "after " << toggles << " toggles";
  const int64_t switched_on_ms = MsSince(asked);
  EXPECT_TRUE(late_events->WaitForEvents(3, milliseconds(5000)))
      << "after " << toggles << " toggles the late client's Enable took " << switched_on_ms
      << " ms";
  // Served all along: the ALS kept sampling and delivering.
  EXPECT_GE(streaming->Events().size(), before_burst + 2);
  // The burst's counts came out even: the late client is the only one left.
  Disable(late);
  EXPECT_TRUE(WaitForLine(ANDROID_LOG_INFO, DisableLine(kFlicker, 0, late, 200)));
  Disable(light);
}

// An Enable and its Disable that meet in the queue switch nothing, and leave
// the counts and the sampling period as if both had run.
TEST_F(EngineLivenessTest, ACancelledPairCountsAsIfBothHadRun) {
  Start();
  const int32_t slow = Open(kAls);
  ASSERT_EQ(0, Enable(slow, 8000));
  ASSERT_TRUE(WaitForLine(ANDROID_LOG_INFO, EnableLine(kAls, 1, slow, 8000, 8000)));
  // The work loop waits for a held flicker read while it switches flicker off.
  const int32_t busy = Open(kFlicker);
  sim::HoldReads(sim::Read::kFlicker);
  ASSERT_EQ(0, Enable(busy, 100));
  ASSERT_TRUE(sim::WaitForHeldRead(sim::Read::kFlicker));
  Disable(busy);
  const int32_t fast = Open(kAls);
  ASSERT_EQ(0, Enable(fast, 100));
  Disable(fast);
  sim::ReleaseReads(sim::Read::kFlicker);
  Disable(slow);
  // Run, the pair would have capped the lone slow client's period at 5000.
  const std::string last = DisableLine(kAls, 0, slow, 5000);
  ASSERT_TRUE(WaitForLine(ANDROID_LOG_INFO, last));
  EXPECT_THAT(WorkLines(), testing::ElementsAre(EnableLine(kAls, 1, slow, 8000, 8000),
                                                EnableLine(kFlicker, 1, busy, 100, 100),
                                                DisableLine(kFlicker, 0, busy, 100), last));
}

// A delivery thread waiting out a long period is woken, not waited for (a
// missing wake would hold the service lock for the whole period).
TEST_F(EngineLivenessTest, DisableAndCloseOfALongPeriodHandleReturnAtOnce) {
  Start();
  const int32_t handle = Open(kAls);
  Stream(handle, 20000);
  ASSERT_TRUE(sim::WaitForCalls("AmbientLightSensor::ReadSingleShot", 1));
  steady_clock::time_point start = steady_clock::now();
  Disable(handle);
  EXPECT_LT(MsSince(start), 2000);

  ASSERT_EQ(0, Enable(handle, 20000));
  start = steady_clock::now();
  Close(handle);
  EXPECT_LT(MsSince(start), 2000);
}

// Whether `name` was called after the last-but-one ALS read.
bool CalledInTheLastTwoCycles(const std::string& name) {
  const std::vector<sim::Call> calls = sim::Calls();
  int reads = 0;
  for (auto call = calls.rbegin(); call != calls.rend() && reads < 2; ++call) {
    if (call->name == "AmbientLightSensor::ReadSingleShot") ++reads;
    if (call->name == name) return true;
  }
  return false;
}

TEST_F(EngineLivenessTest, LowPowerTurnedOffAgainStopsTheAlsSwitchOffs) {
  Start();
  const int32_t handle = Open(kAls);
  ASSERT_EQ(0, EnableLowPower(handle, true));
  ASSERT_EQ(0, Enable(handle, 150));
  ASSERT_TRUE(sim::WaitForCalls("AmbientLightSensor::ReadSingleShot", 3));
  EXPECT_TRUE(CalledInTheLastTwoCycles("AmbientLightSensor::Disable"));

  ASSERT_EQ(0, EnableLowPower(handle, false));
  const size_t reads = sim::CountCalls("AmbientLightSensor::ReadSingleShot");
  ASSERT_TRUE(sim::WaitForCalls("AmbientLightSensor::ReadSingleShot", reads + 3));
  EXPECT_FALSE(CalledInTheLastTwoCycles("AmbientLightSensor::Disable"));
  Disable(handle);
}

}  // namespace
}  // namespace android::vesk::binder

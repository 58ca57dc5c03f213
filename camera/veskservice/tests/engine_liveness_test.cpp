// The engine under clients that misbehave or wait long: a burst of switching
// commands starves nobody, and what is folded past the queue's bound counts
// as if it had run; long delivery periods do not hold up Disable or Close,
// and the low-power switch-offs end with the flag.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "service_fixture.h"
#include "work_queue.h"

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

// The line a queue writes at its first fold.
std::string FoldWarning(int32_t mode) {
  return Format(
      "PushAndSignal: over 32 commands wait for the work loop of mode %d; commands past them "
      "that cancel out are folded, without their lines and sensor calls",
      mode);
}

int64_t MsSince(steady_clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count();
}

// Each flicker switch-off waits for the running read, so the work loop handles
// a few dozen commands a second while a client can send thousands: all but
// the first are folded. (The burst is bounded to keep the log capture small.)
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
  EXPECT_EQ(1u, logs_.Count(ANDROID_LOG_WARN, kTag, FoldWarning(kFlicker)));
}

// The work loop is held up switching flicker off while the flicker read is
// held; 32 commands wait behind it.
class PastTheBoundTest : public EngineLivenessTest {
 protected:
  // Holds up the loop of `mode` with a blocker of that mode; returns it.
  int32_t HoldUpTheWorkLoop(int32_t mode) {
    const sim::Read read = mode == kRangeMode ? sim::Read::kRange : sim::Read::kFlicker;
    const char* power_down =
        mode == kRangeMode ? "hux::RangeSensor::Enable" : "FlickerSensor::UnloadLibs";
    const int32_t blocker = Open(mode);
    sim::HoldReads(read);
    EXPECT_EQ(0, Enable(blocker, 100));
    EXPECT_TRUE(sim::WaitForHeldRead(read));
    // The power-down comes right before the join.
    const size_t calls = sim::CountCalls(power_down);
    Disable(blocker);
    EXPECT_TRUE(sim::WaitForCalls(power_down, calls + 1));
    return blocker;
  }
};

// An Enable and its Disable that meet past the bound switch nothing, and
// leave the counts and the sampling period as if both had run; the commands
// within the bound all run.
TEST_F(PastTheBoundTest, AFoldedPairCountsAsIfBothHadRun) {
  Start();
  const int32_t slow = Open(kAls);
  ASSERT_EQ(0, Enable(slow, 8000));
  ASSERT_TRUE(WaitForLine(ANDROID_LOG_INFO, EnableLine(kAls, 1, slow, 8000, 8000)));
  const int32_t busy = HoldUpTheWorkLoop(kFlicker);
  const int32_t other = Open(kFlicker);
  std::vector<std::string> lines = {EnableLine(kAls, 1, slow, 8000, 8000),
                                    EnableLine(kFlicker, 1, busy, 100, 100),
                                    DisableLine(kFlicker, 0, busy, 100)};
  for (size_t i = 0; i < kWorkQueueBound / 2; ++i) {
    ASSERT_EQ(0, Enable(other, 100));
    Disable(other);
    lines.push_back(EnableLine(kFlicker, 1, other, 100, 100));
    lines.push_back(DisableLine(kFlicker, 0, other, 100));
  }
  const int32_t fast = Open(kAls);
  ASSERT_EQ(0, Enable(fast, 100));
  Disable(fast);
  sim::ReleaseReads(sim::Read::kFlicker);
  Disable(slow);
  // Run, the pair would have capped the lone slow client's period at 5000.
  lines.push_back(DisableLine(kAls, 0, slow, 5000));
  ASSERT_TRUE(WaitForLine(ANDROID_LOG_INFO, lines.back()));
  EXPECT_THAT(WorkLines(), testing::ElementsAreArray(lines));
  EXPECT_EQ(1u, logs_.Count(ANDROID_LOG_WARN, kTag, FoldWarning(kAls)));
}

// A range block left on without sampling (its Init failed): range commands
// folded past the bound try Init once more when their settlement runs, and
// sample if it gives 0.
struct RetryCase {
  const char* name;
  int init_result;  // of the settlement's Init
  size_t reads;     // the blocker's, and one of the sampling it starts
};

class SettlementRetry : public PastTheBoundTest, public testing::WithParamInterface<RetryCase> {};

TEST_P(SettlementRetry, InitsOnceABlockOnWithoutSampling) {
  Start();
  const int32_t on = Open(kRangeMode);
  const int32_t filler = Open(kRangeMode);
  const int32_t toggled = Open(kRangeMode);
  HoldUpTheWorkLoop(kRangeMode);
  // Within the bound, 32 commands whose 17 Inits all fail: the block is on
  // without sampling.
  for (int i = 0; i < 17; ++i) sim::ScriptInitResult(-5);
  ASSERT_EQ(0, Enable(on, 100));
  for (size_t i = 0; i < kWorkQueueBound / 2 - 1; ++i) {
    ASSERT_EQ(0, Enable(filler, 100));
    Disable(filler);
  }
  ASSERT_EQ(0, Enable(toggled, 100));
  // Past it: toggles, folded into one settlement (the first disable with
  // them, as its enable is within the bound).
  Disable(toggled);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(0, Enable(toggled, 100));
    Disable(toggled);
  }
  sim::ScriptInitResult(GetParam().init_result);
  sim::ReleaseReads(sim::Read::kRange);
  Disable(on);
  ASSERT_TRUE(WaitForLine(ANDROID_LOG_INFO, DisableLine(kRangeMode, 0, on, 100)));
  // The line may come before the switch-off's last call: until the record
  // ends with an Uninit, wait for the next one (counted before the record is
  // read, so that none is missed between the two).
  std::vector<std::string> switching;
  for (int round = 0; round < 3; ++round) {
    const size_t uninits = sim::CountCalls("hux::RangeSensor::Uninit");
    switching.clear();
    for (const std::string& call : sim::CallTexts()) {
      if (call.rfind("hux::RangeSensor::Process", 0) != 0) switching.push_back(call);
    }
    if (!switching.empty() && switching.back() == "hux::RangeSensor::Uninit()") break;
    sim::WaitForCalls("hux::RangeSensor::Uninit", uninits + 1);
  }
  ASSERT_GE(switching.size(), 5u);
  // The last enable within the bound, the settlement's Init and Enable(1),
  // the switch-off.
  EXPECT_THAT(std::vector<std::string>(switching.end() - 5, switching.end()),
              testing::ElementsAre("hux::RangeSensor::Enable(1)", "hux::RangeSensor::Init()",
                                   "hux::RangeSensor::Enable(1)", "hux::RangeSensor::Enable(0)",
                                   "hux::RangeSensor::Uninit()"));
  EXPECT_EQ(GetParam().reads, sim::CountCalls("hux::RangeSensor::Process"));
  EXPECT_EQ(1u, logs_.Count(ANDROID_LOG_WARN, kTag, FoldWarning(kRangeMode)));
}

INSTANTIATE_TEST_SUITE_P(Cases, SettlementRetry,
                         testing::Values(RetryCase{"InitSucceeds", 0, 2},
                                         RetryCase{"InitFailsAgain", -5, 1}),
                         [](const testing::TestParamInfo<RetryCase>& info) {
                           return info.param.name;
                         });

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

// The acquisition engine through the service: the work loops' switching (seen
// in their log lines and the simulated sensors' record of calls), the
// sampling threads' reads, pauses and stores, and teardown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sensors/light_sensors.h>
#include <sensors/range_sensor.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "service_fixture.h"

namespace android::vesk::binder {
namespace {

using namespace ::android::vesk::binder::test;  // NOLINT: the fixture's names
using testing::ElementsAre;

class WorkLoopTest : public ServiceTest {};

// Texts of the recorded calls whose names are in `names`, in order.
std::vector<std::string> CallsNamed(const std::set<std::string>& names) {
  std::vector<std::string> texts;
  for (const sim::Call& call : sim::Calls()) {
    if (names.count(call.name) > 0) texts.push_back(call.Text());
  }
  return texts;
}

TEST_F(WorkLoopTest, AlsSamplesAtTheShortestPeriodAndKeepsTheLastAtSwitchOff) {
  Start();
  const int32_t a = Open(kAls);
  const int32_t b = Open(kAls);
  ASSERT_EQ(0, Enable(a, 200));
  ASSERT_TRUE(sim::WaitForCalls("AmbientLightSensor::ReadSingleShot", 1));
  EXPECT_EQ(1, sim::AlsInstance()->active);
  ASSERT_EQ(0, Enable(b, 1000));
  Disable(a);
  Disable(b);
  const std::string last = DisableLine(kAls, 0, b, 1000);
  ASSERT_TRUE(WaitForLine(ANDROID_LOG_INFO, last));
  EXPECT_THAT(WorkLines(),
              ElementsAre(EnableLine(kAls, 1, a, 200, 200), EnableLine(kAls, 2, b, 1000, 200),
                          DisableLine(kAls, 1, a, 1000), last));
  EXPECT_EQ(0, sim::AlsInstance()->active);
  // Every read is the spectral library's single shot with its constants.
  for (const std::string& read : CallsNamed({"AmbientLightSensor::ReadSingleShot"})) {
    EXPECT_EQ("AmbientLightSensor::ReadSingleShot(1, 30)", read);
  }
}

TEST_F(WorkLoopTest, ALoneClientGetsItsLongPeriodAndTheLastLeftIsCappedAt5000) {
  Start();
  const int32_t slow = Open(kAls);
  const int32_t fast = Open(kAls);
  ASSERT_EQ(0, Enable(slow, 8000));
  ASSERT_EQ(0, Enable(fast, 100));
  Disable(fast);
  const std::string capped = DisableLine(kAls, 1, fast, 5000);
  ASSERT_TRUE(WaitForLine(ANDROID_LOG_INFO, capped));
  EXPECT_THAT(WorkLines(), ElementsAre(EnableLine(kAls, 1, slow, 8000, 8000),
                                       EnableLine(kAls, 2, fast, 100, 100), capped));
}

TEST_F(WorkLoopTest, RangeInitsAndUninitsPerCommandAndPowersDownOnlyAtTheLast) {
  Start();
  const int32_t a = Open(kRangeMode);
  const int32_t b = Open(kRangeMode);
  ASSERT_EQ(0, Enable(a, 100));
  ASSERT_EQ(0, Enable(b, 100));
  ASSERT_TRUE(sim::WaitForCalls("hux::RangeSensor::Process", 1));
  Disable(a);
  Disable(b);
  ASSERT_TRUE(WaitForLine(ANDROID_LOG_INFO, DisableLine(kRangeMode, 0, b, 100)));
  ASSERT_TRUE(sim::WaitForCalls("hux::RangeSensor::Uninit", 2));
  EXPECT_THAT(CallsNamed({"hux::RangeSensor::Init", "hux::RangeSensor::Enable",
                          "hux::RangeSensor::Uninit"}),
              ElementsAre("hux::RangeSensor::Init()", "hux::RangeSensor::Enable(1)",
                          "hux::RangeSensor::Init()", "hux::RangeSensor::Enable(1)",
                          "hux::RangeSensor::Uninit()", "hux::RangeSensor::Enable(0)",
                          "hux::RangeSensor::Uninit()"));
  for (const std::string& read : CallsNamed({"hux::RangeSensor::Process"})) {
    EXPECT_EQ("hux::RangeSensor::Process(3)", read);
  }
}

TEST_F(WorkLoopTest, RangeSamplesOnlyOnceAnInitSucceeds) {
  Start();
  const int32_t a = Open(kRangeMode);
  const int32_t b = Open(kRangeMode);
  sim::SetInitResult(-5);
  ASSERT_EQ(0, Enable(a, 100));
  // Enable(true) follows the failed Init, so the next Init is the second one.
  ASSERT_TRUE(sim::WaitForCalls("hux::RangeSensor::Enable", 1));
  sim::SetInitResult(0);
  ASSERT_EQ(0, Enable(b, 100));
  ASSERT_TRUE(sim::WaitForCalls("hux::RangeSensor::Process", 1));
  // No read came before the second Init.
  std::vector<std::string> calls =
      CallsNamed({"hux::RangeSensor::Init", "hux::RangeSensor::Process"});
  ASSERT_GE(calls.size(), 3u);
  EXPECT_THAT(std::vector<std::string>(calls.begin(), calls.begin() + 3),
              ElementsAre("hux::RangeSensor::Init()", "hux::RangeSensor::Init()",
                          "hux::RangeSensor::Process(3)"));
}

TEST_F(WorkLoopTest, FlickerLoadsItsLibsOnceWithTheFlagSetAfterAndClearedBefore) {
  Start();
  const int32_t a = Open(kFlicker);
  const int32_t b = Open(kFlicker);
  ASSERT_EQ(0, Enable(a, 100));
  ASSERT_EQ(0, Enable(b, 100));
  ASSERT_TRUE(sim::WaitForCalls("FlickerSensor::FlickerCoreWrapper", 1));
  EXPECT_EQ(1, sim::FlickerInstance()->active);
  Disable(a);
  Disable(b);
  ASSERT_TRUE(WaitForLine(ANDROID_LOG_INFO, DisableLine(kFlicker, 0, b, 100)));
  EXPECT_THAT(CallsNamed({"FlickerSensor::LoadLibs", "FlickerSensor::UnloadLibs"}),
              ElementsAre("FlickerSensor::LoadLibs()", "FlickerSensor::UnloadLibs()"));
  EXPECT_EQ(0, sim::FlickerActiveAtLoadLibs());
  EXPECT_EQ(0, sim::FlickerActiveAtUnloadLibs());
  EXPECT_EQ(0, sim::FlickerInstance()->active);
}

// The flicker thread chooses its capture period from the ALS block's latest
// sample: long (1) only for a valid sample of dim light.
struct DimLightCase {
  const char* name;
  bool als_sampled;  // whether an ALS sample was stored first
  float channel_1;
  float factor_1;
  float factor_2;
  int64_t capture_period;
};

class DimLight : public WorkLoopTest, public testing::WithParamInterface<DimLightCase> {};

TEST_P(DimLight, ChoosesTheFlickerCapturePeriod) {
  const DimLightCase& c = GetParam();
  Start();
  if (c.als_sampled) {
    ALSResult als{};
    als.channel[1] = c.channel_1;
    als.factor_1 = c.factor_1;
    als.factor_2 = c.factor_2;
    als.valid = true;
    sim::ScriptAls(als);
    const int32_t light = Open(kAls);
    ASSERT_EQ(0, Enable(light, 60000));
    // Served once stored; the next read is a minute away.
    Event stored{};
    ASSERT_TRUE(PollUntilServed(light, &stored));
    Disable(light);
    ASSERT_TRUE(WaitForLine(ANDROID_LOG_INFO, DisableLine(kAls, 0, light, 60000)));
  }
  const int32_t flicker = Open(kFlicker);
  ASSERT_EQ(0, Enable(flicker, 60000));
  ASSERT_TRUE(sim::WaitForCalls("FlickerSensor::FlickerCoreWrapper", 1));
  const std::vector<std::string> reads = CallsNamed({"FlickerSensor::FlickerCoreWrapper"});
  EXPECT_EQ(Format("FlickerSensor::FlickerCoreWrapper(%d, 32, 1)", int(c.capture_period)),
            reads.at(0));
}

INSTANTIATE_TEST_SUITE_P(Cases, DimLight,
                         testing::Values(DimLightCase{"NoAlsSample", false, 0, 0, 0, 0},
                                         // 1 / (1 * 100) * 67.27 = 0.6727 < 6
                                         DimLightCase{"Dim", true, 1, 1, 100, 1},
                                         // 67.27 is not below 6
                                         DimLightCase{"Bright", true, 100, 1, 100, 0},
                                         // 8.92 / 100 * 67.27 = 6.0005: not below
                                         DimLightCase{"JustAboveThreshold", true, 8.92f, 1, 100, 0},
                                         // 8.91 / 100 * 67.27 = 5.9938
                                         DimLightCase{"JustBelowThreshold", true, 8.91f, 1, 100, 1},
                                         // exactly 6.0f in single precision: the
                                         // test is a strict less-than
                                         DimLightCase{"AtTheThreshold", true, 8.919281f, 1, 100, 0},
                                         // the next float down gives 5.9999995f
                                         DimLightCase{"OneFloatBelowTheThreshold", true, 8.9192801f,
                                                      1, 100, 1},
                                         // inf and NaN compare false
                                         DimLightCase{"ZeroFactors", true, 1, 0, 100, 0},
                                         DimLightCase{"ZeroOverZero", true, 0, 0, 0, 0}),
                         [](const testing::TestParamInfo<DimLightCase>& info) {
                           return info.param.name;
                         });

// Low power switches the ALS off during a pause only with exactly one open
// handle and more than 90 ms left of the period.
struct LowPowerCase {
  const char* name;
  int32_t period;
  int read_ms;
  int open_handles;
  bool switches_off;
};

class LowPower : public WorkLoopTest, public testing::WithParamInterface<LowPowerCase> {};

TEST_P(LowPower, SwitchesTheAlsOffOnlyWhenTheRuleHolds) {
  const LowPowerCase& c = GetParam();
  sim::SetReadLatency(sim::Read::kAls, std::chrono::milliseconds(c.read_ms));
  Start();
  const int32_t handle = Open(kAls);
  for (int i = 1; i < c.open_handles; ++i) Open(kFlicker);
  ASSERT_EQ(0, EnableLowPower(handle, true));
  ASSERT_EQ(0, Enable(handle, c.period));
  ASSERT_TRUE(sim::WaitForCalls("AmbientLightSensor::ReadSingleShot", 4));
  Disable(handle);
  ASSERT_TRUE(WaitForLine(ANDROID_LOG_INFO, DisableLine(kAls, 0, handle, c.period)));
  const std::vector<std::string> calls =
      CallsNamed({"AmbientLightSensor::ReadSingleShot", "AmbientLightSensor::Disable"});
  if (!c.switches_off) {
    EXPECT_EQ(0u, sim::CountCalls("AmbientLightSensor::Disable"));
    return;
  }
  // Each read is followed by a switch-off; nothing touches the ALS between.
  for (size_t i = 0; i + 1 < calls.size(); i += 2) {
    EXPECT_EQ("AmbientLightSensor::ReadSingleShot(1, 30)", calls[i]) << i;
    EXPECT_EQ("AmbientLightSensor::Disable()", calls[i + 1]) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LowPower,
                         testing::Values(LowPowerCase{"OneHandle", 100, 0, 1, true},
                                         LowPowerCase{"TwoHandles", 100, 0, 2, false},
                                         // 100 - 20 = 80 left: not above the 90 ms margin
                                         LowPowerCase{"ShortRemainder", 100, 20, 1, false}),
                         [](const testing::TestParamInfo<LowPowerCase>& info) {
                           return info.param.name;
                         });

TEST_F(WorkLoopTest, LowPowerSetThroughAFlickerHandleAppliesToTheAls) {
  Start();
  const int32_t flicker = Open(kFlicker);
  ASSERT_EQ(0, EnableLowPower(flicker, true));
  Close(flicker);  // closing the handle keeps the service-wide flag
  const int32_t light = Open(kAls);
  ASSERT_EQ(0, Enable(light, 200));
  EXPECT_TRUE(sim::WaitForCalls("AmbientLightSensor::Disable", 1));
}

TEST_F(WorkLoopTest, SwitchOffDuringALongPauseEndsItAtOnce) {
  Start();
  const int32_t handle = Open(kRangeMode);
  ASSERT_EQ(0, Enable(handle, 600000));
  ASSERT_TRUE(sim::WaitForCalls("hux::RangeSensor::Process", 1));
  const auto start = std::chrono::steady_clock::now();
  Disable(handle);
  // Joined well before the ten-minute pause would have ended.
  ASSERT_TRUE(WaitForLine(ANDROID_LOG_INFO, DisableLine(kRangeMode, 0, handle, 600000)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(1u, sim::CountCalls("hux::RangeSensor::Process"));
}

TEST_F(WorkLoopTest, SwitchOffDuringAReadDiscardsItsResult) {
  Start();
  hux::MultiRangingData scripted{};
  scripted.valid = true;
  scripted.zone_count = 1;
  sim::ScriptRange(scripted);
  sim::HoldReads(sim::Read::kRange);
  const int32_t handle = Open(kRangeMode);
  ASSERT_EQ(0, Enable(handle, 100));
  ASSERT_TRUE(sim::WaitForHeldRead(sim::Read::kRange));
  Disable(handle);
  // The range power-down comes after the switch-off, so the held read ends
  // into a block that is already off.
  ASSERT_TRUE(sim::WaitForCalls("hux::RangeSensor::Enable", 2));
  sim::ReleaseReads(sim::Read::kRange);
  ASSERT_TRUE(WaitForLine(ANDROID_LOG_INFO, DisableLine(kRangeMode, 0, handle, 100)));
  EXPECT_EQ(1u, sim::CountCalls("hux::RangeSensor::Process"));
  Event event{};
  EXPECT_EQ(-61, PollOnce(handle, &event));  // still the invalid initial record
  EXPECT_TRUE(logs_.Contains(ANDROID_LOG_WARN, kTag, "PollInternal, invalid data"));
}

TEST_F(WorkLoopTest, PollOnceServesEachStoredSampleOncePerHandle) {
  Start();
  const int32_t a = Open(kAls);
  const int32_t b = Open(kAls);
  ASSERT_EQ(0, Enable(a, 600000));
  Event first{};
  ASSERT_TRUE(PollUntilServed(a, &first));
  Event again{};
  EXPECT_EQ(-61, PollOnce(a, &again));
  Event other{};
  EXPECT_EQ(0, PollOnce(b, &other));
  EXPECT_EQ(first.tag, other.tag);
  EXPECT_EQ(first.timestamp, other.timestamp);
  EXPECT_EQ(-61, PollOnce(b, &other));
  // A new sample (the restarted thread reads at once) is served again.
  Disable(a);
  ASSERT_TRUE(WaitForLine(ANDROID_LOG_INFO, DisableLine(kAls, 0, a, 600000)));
  ASSERT_EQ(0, Enable(a, 600000));
  Event next{};
  ASSERT_TRUE(PollUntilServed(a, &next));
  EXPECT_NE(first.tag, next.tag);
  EXPECT_EQ(5u, next.values.size());
}

// Notes the sensor calls made by the time the service lets it go.
class ReleaseNotingCallback : public RecordingCallback {
 public:
  explicit ReleaseNotingCallback(std::vector<std::string>* calls_at_release)
      : calls_at_release_(calls_at_release) {}
  ~ReleaseNotingCallback() override { *calls_at_release_ = sim::CallTexts(); }

 private:
  std::vector<std::string>* calls_at_release_;
};

// The sampling threads stop before the sensors go; the clients, delivery
// threads and callbacks, only after them.
TEST_F(WorkLoopTest, TeardownStopsSamplingBeforeTheSensorsGoAndReleasesClientsAfter) {
  Start();
  std::vector<std::string> calls_at_release;
  auto callback = ndk::SharedRefBase::make<ReleaseNotingCallback>(&calls_at_release);
  const int32_t light = Open(kAls);
  ASSERT_EQ(0, SetCallback(light, callback));
  ASSERT_EQ(0, Enable(light, 1));
  const int32_t range = Open(kRangeMode);
  ASSERT_EQ(0, Enable(range, 1));
  ASSERT_TRUE(callback->WaitForEvents(2));
  ASSERT_TRUE(sim::WaitForCalls("hux::RangeSensor::Process", 2));
  callback.reset();  // the light handle's entry holds the last reference
  Stop();
  const std::vector<std::string> calls = sim::CallTexts();
  auto destroy = std::find(calls.begin(), calls.end(), "AmbientLightSensor::Destroy()");
  ASSERT_NE(calls.end(), destroy);
  EXPECT_THAT(std::vector<std::string>(destroy, calls.end()),
              ElementsAre("AmbientLightSensor::Destroy()", "FlickerSensor::Destroy()",
                          "hux::RangeSensor::Destroy()"));
  EXPECT_EQ(calls, calls_at_release) << "the callback was released before the sensors went";
}

}  // namespace
}  // namespace android::vesk::binder

/*
 * Runs a service instance against simulated sensors and checks what callers can observe: result
 * codes, log records and the sensor library calls made. Sensor failures and properties are set
 * before the service is built, because its constructor reads the properties and creates the
 * sensors. Tests that compare log lines exactly clear the log after start-up, so that only the
 * operations under test are left in it. The parameterised suites cover refusals of Open and the
 * start-up combinations; the single tests cover the handle limit, closing, the start-up delay and
 * polling without data.
 */
#include "veskservice.h"

#include <aidl/android/vesk/BpVESKService.h>
#include <android/binder_ibinder.h>
#include <cutils/property_file.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <log/log.h>
#include <log/log_capture.h>
#include <sim_sensors/control.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service_fixture.h"

namespace android::vesk::binder {
namespace {

using namespace ::android::vesk::binder::test;  // NOLINT: the fixture's names
using aidl::android::vesk::BpVESKService;
using testing::ElementsAre;
using testing::IsEmpty;

// A refusal of Open: its result, its one ERROR line, and nothing changed.
struct OpenRefusal {
  const char* name;
  sim::Sensor missing;  // the sensor whose Create() fails, if `has_missing`
  bool has_missing;
  int32_t mode;
  // The negative errno that Open hands back: -22 is -EINVAL and -19 is -ENODEV.
  int32_t result;
  const char* line;
};

class OpenRefusals : public ServiceTest, public testing::WithParamInterface<OpenRefusal> {};

TEST_P(OpenRefusals, AnswerWithTheirLineAndChangeNothing) {
  const OpenRefusal& c = GetParam();
  // Must come before Start(): the constructor calls Create() once and keeps the pointer, so a
  // later failure would change nothing.
  if (c.has_missing) sim::SetCreateFails(c.missing, true);
  Start();
  // Drops start-up lines. With the range sensor missing, the constructor has already written a
  // WARN, which would break the exact match below.
  logs_.Clear();
  EXPECT_EQ(c.result, Open(c.mode));
  EXPECT_THAT(ServiceLogs(),
              ElementsAre(testing::AllOf(testing::Field(&LogRecord::priority, ANDROID_LOG_ERROR),
                                         testing::Field(&LogRecord::text, c.line))));
  // The table is untouched: all ten slots are still free.
  const int32_t present = c.mode == kAls && c.has_missing ? kRangeMode : kAls;
  // Filling needs a mode whose sensor exists: NoAls fills with kRangeMode, every other case with
  // kAls. A refused Open that had still taken a slot would leave only nine, and the tenth result
  // would not be a handle.
  for (int32_t handle : Fill(present)) EXPECT_TRUE(IsHandle(handle));
  EXPECT_EQ(-1, Open(present));
}

// An empty `missing` is ignored because has_missing is false. The names spell numbers out, as
// gtest accepts only letters, digits and underscores in them.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenRefusals,
    testing::Values(
        OpenRefusal{"ModeZero", {}, false, 0, -22, "Open invalid sensor mode: 0"},
        OpenRefusal{"ModeFour", {}, false, 4, -22, "Open invalid sensor mode: 4"},
        OpenRefusal{"ModeMinusOne", {}, false, -1, -22, "Open invalid sensor mode: -1"},
        OpenRefusal{"ModeMinusFive", {}, false, -5, -22, "Open invalid sensor mode: -5"},
        OpenRefusal{"NoAls", sim::Sensor::kAls, true, kAls, -19, "Open als sensor unavailable"},
        OpenRefusal{"NoFlicker", sim::Sensor::kFlicker, true, kFlicker, -19,
                    "Open flicker sensor unavailable"},
        OpenRefusal{"NoRange", sim::Sensor::kRange, true, kRangeMode, -19,
                    "Open vesk range sensor unavailable"}),
    [](const testing::TestParamInfo<OpenRefusal>& info) { return info.param.name; });

TEST_F(ServiceTest, OpenRefusesTheEleventhHandleUntilOneIsClosed) {
  Start();
  std::vector<int32_t> handles = Fill(kFlicker);
  // A set drops duplicates, so a size of ten shows that no handle was given out twice.
  std::set<int32_t> distinct(handles.begin(), handles.end());
  EXPECT_EQ(10u, distinct.size());
  for (int32_t handle : handles) EXPECT_TRUE(IsHandle(handle)) << handle;
  EXPECT_THAT(ServiceLogs(), IsEmpty());  // success is silent

  EXPECT_EQ(-1, Open(kAls));
  EXPECT_TRUE(logs_.Contains(ANDROID_LOG_ERROR, kTag, "Open max client number reached"));
  // The limit counts handles of all modes together: closing a flicker handle makes room for a
  // range one, and the table is then full again.
  Close(handles[3]);
  EXPECT_TRUE(IsHandle(Open(kRangeMode)));
  EXPECT_EQ(-1, Open(kRangeMode));
}

// 8 threads with 3 calls each make 24 opens for 10 slots, so 10 must succeed and 14 must get -1.
// This holds only while Open tests the limit and adds the entry under one hold of the service
// lock.
TEST_F(ServiceTest, ConcurrentOpensNeverPassTheLimit) {
  Start();
  std::mutex mutex;
  std::vector<int32_t> results;  // guarded by mutex
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        const int32_t result = Open(kAls);
        // Taken after Open has returned, so the test's own mutex does not serialise the calls that
        // are meant to race.
        std::lock_guard<std::mutex> lock(mutex);
        results.push_back(result);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<int32_t> handles;
  for (int32_t result : results) {
    if (IsHandle(result)) handles.insert(result);
  }
  EXPECT_EQ(10u, handles.size());
  EXPECT_EQ(14, std::count(results.begin(), results.end(), -1));
}

TEST_F(ServiceTest, OpenChecksTheModeThenTheLimitThenTheSensor) {
  sim::SetCreateFails(sim::Sensor::kRange, true);
  Start();
  // Both later refusals need a full table; ALS is used because the range sensor cannot be opened
  // here.
  Fill(kAls);
  logs_.Clear();
  // A full table answers -1 even for a mode whose sensor is absent ...
  EXPECT_EQ(-1, Open(kRangeMode));
  // ... but an invalid mode is still an invalid mode.
  EXPECT_EQ(-22, Open(0));
  // One line per call, in call order: each refusal returns at its first failed check and logs
  // nothing about the later ones.
  EXPECT_THAT(ServiceLogs(),
              ElementsAre(testing::Field(&LogRecord::text, "Open max client number reached"),
                          testing::Field(&LogRecord::text, "Open invalid sensor mode: 0")));
}

TEST_F(ServiceTest, CloseOfAnUnknownOrClosedHandleIsSilentAndFreesNothing) {
  Start();
  std::vector<int32_t> handles = Fill(kAls);
  logs_.Clear();
  // Handles are drawn as rand() + 1 without overflow, so 0 and -1 are never given out.
  for (int32_t handle : {0, -1, 12345}) Close(handle);
  Close(handles[0]);
  Close(handles[0]);  // again: already gone
  EXPECT_THAT(ServiceLogs(), IsEmpty());
  // Exactly one slot came free.
  EXPECT_TRUE(IsHandle(Open(kAls)));
  // Had the second Close lowered the client count again, this Open would succeed as an eleventh
  // client.
  EXPECT_EQ(-1, Open(kAls));
}

TEST_F(ServiceTest, ClosedHandleIsInvalidForLaterOperations) {
  Start();
  const int32_t handle = Open(kAls);
  Close(handle);
  logs_.Clear();
  Event event{};
  // The entry is gone from the client table, so the lookup fails before any stored sample is
  // consulted.
  EXPECT_EQ(-22, PollOnce(handle, &event));
  EXPECT_TRUE(logs_.Contains(ANDROID_LOG_ERROR, kTag, "PollOnce, invalid handle"));
}

// The two properties and the sensors' Create() results decide which modes
// Open accepts, which WARN lines the start-up writes and which Create() calls
// are made; teardown destroys all three whatever was created.
struct PropertyCase {
  const char* name;
  std::vector<ScopedPropertyFile::Property> properties;
  // Sensors whose Create() returns null although their property may allow them.
  std::vector<sim::Sensor> failing;
  std::vector<int32_t> accepted;  // modes Open accepts; the others give -19
  // In start-up order: the spectral sensors are created before the range sensor.
  std::vector<std::string> warnings;
  std::vector<std::string> creates;
};

class PropertyMatrix : public ServiceTest, public testing::WithParamInterface<PropertyCase> {};

// One line stands for both spectral sensors: it is written only when neither exists, so a single
// failed Create() there gives no warning.
const char kSpectralWarn[] = "SpectralSensor::Create() returned NULL.";
const char kRangeWarn[] = "hux::RangeSensor::Create() returned NULL.";
const char kAlsCreate[] = "AmbientLightSensor::Create()";
const char kFlickerCreate[] = "FlickerSensor::Create()";
const char kRangeCreate[] = "hux::RangeSensor::Create()";

TEST_P(PropertyMatrix, DecidesSensorsModesAndWarnings) {
  const PropertyCase& c = GetParam();
  for (sim::Sensor sensor : c.failing) sim::SetCreateFails(sensor, true);
  {
    std::string text;
    for (const auto& [name, value] : c.properties) text += name + "=" + value + "\n";
    // Has to outlive MakeService() only, since the constructor reads both properties; the file
    // object goes at the end of this block.
    ScopedPropertyFile file(ScopedPropertyFile::Text{text});
    ServiceOptions options;
    // Zero skips the constructor's sleep altogether.
    options.startup_delay = std::chrono::milliseconds(0);
    service_ = MakeService(options);
    client_ = ndk::SharedRefBase::make<BpVESKService>(service_->asBinder());
  }
  std::vector<std::string> warnings;
  // Only WARN records are compared. The display monitor may log errors from its own thread at this
  // point, and their timing must not decide the result.
  for (const LogRecord& r : ServiceLogs()) {
    if (r.priority == ANDROID_LOG_WARN) warnings.push_back(r.text);
  }
  EXPECT_EQ(c.warnings, warnings);
  EXPECT_EQ(c.creates, sim::CallTexts());

  for (int32_t mode : {kAls, kFlicker, kRangeMode}) {
    const bool accepted = std::find(c.accepted.begin(), c.accepted.end(), mode) != c.accepted.end();
    const int32_t result = Open(mode);
    if (accepted) {
      EXPECT_TRUE(IsHandle(result)) << "mode " << mode;
    } else {
      // An unsupported sensor and a failed Create() look the same to Open: both leave a null
      // pointer, hence -ENODEV.
      EXPECT_EQ(-19, result) << "mode " << mode;
    }
  }

  Stop();
  std::vector<std::string> calls = sim::CallTexts();
  // An assertion rather than an expectation: with fewer than three calls, end() - 3 below would
  // point before the start of the vector.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_THAT(std::vector<std::string>(calls.end() - 3, calls.end()),
              ElementsAre("AmbientLightSensor::Destroy()", "FlickerSensor::Destroy()",
                          "hux::RangeSensor::Destroy()"));
}

// The fields are positional: properties, failing sensors, accepted modes, warnings, Create()
// calls. An unset spectral property counts as false and an unset range property as true, so
// NeitherSet creates and accepts range only. In AlsCreateNull the flicker sensor alone is enough
// to avoid the warning.
INSTANTIATE_TEST_SUITE_P(
    Cases, PropertyMatrix,
    testing::Values(
        PropertyCase{"NeitherSet", {}, {}, {kRangeMode}, {kSpectralWarn}, {kRangeCreate}},
        PropertyCase{"SpectralSupported",
                     {{kSpectral, "true"}},
                     {},
                     {kAls, kFlicker, kRangeMode},
                     {},
                     {kAlsCreate, kFlickerCreate, kRangeCreate}},
        PropertyCase{"SpectralOffRangeOff",
                     {{kSpectral, "false"}, {kRange, "false"}},
                     {},
                     {},
                     {kSpectralWarn, kRangeWarn},
                     {}},
        PropertyCase{"AlsCreateNull",
                     {{kSpectral, "1"}},
                     {sim::Sensor::kAls},
                     {kFlicker, kRangeMode},
                     {},
                     {kAlsCreate, kFlickerCreate, kRangeCreate}},
        PropertyCase{"FlickerCreateNull",
                     {{kSpectral, "true"}},
                     {sim::Sensor::kFlicker},
                     {kAls, kRangeMode},
                     {},
                     {kAlsCreate, kFlickerCreate, kRangeCreate}},
        PropertyCase{"BothSpectralCreatesNull",
                     {{kSpectral, "true"}},
                     {sim::Sensor::kAls, sim::Sensor::kFlicker},
                     {kRangeMode},
                     {kSpectralWarn},
                     {kAlsCreate, kFlickerCreate, kRangeCreate}},
        // Not supported: Create() is never called, yet the WARN line is written.
        PropertyCase{"RangeNotSupported",
                     {{kSpectral, "true"}, {kRange, "false"}},
                     {},
                     {kAls, kFlicker},
                     {kRangeWarn},
                     {kAlsCreate, kFlickerCreate}},
        PropertyCase{"RangeCreateNull",
                     {{kSpectral, "true"}},
                     {sim::Sensor::kRange},
                     {kAls, kFlicker},
                     {kRangeWarn},
                     {kAlsCreate, kFlickerCreate, kRangeCreate}},
        // Junk is not a boolean: the defaults apply.
        PropertyCase{"JunkValues",
                     {{kSpectral, "maybe"}, {kRange, "maybe"}},
                     {},
                     {kRangeMode},
                     {kSpectralWarn},
                     {kRangeCreate}}),
    [](const testing::TestParamInfo<PropertyCase>& info) { return info.param.name; });

TEST_F(ServiceTest, StartupWaitsForTheGivenDelay) {
  ServiceOptions options;
  options.startup_delay = std::chrono::milliseconds(50);
  // Timed around MakeService() because the constructor itself sleeps. Only the lower bound is
  // checked, as a loaded machine may take longer.
  const auto start = std::chrono::steady_clock::now();
  service_ = MakeService(options);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

TEST_F(ServiceTest, PollOnceOnAnUnknownHandleIsRefusedAndLeavesTheEvent) {
  Start();
  Open(kAls);
  logs_.Clear();
  Event event{};
  EXPECT_EQ(-22, PollOnce(777, &event));
  // Filled in after the first call, so the checks at the end show that the second one left these
  // values alone.
  event.tag = 9;
  event.values = {1.0f, 2.0f};
  EXPECT_EQ(-22, PollOnceLocal(777, &event));
  const auto invalid_handle =
      testing::AllOf(testing::Field(&LogRecord::priority, ANDROID_LOG_ERROR),
                     testing::Field(&LogRecord::text, "PollOnce, invalid handle"));
  EXPECT_THAT(ServiceLogs(), ElementsAre(invalid_handle, invalid_handle));
  EXPECT_EQ(9, event.tag);
  EXPECT_THAT(event.values, ElementsAre(1.0f, 2.0f));
}

// The first poll finds the initial, invalid record, warns and marks the handle as served; the
// second finds the mark and returns before the record is looked at. Both answer -61, -ENODATA. No
// handle is enabled, so no sampling thread stores a record that would clear the marks.
TEST_F(ServiceTest, PollOnceBeforeTheFirstSampleWarnsOncePerHandle) {
  Start();
  const int32_t a = Open(kRangeMode);
  const int32_t b = Open(kRangeMode);
  const int32_t flicker = Open(kFlicker);
  logs_.Clear();
  Event event{};
  event.values = {5.0f};
  for (int32_t handle : {a, b, flicker}) EXPECT_EQ(-61, PollOnce(handle, &event));
  // Set again so that the second round starts from a known value whatever the first one left.
  event.values = {5.0f};
  for (int32_t handle : {a, b, flicker}) EXPECT_EQ(-61, PollOnceLocal(handle, &event));
  // Marks are kept per handle, so two handles of the same mode warn separately: a, b and flicker
  // make three.
  EXPECT_EQ(3u, logs_.Count(ANDROID_LOG_WARN, kTag, "PollInternal, invalid data"));
  EXPECT_EQ(3u, ServiceLogs().size());  // the second round is silent
  EXPECT_THAT(event.values, ElementsAre(5.0f));
  // PollOnce never reads the sensors; sampling threads do.
  EXPECT_EQ(0u, sim::CountCalls("hux::RangeSensor::Process"));
}

}  // namespace
}  // namespace android::vesk::binder

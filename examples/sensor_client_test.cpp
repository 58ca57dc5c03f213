// The example client tested as a client developer tests theirs: against a
// private daemon from the installed kit (veskservice::testing), in their own
// build, without the daemon's source tree. One test of each kind a client's
// CI needs: the light changes, a sensor fails, the daemon dies and comes
// back, a call is refused.
#include "sensor_client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <veskservice/client_constants.h>
#include <veskservice/testing/fixture.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace vc = veskservice;
namespace vt = veskservice::testing;
using aidl::android::vesk::Event;
using vesk_example::LightMeter;
using vesk_example::SensorMode;
using std::chrono::milliseconds;

constexpr auto kLimit = std::chrono::seconds(20);

// Each test gets a daemon of its own from the kit, with the options it
// names; a failed test prints that daemon's log.
class SensorClient : public vt::DaemonTest {
 protected:
  SensorClient() : DaemonTest(std::nullopt) {}

  // A meter of a running daemon, sampling fast.
  std::unique_ptr<LightMeter> OpenMeter() {
    LightMeter::Options options;
    options.period_ms = 20;
    std::string refused;
    std::unique_ptr<LightMeter> meter = LightMeter::Open(options, &refused);
    EXPECT_NE(meter, nullptr) << refused;
    return meter;
  }

  std::string error_;
};

auto Near(float lux) {
  return [lux](float estimate) { return std::abs(estimate - lux) < 0.01f * lux; };
}

TEST_F(SensorClient, StreamsRangeEventsAndLeavesTheSensorOff) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon({}));
  const vesk_example::StreamResult result =
      vesk_example::StreamEvents(*service(), SensorMode::kRange, 3, 200, kLimit, {});
  ASSERT_EQ(result.refused_by, "");
  ASSERT_EQ(result.events.size(), 3u);
  for (const Event& event : result.events) {
    EXPECT_EQ(vc::range::ZonesIn(event.values), 4u);
    EXPECT_EQ(event.values.size(), vc::range::ValueCount(4));
    EXPECT_GE(vesk_example::AgeMs(SensorMode::kRange, event), 0);
  }
  // The sensor is switched off once the client is gone.
  EXPECT_TRUE(daemon().WaitForLine("veskservice", "DisableWork mode 3"));
  EXPECT_TRUE(vt::HasLine(daemon().LogLines(), "veskservice", "EnableWork mode 3"));
}

// A bundled trace replays on the daemon's live clock: its readings are as
// fresh as live ones, in the recorded order.
TEST_F(SensorClient, ReplayedLightIsFreshAndInOrder) {
  vt::DaemonOptions options;
  options.scene = vt::BundledScene("dim_light_fall.jsonl");
  ASSERT_NO_FATAL_FAILURE(StartDaemon(options));
  const vesk_example::StreamResult result =
      vesk_example::StreamEvents(*service(), SensorMode::kAls, 4, 200, kLimit, {});
  ASSERT_EQ(result.refused_by, "");
  ASSERT_EQ(result.events.size(), 4u);
  for (size_t i = 0; i < result.events.size(); ++i) {
    SCOPED_TRACE(i);
    const int64_t age = vesk_example::AgeMs(SensorMode::kAls, result.events[i]);
    EXPECT_GE(age, 0);
    EXPECT_LT(age, 10000);
    if (i > 0) {
      EXPECT_GT(result.events[i].timestamp, result.events[i - 1].timestamp);
    }
  }
}

// The light changes: the client follows it.
TEST_F(SensorClient, FollowsTheLightAsItDrops) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon({}));
  std::unique_ptr<LightMeter> meter = OpenMeter();
  ASSERT_NE(meter, nullptr);
  ASSERT_TRUE(meter->WaitForEstimate(Near(250.0f), kLimit));  // the default indoor scene
  EXPECT_FALSE(meter->IsDim());

  ASSERT_TRUE(world().SetLux(3.0f, &error_)) << error_;
  ASSERT_TRUE(meter->WaitForEstimate(Near(3.0f), kLimit)) << meter->estimate().value_or(-1);
  EXPECT_TRUE(meter->IsDim());
  // One bright reading, then the scene's light again.
  ASSERT_TRUE(world().Inject(vt::AlsReadingAtLux(800.0f), &error_)) << error_;
  ASSERT_TRUE(meter->WaitForEstimate(Near(800.0f), kLimit));
  ASSERT_TRUE(meter->WaitForEstimate(Near(3.0f), kLimit));
}

// A sensor that fails: readings marked invalid reach no client, so the meter
// keeps its last light while the light changes; once the sensor reads again,
// so does the meter.
TEST_F(SensorClient, KeepsItsLastLightWhileTheSensorReadsInvalidData) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon({}));
  std::unique_ptr<LightMeter> meter = OpenMeter();
  ASSERT_NE(meter, nullptr);
  ASSERT_TRUE(meter->WaitForEstimate(Near(250.0f), kLimit));
  ASSERT_TRUE(world().FailReads(vt::Read::kAls, vt::ReadFault::kInvalid, vt::kEveryRead, &error_))
      << error_;
  // From the next read on every read is invalid; the one in progress may
  // still succeed, and has ended once the next has begun.
  const std::string read = "AmbientLightSensor::ReadSingleShot";
  const int64_t reads = world().CountCalls(read, &error_);
  ASSERT_TRUE(world().WaitForCalls(read, reads + 1, kLimit, &error_)) << error_;
  ASSERT_TRUE(world().SetLux(40.0f, &error_)) << error_;
  ASSERT_TRUE(world().WaitForCalls(read, reads + 6, kLimit, &error_)) << error_;
  EXPECT_TRUE(Near(250.0f)(meter->estimate().value_or(-1))) << meter->estimate().value_or(-1);

  ASSERT_TRUE(world().FailReads(vt::Read::kAls, vt::ReadFault::kNone, 0, &error_)) << error_;
  EXPECT_TRUE(meter->WaitForEstimate(Near(40.0f), kLimit));
}

// A sensor that fails: the daemon comes back without its ALS (Create fails
// at the next start), and the meter says so rather than waiting on.
TEST_F(SensorClient, GivesUpWhenTheDaemonComesBackWithoutTheSensor) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon({}));
  std::unique_ptr<LightMeter> meter = OpenMeter();
  ASSERT_NE(meter, nullptr);
  ASSERT_TRUE(world().SetCreateFails(vt::Sensor::kAls, true, &error_)) << error_;
  daemon().Kill(SIGKILL);
  ASSERT_NO_FATAL_FAILURE(RestartDaemon());
  ASSERT_TRUE(meter->WaitForState(LightMeter::State::kGaveUp, kLimit));
  EXPECT_EQ(meter->trouble(), "Open refused: -19 (ENODEV)");
  EXPECT_EQ(meter->reopens(), 0);
}

// The daemon dies while the client holds a handle, and its supervisor starts
// it again: the client sees the death and reopens, in the world as it was
// left.
TEST_F(SensorClient, ReopensItsHandleWhenTheDaemonIsRestarted) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon({}));
  std::unique_ptr<LightMeter> meter = OpenMeter();
  ASSERT_NE(meter, nullptr);
  ASSERT_TRUE(meter->WaitForEstimate(Near(250.0f), kLimit));

  EXPECT_TRUE(daemon().Kill(SIGKILL).clean);
  ASSERT_TRUE(meter->WaitForState(LightMeter::State::kReconnecting, kLimit))
      << "the death was not seen";
  ASSERT_TRUE(world().SetLux(40.0f, &error_)) << error_;  // for the next start
  ASSERT_NO_FATAL_FAILURE(RestartDaemon());
  ASSERT_TRUE(meter->WaitForState(LightMeter::State::kFollowing, kLimit)) << meter->trouble();
  EXPECT_EQ(meter->reopens(), 1);
  ASSERT_TRUE(meter->WaitForEstimate(Near(40.0f), kLimit));
  const std::optional<nlohmann::json> state = world().State(&error_);
  ASSERT_TRUE(state) << error_;
  EXPECT_EQ((*state)["handles"].size(), 1u) << state->dump();
}

// A call refused: the daemon serves a bounded number of handles.
TEST_F(SensorClient, IsRefusedPastTheClientLimit) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon({}));
  for (int32_t i = 0; i < vc::kClientLimit; ++i) {
    int32_t handle = 0;
    ASSERT_TRUE(service()->Open(static_cast<int32_t>(SensorMode::kRange), &handle).isOk());
    ASSERT_GT(handle, 0);
  }
  std::string refused;
  EXPECT_EQ(LightMeter::Open({}, &refused), nullptr);
  EXPECT_EQ(refused, "Open refused: -1 (EPERM)");
}

// A call refused: this device has no range sensor.
TEST_F(SensorClient, IsRefusedASensorTheDeviceLacks) {
  vt::DaemonOptions options;
  options.range_sensor = false;
  ASSERT_NO_FATAL_FAILURE(StartDaemon(options));
  const vesk_example::StreamResult result =
      vesk_example::StreamEvents(*service(), SensorMode::kRange, 3, 200, kLimit, {});
  EXPECT_EQ(result.refused_by, "Open refused: -19 (ENODEV)");
  EXPECT_TRUE(result.events.empty());
  EXPECT_TRUE(vt::HasLine(daemon().LogLines(), "veskservice",
                          "hux::RangeSensor::Create() returned NULL."));
}

}  // namespace

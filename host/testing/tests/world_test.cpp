// The kit's World against the real host daemon: what a client sees when the
// world changes, reads fail or hang, sensors fail at the next start, and
// what the daemon's libraries were asked.
#include <gtest/gtest.h>
#include <veskservice/client_constants.h>
#include <veskservice/testing/fixture.h>
#include <veskservice/testing/recording_callback.h>
#include <veskservice/testing/world.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "processes.h"

namespace veskservice::testing {
namespace {

using aidl::android::vesk::Event;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int32_t kAls = static_cast<int32_t>(SensorMode::kAls);
constexpr int32_t kFlicker = static_cast<int32_t>(SensorMode::kFlicker);
constexpr int32_t kRange = static_cast<int32_t>(SensorMode::kRange);
// Generous, as it bounds only a wait that fails; a wait that succeeds returns as soon as its
// condition holds.
constexpr auto kLimit = std::chrono::seconds(20);

int64_t SteadyNs() {
  // On Linux this clock is the monotonic one shared by all processes, so a time taken here can be
  // compared with a time the daemon stamped.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// An ALS event whose dim-light estimate is within 1 % of `lux`.
std::function<bool(const Event&)> Near(float lux) {
  // The bound is relative and strict: Near(3) takes estimates between 2.97 and 3.03, Near(250)
  // between 247.5 and 252.5. Near(0) would match nothing, since no difference is less than 0.
  return [lux](const Event& e) { return std::abs(DimLightEstimate(e) - lux) < 0.01f * lux; };
}

bool Any(const Event&) { return true; }

// Each test starts its daemon with the options it needs.
class WorldTest : public DaemonTest {
 protected:
  WorldTest() : DaemonTest(std::nullopt) {}

  // An enabled handle of `mode` whose events `recorder_` records.
  int32_t Stream(int32_t mode, int32_t period_ms) {
    // Checks with EXPECT throughout, since ASSERT returns without a value and cannot be used in a
    // function that returns the handle.
    int32_t handle = 0, result = 0;
    EXPECT_TRUE(service()->Open(mode, &handle).isOk());
    EXPECT_GT(handle, 0);
    // The callback is set before Enable, so that the first event already has somewhere to go.
    EXPECT_TRUE(service()->SetCallback(handle, recorder_, &result).isOk());
    EXPECT_TRUE(service()->Enable(handle, period_ms, &result).isOk());
    EXPECT_EQ(result::kOk, result);
    return handle;
  }

  std::string error_;
  // One recorder takes the events of every handle a test streams, in order of arrival. A binder
  // object must be made through SharedRefBase, which manages its shared ownership.
  std::shared_ptr<RecordingCallback> recorder_ = ndk::SharedRefBase::make<RecordingCallback>();
};

TEST_F(WorldTest, AClientFollowsTheLightAndSeesAnInjectedReadingOnce) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon({}));
  const int32_t handle = Stream(kAls, 20);
  ASSERT_TRUE(recorder_->WaitForEvent(Near(250.0f)));  // the default scene

  ASSERT_TRUE(world().SetLux(3.0f, &error_)) << error_;
  // The index matters as much as the match: later searches start from it, so that each step is
  // proved by events after the step before.
  const std::optional<size_t> dim = recorder_->WaitForEvent(Near(3.0f));
  ASSERT_TRUE(dim);

  // Taken before Inject and compared with a time read after the event arrived: the daemon's stamp
  // must lie between the two.
  const int64_t before = SteadyNs();
  ASSERT_TRUE(world().Inject(AlsReadingAtLux(800.0f), &error_)) << error_;
  const std::optional<size_t> bright = recorder_->WaitForEvent(Near(800.0f), *dim);
  ASSERT_TRUE(bright);
  // Stamped on the daemon's clock when the library took it.
  const Event injected = recorder_->Events()[*bright];
  EXPECT_GE(injected.timestamp, before);
  EXPECT_LE(injected.timestamp, SteadyNs());
  const std::optional<size_t> after = recorder_->WaitForEvent(Near(3.0f), *bright + 1);
  ASSERT_TRUE(after);
  // The daemon may deliver one sample several times before it reads the next. If the bright event
  // is at 7 and the return to 3 lux at 9, event 8 must carry the timestamp of 7: the same reading,
  // not a second bright one.
  for (size_t i = *bright + 1; i < *after; ++i) {
    EXPECT_EQ(injected.timestamp, recorder_->Events()[i].timestamp) << "only that reading again";
  }

  std::optional<nlohmann::json> state = world().State(&error_);
  ASSERT_TRUE(state) << error_;
  ASSERT_EQ(1u, (*state)["handles"].size()) << state->dump();
  // The handle in the daemon's own state is the one this client was given, which ties the report
  // to this stream.
  EXPECT_EQ(handle, (*state)["handles"][0]["handle"]) << state->dump();
  EXPECT_EQ(true, (*state)["modes"]["als"]["sampling"]) << state->dump();
}

TEST_F(WorldTest, InvalidReadsGiveTheClientNothingUntilCleared) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon({}));
  // Set before the stream starts, so that not even the first read can give the client an event.
  ASSERT_TRUE(world().FailReads(Read::kRange, ReadFault::kInvalid, kEveryRead, &error_)) << error_;
  const int32_t handle = Stream(kRange, 20);
  // Without this wait, the checks for no data would also pass before the sensor had been read at
  // all.
  ASSERT_TRUE(world().WaitForCalls("hux::RangeSensor::Process", 5, kLimit, &error_)) << error_;
  Event event;
  int32_t result = 0;
  ASSERT_TRUE(service()->PollOnce(handle, &event, &result).isOk());
  // The poll itself succeeds as a call; that there is no data is told by the result.
  EXPECT_EQ(result::kNoData, result);
  EXPECT_TRUE(recorder_->Events().empty());
  EXPECT_TRUE(daemon().WaitForLine("veskservice", "PollInternal, invalid data"));

  ASSERT_TRUE(world().FailReads(Read::kRange, ReadFault::kNone, 0, &error_)) << error_;
  // Any event will do, because the recorder was empty until the fault was cleared.
  ASSERT_TRUE(recorder_->WaitForEvent(Any));
}

TEST_F(WorldTest, AFailedReadLeavesTheDaemonsSampleAsItWas) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon({}));
  Stream(kRange, 20);
  // Puts at least one good sample in the recorder, which the index seen - 1 below depends on.
  ASSERT_TRUE(recorder_->WaitForEvent(Any));
  ASSERT_TRUE(world().FailReads(Read::kRange, ReadFault::kError, kEveryRead, &error_)) << error_;
  // Every read from the next one on fails; the one in progress may still succeed.
  const int64_t calls = world().CountCalls("hux::RangeSensor::Process", &error_);
  // Leaves room for the read in progress to finish and be delivered. If 10 calls were counted, the
  // events seen are taken after the 14th, and those that arrive up to the 18th are compared with
  // them.
  ASSERT_TRUE(world().WaitForCalls("hux::RangeSensor::Process", calls + 4, kLimit, &error_));
  const size_t seen = recorder_->Events().size();
  ASSERT_TRUE(world().WaitForCalls("hux::RangeSensor::Process", calls + 8, kLimit, &error_));
  const std::vector<Event> events = recorder_->Events();
  // Events go on arriving although the reads fail, which is the difference from an invalid read,
  // where the client gets nothing.
  ASSERT_GT(events.size(), seen);
  for (size_t i = seen; i < events.size(); ++i) {
    EXPECT_EQ(events[seen - 1].timestamp, events[i].timestamp) << "the old sample, again";
  }
}

TEST_F(WorldTest, AHeldRawCaptureReturnsWhenReleased) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon({}));
  int32_t handle = 0;
  ASSERT_TRUE(service()->Open(kFlicker, &handle).isOk());
  ASSERT_TRUE(world().HoldReads(Read::kFlickerRaw, &error_)) << error_;
  // Atomic because the capture thread sets it while this thread looks at it. The result and the
  // data are plain variables, read only after join.
  std::atomic<bool> returned{false};
  int32_t result = 1;
  std::vector<int8_t> data;
  const std::shared_ptr<aidl::android::vesk::IVESKService> service = this->service();
  std::thread capture([&] {
    service->GetFlickerRawData(handle, 0, &data, &result);
    returned = true;
  });
  // Waits until the daemon reports the read as held. A capture that had not returned merely
  // because its thread was late would prove nothing.
  ASSERT_TRUE(world().WaitForHeldRead(Read::kFlickerRaw, milliseconds(20000), &error_)) << error_;
  EXPECT_FALSE(returned);
  ASSERT_TRUE(world().ReleaseReads(Read::kFlickerRaw, &error_)) << error_;
  capture.join();
  EXPECT_EQ(result::kOk, result);
  EXPECT_EQ(96000000u, data.size());
}

// What the daemon's world keeps (not what belongs to a run) a restart in
// place starts with: set while the daemon runs, and between runs.
TEST_F(WorldTest, WhatTheWorldKeepsTheRestartStartsWith) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon({}));
  ASSERT_TRUE(world().SetLux(5.0f, &error_)) << error_;
  ASSERT_TRUE(world().SetCreateFails(Sensor::kFlicker, true, &error_)) << error_;
  ASSERT_TRUE(world().FailReads(Read::kAls, ReadFault::kInvalid, kEveryRead, &error_)) << error_;
  // SIGKILL gives the daemon no chance to save anything, so whatever the next run starts with was
  // kept before this point.
  daemon().Kill(SIGKILL);
  ASSERT_TRUE(world().SetRangeInitResult(-5, &error_)) << error_;  // no daemon runs
  ASSERT_NO_FATAL_FAILURE(RestartDaemon());

  int32_t handle = 0, result = 0;
  ASSERT_TRUE(service()->Open(kFlicker, &handle).isOk());
  EXPECT_EQ(result::kNoDevice, handle);
  ASSERT_TRUE(service()->Open(kRange, &handle).isOk());
  ASSERT_TRUE(service()->Enable(handle, 20, &result).isOk());
  // The library's Enable must have been called first: before it, the absence of sampling and of
  // Process calls would say nothing about the failed init.
  ASSERT_TRUE(world().WaitForCalls("hux::RangeSensor::Enable", 1, kLimit, &error_)) << error_;
  std::optional<nlohmann::json> state = world().State(&error_);
  ASSERT_TRUE(state) << error_;
  EXPECT_EQ(false, (*state)["modes"]["range"]["sampling"]) << state->dump();
  EXPECT_EQ(0, world().CountCalls("hux::RangeSensor::Process", &error_));
  // The lux kept, the read fault gone with its run.
  Stream(kAls, 20);
  // One event proves two things: the lux of 5 was kept, and the invalid reads were not, since
  // those would have given the client no event.
  ASSERT_TRUE(recorder_->WaitForEvent(Near(5.0f))) << "the lux set before the restart";

  // Mended between runs.
  ASSERT_TRUE(world().SetCreateFails(Sensor::kFlicker, false, &error_)) << error_;
  // This time the daemon ends by SIGTERM, so the setting is shown to survive an orderly end as
  // well as a kill.
  EXPECT_TRUE(daemon().Kill(SIGTERM).clean);
  ASSERT_NO_FATAL_FAILURE(RestartDaemon());
  ASSERT_TRUE(service()->Open(kFlicker, &handle).isOk());
  EXPECT_GT(handle, 0);
}

// A World of the test's own, whose file the daemon starts on, is read again
// at each start.
TEST_F(WorldTest, AWorldOfTheTestsOwnIsReadAtEachStart) {
  std::unique_ptr<World> own = World::Create(WorldOptions(), &error_);
  ASSERT_NE(own, nullptr) << error_;
  ASSERT_TRUE(own->SetCreateFails(Sensor::kFlicker, true, &error_)) << error_;
  DaemonOptions options;
  // The daemon is given the file by its path, so changes made through own reach the next start
  // even when no daemon is running.
  options.scene = own->scene_file();
  ASSERT_NO_FATAL_FAILURE(StartDaemon(options));
  int32_t handle = 0;
  ASSERT_TRUE(service()->Open(kFlicker, &handle).isOk());
  EXPECT_EQ(result::kNoDevice, handle);
  EXPECT_TRUE(own->SetLux(9.0f, &error_)) << error_;  // live, through the same control service
  daemon().Kill(SIGKILL);
  // Changed between the runs, when only the file can carry it; the Open after the restart shows
  // that it was read afresh.
  ASSERT_TRUE(own->SetCreateFails(Sensor::kFlicker, false, &error_)) << error_;
  ASSERT_NO_FATAL_FAILURE(RestartDaemon());
  ASSERT_TRUE(service()->Open(kFlicker, &handle).isOk());
  EXPECT_GT(handle, 0);
  // The newline belongs to the search: without it, a value such as 90 would match too.
  EXPECT_NE(std::string::npos, vesk::e2e::ReadFile(own->scene_file()).find("lux=9\n"));
}

TEST_F(WorldTest, TheCallRecordCrossesToTheTestInOrderWithArguments) {
  DaemonOptions options;
  // Without the range sensor its Create call is absent, which keeps the expected list below to the
  // light sensors.
  options.range_sensor = false;
  ASSERT_NO_FATAL_FAILURE(StartDaemon(options));
  // 0x1ff is 511, but the record below shows 255: it holds the argument as it reached the library,
  // not as the client sent it.
  ASSERT_TRUE(service()->SetTorchLightState(0x1ff).isOk());
  const std::vector<LibraryCall> calls = world().Calls(&error_);
  // Calls returns a plain list, so an empty error is what tells a record without calls from a
  // failed request.
  ASSERT_TRUE(error_.empty()) << error_;
  std::vector<std::string> texts;
  for (size_t i = 0; i < calls.size(); ++i) {
    // Numbers that match the index show that no call is lost, repeated or out of order; times may
    // be equal but must not go back.
    EXPECT_EQ(i, calls[i].seq);
    if (i > 0) {
      EXPECT_LE(calls[i - 1].time_ns, calls[i].time_ns);
    }
    texts.push_back(calls[i].Text());
  }
  EXPECT_EQ((std::vector<std::string>{"AmbientLightSensor::Create()", "FlickerSensor::Create()",
                                      "AmbientLightSensor::SetTorchLightState(255)"}),
            texts);
}

TEST_F(WorldTest, ADaemonWithoutSensorsStillHasTheControlService) {
  DaemonOptions options;
  options.light_sensors = false;
  options.range_sensor = false;
  ASSERT_NO_FATAL_FAILURE(StartDaemon(options));
  EXPECT_EQ(0, world().CountCalls("AmbientLightSensor::Create", &error_)) << error_;
  EXPECT_TRUE(world().SetLux(5.0f, &error_)) << error_;
  // A refused value changes neither the daemon nor the file.
  EXPECT_FALSE(world().SetSceneValue("lux", "dark", &error_));
  EXPECT_NE(std::string::npos, error_.find("'lux' takes a number")) << error_;
  // The earlier, accepted value is still there, so the refusal neither wrote the new one nor
  // dropped the old.
  EXPECT_NE(std::string::npos, vesk::e2e::ReadFile(world().scene_file()).find("lux=5\n"));
  EXPECT_EQ(std::string::npos, vesk::e2e::ReadFile(world().scene_file()).find("dark"));
}

TEST_F(WorldTest, TheDisplaySwitchesWhereTheHostAllows) {
  DaemonOptions options;
  options.display = true;
  ASSERT_NO_FATAL_FAILURE(StartDaemon(options));
  const std::string display = world().DisplayState(&error_);
  // Any other answer means that the display cannot be switched on this host, and it becomes the
  // reason shown for the skip.
  if (display != "Off") GTEST_SKIP() << display;
  ASSERT_TRUE(world().SetDisplay(true, &error_)) << error_;
  // The log line shows that the daemon reacted to the change; the state checked next shows only
  // that the display itself switched.
  EXPECT_TRUE(daemon().WaitForLine("veskservice", "Enable sensor for display state: On"));
  EXPECT_EQ("On", world().DisplayState(&error_));
  ASSERT_TRUE(world().SetDisplay(false, &error_)) << error_;
  EXPECT_TRUE(daemon().WaitForLine("veskservice", "Disable sensor for display state: Off"));
  EXPECT_NE(std::string::npos, vesk::e2e::ReadFile(world().scene_file()).find("display=off\n"));
}

TEST(WorldWithoutDisplay, SaysWhy) {
  std::string error;
  std::unique_ptr<World> world = World::Create(WorldOptions(), &error);
  ASSERT_NE(world, nullptr) << error;
  EXPECT_FALSE(world->SetDisplay(true, &error));
  EXPECT_NE(std::string::npos, error.find("WorldOptions::display")) << error;
  // No daemon: the live controls say so; the file still changes.
  EXPECT_FALSE(world->HoldReads(Read::kAls, &error));
  EXPECT_NE(std::string::npos, error.find("no running daemon")) << error;
  EXPECT_TRUE(world->SetDistances({500, 600}, &error)) << error;
  // The two distances are written as one value, in the order given and joined by a comma.
  EXPECT_NE(std::string::npos, vesk::e2e::ReadFile(world->scene_file()).find("distance_mm=500,600\n"));
}

// The shipped daemon pauses 4 s before it creates its sensors: its world is
// already served then.
TEST(WorldStart, TheControlServiceAnswersBeforeTheSensorsAreCreated) {
  DaemonOptions options;
  options.executable = ShippedDaemon();
  // Start would otherwise return only after the registration, when the time before the sensors are
  // created, which this test needs, is over.
  options.await_registration = false;
  std::string error;
  const std::unique_ptr<Daemon> daemon = Daemon::Start(options, &error);
  ASSERT_NE(daemon, nullptr) << error;
  World& world = daemon->world();
  // main logs this line after the start-up has registered the service.
  ASSERT_TRUE(daemon->WaitForLine("veskservice_main", "Using ApexUpdateListener", 1, kLimit))
      << daemon->LogText();
  // Shows that the pause is still running, so the controls that follow act on a world without
  // sensors.
  EXPECT_EQ(0, world.CountCalls("AmbientLightSensor::Create", &error)) << error;
  ASSERT_TRUE(world.HoldReads(Read::kAls, &error)) << error;
  ASSERT_TRUE(world.SetLux(7.0f, &error)) << error;
  // The limit of 20 s covers the pause of 4 s; the creation itself ends the wait.
  ASSERT_TRUE(world.WaitForCalls("AmbientLightSensor::Create", 1, kLimit, &error)) << error;
  EXPECT_NE(std::string::npos, daemon->LogText().find("SetScene lux=7"));
}

}  // namespace
}  // namespace veskservice::testing

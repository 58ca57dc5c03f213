// The kit's World against the real host daemon: what a client sees when the
// world changes, reads fail or hang, sensors fail at the next start, and
// what the daemon's libraries were asked.
#include <aidl/android/vesk/BnEventCallback.h>
#include <android/binder_process.h>
#include <gtest/gtest.h>
#include <veskservice/testing/daemon.h>
#include <veskservice/testing/world.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "processes.h"

namespace veskservice::testing {
namespace {

using aidl::android::vesk::BnEventCallback;
using aidl::android::vesk::Event;
using aidl::android::vesk::IVESKService;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int32_t kAls = 1;
constexpr int32_t kFlicker = 2;
constexpr int32_t kRange = 3;
constexpr auto kLimit = std::chrono::seconds(20);

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// The daemon's dim-light estimate of an ALS event.
float LuxOf(const Event& event) {
  return event.values[1] / (event.scale_a * event.scale_b) * 67.27f;
}

class Recorder : public BnEventCallback {
 public:
  ndk::ScopedAStatus OnEvent(const Event& event) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    changed_.notify_all();
    return ndk::ScopedAStatus::ok();
  }
  // Waits for an event after the first `from` that `match` accepts; its index.
  template <typename Match>
  std::optional<size_t> WaitFor(size_t from, Match match) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<size_t> found;
    changed_.wait_for(lock, kLimit, [&] {
      for (size_t i = from; i < events_.size() && !found; ++i) {
        if (match(events_[i])) found = i;
      }
      return found.has_value();
    });
    return found;
  }
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

class WorldTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ABinderProcess_startThreadPool(); }

  void MakeWorld(const WorldOptions& options = WorldOptions()) {
    world_ = World::Create(options, &error_);
    ASSERT_NE(world_, nullptr) << error_;
  }
  void StartDaemon(DaemonOptions options = DaemonOptions()) {
    options.scene = world_->scene_file();
    daemon_ = Daemon::Start(options, &error_);
    ASSERT_NE(daemon_, nullptr) << error_;
    service_ = daemon_->service();
  }
  void TearDown() override {
    if (daemon_ == nullptr) return;
    const DaemonExit exit = daemon_->Stop();
    EXPECT_TRUE(exit.clean) << exit.description;
  }
  // An enabled handle of `mode` whose events `recorder_` records.
  int32_t Stream(int32_t mode, int32_t period_ms) {
    int32_t handle = 0, result = 0;
    EXPECT_TRUE(service_->Open(mode, &handle).isOk());
    EXPECT_GT(handle, 0);
    EXPECT_TRUE(service_->SetCallback(handle, recorder_, &result).isOk());
    EXPECT_TRUE(service_->Enable(handle, period_ms, &result).isOk());
    EXPECT_EQ(0, result);
    return handle;
  }

  std::string error_;
  std::unique_ptr<World> world_;
  std::unique_ptr<Daemon> daemon_;
  std::shared_ptr<IVESKService> service_;
  std::shared_ptr<Recorder> recorder_ = ndk::SharedRefBase::make<Recorder>();
};

TEST_F(WorldTest, AClientFollowsTheLightAndSeesAnInjectedReadingOnce) {
  MakeWorld();
  StartDaemon();
  const int32_t handle = Stream(kAls, 20);
  auto near = [](float lux) {
    return [lux](const Event& e) { return std::abs(LuxOf(e) - lux) < 0.01f * lux; };
  };
  ASSERT_TRUE(recorder_->WaitFor(0, near(250.0f)));  // the default scene

  ASSERT_TRUE(world_->SetLux(3.0f, &error_)) << error_;
  const std::optional<size_t> dim = recorder_->WaitFor(0, near(3.0f));
  ASSERT_TRUE(dim);

  const int64_t before = SteadyNs();
  ASSERT_TRUE(world_->Inject(AlsReadingAtLux(800.0f), &error_)) << error_;
  const std::optional<size_t> bright = recorder_->WaitFor(*dim, near(800.0f));
  ASSERT_TRUE(bright);
  // Stamped on the daemon's clock when the library took it.
  const Event injected = recorder_->Events()[*bright];
  EXPECT_GE(injected.timestamp, before);
  EXPECT_LE(injected.timestamp, SteadyNs());
  const std::optional<size_t> after = recorder_->WaitFor(*bright + 1, near(3.0f));
  ASSERT_TRUE(after);
  for (size_t i = *bright + 1; i < *after; ++i) {
    EXPECT_EQ(injected.timestamp, recorder_->Events()[i].timestamp) << "only that reading again";
  }

  std::optional<nlohmann::json> state = world_->State(&error_);
  ASSERT_TRUE(state) << error_;
  ASSERT_EQ(1u, (*state)["handles"].size()) << state->dump();
  EXPECT_EQ(handle, (*state)["handles"][0]["handle"]) << state->dump();
  EXPECT_EQ(true, (*state)["modes"]["als"]["sampling"]) << state->dump();
}

TEST_F(WorldTest, InvalidReadsGiveTheClientNothingUntilCleared) {
  MakeWorld();
  StartDaemon();
  ASSERT_TRUE(world_->FailReads(Read::kRange, ReadFault::kInvalid, kEveryRead, &error_)) << error_;
  const int32_t handle = Stream(kRange, 20);
  ASSERT_TRUE(world_->WaitForCalls("hux::RangeSensor::Process", 5, kLimit, &error_)) << error_;
  Event event;
  int32_t result = 0;
  ASSERT_TRUE(service_->PollOnce(handle, &event, &result).isOk());
  EXPECT_EQ(-61, result);
  EXPECT_TRUE(recorder_->Events().empty());
  EXPECT_TRUE(daemon_->WaitForLine("veskservice", "PollInternal, invalid data"));

  ASSERT_TRUE(world_->FailReads(Read::kRange, ReadFault::kNone, 0, &error_)) << error_;
  ASSERT_TRUE(recorder_->WaitFor(0, [](const Event&) { return true; }));
}

TEST_F(WorldTest, AFailedReadLeavesTheDaemonsSampleAsItWas) {
  MakeWorld();
  StartDaemon();
  Stream(kRange, 20);
  ASSERT_TRUE(recorder_->WaitFor(0, [](const Event&) { return true; }));
  ASSERT_TRUE(world_->FailReads(Read::kRange, ReadFault::kError, kEveryRead, &error_)) << error_;
  // Every read from the next one on fails; the one in progress may still succeed.
  const int64_t calls = world_->CountCalls("hux::RangeSensor::Process", &error_);
  ASSERT_TRUE(world_->WaitForCalls("hux::RangeSensor::Process", calls + 4, kLimit, &error_));
  const size_t seen = recorder_->Events().size();
  ASSERT_TRUE(world_->WaitForCalls("hux::RangeSensor::Process", calls + 8, kLimit, &error_));
  const std::vector<Event> events = recorder_->Events();
  ASSERT_GT(events.size(), seen);
  for (size_t i = seen; i < events.size(); ++i) {
    EXPECT_EQ(events[seen - 1].timestamp, events[i].timestamp) << "the old sample, again";
  }
}

TEST_F(WorldTest, AHeldRawCaptureReturnsWhenReleased) {
  MakeWorld();
  StartDaemon();
  int32_t handle = 0;
  ASSERT_TRUE(service_->Open(kFlicker, &handle).isOk());
  ASSERT_TRUE(world_->HoldReads(Read::kFlickerRaw, &error_)) << error_;
  std::atomic<bool> returned{false};
  int32_t result = 1;
  std::vector<int8_t> data;
  std::thread capture([&] {
    service_->GetFlickerRawData(handle, 0, &data, &result);
    returned = true;
  });
  ASSERT_TRUE(world_->WaitForHeldRead(Read::kFlickerRaw, milliseconds(20000), &error_)) << error_;
  EXPECT_FALSE(returned);
  ASSERT_TRUE(world_->ReleaseReads(Read::kFlickerRaw, &error_)) << error_;
  capture.join();
  EXPECT_EQ(0, result);
  EXPECT_EQ(96000000u, data.size());
}

TEST_F(WorldTest, CreateAndInitFailuresTakeEffectAtTheNextStart) {
  MakeWorld();
  ASSERT_TRUE(world_->SetCreateFails(Sensor::kFlicker, true, &error_)) << error_;
  ASSERT_TRUE(world_->SetRangeInitResult(-5, &error_)) << error_;
  StartDaemon();
  int32_t handle = 0, result = 0;
  ASSERT_TRUE(service_->Open(kFlicker, &handle).isOk());
  EXPECT_EQ(-19, handle);
  ASSERT_TRUE(service_->Open(kRange, &handle).isOk());
  ASSERT_TRUE(service_->Enable(handle, 20, &result).isOk());
  ASSERT_TRUE(world_->WaitForCalls("hux::RangeSensor::Enable", 1, kLimit, &error_)) << error_;
  std::optional<nlohmann::json> state = world_->State(&error_);
  ASSERT_TRUE(state) << error_;
  EXPECT_EQ(false, (*state)["modes"]["range"]["sampling"]) << state->dump();
  EXPECT_EQ(0, world_->CountCalls("hux::RangeSensor::Process", &error_));
  const DaemonExit exit = daemon_->Stop();
  ASSERT_TRUE(exit.clean) << exit.description;
  daemon_.reset();

  // The same world, one sensor mended.
  ASSERT_TRUE(world_->SetCreateFails(Sensor::kFlicker, false, &error_)) << error_;
  StartDaemon();
  ASSERT_TRUE(service_->Open(kFlicker, &handle).isOk());
  EXPECT_GT(handle, 0);
  EXPECT_NE(std::string::npos,
            vesk::e2e::ReadFile(world_->scene_file()).find("range_init_result=-5\n"));
}

TEST_F(WorldTest, TheCallRecordCrossesToTheTestInOrderWithArguments) {
  MakeWorld();
  DaemonOptions options;
  options.range_sensor = false;
  StartDaemon(options);
  ASSERT_TRUE(service_->SetTorchLightState(0x1ff).isOk());
  const std::vector<LibraryCall> calls = world_->Calls(&error_);
  ASSERT_TRUE(error_.empty()) << error_;
  std::vector<std::string> texts;
  for (size_t i = 0; i < calls.size(); ++i) {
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
  MakeWorld();
  DaemonOptions options;
  options.light_sensors = false;
  options.range_sensor = false;
  StartDaemon(options);
  EXPECT_EQ(0, world_->CountCalls("AmbientLightSensor::Create", &error_)) << error_;
  EXPECT_TRUE(world_->SetLux(5.0f, &error_)) << error_;
  // A refused value changes neither the daemon nor the file.
  EXPECT_FALSE(world_->SetSceneValue("lux", "dark", &error_));
  EXPECT_NE(std::string::npos, error_.find("'lux' takes a number")) << error_;
  EXPECT_NE(std::string::npos, vesk::e2e::ReadFile(world_->scene_file()).find("lux=5\n"));
  EXPECT_EQ(std::string::npos, vesk::e2e::ReadFile(world_->scene_file()).find("dark"));
}

TEST_F(WorldTest, TheDisplaySwitchesWhereTheHostAllows) {
  WorldOptions options;
  options.display = true;
  MakeWorld(options);
  StartDaemon();
  const std::string display = world_->DisplayState(&error_);
  if (display != "Off") GTEST_SKIP() << display;
  ASSERT_TRUE(world_->SetDisplay(true, &error_)) << error_;
  EXPECT_TRUE(daemon_->WaitForLine("veskservice", "Enable sensor for display state: On"));
  EXPECT_EQ("On", world_->DisplayState(&error_));
  ASSERT_TRUE(world_->SetDisplay(false, &error_)) << error_;
  EXPECT_TRUE(daemon_->WaitForLine("veskservice", "Disable sensor for display state: Off"));
  EXPECT_NE(std::string::npos, vesk::e2e::ReadFile(world_->scene_file()).find("display=off\n"));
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
  EXPECT_NE(std::string::npos, vesk::e2e::ReadFile(world->scene_file()).find("distance_mm=500,600\n"));
}

// The shipped daemon pauses 4 s before it creates its sensors: its world is
// already served then.
TEST(WorldStart, TheControlServiceAnswersBeforeTheSensorsAreCreated) {
  std::string error;
  std::unique_ptr<World> world = World::Create(WorldOptions(), &error);
  ASSERT_NE(world, nullptr) << error;
  DaemonOptions options;
  options.executable = ShippedDaemon();
  options.scene = world->scene_file();
  options.await_registration = false;
  const std::unique_ptr<Daemon> daemon = Daemon::Start(options, &error);
  ASSERT_NE(daemon, nullptr) << error;
  // main logs this line after the start-up has registered the service.
  ASSERT_TRUE(daemon->WaitForLine("veskservice_main", "Using ApexUpdateListener", 1, kLimit))
      << daemon->LogText();
  EXPECT_EQ(0, world->CountCalls("AmbientLightSensor::Create", &error)) << error;
  ASSERT_TRUE(world->HoldReads(Read::kAls, &error)) << error;
  ASSERT_TRUE(world->SetLux(7.0f, &error)) << error;
  ASSERT_TRUE(world->WaitForCalls("AmbientLightSensor::Create", 1, kLimit, &error)) << error;
  EXPECT_NE(std::string::npos, daemon->LogText().find("SetScene lux=7"));
}

}  // namespace
}  // namespace veskservice::testing

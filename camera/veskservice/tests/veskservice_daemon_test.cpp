// The daemon as a process: started by the test kit as a supervisor would
// start it, found by its name, and called by this test as a client process.
// The 4 s registration is the shipped daemon's; the rest runs on the kit's
// entry of it, which is the same daemon without the pause.
#include <aidl/android/vesk/IVESKService.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <veskservice/testing/fixture.h>
#include <veskservice/testing/recording_callback.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace vt = ::veskservice::testing;
using aidl::android::vesk::Event;
using aidl::android::vesk::IVESKService;
using std::chrono::milliseconds;

constexpr char kSpectralOn[] = "persist.vendor.camera.vesk_supported=true\n";

vt::DaemonOptions WithProperties(const std::string& properties) {
  vt::DaemonOptions options;
  options.properties = properties;
  return options;
}

// Whether a line of `tag` at `priority` begins with `text`.
bool Logged(const std::vector<vt::LogLine>& log, char priority, const std::string& tag,
            const std::string& text) {
  for (const vt::LogLine& line : log) {
    if (line.priority == priority && line.tag == tag && line.message.rfind(text, 0) == 0) {
      return true;
    }
  }
  return false;
}

// A daemon with only the spectral property set (range has its default).
class DaemonProcess : public vt::DaemonTest {
 protected:
  DaemonProcess() : DaemonTest(WithProperties(kSpectralOn)) {}
};

TEST(Daemon, RegistersAfterItsPauseAndServesAClientProcess) {
  vt::StartThreadPool();
  vt::DaemonOptions options = WithProperties(kSpectralOn);
  options.executable = vt::ShippedDaemon();
  std::string error;
  std::unique_ptr<vt::Daemon> daemon = vt::Daemon::Start(options, &error);
  ASSERT_NE(daemon, nullptr) << error;
  EXPECT_GE(daemon->registration_wait(), std::chrono::seconds(4));
  const std::shared_ptr<IVESKService>& service = daemon->service();

  int32_t handle = 0;
  ASSERT_TRUE(service->Open(1, &handle).isOk());
  EXPECT_GT(handle, 0);
  int32_t result = 0;
  ASSERT_TRUE(service->Open(0, &result).isOk());
  EXPECT_EQ(-22, result);

  Event event{};
  ASSERT_TRUE(service->PollOnce(handle, &event, &result).isOk());
  EXPECT_EQ(-61, result);  // nothing sampled yet
  ASSERT_TRUE(service->Close(handle).isOk());
  ASSERT_TRUE(service->PollOnce(handle, &event, &result).isOk());
  EXPECT_EQ(-22, result);

  ASSERT_TRUE(daemon->WaitForLine("veskservice", "PollOnce, invalid handle"));
  const std::vector<vt::LogLine> log = daemon->LogLines();
  // Without an APEX info list on a host, the daemon runs without the watch.
  EXPECT_TRUE(Logged(log, 'I', "veskservice_main", "Using ApexUpdateListener: "))
      << daemon->LogText();
  EXPECT_TRUE(Logged(log, 'E', "veskservice", "Open invalid sensor mode: 0"))
      << daemon->LogText();
  EXPECT_TRUE(Logged(log, 'W', "veskservice", "PollInternal, invalid data"))
      << daemon->LogText();
  EXPECT_TRUE(Logged(log, 'E', "veskservice", "PollOnce, invalid handle")) << daemon->LogText();
  const vt::DaemonExit exit = daemon->Stop();
  EXPECT_TRUE(exit.clean) << exit.description;
}

TEST_F(DaemonProcess, KeepsRunningWhenItsNameIsAlreadyHeld) {
  vt::DaemonOptions second = WithProperties(kSpectralOn);
  second.await_registration = false;
  std::string error;
  std::unique_ptr<vt::Daemon> refused = vt::Daemon::Start(second, &error);
  ASSERT_NE(refused, nullptr) << error;
  ASSERT_TRUE(refused->WaitForLine("veskservice", "Failed to add veskService with status: -5", 1,
                                   std::chrono::seconds(60)))
      << refused->LogText();
  EXPECT_TRUE(Logged(refused->LogLines(), 'E', "veskservice",
                     "Failed to add veskService with status: -5"));
  // Its service is torn down, and the process goes on to serve its pool.
  EXPECT_FALSE(refused->WaitForEnd(milliseconds(500))) << refused->LogText();
  int32_t handle = 0;
  ASSERT_TRUE(service()->Open(3, &handle).isOk());
  EXPECT_GT(handle, 0);  // the holder still serves
  const vt::DaemonExit exit = refused->Stop();
  EXPECT_TRUE(exit.clean) << exit.description;
}

// Handles come from a generator seeded at each start: a daemon started again
// does not hand out the handles of its last run.
TEST_F(DaemonProcess, HandsOutOtherHandlesAtEachStart) {
  int32_t first = 0;
  ASSERT_TRUE(service()->Open(3, &first).isOk());
  daemon().Kill(SIGKILL);
  ASSERT_NO_FATAL_FAILURE(RestartDaemon());
  int32_t second = 0;
  ASSERT_TRUE(service()->Open(3, &second).isOk());
  EXPECT_GT(first, 0);
  EXPECT_GT(second, 0);
  EXPECT_NE(first, second);
}

// The two properties seen from a client process: which modes Open accepts,
// the WARN lines, and whether the display monitor ran (on a host it finds no
// backlight state file).
struct PropertyCase {
  const char* name;
  const char* properties;
  bool als_and_flicker;
  bool range;
  std::vector<std::string> warnings;
  bool monitor;
};
void PrintTo(const PropertyCase& c, std::ostream* os) { *os << c.name; }

class DaemonProperties : public vt::DaemonTest,
                         public testing::WithParamInterface<PropertyCase> {
 protected:
  DaemonProperties() : DaemonTest(WithProperties(GetParam().properties)) {}
};

TEST_P(DaemonProperties, DecideItsSensorsAndItsMonitor) {
  const PropertyCase& c = GetParam();
  const std::pair<int32_t, bool> modes[] = {
      {1, c.als_and_flicker}, {2, c.als_and_flicker}, {3, c.range}};
  for (const auto& [mode, present] : modes) {
    int32_t result = 0;
    ASSERT_TRUE(service()->Open(mode, &result).isOk());
    if (present) {
      EXPECT_GT(result, 0) << "mode " << mode;
    } else {
      EXPECT_EQ(-19, result) << "mode " << mode;
    }
  }
  // Once this refusal's line is in, every line written at start-up is in too.
  int32_t refused = 0;
  ASSERT_TRUE(service()->Open(0, &refused).isOk());
  ASSERT_TRUE(daemon().WaitForLine("veskservice", "Open invalid sensor mode: 0"));
  const std::vector<vt::LogLine> log = daemon().LogLines();
  for (const std::string& warning : c.warnings) {
    EXPECT_TRUE(Logged(log, 'W', "veskservice", warning)) << daemon().LogText();
  }
  size_t warnings = 0;
  for (const vt::LogLine& line : log) warnings += line.priority == 'W' && line.tag == "veskservice";
  EXPECT_EQ(c.warnings.size(), warnings) << daemon().LogText();
  const std::string no_state_file =
      "veskservice cannot open the display state file for reading.: No such file or directory";
  if (c.monitor) {
    EXPECT_TRUE(daemon().WaitForLine("veskservice", no_state_file)) << daemon().LogText();
  } else {
    EXPECT_FALSE(vt::HasLine(log, "veskservice", no_state_file)) << daemon().LogText();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DaemonProperties,
    testing::Values(
        PropertyCase{
            "NeitherSet", "", false, true, {"SpectralSensor::Create() returned NULL."}, false},
        PropertyCase{"SpectralOn", kSpectralOn, true, true, {}, true},
        PropertyCase{"SpectralOnRangeOff",
                     "persist.vendor.camera.vesk_supported=1\n"
                     "persist.vendor.camera.vesk_range_supported=false\n",
                     true,
                     false,
                     {"hux::RangeSensor::Create() returned NULL."},
                     true}),
    [](const testing::TestParamInfo<PropertyCase>& info) { return info.param.name; });

TEST_F(DaemonProcess, DeliversAboutFiveAlsEventsASecondAt200Ms) {
  int32_t handle = 0;
  ASSERT_TRUE(service()->Open(1, &handle).isOk());
  auto callback = ndk::SharedRefBase::make<vt::RecordingCallback>();
  int32_t result = -1;
  ASSERT_TRUE(service()->SetCallback(handle, callback, &result).isOk());
  ASSERT_EQ(0, result);
  ASSERT_TRUE(service()->Enable(handle, 200, &result).isOk());
  ASSERT_EQ(0, result);
  ASSERT_TRUE(callback->WaitForEvents(11, std::chrono::seconds(30)));
  service()->Disable(handle);
  service()->Close(handle);
  const auto arrivals = callback->ArrivalTimes();
  // Ten periods of 200 ms: no faster than the period allows, and not
  // starved (generous for a loaded machine).
  const auto span = arrivals[10] - arrivals[0];
  EXPECT_GE(span, milliseconds(1800));
  EXPECT_LT(span, std::chrono::seconds(10));
  for (const Event& event : callback->Events()) EXPECT_EQ(5u, event.values.size());
}

// With both properties on, as the host run sets them, all three simulated
// sensors are present and sampled for their clients.
TEST_F(DaemonProcess, SamplesAllThreeSensorsWithBothPropertiesOn) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon(vt::DaemonOptions()));
  std::vector<std::shared_ptr<vt::RecordingCallback>> callbacks;
  for (int32_t mode : {1, 2, 3}) {
    int32_t handle = 0;
    ASSERT_TRUE(service()->Open(mode, &handle).isOk());
    ASSERT_GT(handle, 0) << "mode " << mode;
    callbacks.push_back(ndk::SharedRefBase::make<vt::RecordingCallback>());
    int32_t result = -1;
    ASSERT_TRUE(service()->SetCallback(handle, callbacks.back(), &result).isOk());
    ASSERT_EQ(0, result);
    ASSERT_TRUE(service()->Enable(handle, 100, &result).isOk());
    ASSERT_EQ(0, result);
    ASSERT_TRUE(daemon().WaitForLine(
        "veskservice", "EnableWork mode " + std::to_string(mode) + ", enable count 1, "));
  }
  for (auto& callback : callbacks) EXPECT_TRUE(callback->WaitForEvents(2, std::chrono::seconds(30)));
}

// Ten clients reading raw flicker data in turn, each read holding the service
// lock for the sensor's second: a client waits behind nine healthy holders
// for ten seconds and more, which is no stuck lock. The daemon lives and
// answers every read.
TEST_F(DaemonProcess, TenRawReadersOfASecondEachAreAllAnswered) {
  const std::filesystem::path scene =
      testing::TempDir() + "vesk-raw-readers-" + std::to_string(getpid()) + ".scene";
  std::ofstream(scene) << "flicker_raw_read_ms=1000\n";
  vt::DaemonOptions options = WithProperties(kSpectralOn);
  options.scene = scene.string();
  ASSERT_NO_FATAL_FAILURE(StartDaemon(options));
  // The readers find the daemon on this process's registry, through the
  // environment they inherit.
  std::vector<pid_t> readers;
  for (int i = 0; i < 10; ++i) {
    char reads[] = "3";
    char* argv[] = {const_cast<char*>(VESK_RAW_READER), reads, nullptr};
    pid_t pid = -1;
    ASSERT_EQ(0, posix_spawn(&pid, VESK_RAW_READER, nullptr, nullptr, argv, environ));
    readers.push_back(pid);
  }
  for (pid_t pid : readers) {
    int status = -1;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << daemon().LogText();
  }
  EXPECT_FALSE(daemon().WaitForEnd(milliseconds(0))) << daemon().LogText();
  EXPECT_FALSE(vt::HasLine(daemon().LogLines(), "veskservice", "Check failed"))
      << daemon().LogText();
  std::error_code ignored;
  std::filesystem::remove(scene, ignored);
}

}  // namespace

// The display monitor against a state file that behaves as the backlight's
// sysfs attribute does (served by FUSE), and its start-up failures.
#include <aidl/android/vesk/BpVESKService.h>
#include <cutils/property_file.h>
#include <display_sim/fuse_state_file.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <log/log.h>
#include <log/log_capture.h>
#include <sim_sensors/control.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "service_fixture.h"
#include "veskservice.h"

namespace android::vesk::binder {
namespace {

namespace sim = ::vesk::host::sim;
using aidl::android::vesk::IVESKService;
using test::kAls;
using test::kFlicker;
using test::kRangeMode;
using test::kSpectral;
using test::kTag;
using test::RecordingCallback;
using testing::ElementsAre;
using testing::ElementsAreArray;
using ::vesk::host::FuseStateFile;
using ::vesk::host::LogCapture;
using ::vesk::host::LogRecord;
using ::vesk::host::ScopedPropertyFile;

std::string DisplayOnLine(const std::string& state) {
  return "Enable sensor for display state: " + state;
}
std::string DisplayOffLine(const std::string& state) {
  return "Disable sensor for display state: " + state;
}
const char kReadFailedLine[] = "veskservice failed to read display state file: Input/output error";
constexpr char kAlsRead[] = "AmbientLightSensor::ReadSingleShot";

// The work loop's lines for the internal client, which asks for 1000 ms.
std::string EnableWorkLine(int count, int32_t handle) {
  return test::EnableLine(kAls, count, handle, 1000, 1000);
}
std::string DisableWorkLine(int count, int32_t handle) {
  return test::DisableLine(kAls, count, handle, 1000);
}

// Threads of this process; a joined thread may linger briefly in the list
// until the kernel has released it, so wait up to a second for `expected`.
size_t ThreadCount(size_t expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    const auto tasks = std::filesystem::directory_iterator("/proc/self/task");
    const size_t count = static_cast<size_t>(std::distance(begin(tasks), end(tasks)));
    if (count == expected || std::chrono::steady_clock::now() > deadline) return count;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::shared_ptr<IVESKService> StartService(const std::string& state_file,
                                           const char* spectral_supported = "true") {
  ScopedPropertyFile props({{kSpectral, spectral_supported}});
  ServiceOptions options;
  options.startup_delay = std::chrono::milliseconds(0);
  options.display_state_file = state_file;
  return MakeService(options);
}

// The service's monitor watching a mounted state file that reads "On\n" from
// the start, as a panel lit at boot does; the monitor is waiting when a test
// begins.
class DisplayMonitor : public testing::Test {
 protected:
  void SetUp() override {
    sim::Reset();
    sim::SetAllReadLatencies(std::chrono::milliseconds(0));
    state_ = std::make_unique<FuseStateFile>("On\n");
    if (!state_->mounted()) GTEST_SKIP() << "no FUSE state file: " << state_->failure();
    threads_without_service_ = ThreadCount(0);
    service_ = StartService(state_->path());
    ASSERT_TRUE(state_->WaitForPollers(1));
    // Nothing is read before the first change: the display counts as off.
    EXPECT_EQ(0u, state_->reads());
  }
  void TearDown() override {
    client_.reset();
    service_.reset();
    state_.reset();
    sim::Reset();
  }

  // Changes the state text and waits until the monitor has read it.
  void Show(const std::string& text) { ASSERT_TRUE(state_->Show(text)) << "never read"; }
  // Shows `text` and waits for one more `line` than there was before.
  void ShowAndWaitFor(const std::string& text, int priority, const std::string& line) {
    const size_t before = logs_.Count(priority, kTag, line);
    Show(text);
    ASSERT_TRUE(logs_.WaitUntil([&](const std::vector<LogRecord>& records) {
      return std::count_if(records.begin(), records.end(), [&](const LogRecord& r) {
               return r.priority == priority && r.tag == kTag && r.text == line;
             }) > static_cast<std::ptrdiff_t>(before);
    })) << line;
  }
  // The lines of the monitor itself, in order.
  std::vector<std::string> MonitorLines() const {
    std::vector<std::string> lines;
    for (const LogRecord& r : logs_.RecordsWithTag(kTag)) {
      if (r.text.rfind("Enable sensor", 0) == 0 || r.text.rfind("Disable sensor", 0) == 0 ||
          r.text.rfind("veskservice failed", 0) == 0) {
        lines.push_back(r.text);
      }
    }
    return lines;
  }
  // The work loop's lines, once there are `count` of them.
  std::vector<std::string> WorkLines(size_t count) const {
    std::vector<std::string> lines;
    logs_.WaitUntil([&](const std::vector<LogRecord>& records) {
      lines.clear();
      for (const LogRecord& r : records) {
        if (r.text.rfind("EnableWork", 0) == 0 || r.text.rfind("DisableWork", 0) == 0) {
          lines.push_back(r.text);
        }
      }
      return lines.size() >= count;
    });
    return lines;
  }
  // The internal client's handle, as the work loop's first line shows it.
  int32_t InternalHandle() const {
    const std::vector<std::string> lines = WorkLines(1);
    unsigned handle = 0;
    if (lines.empty() ||
        sscanf(lines[0].c_str(), "EnableWork mode 1, enable count 1, handle:%x", &handle) != 1) {
      ADD_FAILURE() << "no enable of the internal client";
    }
    return static_cast<int32_t>(handle);
  }

  LogCapture logs_;
  std::unique_ptr<FuseStateFile> state_;  // outlives the service
  size_t threads_without_service_ = 0;
  std::shared_ptr<IVESKService> service_;
  std::shared_ptr<IVESKService> client_;  // a proxy on service_, where a test needs one
};

TEST_F(DisplayMonitor, ActsOnlyOnChangesBetweenOnAndOff) {
  ShowAndWaitFor("On\n", ANDROID_LOG_INFO, DisplayOnLine("On\n"));
  const int32_t internal = InternalHandle();
  // The ALS samples for the internal client while the display is on.
  ASSERT_TRUE(sim::WaitForCalls(kAlsRead, 1));
  Show("On\n");   // the same again
  Show("HBM\n");  // still on
  ShowAndWaitFor("Off\n", ANDROID_LOG_INFO, DisplayOffLine("Off\n"));
  ASSERT_EQ(2u, WorkLines(2).size());
  // Switched off: its sampling thread is joined, nothing reads any more.
  const size_t reads_when_off = sim::CountCalls(kAlsRead);
  Show("Off\n");
  EXPECT_EQ(reads_when_off, sim::CountCalls(kAlsRead));
  ShowAndWaitFor("On\n", ANDROID_LOG_INFO, DisplayOnLine("On\n"));
  EXPECT_THAT(MonitorLines(),
              ElementsAre(DisplayOnLine("On\n"), DisplayOffLine("Off\n"), DisplayOnLine("On\n")));
  EXPECT_THAT(WorkLines(3), ElementsAre(EnableWorkLine(1, internal), DisableWorkLine(0, internal),
                                        EnableWorkLine(1, internal)));
}

TEST_F(DisplayMonitor, FailedReadsTurnTheDisplayOffOnce) {
  ShowAndWaitFor("On\n", ANDROID_LOG_INFO, DisplayOnLine("On\n"));
  // Each command handled before the next, which would otherwise cancel it
  // while it waits.
  ASSERT_EQ(1u, WorkLines(1).size());
  state_->FailReads(true);
  ShowAndWaitFor("On\n", ANDROID_LOG_ERROR, kReadFailedLine);
  ASSERT_EQ(2u, WorkLines(2).size());
  ShowAndWaitFor("On\n", ANDROID_LOG_ERROR, kReadFailedLine);
  // A later good reading finds the display on again.
  state_->FailReads(false);
  ShowAndWaitFor("On\n", ANDROID_LOG_INFO, DisplayOnLine("On\n"));
  EXPECT_THAT(MonitorLines(), ElementsAre(DisplayOnLine("On\n"), kReadFailedLine, kReadFailedLine,
                                          DisplayOnLine("On\n")));
  // One disable, for the first failure only.
  const int32_t internal = InternalHandle();
  EXPECT_THAT(WorkLines(3), ElementsAre(EnableWorkLine(1, internal), DisableWorkLine(0, internal),
                                        EnableWorkLine(1, internal)));
}

// The monitor waits, the display is on and clients of all three modes take
// deliveries: teardown still ends promptly, with every thread joined.
TEST_F(DisplayMonitor, TeardownEndsItsWaitAndJoinsEveryThread) {
  ShowAndWaitFor("On\n", ANDROID_LOG_INFO, DisplayOnLine("On\n"));
  client_ = ndk::SharedRefBase::make<aidl::android::vesk::BpVESKService>(service_->asBinder());
  auto callback = ndk::SharedRefBase::make<RecordingCallback>();
  for (int32_t mode : {kAls, kFlicker, kRangeMode}) {
    int32_t handle = 0;
    int32_t result = -1;
    ASSERT_TRUE(client_->Open(mode, &handle).isOk());
    ASSERT_TRUE(client_->SetCallback(handle, callback, &result).isOk());
    ASSERT_EQ(0, result);
    ASSERT_TRUE(client_->Enable(handle, 1, &result).isOk());
    ASSERT_EQ(0, result);
  }
  ASSERT_TRUE(callback->WaitForEvents(6));
  ASSERT_TRUE(state_->WaitForPollers(2));  // waiting again after its read
  EXPECT_GT(ThreadCount(0), threads_without_service_);

  const auto start = std::chrono::steady_clock::now();
  client_.reset();
  service_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(threads_without_service_, ThreadCount(threads_without_service_));
}

// A state text, the display state it means and the text as logged: up to the
// first zero byte, at most 49 bytes.
struct StateText {
  const char* name;
  std::string text;
  bool on;
  std::string logged;
};
void PrintTo(const StateText& c, std::ostream* os) { *os << c.name; }

class DisplayStateTexts : public DisplayMonitor, public testing::WithParamInterface<StateText> {};

// Each text is shown from the opposite state, so that it is seen by the line
// of its transition.
TEST_P(DisplayStateTexts, AreOnOrOff) {
  const StateText& c = GetParam();
  std::vector<std::string> expected;
  if (!c.on) {
    ShowAndWaitFor("On\n", ANDROID_LOG_INFO, DisplayOnLine("On\n"));
    expected.push_back(DisplayOnLine("On\n"));
  }
  const std::string line = c.on ? DisplayOnLine(c.logged) : DisplayOffLine(c.logged);
  ShowAndWaitFor(c.text, ANDROID_LOG_INFO, line);
  expected.push_back(line);
  EXPECT_THAT(MonitorLines(), ElementsAreArray(expected));
}

const std::string k47(47, 'x');
const std::string k48(48, 'x');

INSTANTIATE_TEST_SUITE_P(
    Cases, DisplayStateTexts,
    testing::Values(
        StateText{"On", "On\n", true, "On\n"}, StateText{"OnAmidText", "xxOnxx", true, "xxOnxx"},
        StateText{"Hbm", "HBM\n", true, "HBM\n"},
        StateText{"HbmAmidText", "panel HBM mode", true, "panel HBM mode"},
        StateText{"Off", "Off\n", false, "Off\n"}, StateText{"LowerCaseOn", "on\n", false, "on\n"},
        StateText{"LowerCaseHbm", "hbm\n", false, "hbm\n"}, StateText{"Empty", "", false, ""},
        StateText{"OnAfterAZeroByte", std::string("Off\0On\n", 7), false, "Off"},
        StateText{"OnWithinTheFirst49Bytes", k47 + "On" + std::string(20, 'y'), true, k47 + "On"},
        StateText{"OnCutAtByte49", k48 + "On" + std::string(20, 'y'), false, k48 + "O"}),
    [](const testing::TestParamInfo<StateText>& info) { return info.param.name; });

// Start-up failures end the monitor at once with one line; they need no FUSE.
// Without the spectral property there is no monitor at all.
struct StartFailure {
  const char* name;
  const char* spectral_supported;
  bool file_exists;
  std::vector<sim::Sensor> failing;
  std::vector<std::string> errors;  // the service's ERROR lines, in order
};
void PrintTo(const StartFailure& c, std::ostream* os) { *os << c.name; }

class MonitorStartFailures : public testing::TestWithParam<StartFailure> {};

TEST_P(MonitorStartFailures, EndTheMonitorWithTheirLine) {
  const StartFailure& c = GetParam();
  sim::Reset();
  for (sim::Sensor sensor : c.failing) sim::SetCreateFails(sensor, true);
  char dir[] = "/tmp/vesk-monitor-test-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  const std::string file = std::string(dir) + "/state";
  if (c.file_exists) std::ofstream(file) << "On\n";
  LogCapture logs;
  std::shared_ptr<IVESKService> service = StartService(file, c.spectral_supported);
  if (!c.errors.empty()) {
    ASSERT_TRUE(logs.WaitFor(ANDROID_LOG_ERROR, kTag, c.errors.back()));
  }
  service.reset();  // joins the monitor: no line can follow

  std::vector<std::string> errors;
  for (const LogRecord& r : logs.RecordsWithTag(kTag)) {
    if (r.priority == ANDROID_LOG_ERROR) errors.push_back(r.text);
  }
  EXPECT_EQ(c.errors, errors);
  std::filesystem::remove_all(dir);
  sim::Reset();
}

const char kOpenFailed[] =
    "veskservice cannot open the display state file for reading.: No such file or directory";
const char kNoAls[] = "MonitorDisplayStatus: ALS sensor unavailable";

INSTANTIATE_TEST_SUITE_P(
    Cases, MonitorStartFailures,
    testing::Values(StartFailure{"NoStateFile", "true", false, {}, {kOpenFailed}},
                    // The file is opened first, so its absence is what is reported.
                    StartFailure{
                        "NoStateFileNoAls", "true", false, {sim::Sensor::kAls}, {kOpenFailed}},
                    StartFailure{"NoAls", "true", true, {sim::Sensor::kAls}, {kNoAls}},
                    StartFailure{"NoSpectralSensors",
                                 "true",
                                 true,
                                 {sim::Sensor::kAls, sim::Sensor::kFlicker},
                                 {kNoAls}},
                    StartFailure{"NotSupported", "false", false, {}, {}}),
    [](const testing::TestParamInfo<StartFailure>& info) { return info.param.name; });

}  // namespace
}  // namespace android::vesk::binder

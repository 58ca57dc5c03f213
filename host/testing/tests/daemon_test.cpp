// The test kit's daemon: started private to the test, found by name, ended
// with a verdict on how it ended and its log.
#include <android/binder_manager.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <veskservice/testing/daemon.h>

#include <filesystem>
#include <string>

namespace veskservice::testing {
namespace {

using aidl::android::vesk::IVESKService;

constexpr int32_t kAls = 1;
constexpr int32_t kRange = 3;
constexpr int32_t kNoDevice = -19;

bool Holds(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(ParseLogLine, TakesThreadtimeLinesApartAndKeepsOthersWhole) {
  struct Case {
    std::string text;
    char priority;
    std::string tag;
    std::string message;
  };
  const Case cases[] = {
      {"01-03 02:15:33.891  4242  4250 I veskservice: EnableWork mode 1, enable count 1", 'I',
       "veskservice", "EnableWork mode 1, enable count 1"},
      // Short tags are padded to eight; a message may hold ": " itself.
      {"12-21 07:32:23.853 28311 28311 E log     : a: b", 'E', "log", "a: b"},
      {"12-21 07:32:23.853 28311 28311 F veskservice: ", 'F', "veskservice", ""},
      {"veskdisplay: no simulated display", 0, "", ""},
      {"==4242==ERROR: AddressSanitizer: heap-use-after-free", 0, "", ""},
      {"12-21 07:32:23.853 28311 28311 X tag: unknown priority", 0, "", ""},
      {"", 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const LogLine line = ParseLogLine(c.text);
    EXPECT_EQ(line.text, c.text);
    EXPECT_EQ(line.priority, c.priority);
    EXPECT_EQ(line.tag, c.tag);
    EXPECT_EQ(line.message, c.message);
  }
}

TEST(Daemon, ServesOnItsOwnRegistryAndEndsCleanlyWithItsLog) {
  setenv("VESK_BINDER_DIR", "/nonexistent/outer", 1);
  DaemonOptions options;
  options.range_sensor = false;
  options.scene = BundledScene("dim_light_fall.jsonl");
  std::string error;
  std::unique_ptr<Daemon> daemon = Daemon::Start(options, &error);
  ASSERT_NE(daemon, nullptr) << error;
  EXPECT_GE(daemon->registration_wait().count(), 4000) << "the daemon's start-up pause";
  EXPECT_EQ(getenv("VESK_BINDER_DIR"), daemon->registry_directory());

  // A second one would take the process's registry from the first.
  std::string second_error;
  EXPECT_EQ(Daemon::Start(options, &second_error), nullptr);
  EXPECT_TRUE(Holds(second_error, "another veskservice::testing::Daemon")) << second_error;
  EXPECT_EQ(getenv("VESK_BINDER_DIR"), daemon->registry_directory());

  // Code under test finds the same daemon by name.
  std::shared_ptr<IVESKService> found =
      IVESKService::fromBinder(ndk::SpAIBinder(AServiceManager_checkService("veskservice")));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->asBinder().get(), daemon->service()->asBinder().get());

  const std::shared_ptr<IVESKService>& service = daemon->service();
  int32_t handle = 0;
  ASSERT_TRUE(service->Open(kRange, &handle).isOk());
  EXPECT_EQ(handle, kNoDevice) << "the range property is off";
  ASSERT_TRUE(service->Open(kAls, &handle).isOk());
  ASSERT_GT(handle, 0);
  int32_t result = -1;
  ASSERT_TRUE(service->Enable(handle, 200, &result).isOk());
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(daemon->WaitForLine("veskservice", "EnableWork mode 1"));
  EXPECT_FALSE(
      daemon->WaitForLine("veskservice", "no such line", 1, std::chrono::milliseconds(50)));
  service->Disable(handle);
  service->Close(handle);
  EXPECT_TRUE(daemon->WaitForLine("veskservice", "DisableWork mode 1"));

  const pid_t pid = daemon->pid();
  const std::string registry = daemon->registry_directory();
  const DaemonExit exit = daemon->Stop();
  EXPECT_TRUE(exit.clean) << exit.description;
  EXPECT_TRUE(Holds(exit.description, "ended by SIGTERM")) << exit.description;
  EXPECT_TRUE(HasLine(exit.log, "sim_sensors", "dim_light_fall.jsonl"));
  EXPECT_TRUE(HasLine(exit.log, "veskservice", "hux::RangeSensor::Create() returned NULL."));
  EXPECT_TRUE(HasLine(exit.log, "veskservice", "EnableWork mode 1"));
  EXPECT_TRUE(HasLine(exit.log, "veskservice", "DisableWork mode 1"));
  EXPECT_NE(kill(pid, 0), 0) << "reaped";
  EXPECT_FALSE(std::filesystem::exists(registry));
  EXPECT_STREQ(getenv("VESK_BINDER_DIR"), "/nonexistent/outer");
  EXPECT_EQ(daemon->Stop().description, exit.description);
  unsetenv("VESK_BINDER_DIR");
}

// What becomes of the daemon before Stop, and what Stop then reports.
struct Ending {
  const char* name;
  bool ignores_sigterm;
  int signal;  // sent after the start, 0 for none
  const char* description;
};

void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.name; }

class DaemonEnding : public ::testing::TestWithParam<Ending> {};

TEST_P(DaemonEnding, IsNotClean) {
  DaemonOptions options;
  options.stop_limit = std::chrono::milliseconds(300);
  const std::filesystem::path wrapper =
      std::filesystem::temp_directory_path() / ("fixture-deaf-daemon-" + std::to_string(getpid()));
  if (GetParam().ignores_sigterm) {
    // An ignored signal stays ignored across exec: a daemon deaf to SIGTERM.
    std::FILE* file = std::fopen(wrapper.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fprintf(file, "#!/bin/sh\ntrap '' TERM\nexec %s\n", options.executable.c_str());
    std::fclose(file);
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    options.executable = wrapper.string();
  }
  std::string error;
  std::unique_ptr<Daemon> daemon = Daemon::Start(options, &error);
  ASSERT_NE(daemon, nullptr) << error;
  const pid_t pid = daemon->pid();
  if (GetParam().signal != 0) {
    ASSERT_EQ(kill(pid, GetParam().signal), 0);
    EXPECT_TRUE(daemon->WaitForEnd(std::chrono::seconds(10)));
  }
  const DaemonExit exit = daemon->Stop();
  EXPECT_FALSE(exit.clean);
  EXPECT_TRUE(Holds(exit.description, GetParam().description)) << exit.description;
  EXPECT_FALSE(exit.log.empty());
  EXPECT_NE(kill(pid, 0), 0) << "reaped";
  std::filesystem::remove(wrapper);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, DaemonEnding,
    ::testing::Values(Ending{"DeafToSigterm", true, 0, "ms after SIGTERM; ended by SIGKILL"},
                      // Under AddressSanitizer a crash is a report and exit status 1.
                      Ending{"Crashed", false, SIGSEGV, " before Stop"}),
    [](const ::testing::TestParamInfo<Ending>& info) { return std::string(info.param.name); });

TEST(Daemon, StartSaysWhyItFailedAndLeavesNothingRunning) {
  const std::filesystem::path scene =
      std::filesystem::temp_directory_path() / ("fixture-bad-scene-" + std::to_string(getpid()));
  {
    std::FILE* file = std::fopen(scene.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs("luxx=40\n", file);
    std::fclose(file);
  }
  struct Case {
    const char* name;
    DaemonOptions options;
    std::vector<std::string> parts;
  };
  DaemonOptions bad_scene;
  bad_scene.scene = scene.string();
  DaemonOptions impatient;
  impatient.start_limit = std::chrono::milliseconds(500);
  DaemonOptions missing;
  missing.executable = "/nonexistent/veskservice";
  const Case cases[] = {
      {"refused scene",
       bad_scene,
       {"ended before it registered", "exited with status 2 before Stop", "unknown key 'luxx'"}},
      {"no registration in time",
       impatient,
       {"did not register \"veskservice\" within 500 ms", "ended by SIGTERM"}},
      {"no daemon", missing, {"cannot run the daemon /nonexistent/veskservice", "never ran"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_EQ(Daemon::Start(c.options, &error), nullptr);
    for (const std::string& part : c.parts) EXPECT_TRUE(Holds(error, part)) << error;
    EXPECT_EQ(getenv("VESK_BINDER_DIR"), nullptr);
  }
  std::filesystem::remove(scene);
}

}  // namespace
}  // namespace veskservice::testing
